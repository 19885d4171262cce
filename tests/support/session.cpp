#include "session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>

namespace harness {

namespace {

    // Crosses the status pipe as raw bytes, which works because both ends are forks of one process
    // and share its layout.
    struct ExitReport {
        double ended;
        int status;
    };

    // For setup steps that a test cannot go on without: prints errno's message and aborts the test
    // process.
    void check(bool ok, const char* what)
    {
        if (!ok) {
            std::perror(what);
            std::abort();
        }
    }

    std::string find_on_path(const std::string& name)
    {
        if (name.find('/') != std::string::npos)
            return name;
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            // An empty PATH element means the current directory, so "::" also searches ".".
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return name;
    }

    // In a forked child of a test process only async-signal-safe calls are made,
    // so these are prepared before the fork.
    struct ExecPlan {
        std::string path;
        std::vector<std::string> argv_store;
        std::vector<std::string> env_store;
        // These point into the two stores above. Moving a plan keeps them valid, but a copy's
        // pointers would still lead to the original's strings.
        std::vector<char*> argv;
        std::vector<char*> envp;
    };

    ExecPlan plan(const Options& options)
    {
        ExecPlan p;
        // An empty argv throws here, before anything has been forked or opened.
        p.path = find_on_path(options.argv.at(0));
        p.argv_store = options.argv;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        for (const std::string& add : options.env) {
            // The key keeps its '=', so A=1 replaces A=0 but leaves AB=2 alone.
            const std::string key = add.substr(0, add.find('=') + 1);
            std::erase_if(env, [&](const std::string& v) { return v.rfind(key, 0) == 0; });
            env.push_back(add);
        }
        p.env_store = std::move(env);
        // Pointers are taken only once the stores are complete, since growing a vector may move
        // its strings.
        for (std::string& a : p.argv_store)
            p.argv.push_back(a.data());
        p.argv.push_back(nullptr);
        for (std::string& e : p.env_store)
            p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
        return p;
    }

    // Continues after short writes and EINTR. Any other failure ends it silently, so callers do
    // not learn that the reader has gone.
    void write_all(int fd, const void* data, std::size_t size)
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = write(fd, p, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // The program, in the child of the leader: its own process group, the given
    // standard streams, and nothing else of the test's.
    [[noreturn]] void exec_program(
        const ExecPlan& p, const Options& options, int in, int out, int err, int go_fd)
    {
        setpgid(0, 0);
        if (go_fd >= 0) {
            // Wait until the leader has made this group the foreground job.
            char c;
            // Started too early, the program would be a background job, and reading the terminal
            // would stop it with SIGTTIN.
            while (read(go_fd, &c, 1) < 0 && errno == EINTR) { }
        }
        // The copies dup2 makes are not close-on-exec, so they survive the exec while the
        // originals do not.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : options.closed_fds)
            if (fd >= 0 && fd <= 2)
                close(fd);
        // Marks descriptors instead of closing them, so that the loop below can clear the mark on
        // those to be inherited. The order matters: marking afterwards would take them away again.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        for (int fd : options.inherit_fds)
            fcntl(fd, F_SETFD, 0);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // As a shell leaves them: no signal blocked or ignored.
        struct sigaction dfl { };
        dfl.sa_handler = SIG_DFL;
        // An ignored signal stays ignored across exec, and the leader ignores SIGPIPE. SIGKILL and
        // SIGSTOP refuse the change, which does no harm.
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(p.path.c_str(), p.argv.data(), p.envp.data());
        // The shell's convention: 127 for a program not found, 126 for one that could not be run.
        _exit(errno == ENOENT ? 127 : 126);
    }

    // A C-style quoted string, so that "\r", "\n" and control bytes show.
    std::string quoted(const std::string& bytes)
    {
        std::string q = "\"";
        for (const char c : bytes) {
            // Where char is signed, byte 0xe9 is negative and would pass for a control byte; as
            // unsigned it is copied unchanged.
            const auto u = static_cast<unsigned char>(c);
            if (c == '\n') {
                q += "\\n";
            } else if (c == '\r') {
                q += "\\r";
            } else if (c == '"' || c == '\\') {
                q += '\\';
                q += c;
            } else if (u < 0x20 || u == 0x7f) {
                // Escape, for instance, comes out as \x1b.
                char hex[8];
                (void)std::snprintf(hex, sizeof hex, "\\x%02x", u);
                q += hex;
            } else {
                q += c;
            }
        }
        return q + "\"";
    }

    // Climbs from pid towards root: with 30 under 20 and 20 under 10, asking about 30 and root 10
    // succeeds on the second hop. root does not count as its own descendant. The hop limit ends
    // the walk even if the map, read one process at a time, should contain a loop.
    bool is_descendant(pid_t pid, pid_t root, const std::map<pid_t, pid_t>& parent)
    {
        for (int hops = 0; hops < 64; ++hops) {
            auto it = parent.find(pid);
            if (it == parent.end())
                return false;
            if (it->second == root)
                return true;
            pid = it->second;
        }
        return false;
    }

} // namespace

// These also become parts of test names, where googletest accepts only letters, digits and
// underscores.
std::string mode_name(Mode mode) { return mode == Mode::terminal ? "Terminal" : "Pipe"; }

void PrintTo(const Streams& streams, std::ostream* os)
{
    *os << "stdout " << quoted(streams.out) << ", stderr " << quoted(streams.err);
}

// Applies a terminal's newline translation to expected text: "a\nb" becomes "a\r\nb" there and
// stays as it is for a pipe.
std::string shown(Mode mode, std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c == '\n' && mode == Mode::terminal)
            out += '\r';
        out += c;
    }
    return out;
}

Streams expected(Mode mode, std::initializer_list<Piece> pieces)
{
    Streams all;
    // At a terminal both streams reach one screen, so everything lands in out in the order of the
    // pieces; only a pipe run keeps stderr apart.
    for (const Piece& p : pieces)
        (p.to_stderr && mode == Mode::pipe ? all.err : all.out) += shown(mode, p.text);
    return all;
}

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string describe(int wait_status)
{
    if (WIFEXITED(wait_status))
        return "exited " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        // Gives "KILL" without the prefix, or null for a signal that has no abbreviation, which is
        // then shown by number.
        const char* abbrev = sigabbrev_np(WTERMSIG(wait_status));
        return std::string("killed by SIG") +
            (abbrev ? abbrev : std::to_string(WTERMSIG(wait_status)).c_str());
    }
    return "status " + std::to_string(wait_status);
}

// Returns once the program's pid is known, which may be before its exec. A failed exec therefore
// shows up later, as exit status 126 or 127.
Session::Session(Mode mode, const Options& options)
    : mode_(mode)
{
    // Has to precede the fork, so that even an orphan left at once is handed to the test, where
    // waitpid can collect it.
    check(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "PR_SET_CHILD_SUBREAPER");
    const ExecPlan p = plan(options);

    int status_pipe[2];
    int control_pipe[2];
    int go_pipe[2];
    check(pipe2(status_pipe, O_CLOEXEC) == 0, "pipe");
    check(pipe2(control_pipe, O_CLOEXEC) == 0, "pipe");
    check(pipe2(go_pipe, O_CLOEXEC) == 0, "pipe");

    int master = -1;
    std::string slave_name;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int devnull = -1;
    if (mode == Mode::terminal) {
        // O_NOCTTY keeps the new terminal from becoming the test process's own controlling
        // terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        check(master >= 0, "posix_openpt");
        check(grantpt(master) == 0 && unlockpt(master) == 0, "unlockpt");
        char name[128];
        check(ptsname_r(master, name, sizeof name) == 0, "ptsname_r");
        slave_name = name;
    } else {
        check(pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
        check(pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
        devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        check(devnull >= 0, "/dev/null");
    }

    // The leader keeps only its own descriptors.  A copy of another
    // session's control pipe would keep that session's leader alive until
    // this one ends, and sessions would wait on each other at cleanup.
    std::vector<int> keep{status_pipe[0], status_pipe[1], control_pipe[0], control_pipe[1], go_pipe[0],
        go_pipe[1], master, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], devnull};
    keep.insert(keep.end(), options.inherit_fds.begin(), options.inherit_fds.end());
    // Drops the -1 entries of the mode not in use, and the standard streams, which lie below the
    // range closed later.
    std::erase_if(keep, [](int fd) { return fd < 3; });
    std::sort(keep.begin(), keep.end());

    const pid_t test_pid = getpid();
    // Taken before the fork, so the session's times include the cost of starting the program.
    start_ = now();
    leader_ = fork();
    check(leader_ >= 0, "fork");
    if (leader_ == 0) {
        // The leader: a shell's part.  It owns the session and its terminal,
        // runs the program as the foreground job and reports how it ended.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died before the prctl call, no death signal will come; a changed parent pid
        // reveals that.
        if (getppid() != test_pid)
            _exit(1);
        // Closes the gaps between the sorted entries: keeping 5, 6 and 9 closes 3 to 4, 7 to 8,
        // and 10 upwards. A duplicate entry leaves no gap and changes nothing.
        unsigned from = 3;
        for (const int fd : keep) {
            if (static_cast<unsigned>(fd) > from)
                close_range(from, static_cast<unsigned>(fd) - 1, 0);
            from = static_cast<unsigned>(fd) + 1;
        }
        close_range(from, ~0U, 0);
        // The session id is now the leader's pid, which descendants() relies on. A new session
        // also has no controlling terminal yet, so it can take the pty below.
        setsid();
        // Its reports go to a test that may have stopped reading; the
        // program gets every signal back at its default before its exec.
        struct sigaction ignore_pipe { };
        ignore_pipe.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore_pipe, nullptr);
        int tty = -1;
        if (mode == Mode::terminal) {
            tty = open(slave_name.c_str(), O_RDWR | O_CLOEXEC);
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
                _exit(1);
            // What is typed is not echoed, so the screen holds only what the
            // program wrote; Ctrl-C still sends SIGINT.
            termios tio{};
            tcgetattr(tty, &tio);
            tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
            tcsetattr(tty, TCSANOW, &tio);
        }
        close(status_pipe[0]);
        // The leader must not hold the writing end itself, or its final read would never see the
        // test close the pipe.
        close(control_pipe[1]);
        if (master >= 0)
            close(master);
        const pid_t prog = fork();
        if (prog < 0)
            _exit(1);
        if (prog == 0) {
            if (mode == Mode::terminal)
                exec_program(p, options, tty, tty, tty, go_pipe[0]);
            exec_program(p, options, devnull, out_pipe[1], err_pipe[1], -1);
        }
        // The output pipes reach end of file only when every writer is closed, so the leader keeps
        // no copy of them.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], devnull, go_pipe[0]})
            if (fd >= 0)
                close(fd);
        // The program makes the same call, so the group exists whichever process runs first. If
        // the program has already exec'd, this call fails, but by then the program has made the
        // group itself.
        setpgid(prog, prog);
        if (mode == Mode::terminal) {
            struct sigaction ignore { };
            ignore.sa_handler = SIG_IGN;
            // Once the program's group is in the foreground, the leader is in the background, and
            // taking the terminal back would stop it with SIGTTOU.
            sigaction(SIGTTOU, &ignore, nullptr);
            tcsetpgrp(tty, prog);
        }
        // The pipe carries the pid first and the ExitReport second; the readers tell them apart by
        // order alone.
        write_all(status_pipe[1], &prog, sizeof prog);
        // Only a program at the terminal waits for this; in a pipe run it may
        // have exec'd already, and the write would raise SIGPIPE.
        if (mode == Mode::terminal)
            write_all(go_pipe[1], "g", 1);
        close(go_pipe[1]);
        int st = 0;
        while (waitpid(prog, &st, 0) < 0 && errno == EINTR) { }
        // Stamped by the leader as soon as the program is collected, so the end time does not
        // depend on when the test next polls.
        const ExitReport report{now(), st};
        if (mode == Mode::terminal)
            tcsetpgrp(tty, getpgrp()); // the shell takes its terminal back
        write_all(status_pipe[1], &report, sizeof report);
        char c;
        // Waits for the test to close the control pipe. If the leader ended sooner, the terminal
        // would hang up on descendants that are still running.
        while (read(control_pipe[0], &c, 1) != 0 && errno == EINTR) { }
        _exit(0);
    }

    close(go_pipe[0]);
    close(go_pipe[1]);
    // With the test's copy closed, a leader that dies early shows as end of file instead of a read
    // that never returns.
    close(status_pipe[1]);
    close(control_pipe[0]);
    status_fd_ = status_pipe[0];
    control_fd_ = control_pipe[1];
    if (mode == Mode::terminal) {
        out_fd_ = master;
    } else {
        // The test's own writing ends would hold back end of file on both pipes.
        close(out_pipe[1]);
        close(err_pipe[1]);
        close(devnull);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }
    // The leader reports the program's pid before it lets the program run.
    ssize_t got = 0;
    // Reads just the pid and leaves the later report in the pipe for on_ready. If the leader fails
    // first, read returns 0, pid_ stays -1 and the check aborts.
    do
        got = read(status_fd_, &pid_, sizeof pid_);
    while (got < 0 && errno == EINTR);
    check(pid_ > 0, "finding the program");
}

Session::~Session() { cleanup(); }

void Session::cleanup()
{
    // A process may fork between the listing and its kill, so this repeats until nothing is
    // listed, for at most 500 rounds with about 10 ms of capturing after each.
    for (int round = 0; round < 500; ++round) {
        const auto left = descendants();
        if (left.empty())
            break;
        for (const Proc& proc : left) {
            if (proc.pid > 1 && proc.pid != getpid() && proc.pid != leader_) {
                kill(proc.pid, SIGKILL);
                // Collects only those that have become the test's own children; a zombie stays
                // listed until its parent has collected it.
                waitpid(proc.pid, nullptr, WNOHANG);
            }
        }
        run_for(0.01);
    }
    // Closing this must come before the wait below, because the leader ends only when its read
    // sees the pipe closed.
    if (control_fd_ >= 0)
        close(control_fd_);
    if (leader_ > 0) {
        int st;
        while (waitpid(leader_, &st, 0) < 0 && errno == EINTR) { }
    }
    for (int fd : {out_fd_, err_fd_, status_fd_})
        if (fd >= 0)
            close(fd);
}

// Takes the member itself by reference: its address tells which stream is ready, and setting it to
// -1 removes it from later polls.
void Session::on_ready(int& fd)
{
    if (&fd == &status_fd_) {
        ExitReport report{};
        const ssize_t got = read(fd, &report, sizeof report);
        // Only a whole report marks the program as exited; end of file from a lost leader leaves
        // exited_ false.
        if (got == sizeof report) {
            exited_ = true;
            status_ = report.status;
            exit_at_ = report.ended;
        }
        close(fd);
        fd = -1;
        return;
    }
    char buf[4096];
    // One read per round, which cannot block because poll found the descriptor ready. Anything
    // beyond 4096 bytes waits for the next round and becomes a further chunk.
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
        if (&fd == &out_fd_) {
            out_.append(buf, static_cast<std::size_t>(got));
            chunks_.push_back({now() - start_, std::string(buf, static_cast<std::size_t>(got))});
        } else {
            err_.append(buf, static_cast<std::size_t>(got));
        }
    } else if (got == 0 || errno != EINTR) {
        // The end of a stream: 0 from a pipe, while a Linux pty master fails with EIO once no
        // slave side is open.
        close(fd);
        fd = -1;
    }
}

void Session::drain()
{
    // So many reads at most: a child that outlives the program may write on.
    for (int round = 0; round < 256; ++round) {
        std::vector<pollfd> fds;
        std::vector<int*> owners;
        for (int* fd : {&out_fd_, &err_fd_})
            if (*fd >= 0) {
                fds.push_back(pollfd{*fd, POLLIN, 0});
                owners.push_back(fd);
            }
        if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0)
            return;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                on_ready(*owners[i]);
    }
}

// Every wait goes through this loop. The condition is tested before the clock, so a zero timeout
// still tests it once. It returns as soon as the condition holds, and output not yet read then
// stays in the descriptors for a later call.
bool Session::pump_until(
    std::initializer_list<Session*> sessions, const std::function<bool()>& done, double timeout)
{
    const double deadline = now() + timeout;
    for (;;) {
        if (done())
            return true;
        const double left = deadline - now();
        if (left <= 0)
            return false;
        // Rebuilt each round, because on_ready may have closed a descriptor. Entry i of owners
        // belongs to entry i of fds.
        std::vector<pollfd> fds;
        std::vector<std::pair<Session*, int*>> owners;
        for (Session* s : sessions) {
            for (int* fd : {&s->out_fd_, &s->err_fd_, &s->status_fd_}) {
                if (*fd >= 0) {
                    fds.push_back(pollfd{*fd, POLLIN, 0});
                    owners.emplace_back(s, fd);
                }
            }
        }
        // Short slices, so that a condition on /proc is seen soon too.
        const int ms = static_cast<int>(std::min(left, 0.01) * 1000) + 1;
        // The added millisecond keeps the wait above zero: 0.4 ms left polls for 1 ms, and a full
        // slice for 11. With no descriptors open, poll simply sleeps.
        if (poll(fds.data(), fds.size(), ms) <= 0)
            continue;
        // Hang-ups and errors count as ready too, so an ended stream is read once more and closed.
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                owners[i].first->on_ready(*owners[i].second);
    }
}

// Concerns the programs alone; their descendants may still be running.
bool Session::wait_all_exit(std::initializer_list<Session*> sessions, double timeout)
{
    const auto all_exited = [&] {
        return std::all_of(sessions.begin(), sessions.end(), [](const Session* s) { return s->exited_; });
    };
    return pump_until(sessions, all_exited, timeout);
}

std::optional<pid_t> Session::wait_child(std::string_view comm, double timeout)
{
    pid_t child = -1;
    const auto found = [&] {
        // The kernel cuts comm to 15 characters, so a longer name never matches. Among several
        // matches the last one listed wins.
        for (const Proc& p : descendants())
            if (p.pid != pid_ && p.comm == comm)
                child = p.pid;
        return child > 0;
    };
    if (!pump_until(found, timeout))
        return std::nullopt;
    return child;
}

std::optional<int> Session::reap(pid_t pid, double timeout)
{
    int st = 0;
    // Until the orphan has come back to the test, waitpid fails and the loop tries again. A pid of
    // 0 or below is refused because waitpid would take it for a group or for any child.
    if (pid <= 0 || !pump_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout))
        return std::nullopt;
    return st;
}

bool Session::wait_all_gone(double timeout)
{
    const auto gone = [this] {
        // Listed before collecting, so a zombie collected in this round still counts, and the next
        // round finds it gone.
        const auto left = descendants();
        for (const Proc& p : left)
            waitpid(p.pid, nullptr, WNOHANG);
        return left.empty();
    };
    return pump_until(gone, timeout);
}

// Leaves the pipe without a reader, so the program's next write to it meets SIGPIPE or EPIPE.
// Output read earlier stays in out_; a terminal session is left unchanged.
void Session::stop_reading()
{
    if (mode_ == Mode::pipe && out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

void Session::interrupt()
{
    if (mode_ == Mode::terminal) {
        const char ctrl_c = '\x03';
        // The terminal turns this byte into SIGINT for its foreground group, where the leader has
        // put the program.
        write_all(out_fd_, &ctrl_c, 1);
        return;
    }
    // A terminal signals the whole group at once.  Sent one by one, by pid,
    // the program itself comes last, so that nothing it does on its SIGINT
    // reaches a member of the group before that member's own SIGINT has.
    bool program_alive = false;
    for (const Proc& proc : descendants()) {
        if (proc.pid == pid_)
            program_alive = true;
        else if (proc.pgrp == pid_ && proc.pid > 1)
            kill(proc.pid, SIGINT);
    }
    // Sent only if the program was in the listing, since a pid that is no longer in use may be
    // given to another process.
    if (program_alive && pid_ > 1)
        kill(pid_, SIGINT);
}

// Two tests are needed: the session id still finds an orphan whose parent is now the test, and the
// climb through parents finds a process that has moved to a session of its own.
std::vector<Proc> Session::descendants() const
{
    const std::vector<Proc> all = all_procs();
    std::map<pid_t, pid_t> parent;
    for (const Proc& p : all)
        parent[p.pid] = p.ppid;
    // The program runs in the leader's session, and so does all it starts;
    // that still tells whose an orphan is once it has come back to the test.
    std::vector<Proc> mine;
    for (const Proc& p : all)
        if (p.pid != leader_ && (p.sid == leader_ || is_descendant(p.pid, leader_, parent)))
            mine.push_back(p);
    return mine;
}

// A line may span chunks and takes the time of the one holding its newline: "ab" at 0.1 and
// "c\r\nd" at 0.2 give "abc" at 0.2. The unfinished "d" is left out.
std::vector<TimedLine> Session::timed_lines() const
{
    std::vector<TimedLine> result;
    std::string current;
    for (const Chunk& c : chunks_) {
        for (char ch : c.bytes) {
            if (ch == '\n') {
                if (!current.empty() && current.back() == '\r')
                    current.pop_back();
                result.push_back({c.at, current});
                current.clear();
            } else {
                current += ch;
            }
        }
    }
    return result;
}

Ran run_quietly(const std::vector<std::string>& argv)
{
    // Built before the fork, so the child need not allocate memory. The cast is for execvp's
    // signature; it does not modify the strings.
    std::vector<char*> words;
    words.reserve(argv.size() + 1);
    for (const std::string& w : argv)
        words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null, fd);
        execvp(words[0], words.data());
        _exit(127);
    }
    Ran ran;
    int status = 0;
    pid_t got = -1;
    // If fork failed, pid is -1, which wait4 would take as any child; the test on pid prevents
    // that. status is set only when this very child was collected.
    while (pid > 0 && (got = wait4(pid, &status, 0, &ran.usage)) < 0 && errno == EINTR) { }
    if (got == pid)
        ran.status = status;
    return ran;
}

namespace {

    // Whether `argv` runs and exits 0, its output discarded.
    bool succeeds(const std::vector<std::string>& argv)
    {
        const int st = run_quietly(argv).status;
        return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }

    // Binds /dev/null onto itself, then makes that mount nodev: opening it
    // then fails with EACCES, in this mount namespace alone.
    constexpr const char* k_no_dev_null = "mount --bind /dev/null /dev/null && "
                                          "mount -o remount,bind,nodev /dev/null && exec \"$@\"";

} // namespace

std::optional<std::string> pid_namespace_unavailable()
{
    // Tries the real operation, since permission depends on the machine's settings as well as on
    // the user.
    if (succeeds({"unshare", "--pid", "--fork", "true"}))
        return std::nullopt;
    return "this machine does not permit a new PID namespace (unshare --pid --fork failed)";
}

std::optional<std::string> dev_null_cannot_be_hidden()
{
    // The probe inverts cat's result, so it succeeds only if the mounts worked and opening
    // /dev/null then failed.
    if (succeeds(without_dev_null({"sh", "-c", "! cat /dev/null"})))
        return std::nullopt;
    return "this machine does not permit a mount namespace with /dev/null on a nodev mount";
}

std::vector<std::string> without_dev_null(std::vector<std::string> argv)
{
    // Private propagation keeps the mounts from spreading to other namespaces. The last "sh"
    // becomes $0, so that "$@" is exactly argv.
    std::vector<std::string> all{
        "unshare", "--mount", "--propagation", "private", "sh", "-c", k_no_dev_null, "sh"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::vector<std::string> as_namespace_init(std::vector<std::string> argv)
{
    // unshare itself stays in the old namespace; --fork makes its child, which becomes argv, PID 1
    // of the new one.
    std::vector<std::string> all{"unshare", "--pid", "--fork"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::vector<std::string> without_fork(std::string_view nofork, std::vector<std::string> argv)
{
    // Here nofork is PID 1 and argv runs as its child.
    std::vector<std::string> all{"unshare", "--pid", "--fork", std::string(nofork)};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

} // namespace harness
