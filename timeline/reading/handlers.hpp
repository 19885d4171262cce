// The reader's handlers, one for each family of calls and lines, and what
// they share: the reorder window that they add events to, the process
// model, and the count of lines.  Each keeps what its family leaves open.
#pragma once

#include "drawing/places.hpp"
#include "reading/arguments.hpp"
#include "reading/calls.hpp"
#include "reading/grammar.hpp"
#include "reading/processes.hpp"
#include "reading/reorder.hpp"
#include "trace.hpp"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace timeline {

// A call, joined from both its halves where strace split it.  It views its
// text: a complete line's, or what an open call kept.
struct Call {
    std::string_view name;
    const CallInfo* info = nullptr; // where this reader draws it
    std::string_view text; // its arguments, as written
    std::span<const std::string_view> args; // as many as its family reads
    const Io* io = nullptr; // a complete read's or write's, as the parser read it
    Result result;
    double start = 0;
    std::size_t start_line = 0;
    double end = 0;
    std::size_t end_line = 0;
    bool split = false;
    double duration = -1; // -T's, when recorded
};

// What holds back the events from a line on, until it is settled.
enum class Waiting { call, misses, delivery, sleep, restart, exit };
struct Reason {
    Waiting what;
    pid_t pid;
};

using Window = ReorderWindow<Reason>;

// What every handler adds to and asks of.
struct Context {
    Context(std::function<void(Event&&)> sink, std::function<void(Window::Held, const Reason&)> give_up)
        : window(std::move(sink), std::move(give_up))
    {
    }

    Window window;
    Processes processes;
    TraceStats stats;
    std::vector<pid_t> interrupted; // whose last call a signal ended
    // By process, its latest delivery: one told while a call was still
    // open, which the call's end shows interrupted, is what ended it.
    std::unordered_map<pid_t, Window::Key> delivered;
    Fifos fifos; // what mknod made FIFOs of, or a stat or fifo_test showed were
    FifoTest fifo_test; // whether a file the trace names is a FIFO made before the run
    std::unordered_set<std::string> tested; // the files asked of it
    // By process and descriptor, the places that each epoll waits on, as
    // epoll_ctl gave them, each ending in a newline.
    std::map<std::pair<pid_t, int>, std::string> watched;

    // A read's or write's file, which may be a FIFO made before the run:
    // if so, the event that makes it one comes first.
    void learn_fifo(const std::string& path, pid_t pid, double time, std::size_t line);
    // mknod's FIFO, or one that a stat's mode shows.
    void made_fifo(std::string path, pid_t pid, double time, std::size_t line);

    // An event of `pid`'s present life.
    Event event(Kind kind, pid_t pid, double time, std::size_t line) const;
    // Names `pid`, as it is now, as the event's other process.
    void name_other(Event& e, pid_t pid) const;
    Window::Key add(Event&& e) { return window.add(std::move(e)); }
    Window::Held hold(std::size_t line, Waiting what, pid_t pid) { return window.hold(line, {what, pid}); }
    // A call that a signal ended: said, and remembered, for the signal.
    void interrupted_call(const Call& c, pid_t pid);
    // `count` lines that could not be read, from `line` on.
    void unparsed(std::size_t line, std::size_t count = 1);
};

// Execs, and the failed ones of a PATH search, folded into one event.
class Execs {
public:
    explicit Execs(Context& context)
        : c_(context)
    {
    }
    // True if it succeeded: the process's signals then change.
    bool on_exec(const Call& call, pid_t pid);
    // A PATH search ends at anything but a further exec.
    void flush(pid_t pid);
    void flush_all();

private:
    struct Misses {
        int count = 0;
        Event last;
        Window::Held held;
    };
    Context& c_;
    std::unordered_map<pid_t, Misses> misses_; // failed execs in a row
};

// Signals sent and delivered, and the fates of the delivered.
class Signals {
public:
    explicit Signals(Context& context)
        : c_(context)
    {
    }
    // Which signal goes where, as soon as the sending call begins.
    void begin(const Call& call, pid_t pid);
    void on_kill(const Call& call, pid_t pid);
    void on_delivery(const TraceLine& line, std::size_t at);
    // The open delivery of `pid` gets its fate: as seen, or, with none,
    // what the dispositions allow.
    void settle(pid_t pid, std::optional<Fate> seen);
    void settle_all();
    // The signal of `pid`'s delivery whose fate is still open, if any.
    std::optional<std::string> open_signal(pid_t pid);

private:
    struct Send {
        pid_t sender;
        pid_t target;
        std::string signal;
    };
    pid_t sending_thread(const Event& e, pid_t receiver);
    static std::optional<pid_t> target_of(const CallInfo& info, std::string_view arg);

    Context& c_;
    std::deque<Send> sends_; // signals sent, to tell which thread sent a delivery
    std::unordered_map<pid_t, std::pair<Window::Key, Window::Held>> deliveries_; // fates yet to be told
};

// Sleeps: how long each lasted, once a later line, or the restarted call, says.
class Sleeps {
public:
    explicit Sleeps(Context& context)
        : c_(context)
    {
    }
    void on_sleep(const Call& call, pid_t pid);
    void on_restart(const Call& call, pid_t pid);
    // A line of `pid`'s: a signal's (`signal`), which names what ended its
    // sleep early, or any other, after which nothing will.
    void on_line(pid_t pid, std::string_view signal);
    // A stamped line: nothing happened during the open sleeps' calls but up to it.
    void end_open(double now);
    // No later line: each open sleep lasted what it asked, if it asked a length.
    void finish();
    void given_up(Window::Held held, const Reason& why);
    void forget(pid_t pid);

private:
    struct OpenSleep {
        Window::Key key;
        double asked;
        Window::Held held;
    };
    Context& c_;
    std::vector<OpenSleep> open_;
    std::unordered_map<pid_t, std::pair<Window::Key, Window::Held>>
        restarted_; // what restart_syscall resumes
    // A sleep that a signal ended early, held until the signal's line names it.
    std::unordered_map<pid_t, std::pair<Window::Key, Window::Held>> ended_early_;
    // The arguments of each process's last sleep that a signal ended early:
    // the same again goes on to the same end.
    std::unordered_map<pid_t, std::string> asked_again_;
};

// How processes and threads end: their exit calls, and the lines that say so.
class Ends {
public:
    Ends(Context& context, Signals& signals, Sleeps& sleeps)
        : c_(context)
        , signals_(signals)
        , sleeps_(sleeps)
    {
    }
    void on_exit_call(const Call& call, pid_t pid);
    void on_end(const TraceLine& line, std::size_t at);
    // A trace recorded with -qq has no "+++ exited": the exit call says it.
    void end_by_exit(pid_t who);
    void finish();
    // A process or thread that has ended, or been superseded: nothing more is kept of it.
    void forget(pid_t pid);

private:
    struct Exit {
        long status;
        double time;
        std::size_t line;
        Window::Held held;
    };
    Context& c_;
    Signals& signals_;
    Sleeps& sleeps_;
    std::map<pid_t, Exit> exits_; // exit_group, by process
    std::set<pid_t> ended_by_exit_; // ended at their exit call: their "+++ exited" adds nothing
};

// The families whose calls leave nothing open.
void on_clone(Context& c, const Call& call, pid_t pid);
void on_io(Context& c, const Call& call, pid_t pid);
void on_copy(Context& c, const Call& call, pid_t pid);
void on_mknod(Context& c, const Call& call, pid_t pid);
// A stat whose mode shows a FIFO: its path is one, however it was made.
void on_stat(Context& c, const Call& call, pid_t pid);
void on_rename(Context& c, const Call& call, pid_t pid);
void on_sigwait(Context& c, const Call& call, pid_t pid);
// A wait whose arguments cannot be read is an unreadable line.
void on_wait(Context& c, const Call& call, pid_t pid);
// futex, poll and its kin, accept and connect: a wait told where it returned.
void on_futex(Context& c, const Call& call, pid_t pid);
void on_poll(Context& c, const Call& call, pid_t pid);
void on_connect(Context& c, const Call& call, pid_t pid);
void on_watch(Context& c, const Call& call, pid_t pid);
void on_sigaction(Context& c, const Call& call, pid_t pid);

} // namespace timeline
