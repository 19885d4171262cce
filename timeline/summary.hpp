// Why a run took as long as it did, and how each process fared: a line for
// each process, the critical path (the chain of waits that decided when the
// run ended), and the chain by which a failure reached the top.  Made from
// the events as they come; it keeps a record and its waits for each
// process, never the events.
#pragma once

#include "places.hpp"
#include "plan.hpp"
#include "trace.hpp"

#include <sys/types.h>

#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace timeline {

// What a process waited for, and who ended the wait.
enum class Cause { children, stream, sleep, signal };

struct Wait {
    double start = 0;
    double end = 0;
    Cause cause = Cause::sleep;
    Proc waker; // the child collected, the writer, the sender; 0: none known
    double woken_at = 0; // when the waker did what ended the wait
    std::string place; // a stream's name
    // The process's event before the wait: a waker's part that came since
    // then held it up, though its call only began once it was done (a
    // wait4 after a poll that strace was not asked to trace).
    double since = 0;
};

// A link of the critical path, from the run's end back to its start.
struct Step {
    Proc who;
    double start = 0;
    double end = 0;
    enum class What { runs, sleeps, waits } what = What::runs;
    Cause cause = Cause::children;
    Proc on; // waits: whom for
    std::string place;
};

// Which moments of which processes the critical path goes through.
class PathIndex {
public:
    explicit PathIndex(const std::vector<Step>& steps);
    bool covers(Proc who, double t) const;

private:
    std::unordered_map<Proc, std::vector<std::pair<double, double>>> spans_; // by process, by start
};

class Summary {
public:
    explicit Summary(const Plan& plan);
    void take(const Event& e);

    // The critical path, from the first process's end back to its start.
    std::vector<Step> critical_path() const;
    // From the process whose failure the first process's status came
    // from, up to the first process; empty if it exited 0.
    std::vector<Proc> failure_path() const;

    // Both sections and their headings, as text lines of `width` columns at most.
    std::string text(int width) const;
    // The same facts as one JSON object.
    std::string json() const;

private:
    struct Process {
        Proc parent; // who forked it
        bool thread = false;
        double start = -1;
        double end = -1;
        bool ended = false;
        bool killed = false;
        long status = 0;
        std::string signal; // what killed it
        Proc killer;
        Proc collector;
        double collected = -1;
        std::map<Cause, double> blocked;
        ByText<std::pair<long, long>> bytes; // by path, or descriptor: sent, received
        std::vector<Wait> waits; // in the order they ended
        // Its latest events' times, newest last: what it did before a
        // waker's part came, and what in answer to it.
        std::array<double, 16> recent{};
        std::size_t events = 0;
        void saw(double t) { recent[events++ % recent.size()] = t; }
        double before(double time) const;
    };

    void add_wait(Process& p, Wait w);

    Process& process(Proc who, double t);
    // What it sent and received, by the places' names, in their order.
    std::vector<std::pair<std::string, std::pair<long, long>>> places_of(const Process& p) const;
    std::string name(Proc who) const;
    double at(double time) const { return time > 0 ? time - plan_.start : 0; }

    const Plan& plan_;
    std::vector<Proc> order_;
    std::unordered_map<Proc, Process> processes_;
    double last_ = 0;
};

} // namespace timeline
