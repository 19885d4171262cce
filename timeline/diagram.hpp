// Lays a trace out as a sequence diagram: one lane per process, one row per
// moment, arrows for forks and signals between lanes, and long idle
// stretches folded into one row.  Drawing it as text or SVG is separate.
#pragma once

#include "trace.hpp"

#include <functional>
#include <string>
#include <vector>

namespace timeline {

enum class Style { plain, fork, signal, output, input, error, end, gap };

struct Lane {
    pid_t pid = 0;
    std::string role; // "savechain", "child 1", "tovik 1", "thread of savechain"
    bool still_running = false; // when the trace stopped
    std::string title() const { return role + " (" + std::to_string(pid) + ")"; }
};

enum class Shape { notes, arrow, gap };

// Where an arrow from outside the traced processes starts.
inline constexpr int k_outside = -1;

struct Note {
    std::string text; // empty: nothing in this lane
    Style style = Style::plain;
};

struct Row {
    Shape shape = Shape::notes;
    double time = 0; // seconds since the trace began
    std::vector<Note> notes; // notes: one per lane
    int from = 0; // arrow: the sender's lane, or k_outside
    int to = 0; // arrow: the receiver's lane
    Note label; // arrow or gap: its label
    bool dashed = false; // arrow: from outside
    std::vector<bool> alive; // per lane: whether its lifeline runs through this row
};

struct Diagram {
    std::vector<Lane> lanes;
    std::vector<Row> rows;
    std::size_t unparsed = 0; // lines of the trace that could not be read
};

// Stretches with nothing new for this long or longer are folded into one row.
inline constexpr double k_fold_seconds = 1.5;

struct LayoutOptions {
    bool all = false; // also the reads of the system's own files
    // The name of a process outside the trace that sent a signal, where it
    // can still be told (a live run); empty if not.
    std::function<std::string(pid_t)> sender_name;
};

Diagram lay_out(const Trace& trace, const LayoutOptions& options = {});

} // namespace timeline
