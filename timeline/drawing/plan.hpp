// Which processes a drawing shows, what each is called, and which column
// each gets: a lane is open from its fork (or its first event) to its end,
// and then its column is free for the next.  Made from one pass over the
// events, before any row is drawn; it holds one record per process.
#pragma once

#include "drawing/places.hpp"
#include "trace.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace timeline {

// A process's pid as its titles show it: a later holder of a pid is told
// from the earlier, where their roles would not tell them apart.
inline std::string pid_title(Proc who) { return std::to_string(who.pid) + (who.life > 0 ? " again" : ""); }

struct Lane {
    Proc who;
    std::string role; // "savechain", "child 1", "tovik 1", "thread of savechain"
    bool thread = false; // a thread of another lane's process
    Proc process; // its process: itself, or a thread's leader
    std::string title() const { return role + " (" + pid_title(who) + ")"; }
};

// A lane's life, in the order of the trace's lines.
struct Span {
    std::size_t open = 0;
    std::size_t close = std::numeric_limits<std::size_t>::max(); // never closed: still running
    bool preferred = false; // wants a column of its own: the first, and any a signal arrow touches
    bool notes = false; // says what bytes it moved, in notes that want room; else it forks and waits
    // Its column is kept past its end until here: the last read of bytes
    // it wrote, whose arrow starts in its column.
    std::size_t kept = 0;
    std::size_t freed() const { return std::max(close, kept); }
};

struct Columns {
    std::vector<int> of; // by span: its column
    int count = 0; // columns in all, the shared one included
    int shared = -1; // the column that lanes share when too many are open at once, or -1
};

// Gives each span a column.  Lanes keep fork order from left to right among
// the columns free at the moment; when more are open at once than `fit`
// columns hold, the rest share the last one.  A lane that is not preferred
// leaves the last free column to a preferred one that opens while it lives.
Columns assign_columns(const std::vector<Span>& spans, int fit);

// Which processes to draw: all, or those named by --only and their descendants.
struct Selection {
    std::vector<std::string> only; // pids or program names; empty: every process
    bool all = false; // the reads of the system's own files too (--all)
};

struct Plan {
    std::vector<Lane> lanes; // drawn, in fork order
    std::vector<Span> spans; // by lane
    Columns columns;
    std::unordered_map<Proc, std::size_t> lane_of; // drawn processes and threads
    std::unordered_map<Proc, std::string> hidden; // traced but not drawn: their roles
    Places places; // what the drawn reads and writes touched
    double start = 0; // the first stamped time

    const Lane* lane(Proc who) const
    {
        const auto it = lane_of.find(who);
        return it == lane_of.end() ? nullptr : &lanes[it->second];
    }
    int column(Proc who) const
    {
        const auto it = lane_of.find(who);
        return it == lane_of.end() ? -1 : columns.of[it->second];
    }
    // The lane first at the top of each column, or none for the shared one.
    std::vector<const Lane*> heads() const;
    // How many lanes share the shared column.
    int sharing() const;
    // A process's role, drawn or not, or "" for one the trace never showed.
    std::string role(Proc who) const;
};

// Gathers a plan from the events, in their order, then assigns columns for
// a drawing of `fit` columns at most.
class Planner {
public:
    explicit Planner(Selection selection = {})
        : selection_(std::move(selection))
    {
    }
    void take(const Event& e);
    Plan finish(int fit);

private:
    struct Process {
        Proc parent; // pid 0: none
        Proc leader; // a thread's process; pid 0 for a process
        std::string role;
        std::string program; // the last exec's program name
        std::vector<std::string> programs; // every program it exec'd, for --only NAME
        int children = 0;
        int number = 0; // among its parent's children, from 1
        Span span;
    };

    Selection selection_;
    std::vector<Proc> order_;
    std::unordered_map<Proc, Process> processes_;
    Places places_;
    double start_ = 0;

    Process& process(Proc who, std::size_t line);
    bool selected(Proc who) const;
};

// One pass over a whole trace, for the tests and the fuzz target.
Plan plan(const Trace& trace, int fit, Selection selection = {});

} // namespace timeline
