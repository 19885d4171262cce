// Runs a program the way a user does, at a pseudo-terminal or with its
// output on pipes, and keeps track of every process it leaves behind.
//
// The test process makes itself a child subreaper, so that orphans of the
// program come back to it: their statuses can be collected, and whatever is
// left is killed, by pid, when the session ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

enum class Mode { terminal, pipe };

std::string mode_name(Mode mode);
inline void PrintTo(Mode mode, std::ostream* os) { *os << mode_name(mode); }

// Seconds on the monotonic clock, which every process shares.
double now();

struct Chunk {
    double at; // seconds after the program started
    std::string bytes;
};

struct TimedLine {
    double at; // when its newline arrived
    std::string text; // without "\n" or "\r\n"
};

struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t sid = 0;
    char state = '?';
    std::uint64_t caught = 0; // SigCgt
    long vm_hwm_kb = 0;
    std::string comm;
};

std::optional<Proc> read_proc(pid_t pid);
bool catches(const Proc& proc, int sig);

// "exited 0", "killed by SIGKILL": one string that a test can compare.
std::string describe(int wait_status);

// The lines as they show in this mode: "\r\n" at a terminal, "\n" in a pipe.
std::string lines(Mode mode, std::initializer_list<std::string_view> texts);

struct Options {
    std::vector<std::string> argv{}; // argv[0] is looked up on PATH if it has no slash
    std::vector<std::string> env{}; // "NAME=value", added to or replacing the test's own
    std::string cwd{}; // empty: the test's own
    std::vector<int> inherit_fds{}; // descriptors the program gets beyond 0, 1 and 2
};

class Session {
public:
    Session(Mode mode, const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Mode mode() const { return mode_; }
    pid_t pid() const { return pid_; }

    // Captures output for `seconds`, or until `t` seconds after the start.
    void run_for(double seconds);
    void run_until(double t);
    // Captures output until the program itself has ended; false on time-out.
    bool wait_exit(double timeout);
    // Captures the output of several sessions at once, each with its own
    // timestamps, until all have ended; false on time-out.
    static bool wait_all_exit(std::initializer_list<Session*> sessions, double timeout);
    // Captures output until stdout holds `needle`; false on time-out.
    bool wait_stdout(std::string_view needle, double timeout);
    // Ctrl-C: typed at the terminal, or SIGINT by pid to each live process
    // of the program's group, the program last.
    void interrupt();
    // Collects a descendant that has come back to the test; its wait status.
    std::optional<int> reap(pid_t pid, double timeout);
    // Every live or zombie process the program started, itself included.
    std::vector<Proc> descendants() const;
    // A process the program started, other than itself, named `comm`; -1 if none.
    pid_t child_named(std::string_view comm) const;
    // Waits for every descendant to end, collecting them; false on time-out.
    bool wait_all_gone(double timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }
    std::vector<TimedLine> timed_lines() const;
    bool exited() const { return exited_; }
    int status() const { return status_; }
    double exit_at() const { return exit_at_ - start_; }
    double elapsed() const { return now() - start_; }

private:
    void pump(double deadline);
    static void pump_all(std::initializer_list<Session*> sessions, double deadline);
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

// Whether this machine lets a test make a new PID namespace.
std::optional<std::string> pid_namespace_unavailable();

// LeakSanitizer checks at exit from a thread that it clones to ptrace the
// process; with fork denied or under strace it cannot, so such runs of a
// sanitizer build go without it.
inline constexpr const char* k_no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

// The argv that runs `argv` in a new PID namespace with fork failing.
std::vector<std::string> without_fork(std::string_view nofork, std::vector<std::string> argv);

struct Kill {
    pid_t from;
    pid_t to;
    std::string sig;
};

// The kill(2) calls in an `strace -f -e trace=kill -o path` log.
std::vector<Kill> read_kills(const std::string& path);

// A scratch directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

} // namespace harness
