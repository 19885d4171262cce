// Why one run took longer than another: the steps of two runs matched by
// their command line and their place in the tree of processes (the third
// `cc -c foo.c` under the second `make`), never by pid, and ranked by what
// their change cost through the critical path.  Under two steps matched,
// their children of one command line are matched in order, then those of
// one program whose arguments changed ("sleep 0.1", "sleep 0.6").  Reads
// what the summary of each run found; keeps a record per process.
#pragma once

#include "analysis/summary.hpp"
#include "drawing/plan.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace timeline {

// One run as a comparison reads it.
struct RunSteps {
    struct Step {
        std::size_t parent = k_none; // by index into steps
        std::string name; // its command line, as its last exec gave it; "child" for a fork that did not exec
        std::string shown; // as the comparison names it: "cc -c foo.c [3], under make"
        double own = 0; // from its start to its end
        double on_path = 0; // the critical path's time in it and its threads
        double under_path = 0; // the same, with its descendants'
    };
    static constexpr std::size_t k_none = static_cast<std::size_t>(-1);
    double total = 0; // the first process's start to its end
    std::vector<Step> steps; // in the order the trace showed them
    // The critical path, a link a step: runs of links in one step are one.
    std::vector<std::pair<std::size_t, double>> path; // by index into steps: its time
};

RunSteps run_steps(const Plan& plan, const Summary& summary);

struct Comparison {
    double then = 0; // the old run's total
    double now = 0;
    struct Change {
        std::string shown;
        double path_then = 0;
        double path_now = 0;
        double own_then = 0;
        double own_now = 0;
        double cost() const { return path_now - path_then; }
        double own_change() const { return own_now - own_then; }
        // On the path then, and no longer: a sibling outgrew it, or it sped up.
        bool left_path() const;
    };
    // How far two runs of the same steps differ by chance: from the steps
    // of one command line in both, the run's total and each step's own.
    double noise = 0; // of the total
    double step_noise = 0; // of one step's own time
    bool within_noise() const { return std::abs(now - then) <= noise; }
    std::vector<Change> costs; // matched steps whose time on the path changed, most first
    std::vector<Change> off_path; // slower, but no longer on the path: they cost nothing
    std::vector<Change> only_now; // new steps: their own time, and what of it is on the path
    std::vector<Change> only_then; // steps gone
    // The two paths side by side, aligned where they go through the same steps.
    struct Pair {
        std::string then_step; // empty: none on that side
        double then_seconds = 0;
        std::string now_step;
        double now_seconds = 0;
    };
    std::vector<Pair> paths;
};

Comparison compare(const RunSteps& then, const RunSteps& now);

// As text lines of `width` columns at most, or as one line of JSON.
std::string comparison_text(const Comparison& c, const std::string& old_name, int width);
std::string comparison_json(const Comparison& c);

} // namespace timeline
