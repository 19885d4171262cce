// Reads what `strace -f -ttt` recorded of a program's processes into
// events: forks and threads, execs, signals sent and delivered, reads and
// writes, sleeps, waits and ends.  A pure function from text to events;
// nothing here runs strace.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

// Times that differ by less are one moment: strace stamps microseconds.
inline constexpr double k_moment = 1e-6;

// A process or thread: its pid and which life of that pid it is, since the
// kernel gives a pid out again once its holder has ended.
struct Proc {
    pid_t pid = 0;
    std::uint32_t life = 0; // 0: the pid's first holder in the trace
    auto operator<=>(const Proc&) const = default;
};

// A write whose bytes a read took, or a part of them.
struct Source {
    Proc writer;
    double time = 0; // the write's; of several by one writer, the first's
    std::size_t line = 0; // likewise
    double latest = 0; // the time of the last write that the part holds bytes of
    long offset = 0; // where in the read's bytes this part begins
    long bytes = 0;
    bool operator==(const Source&) const = default;
};

enum class Kind {
    exec, // text: the new argv, quoted as a shell would; count: PATH misses before it
    exec_failed, // text: the path tried; error; count: PATH misses before it
    fork, // other: the child
    thread, // other: the new thread; text: the address that the kernel wakes at its end, if any
    fork_failed, // error
    signal_sent, // other: the target as given (0 and below: a group); signal; error
    signal_arrived, // other: the sender, 0 if none; signal; fate; woke; origin
    write, // fd, path, text: the bytes (as cut by strace); result: the count; error; seconds: how long
           // it took, < 0 if the trace does not tell
    read, // fd, path, text; result: the count, 0 at end of file; error; seconds, as for write
    copy, // the kernel's copy: fd, path: where to; other, text: the descriptor and path copied from; result;
          // error
    fifo_made, // text: the path mknod was given
    blocked, // text: the call; seconds: how long it blocked
    sleep, // seconds: how long it lasted, < 0 if the trace does not tell; where a signal ended it
           // early: error, signal (the signal, "" if the trace does not tell); count: 1 for the same
           // sleep asked again after; asked, for both and for one that its process's end cut short:
           // what it asked, < 0 for a deadline
    wait_signal, // sigsuspend and its kin; seconds: how long it waited, < 0 if it never returned
    wait_child, // other: the pid waited for, or -1 for any; seconds, as for wait_signal
    child_collected, // other: the child collected
    // The waits that end when another does something, told where they
    // returned: seconds: how long each waited, < 0 if it never returned
    // (then told where it began); error: ETIMEDOUT and the like.
    futex_wait, // text: the futex's address
    poll_wait, // poll, select, epoll_wait and kin: text: the paths of the descriptors it watched, a
               // line each; count: how many it watched, 0 if the trace does not tell; result: how many
               // were ready, 0 when it timed out
    connect_wait, // accept, connect: fd, path: the socket; text: the call
    futex_wake, // text: the futex's address; result: how many waiters it woke
    call_interrupted, // a blocking call that a signal ended; text: its name
    superseded, // a thread's exec made it its process's leader; other: the leader's pid
    // A file left its path: path: where it was; text: where it went, empty
    // for an unlink.  Paths as -y tells a folder, else as the call gave them.
    renamed,
    // A stretch off the CPU, as the scheduler tells it under --bpf, told
    // where it came back: seconds: how long; caused_at: when it was woken,
    // runnable from then; other: the waker, 0 for the kernel (a timer, a
    // device); text: the waker's call; count: 1 if it was preempted.
    off_cpu,
    exited, // result: the status
    killed, // signal
};

// What the drawing makes of each kind of event, where that is one answer
// for the kind: the stages that only ask yes or no read this table.
enum class Shown {
    always,
    never, // it only links
    unless_system, // unless it reads the system's own files (/etc, /usr, ...)
    if_long, // a wait, a moment's of which says nothing: they come by the thousand
};
enum class Room { none, some, if_shown, unless_sigchld }; // whether its note wants room in its lane
// Whom it ties to another process, as the drawings link them: nobody, the
// other process it names (a fork's child, a signal's sender), or the
// writers of the bytes it took.
enum class Ties { none, other, writers };
struct KindTraits {
    Kind kind;
    Shown shown;
    Room room;
    Ties ties = Ties::none;
};
inline constexpr std::array k_kind_traits{
    KindTraits{Kind::exec, Shown::always, Room::none},
    KindTraits{Kind::exec_failed, Shown::always, Room::some},
    KindTraits{Kind::fork, Shown::always, Room::none, Ties::other},
    KindTraits{Kind::thread, Shown::always, Room::none, Ties::other},
    KindTraits{Kind::fork_failed, Shown::always, Room::some},
    KindTraits{Kind::signal_sent, Shown::always, Room::some},
    KindTraits{Kind::signal_arrived, Shown::always, Room::unless_sigchld, Ties::other},
    KindTraits{Kind::write, Shown::always, Room::if_shown},
    KindTraits{Kind::read, Shown::unless_system, Room::if_shown, Ties::writers},
    KindTraits{Kind::copy, Shown::always, Room::some},
    KindTraits{Kind::fifo_made, Shown::always, Room::none},
    KindTraits{Kind::blocked, Shown::unless_system, Room::some},
    KindTraits{Kind::sleep, Shown::always, Room::none},
    KindTraits{Kind::wait_signal, Shown::always, Room::none},
    KindTraits{Kind::wait_child, Shown::always, Room::none},
    KindTraits{Kind::child_collected, Shown::always, Room::none},
    KindTraits{Kind::futex_wait, Shown::if_long, Room::none},
    KindTraits{Kind::poll_wait, Shown::if_long, Room::none},
    KindTraits{Kind::connect_wait, Shown::if_long, Room::none},
    KindTraits{Kind::futex_wake, Shown::never, Room::none},
    KindTraits{Kind::call_interrupted, Shown::always, Room::some},
    KindTraits{Kind::superseded, Shown::always, Room::none},
    KindTraits{Kind::renamed, Shown::never, Room::none},
    KindTraits{Kind::off_cpu, Shown::never, Room::none},
    KindTraits{Kind::exited, Shown::always, Room::none},
    KindTraits{Kind::killed, Shown::always, Room::none},
};
static_assert(static_cast<std::size_t>(Kind::killed) + 1 == k_kind_traits.size(), "a row for every kind");
constexpr const KindTraits& traits(Kind kind) { return k_kind_traits.at(static_cast<std::size_t>(kind)); }
static_assert(
    [] {
        for (std::size_t i = 0; i < k_kind_traits.size(); ++i)
            if (static_cast<std::size_t>(k_kind_traits.at(i).kind) != i)
                return false;
        return true;
    }(),
    "the rows in the kinds' order");

// What a delivered signal did, as the kernel acted on it.
enum class Fate { unknown, caught, ignored, stopped, continued, killed };

// As the JSON and the spans name it: "caught".
inline const char* fate_name(Fate fate)
{
    constexpr std::array k_fates{"unknown", "caught", "ignored", "stopped", "continued", "killed"};
    return k_fates.at(static_cast<std::size_t>(fate));
}

// Who sent a signal that no traced call sent.
enum class Origin { process, terminal, timer, kernel };

struct Event {
    Kind kind = Kind::exec;
    pid_t pid = 0;
    double time = 0; // seconds, as strace stamped the line; 0 if unstamped
    std::size_t line = 0; // 1-based line of the trace where its result was known
    pid_t other = 0;
    std::uint32_t life = 0; // which life of `pid`
    std::uint32_t other_life = 0; // which life of `other`, where it names a process
    std::string signal;
    std::string text;
    std::string path;
    int fd = -1;
    long result = 0;
    std::string error; // "EPIPE" when the call failed
    double seconds = 0;
    double asked = -1; // sleep: what one that a signal ended asked
    int count = 0;
    Fate fate = Fate::unknown;
    bool woke = false; // signal_arrived: it ended a wait
    Origin origin = Origin::process;
    // The links, as the Linker found them.  read, copy: the writes whose
    // bytes it took, in order; what no traced write explains is left out.
    std::vector<Source> sources;
    // signal_arrived: when its sender sent it; child_collected: when the
    // child ended.  None where the trace does not tell.
    std::optional<double> caused_at;
    // signal_arrived, child_collected: the line of the wait that it ended,
    // the event of the same process just before it; 0 for none.
    std::size_t ends_wait = 0;

    Proc who() const { return {pid, life}; }
    Proc whom() const { return {other, other_life}; }
};

// What a reader saw of the trace as a whole.
struct TraceStats {
    std::size_t lines = 0; // trace lines read, unparsed ones included
    std::size_t unparsed = 0; // lines that could not be read
    std::size_t first_unparsed = 0;
    bool pids_missing = false; // a trace line without a pid: recorded without -f
    bool times_missing = false; // a trace line without a -ttt stamp
    bool cut = false; // the last line has no end: the trace was cut short
    std::size_t bad_durations = 0; // -T fields that held no time, left out
    std::size_t first_bad_duration = 0;
};

// What a live recording tells of itself: which recorder made it, and
// the records that BPF's ring had no room for.  Nothing, for a trace read back.
struct Recorded {
    std::string recorder; // "strace" or "BPF"
    std::uint64_t dropped = 0;
    double first_drop = 0; // seconds into the run
};

// Whether a file that a trace names is a FIFO, one made before the run:
// a recording that has just ended can look.  Without one, only what the
// trace tells (a mknod, a stat's mode) makes a FIFO of a path.
using FifoTest = std::function<bool(const std::string& path)>;

class Reader;
class LineSplitter;
struct ParsedPiece;
struct PieceText;

// Reads a trace as it comes, in chunks of any size, and hands on its
// events in the order they happened.  It holds what is still open (calls
// that have not returned, signals whose fate is not yet told) and a bounded
// window of events, never the trace; it keeps nothing of a chunk once fed.
class TraceReader {
public:
    explicit TraceReader(std::function<void(Event&&)> sink, FifoTest fifos = {});
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;
    void feed(std::string_view chunk);
    void finish();
    const TraceStats& stats() const;

private:
    void read(const PieceText& piece);

    std::unique_ptr<Reader> reader_;
    std::unique_ptr<LineSplitter> splitter_;
    std::unique_ptr<ParsedPiece> piece_; // the last piece parsed, for its storage
};

// A whole trace at once, for the tests and the fuzz target.
struct Trace {
    std::vector<Event> events; // in the order they happened
    TraceStats stats;
};

Trace read_trace(std::string_view text);

} // namespace timeline

template <> struct std::hash<timeline::Proc> {
    std::size_t operator()(timeline::Proc p) const noexcept
    {
        return std::hash<std::uint64_t>()(static_cast<std::uint32_t>(p.pid) | std::uint64_t{p.life} << 32);
    }
};
