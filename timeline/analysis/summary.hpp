// Why a run took as long as it did, and how each process fared: a line for
// each process, the critical path (the chain of waits that decided when the
// run ended), and the chain by which a failure reached the top.  Made from
// the events and their links as they come; it keeps a record and its waits
// for each process, never the events.
#pragma once

#include "analysis/whatif.hpp"
#include "drawing/plan.hpp"
#include "trace.hpp"

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace timeline {

// What a process waited for.  `cpu` and `kernel` come from the scheduler,
// under --bpf: runnable but off the CPU, and off it in no call that waits.
enum class Cause {
    children,
    stream,
    sleep,
    signal,
    thread,
    descriptors,
    connection,
    vfork,
    shared,
    kill,
    cpu,
    kernel
};

// What a wait waited for, as the summary says it: "a pipe or socket".
const char* cause_name(Cause c);

// A call that blocked, and who ended it.
struct Wait {
    double start = 0;
    double end = -1; // < 0: it never returned
    Cause cause = Cause::sleep;
    Proc waker; // the child collected, the writer, the sender; pid 0: none known
    double woken_at = 0; // when the waker did what ended the wait
    std::string place; // a stream's name; for `kernel`, the waker's call
    bool told = false; // what ended it is known, though it may be no process: a timer's signal
    std::size_t line = 0; // its event's, which the delivery or collection that ended it names
};

// A link of the critical path: a stretch of the run that one process
// owns, and how the path came to it from the link before.
struct PathLink {
    Proc who;
    double start = 0;
    double end = 0;
    enum class What { runs, sleeps, waits } what = What::runs;
    Cause cause = Cause::children; // sleeps, waits; and for one woken, what woke it
    std::string place; // for one woken by a stream's bytes: the stream
    // How it came after the link before: it went on, it was forked by
    // `from`, or a wait of its ended by what `from` did.
    enum class After { goes_on, forked, woken } after = After::goes_on;
    Proc from;
    double since = 0; // woken: where its wait began
};

// Which moments of which processes the critical path goes through.
class PathIndex {
public:
    explicit PathIndex(const std::vector<PathLink>& steps);
    bool covers(Proc who, double t) const;

private:
    std::unordered_map<Proc, std::vector<std::pair<double, double>>> spans_; // by process, by start
};

// How many processes and threads were at work at once, running rather
// than blocked, from the first process's start to its end.
struct Concurrency {
    double start = 0;
    double end = 0;
    std::vector<std::pair<double, int>> counts; // from each time on, how many were at work, in time order
    double average = 0;
    int peak = 0; // the most at work for more than a moment
    // A stretch in which one ran alone: where a build is serial.
    struct Alone {
        Proc who;
        double start = 0;
        double end = 0;
    };
    std::vector<Alone> alone; // in time order
    double alone_seconds() const;
    // How many were at work at `t`.
    int at(double t) const;
    // The run in `columns` block characters, each as high as the share of
    // the peak at work over its stretch; a space where none was.
    std::u32string strip(std::size_t columns) const;
};

// Work or waits shorter than this are no link of their own.
inline constexpr double k_moment_of_work = 5e-4;

// What the summary found of each process and thread.
struct ProcessFacts {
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
    std::vector<Wait> waits; // in the order they began
    Wait* wait_of(std::size_t line); // the wait of that event, if kept
    void insert_wait(Wait w); // in the order the waits began, as the path walks them
    std::map<std::string, Proc> needed; // by file's name: the process that made what it read
};

// What a process sent to a place, and received from it.
struct PlaceIo {
    std::string name;
    bool file = false;
    long sent = 0;
    long received = 0;
};
// By the places' names, as `plan` names them, in their order.
std::vector<PlaceIo> places_of(const ProcessFacts& p, const Plan& plan);

// Writes into pipes and sockets that lasted: where another process read
// from the same place meanwhile, the writer waited for room, and that
// read gave it.
class FullPipes {
public:
    struct Writing {
        Proc writer;
        double start = 0;
        double end = 0;
        bool waited = false; // its wait is among the writer's
    };
    // A write into `place` from `t` on, that lasted `seconds`.
    void wrote(Proc writer, std::string_view place, double t, double seconds);
    // The lasting writes into the place that `read`, at `t`, may have
    // made room for: those of others that it overlapped.
    void room_made(const Event& read, double t, const std::function<void(Writing&)>& each);
    // The write of `who`'s into a stream that a stretch off the CPU lay
    // in, whose wait no read has told yet, and its place.
    std::pair<Writing*, const std::string*> blocked(Proc who, double off, double woken);

private:
    ByText<std::vector<Writing>> writing_; // by place
};

class Summary {
public:
    using Process = ProcessFacts;
    explicit Summary(const Plan& plan);
    void take(const Event& e);

    // Each of the facts below is worked out once, at its first asking
    // after the last event, and kept for every reader.
    // The critical path, in time order, from the first process's start
    // to its end.
    const std::vector<PathLink>& critical_path() const;

    const Concurrency& concurrency() const;
    // Every process and thread, in the order the trace first showed them.
    std::vector<Life> lives() const;
    // What a build's steps would buy: its schedule replayed, each step made
    // faster in turn.  Empty where no process started two children.
    struct Replayed {
        Schedule schedule; // the driver with the most steps
        WhatIfs what_ifs;
        std::vector<Started> started; // why each step of every driver started when it did
    };
    const Replayed& what_if() const;

    // Every process and thread, in the order the trace first showed them.
    const std::vector<Proc>& order() const { return order_; }
    const Process& facts(Proc who) const { return processes_.at(who); }
    const std::unordered_map<Proc, Process>& processes() const { return processes_; }
    const Plan& plan() const { return plan_; }
    // Its end, or the trace's, where it did not end.
    double end_of(const Process& p) const { return p.ended ? p.end : last_; }
    // The process that a thread belongs to; a process is its own.
    Proc owner(Proc who) const;
    // Whether another process read the file `place` that `maker` made.
    bool was_read(Proc maker, const std::string& place) const { return read_files_.contains({maker, place}); }

private:
    class Walk;
    FullPipes full_;
    std::set<std::pair<Proc, std::string>> read_files_; // the files each maker made that another read

    void add_wait(Process& p, Wait w);
    void on_off_cpu(Process& p, const Event& e, double t);
    void on_delivery(Process& p, const Event& e, double t);
    void on_collected(Process& p, const Event& e, double t);
    void on_bytes(Process& p, const Event& e, double t);
    void made_room(const Event& read, double t);
    // A blocked write's wait for room in its stream, told once.
    void waited_for_room(Process& writer, FullPipes::Writing& w, Wait wait);
    void on_returned_wait(Process& p, const Event& e, double t, Cause cause);

    Process& process(Proc who, double t);
    double at(double time) const { return time > 0 ? time - plan_.start : 0; }

    std::vector<PathLink> find_critical_path() const;
    Replayed replay() const;
    // As the facts were worked out, until an event comes after.
    mutable std::optional<std::vector<PathLink>> path_;
    mutable std::optional<Concurrency> concurrency_;
    mutable std::optional<Replayed> replayed_;

    const Plan& plan_;
    std::vector<Proc> order_;
    std::unordered_map<Proc, Process> processes_;
    double last_ = 0;
};

// How many were at work at once, from the summary's lives and waits.
Concurrency concurrency_of(const Summary& summary);

// From the process whose failure the first process's status came from,
// up to the first process; empty if it exited 0.
std::vector<Proc> failure_path(const Summary& summary);

} // namespace timeline
