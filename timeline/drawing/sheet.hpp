// The rows that the layout holds before it hands them on, and the notes
// and arrows made in them: a note joins the row of its moment, an idle
// stretch folds into one row, and the time never runs backwards.
#pragma once

#include "drawing/lanes.hpp"
#include "drawing/layout.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

// A run of reads or writes goes on in one note while its row is one of
// the last so many rows made: past them, its note no longer changes.
inline constexpr std::size_t k_run_rows = 64;

// Rows held before they are handed on: those that a run may still add
// to, the last of which a note of the same moment may join.
inline constexpr std::size_t k_held_rows = k_run_rows;

// The rows held, oldest first, in a ring one longer: a row is made for
// nearly every event, each in the slot, and so the storage, of one
// handed on.
class HeldRows {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Row& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const Row& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    Row& front() { return (*this)[0]; }
    Row& back() { return (*this)[count_ - 1]; }
    // The next slot, still holding the row handed on from it, if any.
    Row& push()
    {
        ++count_;
        return back();
    }
    void pop_front()
    {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

private:
    std::vector<Row> slots_ = std::vector<Row>(k_held_rows + 1);
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

class Sheet {
public:
    Sheet(Lanes& lanes, const LayoutOptions& options, std::function<void(Row&&)> sink);

    // A row, after a folded gap where nothing happened for long.
    Row& new_row(Shape shape, double time);
    // `who`'s note: in the last row, where it is of the same moment and
    // right of every note there; else in a row of its own.
    void note(Proc who, double time, std::initializer_list<std::string_view> parts, Style style);
    // From a drawn lane, or from outside where `from` is not one.
    Row& arrow_row(std::optional<Proc> from, Proc to, double time, const std::string& label, Style style);
    // Sets the text of `who`'s note in a held row, which a call at `t`
    // goes on with: the idle stretch after it begins then, and the time
    // goes on from there.
    void rewrite(Proc who, std::size_t made, double t, std::initializer_list<std::string_view> parts);
    // A held row's arrow goes on at `t`: the idle stretch after it begins then.
    void goes_on(double t);

    // Rows by their number, counted from the first made; only those held.
    Row& row(std::size_t made) { return held_[made - handed_]; }
    const Row& row(std::size_t made) const { return held_[made - handed_]; }
    bool holds(std::size_t made) const { return made >= handed_ && made < rows_made(); }
    std::size_t rows_made() const { return handed_ + held_.size(); }

    bool any_row() const { return any_row_; }
    double last_time() const { return last_time_; }
    // An event placed after rows later than it: its notes begin with its
    // own time, and its end where it lasted (-1: none), until settled().
    void late(double from, double to);
    void settled() { late_from_ = late_to_ = -1; }

    // Hands on every row.
    void finish();

private:
    Row& fresh_row(Shape shape, double time);
    void keep_text(std::string&& text);
    Note note_text(Proc who, std::initializer_list<std::string_view> parts, Style style = Style::plain);
    void hand_on(std::size_t keep);
    void fold(double until);

    Lanes& lanes_;
    const LayoutOptions& options_;
    std::function<void(Row&&)> sink_;
    HeldRows held_;
    std::vector<std::string> texts_; // the notes' texts of rows handed on, for their storage
    std::size_t handed_ = 0; // rows handed on so far
    double last_time_ = 0;
    double late_from_ = -1;
    double late_to_ = -1;
    bool any_row_ = false;
    double last_row_time_ = 0;
};

} // namespace timeline
