// Lays events out as a sequence diagram, as they come: one column per open
// lane, one row per moment, arrows for forks and signals between columns,
// and long idle stretches folded into one row.  Drawing it as text or SVG
// is separate.
#pragma once

#include "drawing/plan.hpp"
#include "trace.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

enum class Style { plain, fork, signal, output, input, error, end, gap };

// notes: what some columns say; arrow: a fork or a signal; gap: an idle
// stretch; heads: columns that change hands, with their new lanes' titles.
enum class Shape { notes, arrow, gap, heads };

// Where an arrow from outside the drawn processes starts.
inline constexpr int k_outside = -1;

struct Note {
    std::string text;
    Style style = Style::plain;
    // The bytes it quotes, text[quoted, quoted_end), inside their quotes:
    // where the note must be cut, they give way, and the place after them
    // stays.  npos: it quotes none.
    std::size_t quoted = std::string::npos;
    std::size_t quoted_end = std::string::npos;
    // Where an aside begins, ", exec awaited": a room too tight drops it whole.
    std::size_t aside = std::string::npos;
};

struct Cell {
    int column = 0;
    Note note;
    bool critical = false; // on the critical path (--summary)
};

struct Row {
    Shape shape = Shape::notes;
    double time = 0; // seconds since the trace began
    std::vector<Cell> cells; // notes and heads: only the columns that have something
    int from = 0; // arrow: the sender's column, or k_outside
    int to = 0; // arrow: the receiver's column
    std::size_t since = 0; // a message's arrow: how many rows before it the bytes were written; 0: this one
    bool critical = false; // an arrow into a process on the critical path
    Note label; // arrow or gap: its label
    std::vector<bool> alive; // per column: whether a lifeline runs through this row
};

struct LayoutOptions {
    bool all = false; // also the reads of the system's own files
    // The name of a process outside the trace that sent a signal, where it
    // can still be told (a live run); empty if not.
    std::function<std::string(pid_t)> sender_name;
    // Whether a process's moment is on the critical path, where it is known (--summary).
    std::function<bool(Proc, double)> on_path;
};

// Stretches with nothing new for this long or longer are folded into one
// row, whatever the run's length: the eye reads a gap as activity.
inline constexpr double k_fold_seconds = 0.5;

// Events in, rows out: a row is handed on once nothing can join it any more,
// and only a few rows are held at once.
class Layout {
public:
    Layout(const Plan& plan, const LayoutOptions& options, std::function<void(Row&&)> sink);
    ~Layout();
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    void take(const Event& e);
    // Marks the lanes still running when the trace stopped, and hands on the rest.
    void finish();

private:
    struct Grid; // the columns, their lanes and the rows held
    std::unique_ptr<Grid> grid_;
};

// Every row of a whole trace at once, for the tests.
std::vector<Row> lay_out(const Trace& trace, const Plan& plan, const LayoutOptions& options = {});

} // namespace timeline
