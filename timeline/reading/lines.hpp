// A trace's text as pieces of whole lines, and a piece as the entries that
// the reader takes, one after another.  Parsing a piece needs nothing but
// the piece: the command parses pieces on several threads, and the tests
// one after another, and both hand the reader the same entries.
#pragma once

#include "reading/arguments.hpp"
#include "reading/calls.hpp"
#include "reading/grammar.hpp"
#include "trace.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

// A line as parsed apart from the others; or a run of lines alike, so that
// a piece of short lines takes no more memory than its text: so many empty
// ones, or ones that could not be read, or that the lane plan does not need.
struct LineEntry {
    std::optional<TraceLine> line; // a line read
    const CallInfo* call = nullptr; // the call's family, where this reader draws it
    // A complete call's arguments, as many as its family reads, where
    // there are so few; else split by the reader.
    std::array<std::string_view, 6> args{};
    std::size_t arg_count = 0;
    bool args_split = false;
    std::optional<Io> io; // a complete read's or write's, read here

    std::size_t empty = 0;
    std::size_t unparsed = 0;

    std::span<const std::string_view> split() const { return {args.data(), arg_count}; }
    // Whether `next`, a line parsed on its own, joins this run.
    bool joins(const LineEntry& next) const;
    void join(const LineEntry& next);
};

// A piece of whole lines, as handed on by a LineSplitter: those of
// `whole`, a run of whole lines, that start from `from` to `to`.  Where
// they start, the parser finds: the one who cuts the pieces need not
// touch their bytes.
struct PieceText {
    std::string_view whole; // each line but maybe the last ends in a newline
    std::size_t from = 0;
    std::size_t to = 0;
    bool too_long = false; // one line too long to be a trace line: only counted
    bool kept = false; // the line that chunks cut, held by the splitter: gone once taken

    std::string_view lines() const;
};

// A piece parsed: its entries, and the bytes of its reads and writes that
// they view.
struct ParsedPiece {
    std::vector<LineEntry> entries;
    std::string texts;
    void clear();
};

// Parses the lines of `piece` into `out`, which is emptied first.
void parse_piece(const PieceText& piece, ParsedPiece& out);

// Cuts chunks of a trace, of any size, into pieces of whole lines: those
// that lie whole in a chunk, viewed where they lie, of about k_piece_bytes;
// and the line that a chunk cut, kept until the next chunk ends it.
class LineSplitter {
public:
    static constexpr std::size_t k_piece_bytes = 256 << 10;

    // Hands each piece that `chunk` completes to `take`, in order; a kept
    // line's piece lasts until `take` returns.
    template <typename Take> void feed(std::string_view chunk, Take&& take)
    {
        const auto first = chunk.find('\n');
        if (first == std::string_view::npos) {
            keep(chunk);
            return;
        }
        if (!partial_.empty() || too_long_) {
            keep(chunk.substr(0, first));
            take_kept(take);
            chunk.remove_prefix(first + 1);
        }
        const auto last = chunk.rfind('\n');
        const std::string_view whole = last == std::string_view::npos ? "" : chunk.substr(0, last + 1);
        for (std::size_t at = 0; at < whole.size(); at += k_piece_bytes)
            take(PieceText{whole, at, std::min(at + k_piece_bytes, whole.size())});
        keep(chunk.substr(whole.size()));
    }

    // The line that the trace's end cut, if any, to `take`; true if there was one.
    template <typename Take> bool finish(Take&& take)
    {
        if (partial_.empty() && !too_long_)
            return false;
        take_kept(take);
        return true;
    }

private:
    template <typename Take> void take_kept(Take&& take)
    {
        take(PieceText{partial_, 0, partial_.size(), too_long_, true});
        partial_.clear();
        too_long_ = false;
    }

    // Part of a line that a chunk cut; past k_longest, only its start.
    void keep(std::string_view part);

    std::string partial_;
    bool too_long_ = false; // the kept line passed k_longest: the rest of it is dropped
};

} // namespace timeline
