#include "drawing/sheet.hpp"
#include "drawing/wording.hpp"
#include "format.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace timeline {

Sheet::Sheet(Lanes& lanes, const LayoutOptions& options, std::function<void(Row&&)> sink)
    : lanes_(lanes)
    , options_(options)
    , sink_(std::move(sink))
{
}

inline void Sheet::hand_on(std::size_t keep)
{
    // A sink that copies leaves the row's storage, for a later row.
    while (held_.size() > keep) {
        sink_(std::move(held_.front()));
        held_.pop_front();
        ++handed_;
    }
}

// A new row, held, in the storage of one handed on where there is one.
inline Row& Sheet::fresh_row(Shape shape, double time)
{
    Row& row = held_.push();
    for (Cell& cell : row.cells)
        keep_text(std::move(cell.note.text));
    row.cells.clear();
    row.shape = shape;
    row.time = time;
    row.from = 0;
    row.to = 0;
    row.since = 0;
    row.critical = false;
    row.label.text.clear();
    row.label.style = Style::plain;
    row.label.quoted = row.label.quoted_end = row.label.aside = std::string::npos;
    row.alive = lanes_.alive();
    return row;
}

// A note's text, once its row has been handed on: the next note is
// written into its storage.
inline void Sheet::keep_text(std::string&& text)
{
    constexpr std::size_t k_kept = 256;
    if (texts_.size() < k_kept && text.capacity() > std::string().capacity())
        texts_.push_back(std::move(text));
}

// A note of `who`'s, its parts joined into one string, in the storage
// of a note handed on where there is one: a note is made for nearly
// every event.  In the shared column, it starts with whose it is.
inline Note Sheet::note_text(Proc who, std::initializer_list<std::string_view> parts, Style style)
{
    Note note;
    note.style = style;
    std::string& out = note.text;
    if (!texts_.empty()) {
        out = std::move(texts_.back());
        texts_.pop_back();
        out.clear();
    }
    std::array<char, 24> whose{};
    std::size_t whose_size = 0;
    if (lanes_.in_shared(who)) {
        char* end = std::to_chars(whose.data(), whose.data() + whose.size() - 2, who.pid).ptr;
        *end++ = ':';
        *end++ = ' ';
        whose_size = static_cast<std::size_t>(end - whose.data());
    }
    std::size_t size = whose_size;
    for (const std::string_view part : parts)
        size += part.size();
    out.reserve(size);
    out.append(whose.data(), whose_size);
    if (late_from_ >= 0) {
        append_fixed(out, late_from_, 3);
        if (late_to_ >= 0) {
            out += "–";
            append_fixed(out, late_to_, 3);
            out += ' ';
        } else {
            out += " on: ";
        }
    }
    for (const std::string_view part : parts) {
        // The bytes it quotes are the first part in quotes.
        if (note.quoted == std::string::npos)
            wording::quote(note, out.size(), part);
        out.append(part);
    }
    return note;
}

Row& Sheet::new_row(Shape shape, double time)
{
    if (any_row_ && time - last_row_time_ >= k_fold_seconds)
        fold(time);
    fresh_row(shape, time);
    hand_on(k_held_rows);
    any_row_ = true;
    last_row_time_ = time;
    last_time_ = std::max(last_time_, time);
    return held_.back();
}

void Sheet::note(Proc who, double time, std::initializer_list<std::string_view> parts, Style style)
{
    const int c = lanes_.column(who);
    Note shown = note_text(who, parts, style);
    const bool critical = options_.on_path && options_.on_path(who, time);
    if (!held_.empty()) {
        Row& last = held_.back();
        // A row reads left to right in the order things happened: a note
        // joins it only right of every note it has.
        const bool after = last.cells.empty() || last.cells.back().column < c;
        if (last.shape == Shape::notes && after && wording::same_moment(time, last.time)) {
            last.cells.push_back({c, std::move(shown), critical});
            const auto at = static_cast<std::size_t>(c);
            last.alive[at] = last.alive[at] || lanes_.alive()[at];
            return;
        }
    }
    new_row(Shape::notes, time).cells.push_back({c, std::move(shown), critical});
}

Row& Sheet::arrow_row(std::optional<Proc> from, Proc to, double time, const std::string& label, Style style)
{
    Row& row = new_row(Shape::arrow, time);
    row.from = from ? lanes_.column(*from) : k_outside;
    row.to = lanes_.column(to);
    // An end in the shared column is told by its pid.
    std::string whose;
    if (lanes_.in_shared(to))
        whose.append(" ").append(std::to_string(to.pid));
    else if (from && lanes_.in_shared(*from))
        whose.append(" from ").append(std::to_string(from->pid));
    row.label = {label + whose, style};
    row.critical = options_.on_path && options_.on_path(to, time);
    return row;
}

void Sheet::goes_on(double t) { last_row_time_ = std::max(last_row_time_, t); }

void Sheet::rewrite(Proc who, std::size_t made, double t, std::initializer_list<std::string_view> parts)
{
    goes_on(t);
    last_time_ = std::max(last_time_, t);
    const int c = lanes_.column(who);
    for (Cell& cell : row(made).cells)
        if (cell.column == c) {
            Note note = note_text(who, parts, cell.note.style);
            std::swap(cell.note, note);
            keep_text(std::move(note.text));
        }
}

void Sheet::late(double from, double to)
{
    late_from_ = from;
    late_to_ = to;
}

// A stretch with nothing new becomes one row, through which run the
// lifelines of the lanes open on both sides of it.
void Sheet::fold(double until)
{
    Row& gap = fresh_row(Shape::gap, last_row_time_);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f s pass", until - last_row_time_);
    gap.label = {text, Style::gap};
    hand_on(k_held_rows);
}

void Sheet::finish() { hand_on(0); }

} // namespace timeline
