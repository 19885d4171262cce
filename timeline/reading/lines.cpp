#include "reading/lines.hpp"

#include "places.hpp"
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

    // Which lines of a piece the lane plan can do without: what the call
    // table says adds nothing, or only shows a process that an earlier line
    // of the piece showed; a read or write by a process, in a direction and
    // on a descriptor, that an earlier line of the piece showed; and so such
    // a call split in two, when both halves are in the piece.  All the plan
    // needs of such lines comes from that earlier line, but where the
    // descriptor's file is a FIFO, whose bytes the plan follows: those are
    // only marked, for the reader, which knows the FIFOs made so far.
    class LaneFilter {
    public:
        // `out`: the piece's entries so far, where the first half of a split
        // call is left out once its second half is.
        bool leaves_out(LineEntry& entry, std::vector<LineEntry>& out)
        {
            if (!entry.line)
                return false;
            const TraceLine& line = *entry.line;
            forget_ended(entry);
            // A line that the reader counts as odd is never left out; if it
            // begins or ends a call, the halves around it go to the reader.
            const bool odd = !line.has_pid || !line.has_time || line.bad_duration;
            if (line.form == TraceLine::Form::superseded) {
                begun_.clear(); // it moves a thread's call to its leader
                return false;
            }
            if (line.form == TraceLine::Form::unfinished || line.form == TraceLine::Form::resumed) {
                if (!odd)
                    return split_half(entry, out);
                std::erase_if(begun_, [&](const auto& b) { return b.first == line.pid; });
                return false;
            }
            if (odd || line.form != TraceLine::Form::complete)
                return false;
            const ForLanes use = for_lanes(entry.call, line, entry.split());
            // Even a line that makes no event shows its pid alive: the
            // reader must see a pid's first line, or a clone that gives the
            // pid out again would not start another holder of it.
            if (use == ForLanes::nothing) {
                if (std::find(alive_.begin(), alive_.end(), line.pid) != alive_.end())
                    return true;
                alive_.push_back(line.pid);
                return false;
            }
            if (use == ForLanes::needed)
                return false;
            if (use == ForLanes::place) {
                if (!first_use(line.pid, *entry.call, entry.split().front())) {
                    entry.file_repeat = true; // the reader leaves it out, unless its file is a FIFO
                    return false;
                }
                if (!known(line.pid))
                    known_.push_back(line.pid);
                return false;
            }
            if (known(line.pid))
                return true;
            if (use == ForLanes::shows_process)
                known_.push_back(line.pid);
            return false;
        }

    private:
        bool known(pid_t pid) const { return std::find(known_.begin(), known_.end(), pid) != known_.end(); }

        // A pid whose holder ends on this line, or that a clone gives out,
        // may come back as another process, whose lines the plan must see.
        void forget_ended(const LineEntry& entry)
        {
            const TraceLine& line = *entry.line;
            if (line.form == TraceLine::Form::superseded) {
                known_.clear(); // a thread's pid is gone; they are few
                alive_.clear();
                uses_.clear();
                return;
            }
            if (line.form == TraceLine::Form::exited || line.form == TraceLine::Form::killed)
                return forget(line.pid);
            if (entry.call == nullptr || !line.outcome.returned)
                return;
            if (entry.call->family == Family::clone ||
                (entry.call->family == Family::wait && line.name == "wait4"))
                return forget(static_cast<pid_t>(line.outcome.value));
            if (entry.call->family == Family::wait)
                return forget(static_cast<pid_t>(field_arg(line.args, "si_pid=").value_or(0)));
        }
        void forget(pid_t pid)
        {
            if (pid <= 0)
                return;
            std::erase(known_, pid);
            std::erase(alive_, pid);
            std::erase_if(uses_, [pid](const Use& u) { return u.pid == pid; });
            // A call's second half after its holder's end is another process's line.
            std::erase_if(begun_, [pid](const auto& b) { return b.first == pid; });
        }

        // Whether this piece has not yet shown `pid` reading, or writing,
        // through the descriptor `fd` ("3</tmp/x>"): the plan names places by
        // who used them first.
        bool first_use(pid_t pid, const CallInfo& call, std::string_view fd)
        {
            return is_stream(fd) || uses_.insert({pid, call.writes, fd}).second;
        }
        // Whether a line before, that made an event, was such a use.
        bool used(pid_t pid, const CallInfo& call, std::string_view fd) const
        {
            return !is_stream(fd) && uses_.contains({pid, call.writes, fd});
        }
        // Every read and write of a pipe or socket goes to the plan: it
        // follows the streams' bytes, to keep a writer's column until they are read.
        static bool is_stream(std::string_view fd)
        {
            const std::size_t open = fd.find('<');
            const PlaceKind kind =
                open == std::string_view::npos ? PlaceKind::unnamed : kind_of(fd.substr(open + 1));
            return kind == PlaceKind::pipe || kind == PlaceKind::socket;
        }
        struct Use {
            pid_t pid;
            bool writes;
            std::string_view fd;
            bool operator==(const Use&) const = default;
        };
        struct UseHash {
            std::size_t operator()(const Use& u) const
            {
                return std::hash<std::string_view>()(u.fd) ^ (static_cast<std::size_t>(u.pid) << 1U) ^
                    static_cast<std::size_t>(u.writes);
            }
        };

        // A read or write split in two is left out when both its halves are
        // in the piece: the first half's entry then tells the reader to
        // forget the call the process had open, as that half would have
        // replaced it.
        bool split_half(LineEntry& entry, std::vector<LineEntry>& out)
        {
            const TraceLine& line = *entry.line;
            const auto begun = std::find_if(
                begun_.begin(), begun_.end(), [&](const auto& b) { return b.first == line.pid; });
            if (line.form == TraceLine::Form::unfinished) {
                if (begun != begun_.end()) {
                    begun_.erase(begun); // one call in place of another: both go to the reader
                    return false;
                }
                // Only where a line before showed its process on this place:
                // a call begun may never end, and make no event.
                if (entry.call != nullptr && entry.call->family == Family::io &&
                    used(line.pid, *entry.call, line.args.substr(0, line.args.find(','))))
                    begun_.emplace_back(line.pid, out.size());
                return false;
            }
            if (begun == begun_.end())
                return false;
            LineEntry& first = out.at(begun->second);
            const bool same = first.line && first.line->name == line.name;
            begun_.erase(begun);
            if (!same)
                return false;
            first.file_repeat = true;
            entry.file_repeat = true;
            return false;
        }

        std::vector<pid_t> known_;
        std::vector<pid_t> alive_; // pids whose line of no event went to the reader
        std::unordered_set<Use, UseHash> uses_;
        std::vector<std::pair<pid_t, std::size_t>> begun_; // split reads and writes: pid, entry in the piece
    };

    // One line, parsed; with `texts`, a read's or write's bytes are
    // unescaped into it, where it has the room: it never grows, so that
    // what it holds stays put.
    LineEntry parse_one(std::string_view text, std::string* texts)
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
            e.unparsed = 1; // as the reader says of a split call's, before a filter may leave it out
            return e;
        }
        // No escape is shorter than the byte it stands for.
        if (texts != nullptr && e.call->family == Family::io && e.arg_count >= 2 &&
            texts->capacity() - texts->size() >= e.args[0].size() + e.args[1].size())
            e.io = read_io(e.args[0], e.args[1], *texts, e.call->buffer);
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
    return !line && !next.line && (empty > 0) == (next.empty > 0) && (unparsed > 0) == (next.unparsed > 0) &&
        (skipped > 0) == (next.skipped > 0);
}

void LineEntry::join(const LineEntry& next)
{
    empty += next.empty;
    unparsed += next.unparsed;
    skipped += next.skipped;
}

void ParsedPiece::clear()
{
    entries.clear();
    texts.clear();
}

void parse_piece(const PieceText& piece, Detail detail, ParsedPiece& out)
{
    out.clear();
    if (piece.too_long) {
        out.entries.emplace_back().unparsed = 1;
        return;
    }
    const std::string_view text = piece.lines();
    // The lane plan shows no bytes.
    std::string* texts = detail == Detail::full ? &out.texts : nullptr;
    if (texts != nullptr)
        texts->reserve(text.size());
    LaneFilter filter;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        LineEntry e = parse_one(text.substr(at, end - at), texts);
        at = end + 1;
        if (detail == Detail::lanes && filter.leaves_out(e, out.entries)) {
            e = LineEntry{};
            e.skipped = 1;
        }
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
