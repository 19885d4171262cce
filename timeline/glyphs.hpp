// Text as the drawings show it: UTF-8 turned into code points that a
// terminal shows as they are, and into cells of a terminal's columns, cut
// to a width.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace timeline {

// UTF-8 to code points.  A byte that is not valid UTF-8, a C1 control, or
// a bidi or other format control (which would reorder or hide what follows
// it) shows as U+FFFD, a newline as "↵", and another C0 control as its
// Control Picture.
std::u32string visible(std::string_view s);
// Into `out`, to reuse its storage; with `limit`, only so many code points
// and the rest left unread, for a note that a drawing cuts.
void visible(std::string_view s, std::u32string& out, std::size_t limit = std::u32string::npos);
std::string utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);
// A JSON string: the text as the drawings show it (valid UTF-8, controls
// as pictures), its quotes and backslashes escaped, appended to `out`.
void append_json_string(std::string& out, std::string_view text);
// `c` as UTF-8 at `p`, four bytes at most; returns the byte after it.
// Inline: the drawings encode every character of every line with it.
inline char* encode_utf8(char* p, char32_t c)
{
    const auto byte = [](char32_t b) { return static_cast<char>(b); };
    if (c < 0x80) {
        *p++ = byte(c);
    } else if (c < 0x800) {
        *p++ = byte(0xc0 | (c >> 6));
        *p++ = byte(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *p++ = byte(0xe0 | (c >> 12));
        *p++ = byte(0x80 | ((c >> 6) & 0x3f));
        *p++ = byte(0x80 | (c & 0x3f));
    } else {
        *p++ = byte(0xf0 | (c >> 18));
        *p++ = byte(0x80 | ((c >> 12) & 0x3f));
        *p++ = byte(0x80 | ((c >> 6) & 0x3f));
        *p++ = byte(0x80 | (c & 0x3f));
    }
    return p;
}
// Text as a terminal's cells, one a column: a wide character (CJK, most
// emoji) takes two, its own and a k_wide_tail after it; a combining mark,
// which a terminal draws over the character before it, takes none, and
// follows that character (a mark with none before it gets U+25CC).
inline constexpr char32_t k_wide_tail = U'\uFDD1'; // a noncharacter: never text
// How many columns a terminal gives `c`: 0, 1 or 2.
int display_width(char32_t c);
// Whether `c` is a mark that takes no column of its own.
inline bool is_mark(char32_t c) { return c >= 0x300 && c != k_wide_tail && display_width(c) == 0; }
// visible(), as cells, at most `limit` columns of them.
void cells(std::string_view s, std::u32string& out, std::size_t limit = std::u32string::npos);
std::u32string cells(std::string_view s);
// Whether every cell of `text` is one code point and one column: nearly
// all text is, and is measured by its size.
inline bool is_narrow(std::u32string_view text)
{
    for (const char32_t c : text)
        if (c >= 0x300 && (c == k_wide_tail || display_width(c) != 1))
            return false;
    return true;
}
// The columns that cells take.
std::size_t columns_of(std::u32string_view text);
// Where in `text` the cell at `column` starts, past the marks of the one
// before; its size if the text is narrower.
std::size_t index_of_column(std::u32string_view text, std::size_t column);

// Where the first line of `text` (cells) ends, at most `columns` columns
// wide: after a space in its second half where there is one, which is
// dropped where it falls just past the edge; else at the edge, before a
// wide character that it would halve.  `narrow`: as is_narrow(text) tells.
struct LineBreak {
    std::size_t end; // the line is text[0, end)
    std::size_t next; // the next line begins here
};
inline LineBreak line_break(std::u32string_view text, std::size_t columns, bool narrow)
{
    const auto index = [&](std::size_t column) {
        return narrow ? std::min(column, text.size()) : index_of_column(text, column);
    };
    // A space just past the column ends its line too, and is dropped:
    // kept, it would cover the next lane's lifeline.
    const std::size_t edge = index(columns);
    const std::size_t space = text.rfind(U' ', edge);
    if (space != std::u32string_view::npos && space >= index(columns / 2)) {
        const std::size_t end = std::min(space + 1, edge);
        return {end, space == edge ? end + 1 : end};
    }
    const std::size_t end = edge > 0 && edge < text.size() && text[edge] == k_wide_tail ? edge - 1 : edge;
    return {end, end};
}
// `text` (cells) in lines of at most `columns` columns, each after the
// first begun with `indent` spaces.
std::string wrap(std::u32string_view text, std::size_t columns, std::size_t indent);

// Where to cut `text` at index `at` or before, sparing a word or a number
// that the cut would halve: before it, where that keeps half of the text
// before `at`; else at `at`.
std::size_t word_cut(std::u32string_view text, std::size_t at);
// At most `columns` columns of cells; a longer text is cut with "…", before
// a word or number it would halve, and a wide character that the cut would
// halve gives way to a space.
std::u32string cut(std::u32string text, std::size_t columns);
// `before`, as much of `part` as lets the whole fit, cut with "…", and
// `after` whole: a note's quoted bytes give way, so that the place it
// names stays.  Empty where even none of `part` fits.
std::u32string cut_within(std::u32string_view before, std::u32string_view part, std::u32string_view after,
    const std::function<bool(std::u32string_view)>& fits);
// A command line in at most `columns` cells, cut in its middle: its
// program comes first, and its last words (the file a compile makes) tell
// it from its siblings.
std::string cut_middle(std::string_view name, std::size_t columns);
// A lane's title, "role (pid)", in at most `columns` cells: where it must be cut,
// its role is, and its pid stays, so that two heads can be told apart.
std::u32string cut_title(std::string_view title, std::size_t columns);

} // namespace timeline
