#include "front/job.hpp"

#include "engine/spill.hpp"
#include "front/outputs.hpp"
#include "reading/calls.hpp"
#include "say.hpp"
#include "trace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

namespace timeline {

namespace {

    std::vector<char*> c_argv(std::vector<std::string>& words)
    {
        std::vector<char*> out;
        out.reserve(words.size() + 1);
        for (std::string& w : words)
            out.push_back(w.data());
        out.push_back(nullptr);
        return out;
    }

} // namespace

// Where COMMAND is, as a shell finds it, or the shell's status and reason
// for not running it: 127 when there is no such command, 126 when there is
// one that cannot be run.
namespace {

    // Why `path` cannot be run, as errno: 0 if it can.
    int unrunnable_file(const std::string& path)
    {
        struct stat st { };
        if (stat(path.c_str(), &st) != 0)
            return errno;
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        return access(path.c_str(), X_OK) == 0 ? 0 : errno;
    }

    // The first of the places that a PATH search for `name` tries, in
    // order, that `takes`; none if none does.
    std::optional<std::string> on_path(
        const std::string& name, const std::function<bool(const std::string&)>& takes)
    {
        const char* env = std::getenv("PATH");
        const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
        for (std::size_t from = 0; from <= path.size();) {
            auto to = path.find(':', from);
            to = to == std::string::npos ? path.size() : to;
            std::string candidate = to == from ? "." : path.substr(from, to - from);
            candidate.append("/").append(name);
            if (takes(candidate))
                return candidate;
            from = to + 1;
        }
        return std::nullopt;
    }

    // Whether the kernel has formats of its own beyond ELF and "#!" (Java's,
    // Wine's, an emulator's): a file of some other kind may then be one.
    bool binfmt_misc_in_use()
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", error))
            if (const auto name = entry.path().filename(); name != "register" && name != "status")
                return true;
        return false;
    }

    // The interpreter that a script's "#!" line names, if it names one
    // that is not there: the exec would fail with ENOENT, as for no file.
    std::optional<std::string> missing_interpreter(const std::string& path)
    {
        std::ifstream script(path, std::ios::binary);
        std::string first;
        if (!std::getline(script, first) || !first.starts_with("#!"))
            return std::nullopt;
        const auto from = first.find_first_not_of(" \t", 2);
        if (from == std::string::npos)
            return std::nullopt;
        const std::string interpreter = first.substr(from, first.find_first_of(" \t\r", from) - from);
        const int error = unrunnable_file(interpreter);
        return error == ENOENT || error == ENOTDIR ? std::optional(interpreter) : std::nullopt;
    }

    // Whether the kernel can exec the file at `path` by its first bytes: a
    // program, or a script that names its interpreter.  A script without
    // "#!" is one that only a shell, or execvp, would hand to sh itself.
    bool execable(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::array<char, 4> start{};
        file.read(start.data(), start.size());
        const std::string_view got(start.data(), static_cast<std::size_t>(file.gcount()));
        // Unreadable: the exec itself tells.
        return !file.is_open() || got.starts_with("#!") ||
            got.starts_with("\x7f"
                            "ELF") ||
            binfmt_misc_in_use();
    }

    // The shell's status and reason for a found file that cannot be run,
    // if it cannot.
    std::optional<std::pair<int, std::string>> found_unrunnable(const std::string& path)
    {
        if (const auto interpreter = missing_interpreter(path))
            return std::pair{127, ": " + *interpreter + ": bad interpreter: " + std::strerror(ENOENT)};
        if (!execable(path))
            return std::pair{126, ": " + std::string(std::strerror(ENOEXEC))};
        return std::nullopt;
    }

} // namespace

std::optional<std::pair<int, std::string>> unrunnable(const std::string& name)
{
    if (name.empty())
        return std::pair{127, ": command not found"};
    if (name.find('/') != std::string::npos) {
        const int error = unrunnable_file(name);
        if (error == 0)
            return found_unrunnable(name);
        return std::pair{
            error == ENOENT || error == ENOTDIR ? 127 : 126, ": " + std::string(std::strerror(error))};
    }
    int found = ENOENT;
    const auto at = on_path(name, [&found](const std::string& candidate) {
        const int error = unrunnable_file(candidate);
        if (error != 0 && error != ENOENT && error != ENOTDIR)
            found = error;
        return error == 0;
    });
    if (at)
        return found_unrunnable(*at);
    if (found == ENOENT)
        return std::pair{127, ": command not found"};
    return std::pair{126, ": " + std::string(std::strerror(found))};
}

namespace {

    int g_wake = -1; // the write end of the self-pipe: one byte a signal

    void on_signal(int signo)
    {
        const int saved = errno;
        const auto byte = static_cast<unsigned char>(signo);
        (void)!write(g_wake, &byte, 1);
        errno = saved;
    }

} // namespace

namespace {

    // How timeline found its signals, for the processes it starts and for
    // itself once the command has ended.
    struct Inherited {
        sigset_t mask{};
        std::array<struct sigaction, k_passed_on.size()> actions{};
        struct sigaction child { };
    };

    Inherited g_inherited;
    struct sigaction g_pipe { }; // SIGPIPE's, which only the command gets back

} // namespace

void ignore_broken_pipes()
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &g_pipe);
}

void restore_for_command()
{
    restore_signals();
    sigaction(SIGPIPE, &g_pipe, nullptr);
}

void restore_signals()
{
    for (std::size_t i = 0; i < k_passed_on.size(); ++i)
        sigaction(k_passed_on.at(i), &g_inherited.actions.at(i), nullptr);
    sigaction(SIGCHLD, &g_inherited.child, nullptr);
    sigprocmask(SIG_SETMASK, &g_inherited.mask, nullptr);
}

// Ends timeline by `signo`, as its command ended, so that a shell that
// started it sees a Ctrl-C for what it is.
[[noreturn]] void die_by(int signo, std::ostream& text)
{
    text.flush();
    discard_unfinished();
    // The command's core file, if any, is the command's: timeline leaves none.
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    std::cout.flush();
    (void)signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signo);
    std::_Exit(128 + signo);
}

// Catches the signals to pass on, and SIGCHLD, through a self-pipe, so
// that one poll waits for them and for the trace.  A signal that timeline's
// starter ignored stays ignored, for the command too.  Returns the read end.
int catch_signals()
{
    std::array<int, 2> wake{};
    if (pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    g_wake = wake[1];
    sigprocmask(SIG_SETMASK, nullptr, &g_inherited.mask);
    struct sigaction action { };
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < k_passed_on.size(); ++i) {
        sigaction(k_passed_on.at(i), nullptr, &g_inherited.actions.at(i));
        if (g_inherited.actions.at(i).sa_handler != SIG_IGN)
            sigaction(k_passed_on.at(i), &action, nullptr);
    }
    sigaction(SIGCHLD, &action, &g_inherited.child);
    return wake[0];
}

namespace {

    // The signals whose handlers must not run in a child between its fork and
    // its exec, and SIGTTOU, which a background tcsetpgrp would raise.
    sigset_t blocked_for_fork()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : k_passed_on)
            sigaddset(&set, s);
        sigaddset(&set, SIGCHLD);
        sigaddset(&set, SIGTTOU);
        return set;
    }

} // namespace

namespace {

    // The terminal, when timeline is in its foreground: the command then gets
    // it, as a shell gives it to a job, so that Ctrl-C reaches the command.
    int foreground_terminal()
    {
        const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty >= 0 && tcgetpgrp(tty) == getpgrp())
            return tty;
        if (tty >= 0)
            close(tty);
        return -1;
    }

} // namespace

namespace {

    void give_terminal(int tty, pid_t group)
    {
        if (tty < 0)
            return;
        const sigset_t block = blocked_for_fork();
        sigset_t old;
        sigprocmask(SIG_BLOCK, &block, &old);
        (void)tcsetpgrp(tty, group);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }

} // namespace

// A file of timeline's own in $TMPDIR, unlinked at once: nothing is left
// on disk, whatever ends timeline.  -1 if there is none.
int scratch_file()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/timeline.XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

// Writes all of `bytes`, or says why not, once.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Runs strace over the command, with its trace on a pipe that timeline
// reads as it comes: nothing is left on disk, whatever ends timeline.  As
// a job, strace and the command have a process group of their own, so
// that a command that signals its own group (kill 0, as timeout does)
// does not reach timeline; timeline passes on what it gets.  Without
// `job` (the probe), output is discarded and the group is timeline's own.
// With `job`, the trace goes to `spool` as it comes.
namespace {

    // A small process that outlives timeline, if timeline is killed, to end
    // the job that it ran: strace dies with timeline, and the command would
    // go on untraced.  It holds the read end of a pipe whose write end only
    // timeline holds; it is told the job's group, then that the job is done.
    // Should the pipe close first, timeline is gone, and so goes the job.
    class Watcher {
    public:
        Watcher()
        {
            std::array<int, 2> guard{};
            if (pipe2(guard.data(), O_CLOEXEC) != 0)
                return;
            // Blocked across the fork, so that no handler of timeline's runs
            // in the watcher before it has set its own.
            const sigset_t block = blocked_for_fork();
            sigset_t old;
            sigprocmask(SIG_BLOCK, &block, &old);
            pid_ = fork();
            if (pid_ == 0) {
                close(guard[1]);
                watch(guard[0], old);
            }
            sigprocmask(SIG_SETMASK, &old, nullptr);
            close(guard[0]);
            if (pid_ < 0)
                close(guard[1]);
            else
                tell_ = guard[1];
        }
        ~Watcher()
        {
            if (tell_ < 0)
                return;
            const char done = 'd';
            (void)!write(tell_, &done, 1);
            close(tell_);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
        }
        Watcher(const Watcher&) = delete;
        Watcher& operator=(const Watcher&) = delete;

        void watch_group(pid_t group) const
        {
            if (tell_ >= 0)
                (void)!write(tell_, &group, sizeof group);
        }

    private:
        [[noreturn]] static void watch(int from, const sigset_t& mask)
        {
            // Deaf to what may end timeline's group, and holding nothing of
            // timeline's but the pipe: not the trace's pipe, not the spool.
            for (const int s : k_passed_on)
                (void)signal(s, SIG_IGN);
            (void)signal(SIGCHLD, SIG_DFL);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            if (from > 3)
                (void)close_range(3, static_cast<unsigned>(from) - 1, 0);
            (void)close_range(static_cast<unsigned>(from) + 1, ~0U, 0);
            // Nor the terminal or pipes that timeline was given: a reader
            // of timeline's output sees its end when timeline's comes.
            if (const int null = open("/dev/null", O_RDWR); null >= 0) {
                for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                    if (fd != from && fd != null)
                        (void)dup2(null, fd);
                if (null > STDERR_FILENO)
                    close(null);
            }
            pid_t group = 0;
            if (read(from, &group, sizeof group) != sizeof group)
                _exit(0);
            char done = 0;
            ssize_t n = 0;
            while ((n = read(from, &done, 1)) < 0 && errno == EINTR) { }
            // Only the job's own group, which is strace's pid: never 0 or 1.
            if (n == 0 && group > 1 && group != getpgrp())
                (void)killpg(group, SIGKILL);
            _exit(0);
        }

        pid_t pid_ = -1;
        int tell_ = -1; // the write end of the pipe
    };

    // How long strace's lines gather in the pipe, and the pipe's room for them.
    constexpr int k_gather_ms = 2;
    constexpr int k_pipe_bytes = 1 << 20;

} // namespace

namespace {

    // What the parts of a traced run share: the trace's pipe, strace's
    // stderr for the probe, the job's terminal, and strace's pid.
    struct Tracing {
        std::array<int, 2> trace{-1, -1};
        std::array<int, 2> complaints{-1, -1};
        int tty = -1;
        pid_t child = -1;
    };

    // Forks strace on `argv`, in a group of its own with the terminal for a
    // job; its pid, or -1 with errno set.
    pid_t start_strace(Tracing& t, std::vector<char*>& argv, bool job, std::optional<Watcher>& watcher)
    {
        const sigset_t block = blocked_for_fork();
        sigset_t old;
        sigprocmask(SIG_BLOCK, &block, &old);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0) {
            if (job) {
                setpgid(0, 0);
                if (t.tty >= 0)
                    (void)tcsetpgrp(t.tty, getpid());
            }
            // strace ends with timeline, even by SIGKILL; checked again after,
            // in case timeline ended before the prctl.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            if (!job) {
                const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
                dup2(null, STDOUT_FILENO);
                dup2(t.complaints[1] >= 0 ? t.complaints[1] : null, STDERR_FILENO);
            }
            restore_for_command();
            execvp(argv[0], argv.data());
            _exit(errno == ENOENT ? 127 : 126);
        }
        const int fork_error = errno;
        if (child > 0 && job) {
            setpgid(child, child); // also here: the child may not have run yet
            give_terminal(t.tty, child);
            watcher->watch_group(child);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = fork_error;
        return child;
    }

    // The signals that came through `wake`, passed on to the job; true once
    // the job's first process has ended, its status in `outcome`.
    bool take_signals(const Tracing& t, int wake, bool job, Outcome& outcome)
    {
        // The job's group is its first process's pid, which is never 0 or 1:
        // a signal passed on never reaches timeline's own group, nor every process.
        const auto to_job = [&](int s) {
            if (job && t.child > 1)
                (void)killpg(t.child, s);
        };
        bool ended = false;
        unsigned char signo = 0;
        while (read(wake, &signo, 1) == 1) {
            if (signo != SIGCHLD) {
                outcome.received = signo;
                to_job(signo);
                // A stopped job acts on nothing until it is continued, as a shell's kill knows.
                to_job(SIGCONT);
                continue;
            }
            int status = 0;
            const pid_t got = waitpid(t.child, &status, WNOHANG | (t.tty >= 0 ? WUNTRACED : 0));
            if (got == t.child && WIFSTOPPED(status)) {
                // Ctrl-Z stopped the job: stop too, as a job's shell would
                // see it, and let the job go on when timeline does.
                give_terminal(t.tty, getpgrp());
                (void)raise(SIGSTOP);
                give_terminal(t.tty, t.child);
                to_job(SIGCONT);
            } else if (got == t.child) {
                outcome.status = status;
                ended = true;
            }
        }
        return ended;
    }

    // Reads the trace, handing a job's to `keep`, and passes signals on to
    // the job, until strace ends.
    void follow(const Tracing& t, int wake, bool job, Outcome& outcome,
        const std::function<void(std::string_view)>& keep)
    {
        std::array<char, 1 << 16> chunk{};
        bool ended = false;
        while (!ended) {
            std::array<pollfd, 2> fds{{{t.trace[0], POLLIN, 0}, {wake, POLLIN, 0}}};
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                break;
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = read(t.trace[0], chunk.data(), chunk.size());
                if (n > 0 && job)
                    keep(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                // strace writes its trace a line or two at a time: read as they
                // come, each write would cost it a wake-up of timeline, at every
                // call it stops the command for.  The lines gather in the pipe
                // for a moment instead, while a signal still comes through at once.
                if (n > 0 && static_cast<std::size_t>(n) < chunk.size()) {
                    pollfd signal{wake, POLLIN, 0};
                    (void)poll(&signal, 1, k_gather_ms);
                }
            }
            if ((fds[1].revents & POLLIN) != 0)
                ended = take_signals(t, wake, job, outcome);
        }
        // Whatever strace wrote before it ended is in the pipe.
        close(t.trace[1]);
        fcntl(t.trace[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n = 0; (n = read(t.trace[0], chunk.data(), chunk.size())) > 0;)
            if (job)
                keep(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }

    // The command's program, found as strace finds it, so that the one
    // exec recorded is the one that runs it: a PATH search's failed tries
    // would be recorded too.
    std::string program_path(const std::string& name)
    {
        if (name.find('/') != std::string::npos)
            return name;
        return on_path(name, [](const std::string& candidate) {
            return unrunnable_file(candidate) == 0;
        }).value_or(name);
    }

    // Forks the command itself, held until the recorder follows it, in a
    // group of its own with the terminal; its pid, or -1 with errno set.
    pid_t start_followed(Tracing& t, const std::vector<std::string>& command, BpfRecorder& bpf,
        std::optional<Watcher>& watcher)
    {
        std::array<int, 2> go{};
        if (pipe2(go.data(), O_CLOEXEC) != 0)
            return -1;
        std::vector<std::string> words = command;
        std::vector<char*> argv = c_argv(words);
        const std::string path = program_path(command[0]);
        const sigset_t block = blocked_for_fork();
        sigset_t old;
        sigprocmask(SIG_BLOCK, &block, &old);
        const pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            if (t.tty >= 0)
                (void)tcsetpgrp(t.tty, getpid());
            restore_for_command();
            // Nothing between the wait and the exec: the first call followed is the exec.
            char byte = 0;
            if (read(go[0], &byte, 1) != 1)
                _exit(127);
            execv(path.c_str(), argv.data());
            _exit(errno == ENOENT ? 127 : 126);
        }
        const int fork_error = errno;
        close(go[0]);
        if (child > 0) {
            setpgid(child, child); // also here: the child may not have run yet
            give_terminal(t.tty, child);
            watcher->watch_group(child);
            bpf.follow(child);
            (void)!write(go[1], "g", 1);
        }
        close(go[1]);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = fork_error;
        return child;
    }

    // The drain, and the spill it starts, run ahead of the machine's other
    // work while they last, where timeline may ask it: behind busy cores,
    // a saved copy of 4 kB blocks lost records in two runs of three without
    // it.  The command, started before, keeps its own place.
    class Ahead {
    public:
        Ahead()
            : was_(getpriority(PRIO_PROCESS, 0))
        {
            constexpr int k_ahead = 10;
            raised_ = setpriority(PRIO_PROCESS, 0, was_ - k_ahead) == 0;
        }
        ~Ahead() { leave(); }
        // The calling thread back where it was: one that started under it
        // runs ahead too, till it leaves.
        void leave() const
        {
            if (raised_)
                (void)setpriority(PRIO_PROCESS, 0, was_);
        }
        Ahead(const Ahead&) = delete;
        Ahead& operator=(const Ahead&) = delete;

    private:
        int was_;
        bool raised_ = false;
    };

    // Drains the recorder's ring into a spill, whose lines a thread of its
    // own hands to `keep_here`, and passes signals on to the job, until the
    // command and all it started have ended.  The BPF program wakes no one:
    // the ring is read every moment instead, so that a call costs the
    // command no wake-up of timeline.
    void follow_bpf(const Tracing& t, int wake, BpfRecorder& bpf, Outcome& outcome,
        const std::function<void(std::string_view)>& keep_here)
    {
        const Ahead ahead;
        Spill spill(scratch_file());
        // The lines are written as the command's own work allows: behind
        // it, the spill holds what the ring could not.
        std::thread writer([&] {
            ahead.leave();
            StraceLines lines = bpf.lines();
            std::string records;
            std::string text;
            while (spill.take(records)) {
                text.clear();
                records.erase(0,
                    lines.add_all(
                        {reinterpret_cast<const unsigned char*>(records.data()), records.size()}, text));
                keep_here(text);
            }
            text.clear();
            lines.finish(text);
            keep_here(text);
        });
        std::string records;
        bool ended = false;
        bool more = false;
        while (!ended || !bpf.idle()) {
            pollfd signal{wake, POLLIN, 0};
            if (poll(&signal, 1, more ? 0 : k_gather_ms) < 0 && errno != EINTR)
                break;
            more = bpf.drain(records);
            if (!records.empty())
                spill.put(records);
            if ((signal.revents & POLLIN) != 0 && take_signals(t, wake, true, outcome))
                ended = true;
        }
        do {
            more = bpf.drain(records);
            if (!records.empty())
                spill.put(records);
        } while (more);
        spill.close();
        writer.join();
        const BpfDrops drops = bpf.drops();
        outcome.dropped = drops.count;
        outcome.first_drop = drops.first;
    }

} // namespace

namespace {

    // The trace spooled as it comes; once the spool fails (its folder is
    // full), the trace is incomplete: said once.
    std::function<void(std::string_view)> spooler(int spool, Outcome& outcome)
    {
        return [spool, &outcome, spooling = spool >= 0](std::string_view bytes) mutable {
            if (spooling && !write_all(spool, bytes)) {
                say("the trace is incomplete: $TMPDIR: " +
                    std::string(std::strerror(errno != 0 ? errno : ENOSPC)));
                spooling = false;
                outcome.incomplete = true;
            }
        };
    }

    std::optional<Outcome> run_recorded(
        const std::vector<std::string>& command, BpfRecorder& bpf, int wake, int spool)
    {
        Tracing t;
        t.tty = foreground_terminal();
        std::optional<Watcher> watcher;
        watcher.emplace();
        t.child = start_followed(t, command, bpf, watcher);
        if (t.child < 0) {
            say("fork: " + std::string(std::strerror(errno)));
            return std::nullopt;
        }
        Outcome outcome;
        follow_bpf(t, wake, bpf, outcome, spooler(spool, outcome));
        give_terminal(t.tty, getpgrp());
        if (t.tty >= 0)
            close(t.tty);
        return outcome;
    }

} // namespace

std::optional<Outcome> run_traced(const std::vector<std::string>& command, const Recording& how, int wake,
    bool job, int spool, BpfRecorder* bpf)
{
    if (bpf != nullptr)
        return run_recorded(command, *bpf, wake, spool);
    Tracing t;
    if (pipe2(t.trace.data(), O_CLOEXEC) != 0) {
        say("pipe: " + std::string(std::strerror(errno)));
        return std::nullopt;
    }
    // Room for what strace writes while its lines gather (in follow): where
    // the system allows no more than the default, strace waits a moment at most.
    (void)fcntl(t.trace[1], F_SETPIPE_SZ, k_pipe_bytes);
    // The probe's stderr, read once it has ended: strace warns there when
    // the kernel refuses what it was asked, and goes on without it.
    if (!job && pipe2(t.complaints.data(), O_CLOEXEC) != 0)
        t.complaints = {-1, -1};
    if (t.complaints[0] >= 0)
        fcntl(t.complaints[0], F_SETFL, O_NONBLOCK);
    // strace opens the pipe through /proc, so that the command does not
    // inherit it: strace's own output is close-on-exec.
    std::vector<std::string> words =
        strace_command("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(t.trace[1]), how);
    words.emplace_back("--");
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv = c_argv(words);
    t.tty = job ? foreground_terminal() : -1;

    // Before the job starts, so that no moment leaves it unwatched.
    std::optional<Watcher> watcher;
    if (job)
        watcher.emplace();
    t.child = start_strace(t, argv, job, watcher);
    const int fork_error = errno;
    if (t.complaints[1] >= 0)
        close(t.complaints[1]);
    if (t.child < 0) {
        say("fork: " + std::string(std::strerror(fork_error)));
        for (const int fd : {t.trace[0], t.trace[1], t.complaints[0]})
            if (fd >= 0)
                close(fd);
        return std::nullopt;
    }

    Outcome outcome;
    follow(t, wake, job, outcome, spooler(spool, outcome));
    close(t.trace[0]);
    if (t.complaints[0] >= 0) {
        char byte = 0;
        outcome.complained = read(t.complaints[0], &byte, 1) == 1;
        close(t.complaints[0]);
    }
    if (job) {
        give_terminal(t.tty, getpgrp());
        if (t.tty >= 0)
            close(t.tty);
    }
    return outcome;
}

// Without a usable strace, COMMAND still runs, as the user asked, with the
// signals as timeline found them.
[[noreturn]] void run_untraced(std::vector<std::string> command, const std::string& why)
{
    say(why + "; running " + command[0] + " without a timeline");
    restore_for_command();
    std::vector<char*> argv = c_argv(command);
    execvp(argv[0], argv.data());
    const int error = errno;
    say(command[0] + ": " + std::strerror(error));
    std::exit(error == ENOENT ? 127 : 126);
}

bool ended_its_line(int spool)
{
    std::array<char, 256> link{};
    const ssize_t n = readlink("/proc/self/fd/1", link.data(), link.size());
    struct stat st { };
    if (n <= 0 || static_cast<std::size_t>(n) == link.size() || fstat(spool, &st) != 0)
        return true;
    const std::string_view ours(link.data(), static_cast<std::size_t>(n));
    // The last lines of the trace are enough: what came before them was
    // followed by more output, or by none that went there.
    constexpr off_t k_tail = 1 << 16;
    const off_t from = std::max<off_t>(st.st_size - k_tail, 0);
    std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
    if (pread(spool, tail.data(), tail.size(), from) != static_cast<ssize_t>(tail.size()))
        return true;
    std::string_view lines = tail;
    if (from > 0)
        lines.remove_prefix(std::min(lines.size(), lines.find('\n') + 1));
    std::optional<std::string> last;
    TraceReader reader([&](Event&& e) {
        if (e.kind == Kind::write && (e.fd == 1 || e.fd == 2) && e.result > 0 && e.path == ours)
            last = std::move(e.text);
    });
    reader.feed(lines);
    reader.finish();
    // A string that strace cut does not tell how it ended.
    return !last || last->ends_with("…") || last->ends_with('\n');
}

// The name of a live process outside the trace, from /proc: its program,
// or for an interpreter running a script (the tour), the script.
std::string process_name(pid_t pid)
{
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string word; argv.size() < 2 && std::getline(cmdline, word, '\0');)
        argv.push_back(word.substr(word.rfind('/') + 1));
    if (argv.empty())
        return "";
    constexpr std::array<std::string_view, 8> k_interpreters{
        "sh", "bash", "dash", "zsh", "ksh", "python3", "perl", "ruby"};
    const bool script = argv.size() > 1 && !argv[1].empty() && argv[1][0] != '-' &&
        std::find(k_interpreters.begin(), k_interpreters.end(), argv[0]) != k_interpreters.end();
    return argv[script ? 1 : 0];
}

} // namespace timeline
