// What a change would buy: a build's steps replayed as a schedule, with
// their recorded times, what each needed of the others' files, and the
// job slots that their driver gave them, then asked, for each step, when
// the run would end if it took no time, or half its time.  The driver is
// the outermost process that started two children or more; its children
// are the steps.  A step that holds a driver of its own, one that started
// three or more, or two at once (a make in a make's recipe), is replayed
// as that driver's schedule, and lasts as long as it does.
#pragma once

#include "trace.hpp"

#include <optional>
#include <string>
#include <vector>

namespace timeline {

struct Schedule {
    struct Step {
        Proc who;
        double start = 0; // as recorded
        double end = 0;
        std::vector<std::size_t> needs; // the steps whose files it, or what it ran, read
        double lag = 0; // how long after it could start the driver started it
        int inner = -1; // the schedule within it, in `inner`; -1: none
    };
    Proc driver;
    std::vector<Step> steps; // in the order the driver started them
    int slots = 1; // the most of them at work at once
    double begin = 0; // the driver's start
    double tail = 0; // from the last step's end to the run's
    double end = 0; // the run's recorded end, or the step's that holds it
    std::vector<Schedule> inner; // the drivers within the steps
};

// A process's or thread's life, as the summary found it: for the stages
// that read the summary, and for the replay.
struct Life {
    Proc who;
    Proc parent; // who forked it, or the thread that made it; pid 0: none
    bool thread = false;
    double start = 0;
    double end = 0;
};

// The processes that started two children or more, the most first.
std::vector<Proc> drivers(const std::vector<Life>& lives);
// The schedule of `driver`'s children, or of the outermost driver's: of
// several side by side, the one with the most children.
Schedule schedule_of(const std::vector<Life>& lives, const std::vector<std::pair<Proc, Proc>>& needs,
    double run_end, std::optional<Proc> driver = std::nullopt);

// When the run ends, replayed with each step lasting `lasts[i]`.
double replay(const Schedule& s, const std::vector<double>& lasts);

struct WhatIf {
    Proc who;
    double saved_if_none = 0; // the run's end sooner, if it took no time
    double ends_if_none = 0;
    double saved_if_half = 0;
};
struct WhatIfs {
    double replayed = 0; // the unchanged schedule's end
    double error = 0; // its distance from the recorded end, or an inner one's
                      // from its own, the most, as a share of the run
    std::size_t inner_steps = 0; // the steps replayed within the drivers within
    std::vector<WhatIf> best; // the steps whose change buys most, most first
};
WhatIfs what_ifs(const Schedule& s, std::size_t most = 5);

// Why a step started when it did: when its needs were ready (what it needed
// made, its driver begun), when it started, and, for a gap, its cause: the
// job slots, every one held the whole gap by the steps named, or else the
// driver itself.
struct Started {
    Proc who;
    double ready = 0;
    double start = 0;
    std::vector<Proc> held_by; // empty: the driver's own doing
};
std::vector<Started> why_started(const Schedule& s);

} // namespace timeline
