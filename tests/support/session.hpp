// Runs a program the way a user does, at a pseudo-terminal or with its
// output on pipes, and keeps track of every process it leaves behind.
//
// The test process makes itself a child subreaper, so that orphans of the
// program come back to it: their statuses can be collected, and whatever is
// left is killed, by pid, when the session ends.
#pragma once

#include "procs.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

enum class Mode { terminal, pipe };

std::string mode_name(Mode mode);
inline void PrintTo(Mode mode, std::ostream* os) { *os << mode_name(mode); }

// Seconds on the monotonic clock, which every process shares.
double now();

// "exited 0", "killed by SIGKILL": one string that a test can compare.
std::string describe(int wait_status);

// What a program wrote, by stream.  At a terminal both streams are the
// screen, so everything arrives in `out`.
struct Streams {
    std::string out;
    std::string err;
    bool operator==(const Streams&) const = default;
};
void PrintTo(const Streams& streams, std::ostream* os);

struct Piece {
    bool to_stderr;
    std::string_view text;
};
inline Piece on_stdout(std::string_view text) { return {false, text}; }
inline Piece on_stderr(std::string_view text) { return {true, text}; }

// The bytes as they show in this mode: a terminal turns "\n" into "\r\n".
std::string shown(Mode mode, std::string_view bytes);
// What the pieces, written in this order, look like in this mode.
Streams expected(Mode mode, std::initializer_list<Piece> pieces);

struct Chunk {
    double at; // seconds after the program started
    std::string bytes;
};

struct TimedLine {
    double at; // when its newline arrived
    std::string text; // without "\n" or "\r\n"
};

struct Options {
    std::vector<std::string> argv{}; // argv[0] is looked up on PATH if it has no slash
    std::vector<std::string> env{}; // "NAME=value", added to or replacing the test's own
    std::string cwd{}; // empty: the test's own
    std::vector<int> inherit_fds{}; // descriptors the program gets beyond 0, 1 and 2
    std::vector<int> closed_fds{}; // standard descriptors the program starts without
};

class Session {
public:
    Session(Mode mode, const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Mode mode() const { return mode_; }
    pid_t pid() const { return pid_; }

    // The one way to wait: captures the output of `sessions`, each with its
    // own timestamps, until `done` holds or `timeout` seconds have passed.
    // Returns whether `done` held.
    static bool pump_until(
        std::initializer_list<Session*> sessions, const std::function<bool()>& done, double timeout);
    bool pump_until(const std::function<bool()>& done, double timeout)
    {
        return pump_until({this}, done, timeout);
    }

    void run_for(double seconds)
    {
        pump_until([] { return false; }, seconds);
    }
    void run_until(double t) { run_for(t - elapsed()); }
    // Until the program itself has ended, and what it wrote before is read:
    // its status may come before the last of its output.
    bool wait_exit(double timeout)
    {
        if (!pump_until([this] { return exited_; }, timeout))
            return false;
        drain();
        return true;
    }
    // What the output pipes hold now, read; nothing waited for.
    void drain();
    static bool wait_all_exit(std::initializer_list<Session*> sessions, double timeout);
    bool wait_stdout(std::string_view needle, double timeout)
    {
        return pump_until([&] { return out_.find(needle) != std::string::npos; }, timeout);
    }
    // A process the program started, other than itself, named `comm`.
    std::optional<pid_t> wait_child(std::string_view comm, double timeout);
    // Collects a descendant that has come back to the test; its wait status.
    std::optional<int> reap(pid_t pid, double timeout);
    // Until every descendant has ended, collecting each.
    bool wait_all_gone(double timeout);

    // Ctrl-C: typed at the terminal, or SIGINT by pid to each live process
    // of the program's group, the program last.
    void interrupt();
    // The reader of stdout leaves, as `| head` does (pipe mode).
    void stop_reading();
    // Every live or zombie process the program started, itself included.
    std::vector<Proc> descendants() const;

    Streams output() const { return {out_, err_}; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }
    std::vector<TimedLine> timed_lines() const;
    bool exited() const { return exited_; }
    int status() const { return status_; }
    double exit_at() const { return exit_at_ - start_; }
    double elapsed() const { return now() - start_; }

private:
    void on_ready(int& fd);
    void cleanup();

    Mode mode_;
    pid_t leader_ = -1; // stands in for the shell
    pid_t pid_ = -1;
    int out_fd_ = -1; // pty master, or the stdout pipe
    int err_fd_ = -1;
    int status_fd_ = -1;
    int control_fd_ = -1; // closing it lets the leader end
    double start_ = 0;
    double exit_at_ = 0;
    bool exited_ = false;
    int status_ = 0;
    std::string out_;
    std::string err_;
    std::vector<Chunk> chunks_;
};

// Runs `argv` to its end with its input and output on /dev/null: its wait
// status, or -1 if it could not be forked, and the rusage of it and of the
// children it waited for.
struct Ran {
    int status = -1;
    rusage usage{};
};
Ran run_quietly(const std::vector<std::string>& argv);

// Whether this machine lets a test make a new PID namespace.
std::optional<std::string> pid_namespace_unavailable();

// LeakSanitizer checks at exit from a thread that it clones to ptrace the
// process; with fork denied or under strace it cannot, so such runs of a
// sanitizer build go without it.
inline constexpr const char* k_no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

// The argv that runs `argv` as pid 1 of a new PID namespace.
std::vector<std::string> as_namespace_init(std::vector<std::string> argv);
// The argv that runs `argv` in a new PID namespace with fork failing.
std::vector<std::string> without_fork(std::string_view nofork, std::vector<std::string> argv);
// The argv that runs `argv` where /dev/null cannot be opened (EACCES), in a
// mount namespace of its own; and why a machine cannot, if it cannot.
std::vector<std::string> without_dev_null(std::vector<std::string> argv);
std::optional<std::string> dev_null_cannot_be_hidden();

} // namespace harness
