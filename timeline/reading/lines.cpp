#include "reading/lines.hpp"

#include "drawing/places.hpp"
#include "reading/arguments.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

namespace timeline {

namespace {

    // No trace line comes near this; a longer one is not a trace line, and
    // only its start is kept, so that any input costs bounded memory.
    constexpr std::size_t k_longest = 1 << 20;

    // One line, parsed; a read's or write's bytes are unescaped into
    // `texts`, where it has the room: it never grows, so that what it holds
    // stays put.
    LineEntry parse_one(std::string_view text, std::string& texts)
    {
        LineEntry e;
        if (text.empty())
            e.empty = 1;
        else if (e.line = parse_line(text); !e.line)
            e.unparsed = 1;
        if (!e.line)
            return e;
        const TraceLine& line = *e.line;
        const bool call = line.form == TraceLine::Form::complete ||
            line.form == TraceLine::Form::unfinished || line.form == TraceLine::Form::resumed;
        e.call = call ? call_info(line.name) : nullptr;
        if (line.form != TraceLine::Form::complete || e.call == nullptr)
            return e;
        e.args_split = true;
        split_args_each(line.args, args_read(*e.call), [&](std::string_view arg) {
            if (e.arg_count < e.args.size())
                e.args.at(e.arg_count++) = arg;
            else
                e.args_split = false;
        });
        if (e.args_split && !descriptors_fit(*e.call, e.split())) {
            e = LineEntry{};
            e.unparsed = 1; // as the reader says of a split call's
            return e;
        }
        // No escape is shorter than the byte it stands for.
        if (e.call->family == Family::io && e.arg_count >= 2 &&
            texts.capacity() - texts.size() >= e.args[0].size() + e.args[1].size())
            e.io = read_io(e.args[0], e.args[1], texts, e.call->buffer);
        return e;
    }

} // namespace

std::string_view PieceText::lines() const
{
    const auto line_at = [&](std::size_t at) {
        return at == 0 ? 0 : std::min(whole.find('\n', at - 1), whole.size() - 1) + 1;
    };
    const std::size_t begin = line_at(from);
    return whole.substr(begin, std::max(line_at(to), begin) - begin);
}

bool LineEntry::joins(const LineEntry& next) const
{
    return !line && !next.line && (empty > 0) == (next.empty > 0) && (unparsed > 0) == (next.unparsed > 0);
}

void LineEntry::join(const LineEntry& next)
{
    empty += next.empty;
    unparsed += next.unparsed;
}

void ParsedPiece::clear()
{
    entries.clear();
    texts.clear();
}

void parse_piece(const PieceText& piece, ParsedPiece& out)
{
    out.clear();
    if (piece.too_long) {
        out.entries.emplace_back().unparsed = 1;
        return;
    }
    const std::string_view text = piece.lines();
    out.texts.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        LineEntry e = parse_one(text.substr(at, end - at), out.texts);
        at = end + 1;
        if (!out.entries.empty() && out.entries.back().joins(e))
            out.entries.back().join(e);
        else
            out.entries.push_back(e);
    }
}

void LineSplitter::keep(std::string_view part)
{
    const std::size_t room = k_longest > partial_.size() ? k_longest - partial_.size() : 0;
    too_long_ = too_long_ || part.size() > room;
    partial_.append(part.substr(0, std::min(room, part.size())));
}

} // namespace timeline
