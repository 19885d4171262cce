// timeline: runs a command under strace, or reads a trace recorded earlier,
// and draws its processes as a sequence diagram: who forked, exec'd,
// signalled, read, wrote, slept, waited and ended, and when.

#include "channel.hpp"
#include "diagram.hpp"
#include "draw.hpp"
#include "packed.hpp"
#include "trace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int k_usage = 2;

constexpr const char* k_help = R"(usage: timeline [OPTION...] -- COMMAND [ARG...]
       timeline [OPTION...] --read TRACE

Runs COMMAND under strace, or reads TRACE, and draws its processes as a
sequence diagram: one column per process; forks, execs and signals as
arrows; reads, writes, sleeps, waits and ends as notes; a long idle
stretch as one row.  COMMAND's own output passes through as it comes; the
drawing follows on stdout once every traced process has ended, and the
exit status is COMMAND's.

  -o FILE       write the text drawing to FILE instead of stdout
  --svg FILE    also write the diagram as a standalone SVG file
  --json FILE   also write the run in the Trace Event Format, for a trace
                viewer (Perfetto, chrome://tracing)
  --width N     columns of the text drawing (default: $COLUMNS, the
                terminal's width, or 80)
  --color[=WHEN]  colour the text drawing: auto (the default: only at a
                terminal, and not with a non-empty $NO_COLOR or with
                TERM=dumb), always, or never
  --only WHO    draw only WHO, a pid or a program's name, and its
                descendants; may be given more than once
  --all         also show reads of the system's own files (/etc, /usr, ...)
  --version     print timeline's version
  --read TRACE  draw a trace recorded earlier with:
)";

enum class Colour { automatic, always, never };

struct Args {
    std::optional<std::string> output;
    std::optional<std::string> svg;
    std::optional<std::string> json;
    std::optional<int> width;
    Colour colour = Colour::automatic;
    std::vector<std::string> only;
    bool all = false;
    std::optional<std::string> read;
    std::vector<std::string> command;
};

void say(const std::string& text) { std::cerr << "timeline: " << text << "\n"; }

// Where the drawings go, each opened before anything runs.
struct Outputs {
    std::ostream* text = &std::cout;
    std::string text_name = "stdout";
    bool text_at_terminal = false;
    std::optional<std::ofstream> text_file; // -o FILE
    std::optional<std::ofstream> svg;
    std::optional<std::ofstream> json;
};

std::ostream* g_text = &std::cout; // flushed before timeline ends by a signal

// Opens `path` for a drawing, or says why it cannot.
bool open_output(const std::optional<std::string>& path, std::optional<std::ofstream>& file)
{
    if (!path)
        return true;
    errno = 0;
    file.emplace(*path, std::ios::binary | std::ios::trunc);
    if (*file)
        return true;
    say(*path + ": " + std::strerror(errno != 0 ? errno : EIO));
    return false;
}

// Whether a terminal is at `path`, for -o's --color=auto.
bool is_terminal(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const bool terminal = fd >= 0 && isatty(fd) != 0;
    if (fd >= 0)
        close(fd);
    return terminal;
}

std::string record_command()
{
    std::string out;
    for (const std::string& word : timeline::strace_command("TRACE"))
        out += (out.empty() ? "" : " ") + timeline::shell_quoted(word);
    return out + " COMMAND [ARG...]";
}

std::string help() { return k_help + std::string("      ") + record_command() + "\n"; }

// The whole argument as a number of columns, or why it is not one.
std::optional<int> parse_width(const std::string& text)
{
    constexpr int k_least = 20;
    constexpr int k_most = 10000;
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
        say("--width: not a number: " + text);
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range || value > k_most) {
        say("--width: " + text + " is more than " + std::to_string(k_most) + " columns");
        return std::nullopt;
    }
    if (value < k_least) {
        say("--width: " + text + " is less than " + std::to_string(k_least) + " columns");
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<Colour> parse_colour(const std::string& when)
{
    constexpr std::array<std::pair<std::string_view, Colour>, 3> k_whens{{
        {"auto", Colour::automatic},
        {"always", Colour::always},
        {"never", Colour::never},
    }};
    for (const auto& [name, colour] : k_whens)
        if (when == name)
            return colour;
    say("--color: " + when + " is not auto, always or never");
    return std::nullopt;
}

// The options, each with whether it takes a value, and what it sets.
struct Option {
    std::string_view name;
    bool takes_value;
    bool (*set)(Args&, const std::string&);
};

constexpr std::array k_options{
    Option{"-o", true, [](Args& a, const std::string& v) { return a.output = v, true; }},
    Option{"--svg", true, [](Args& a, const std::string& v) { return a.svg = v, true; }},
    Option{"--json", true, [](Args& a, const std::string& v) { return a.json = v, true; }},
    Option{"--width", true,
        [](Args& a, const std::string& v) {
            a.width = parse_width(v);
            return a.width.has_value();
        }},
    Option{"--color", false, [](Args& a, const std::string&) { return a.colour = Colour::always, true; }},
    Option{"--only", true, [](Args& a, const std::string& v) { return a.only.push_back(v), true; }},
    Option{"--all", false, [](Args& a, const std::string&) { return a.all = true; }},
    Option{"--read", true, [](Args& a, const std::string& v) { return a.read = v, true; }},
};

std::optional<Args> parse(int argc, char** argv)
{
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << help();
            std::exit(std::cout.flush() ? 0 : 1);
        }
        if (a == "--version") {
            std::cout << "timeline (procpair) " PROCPAIR_VERSION "\n";
            std::exit(std::cout.flush() ? 0 : 1);
        }
        if (a == "--") {
            args.command.assign(argv + i + 1, argv + argc);
            break;
        }
        // "--name=value" as well as "--name value"; --color takes its WHEN only so.
        const auto equals = a.find('=');
        const std::string name = a.starts_with("--") ? a.substr(0, equals) : a;
        if (name == "--color" && equals != std::string::npos) {
            const auto colour = parse_colour(a.substr(equals + 1));
            if (!colour)
                return std::nullopt;
            args.colour = *colour;
            continue;
        }
        const auto option =
            std::find_if(k_options.begin(), k_options.end(), [&](const Option& o) { return o.name == name; });
        if (option == k_options.end()) {
            say("unknown argument: " + a);
            return std::nullopt;
        }
        std::string value;
        if (option->takes_value && name.size() < a.size()) {
            value = a.substr(name.size() + 1);
        } else if (option->takes_value && i + 1 < argc) {
            value = argv[++i];
        } else if (option->takes_value) {
            say(a + ": needs a value (see --help)");
            return std::nullopt;
        } else if (name.size() < a.size()) {
            say(name + ": takes no value (see --help)");
            return std::nullopt;
        }
        if (!option->set(args, value))
            return std::nullopt;
    }
    if (args.read.has_value() == !args.command.empty()) {
        say("give either -- COMMAND or --read TRACE (see --help)");
        return std::nullopt;
    }
    return args;
}

std::vector<char*> c_argv(std::vector<std::string>& words)
{
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (std::string& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Where COMMAND is, as a shell finds it, or the shell's status and reason
// for not running it: 127 when there is no such command, 126 when there is
// one that cannot be run.
std::optional<std::pair<int, std::string>> unrunnable(const std::string& name)
{
    const auto check = [](const std::string& path) -> int {
        struct stat st { };
        if (stat(path.c_str(), &st) != 0)
            return errno;
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        return access(path.c_str(), X_OK) == 0 ? 0 : errno;
    };
    if (name.empty())
        return std::pair{127, ": command not found"};
    if (name.find('/') != std::string::npos) {
        const int error = check(name);
        if (error == 0)
            return std::nullopt;
        return std::pair{
            error == ENOENT || error == ENOTDIR ? 127 : 126, ": " + std::string(std::strerror(error))};
    }
    const char* env = std::getenv("PATH");
    const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    int found = ENOENT;
    for (std::size_t from = 0; from <= path.size();) {
        auto to = path.find(':', from);
        to = to == std::string::npos ? path.size() : to;
        const std::string dir = to == from ? "." : path.substr(from, to - from);
        std::string candidate = dir;
        candidate.append("/").append(name);
        const int error = check(candidate);
        if (error == 0)
            return std::nullopt;
        if (error != ENOENT && error != ENOTDIR)
            found = error;
        from = to + 1;
    }
    if (found == ENOENT)
        return std::pair{127, ": command not found"};
    return std::pair{126, ": " + std::string(std::strerror(found))};
}

// The signals timeline passes on to the command it runs, as a shell passes
// a Ctrl-C to its job.
constexpr std::array k_passed_on{SIGINT, SIGQUIT, SIGTERM, SIGHUP};

int g_wake = -1; // the write end of the self-pipe: one byte a signal

void on_signal(int signo)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    (void)!write(g_wake, &byte, 1);
    errno = saved;
}

// How timeline found its signals, for the processes it starts and for
// itself once the command has ended.
struct Inherited {
    sigset_t mask{};
    std::array<struct sigaction, k_passed_on.size()> actions{};
    struct sigaction child { };
};

Inherited g_inherited;

void restore_signals()
{
    for (std::size_t i = 0; i < k_passed_on.size(); ++i)
        sigaction(k_passed_on.at(i), &g_inherited.actions.at(i), nullptr);
    sigaction(SIGCHLD, &g_inherited.child, nullptr);
    sigprocmask(SIG_SETMASK, &g_inherited.mask, nullptr);
}

// Ends timeline by `signo`, as its command ended, so that a shell that
// started it sees a Ctrl-C for what it is.
[[noreturn]] void die_by(int signo)
{
    g_text->flush();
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

struct Outcome {
    int status = 0; // strace's wait status, which is the command's
    int received = 0; // the last signal passed on, 0 if none
};

// Runs strace over the command, with its trace on a pipe that timeline
// reads as it comes: nothing is left on disk, whatever ends timeline.  As
// a job, strace and the command have a process group of their own, so
// that a command that signals its own group (kill 0, as timeout does)
// does not reach timeline; timeline passes on what it gets.  Without
// `job` (the probe), output is discarded and the group is timeline's own.
// With `job`, the trace goes to `spool` as it comes.
std::optional<Outcome> run_traced(const std::vector<std::string>& command, int wake, bool job, int spool = -1)
{
    std::array<int, 2> pipe_fds{};
    if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        say("pipe: " + std::string(std::strerror(errno)));
        return std::nullopt;
    }
    // strace opens the pipe through /proc, so that the command does not
    // inherit it: strace's own output is close-on-exec.
    std::vector<std::string> words =
        timeline::strace_command("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pipe_fds[1]));
    words.emplace_back("--");
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv = c_argv(words);
    const int tty = job ? foreground_terminal() : -1;

    const sigset_t block = blocked_for_fork();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &block, &old);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        if (job) {
            setpgid(0, 0);
            if (tty >= 0)
                (void)tcsetpgrp(tty, getpid());
        }
        // strace ends with timeline, even by SIGKILL; checked again after,
        // in case timeline ended before the prctl.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        if (!job) {
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        restore_signals();
        execvp(argv[0], argv.data());
        _exit(errno == ENOENT ? 127 : 126);
    }
    const int fork_error = errno;
    if (child > 0 && job) {
        setpgid(child, child); // also here: the child may not have run yet
        give_terminal(tty, child);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) {
        say("fork: " + std::string(std::strerror(fork_error)));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return std::nullopt;
    }

    Outcome outcome;
    bool ended = false;
    // Once the spool fails (its folder is full), the trace is incomplete: said once.
    bool spooling = spool >= 0;
    const auto keep = [&](std::string_view bytes) {
        if (spooling && !write_all(spool, bytes)) {
            say("the trace is incomplete: $TMPDIR: " +
                std::string(std::strerror(errno != 0 ? errno : ENOSPC)));
            spooling = false;
        }
    };
    std::array<char, 1 << 16> chunk{};
    while (!ended) {
        std::array<pollfd, 2> fds{{{pipe_fds[0], POLLIN, 0}, {wake, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = read(pipe_fds[0], chunk.data(), chunk.size());
            if (n > 0 && job)
                keep(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        }
        if ((fds[1].revents & POLLIN) == 0)
            continue;
        // The job's group is strace's pid, which is never 0 or 1: a signal
        // passed on never reaches timeline's own group, nor every process.
        const auto to_job = [&](int s) {
            if (job && child > 1)
                (void)killpg(child, s);
        };
        unsigned char signo = 0;
        while (read(wake, &signo, 1) == 1) {
            if (signo != SIGCHLD) {
                outcome.received = signo;
                to_job(signo);
                continue;
            }
            int status = 0;
            const pid_t got = waitpid(child, &status, WNOHANG | (tty >= 0 ? WUNTRACED : 0));
            if (got == child && WIFSTOPPED(status)) {
                // Ctrl-Z stopped the job: stop too, as a job's shell would
                // see it, and let the job go on when timeline does.
                give_terminal(tty, getpgrp());
                (void)raise(SIGSTOP);
                give_terminal(tty, child);
                to_job(SIGCONT);
            } else if (got == child) {
                outcome.status = status;
                ended = true;
            }
        }
    }
    // Whatever strace wrote before it ended is in the pipe.
    close(pipe_fds[1]);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n = 0; (n = read(pipe_fds[0], chunk.data(), chunk.size())) > 0;)
        if (job)
            keep(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    close(pipe_fds[0]);
    if (job) {
        give_terminal(tty, getpgrp());
        if (tty >= 0)
            close(tty);
    }
    return outcome;
}

// Without a usable strace, COMMAND still runs, as the user asked, with the
// signals as timeline found them.
[[noreturn]] void run_untraced(std::vector<std::string> command, const std::string& why)
{
    say(why + "; running " + command[0] + " without a timeline");
    restore_signals();
    std::vector<char*> argv = c_argv(command);
    execvp(argv[0], argv.data());
    const int error = errno;
    say(command[0] + ": " + std::strerror(error));
    std::exit(error == ENOENT ? 127 : 126);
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

// The text drawing's width: as asked, else $COLUMNS, else the terminal's,
// else 80.
int drawing_width(const Args& args)
{
    if (args.width)
        return *args.width;
    if (const char* columns = std::getenv("COLUMNS")) {
        int value = 0;
        const std::string_view text(columns);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value >= 20)
            return std::min(value, 10000);
    }
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
        return size.ws_col;
    return 80;
}

// Hands on the trace in `fd` from `at` to its end, read a chunk at a time.
bool read_from(int fd, off_t at, const std::function<void(std::string_view)>& take, const std::string& name)
{
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const ssize_t n = pread(fd, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            say(name + ": " + std::strerror(errno));
            return false;
        }
        if (n == 0)
            return true;
        take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        at += n;
    }
}

// Hands each chunk of the trace in `fd`, from its start, to `take`, with
// whether it lasts until the next one is taken.  A file is mapped a window
// at a time: no byte is copied before it is read, and only two windows are
// in memory: the one taken last, whose lines may still be parsed, and the
// one being taken (and for a moment the one before, until the helper that
// unmaps it has done so).  Their pages are not mapped in ahead (MAP_POPULATE, on
// a thread of its own, was slower): the threads that parse them fault them
// in side by side.  An empty chunk ends the windows.  What cannot be mapped
// is read.
bool read_through(int fd, const std::function<void(std::string_view, bool)>& take, const std::string& name)
{
    constexpr off_t k_window = off_t{8} << 20;
    struct stat st { };
    off_t at = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Reading ahead and unmapping take the kernel a while for each
        // page: a helper does both, off the thread that takes the lines.
        // Two chores at most wait, so that no more windows stay mapped.
        timeline::Channel<std::function<void()>> chores(2);
        std::thread helper([&] {
            while (const auto chore = chores.pop())
                (*chore)();
        });
        std::optional<std::string_view> last;
        const auto let_go = [&] {
            if (last)
                chores.push([gone = *last] { (void)munmap(const_cast<char*>(gone.data()), gone.size()); });
            last.reset();
        };
        for (; at < st.st_size; at += k_window) {
            const auto length = static_cast<std::size_t>(std::min(k_window, st.st_size - at));
            void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, at);
            if (window == MAP_FAILED)
                break;
            // What the next window holds is read from disk meanwhile, if it is not in memory.
            chores.push(
                [fd, next = at + k_window] { (void)posix_fadvise(fd, next, k_window, POSIX_FADV_WILLNEED); });
            const std::string_view chunk(static_cast<const char*>(window), length);
            take(chunk, true);
            let_go();
            last = chunk;
        }
        take({}, true);
        let_go();
        chores.close();
        helper.join();
        if (at >= st.st_size)
            return true;
    }
    return read_from(
        fd, at, [&](std::string_view chunk) { take(chunk, false); }, name);
}

// Threads to draw the text on, and as many for the SVG, where there are
// cores to spare.
unsigned drawers(unsigned most) { return std::clamp(std::thread::hardware_concurrency() / 4, 1U, most); }

// Threads to parse the trace's lines on, beside the one that reads them,
// where there are cores to spare.  More than `most` gain nothing: the
// reader, which takes the lines in order, is then the slower.
unsigned parsing_threads(unsigned most)
{
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1U);
    return std::min(most, cores - 1);
}

// The second pass, as stages side by side, each on a thread of its own:
// reading the trace, writing the JSON, laying it out, drawing the text and
// drawing the SVG (each on two threads, a batch of rows each).  Events and rows
// go between them in batches packed into bytes, a few at a time; the
// drawings are the same as one thread's, in the same order.  False if the trace could not be
// read through, or memory ran out.
bool second_pass(int fd, const std::string& name, const timeline::Plan& plan,
    const timeline::LayoutOptions& layout, std::ostream& text_out, const timeline::TextOptions& text_options,
    timeline::SvgDrawing* svg, timeline::JsonDrawing* json)
{
    constexpr std::size_t k_batch = 512;
    constexpr std::size_t k_in_flight = 8;
    using Batch = timeline::Packer<timeline::Event>::Batch;
    timeline::Channel<Batch> events(k_in_flight);
    timeline::Channel<Batch> to_json(k_in_flight);
    timeline::Channel<Batch> to_text(k_in_flight);
    timeline::Channel<Batch> to_svg(k_in_flight);
    std::atomic<bool> whole = true;
    // A stage that runs out of memory says so once, and takes what still
    // comes without drawing it, so that the stages before it never wait.
    const auto stage = [&](auto&& work) {
        try {
            work();
            return true;
        } catch (const std::bad_alloc&) {
            if (whole.exchange(false))
                say("out of memory: the drawing is incomplete");
            return false;
        }
    };
    std::thread reading([&] {
        stage([&] {
            timeline::Packer<timeline::Event> batches(
                k_batch, json != nullptr ? std::vector{&events, &to_json} : std::vector{&events});
            timeline::TraceReader reader(
                [&](timeline::Event&& e) { batches.add(e); }, timeline::Detail::full, parsing_threads(3));
            if (!read_through(
                    fd, [&](std::string_view chunk, bool lasts) { reader.feed(chunk, lasts); }, name))
                whole = false;
            reader.finish();
            batches.hand_on();
        });
        events.close();
        to_json.close();
    });
    // Hands each batch from `from`, unpacked into `items`, to `take`; once
    // memory has run out, takes the rest without handing it on.  False then.
    const auto drain = [&stage](timeline::Channel<Batch>& from, auto& items, auto&& take) {
        bool failed = false;
        while (const auto batch = from.pop()) {
            if (!failed)
                stage([&] {
                    failed = true;
                    timeline::packed::unpack_all((*batch)->bytes, (*batch)->count, items);
                    take(items);
                    failed = false;
                });
        }
        return !failed;
    };
    std::thread writing_json;
    if (json != nullptr)
        writing_json = std::thread([&] {
            std::vector<timeline::Event> got;
            drain(to_json, got, [json](const std::vector<timeline::Event>& all) {
                for (const timeline::Event& e : all)
                    json->take(e);
            });
        });
    // Each text thread draws a batch into a block of its own; the blocks
    // are written in the order of their batches.
    timeline::Places<Batch> text_rows(to_text);
    timeline::Turn text_writing;
    std::atomic<bool> text_failed = false;
    std::vector<std::thread> drawing_threads;
    for (unsigned i = 0; i < drawers(2); ++i)
        drawing_threads.emplace_back([&] {
            timeline::TextDrawing own(plan, text_options);
            std::string block;
            std::vector<timeline::Row> rows;
            while (const auto got = text_rows.take()) {
                block.clear();
                const bool drawn = !text_failed && stage([&] {
                    timeline::packed::unpack_all(got->second->bytes, got->second->count, rows);
                    for (const timeline::Row& row : rows)
                        own.row(row, block);
                });
                text_failed = text_failed || !drawn;
                text_writing.run(got->first, [&] {
                    if (drawn)
                        text_out.write(block.data(), static_cast<std::streamsize>(block.size()));
                });
            }
        });
    // So with the SVG: each thread measures and draws a batch of its own;
    // they place their batches, and write them, in the batches' order.
    timeline::Places<Batch> svg_rows(to_svg);
    timeline::Turn svg_placing;
    timeline::Turn svg_writing;
    std::atomic<bool> svg_failed = false;
    for (unsigned i = 0; svg != nullptr && i < drawers(2); ++i)
        drawing_threads.emplace_back([&] {
            timeline::SvgDrawing::Batch own(*svg);
            std::vector<timeline::Row> rows;
            while (const auto got = svg_rows.take()) {
                bool drawn = !svg_failed && stage([&] {
                    timeline::packed::unpack_all(got->second->bytes, got->second->count, rows);
                    own.measure(rows);
                });
                svg_placing.run(
                    got->first, [&] { drawn = drawn && !svg_failed && stage([&] { own.place(*svg); }); });
                drawn = drawn && stage([&] { own.draw(); });
                svg_writing.run(got->first, [&] {
                    drawn = drawn && !svg_failed && stage([&] { own.write(*svg); });
                    svg_failed = svg_failed || !drawn;
                });
            }
        });
    stage([&] {
        timeline::Packer<timeline::Row> batches(
            k_batch, svg != nullptr ? std::vector{&to_text, &to_svg} : std::vector{&to_text});
        timeline::Layout rows(plan, layout, [&](timeline::Row&& row) { batches.add(row); });
        std::vector<timeline::Event> got;
        if (drain(events, got, [&rows](const std::vector<timeline::Event>& all) {
                for (const timeline::Event& e : all)
                    rows.take(e);
            }))
            rows.finish();
        batches.hand_on();
    });
    to_text.close();
    to_svg.close();
    reading.join();
    for (std::thread& t : drawing_threads)
        t.join();
    if (writing_json.joinable())
        writing_json.join();
    return whole;
}

// Why a recorded trace cannot be drawn, if it cannot.
std::optional<std::string> unusable(const timeline::TraceStats& stats)
{
    if (stats.lines == 0 || stats.unparsed == stats.lines)
        return "holds no strace line; record a trace with: " + record_command();
    std::string missing;
    if (stats.pids_missing)
        missing = "-f";
    if (stats.times_missing)
        missing += std::string(missing.empty() ? "" : " and ") + "-ttt";
    if (!missing.empty())
        return "recorded without " + missing + "; record it with: " + record_command();
    return std::nullopt;
}

// Whether the text drawing is coloured: as asked, or, by default, only at
// a terminal, unless NO_COLOR is set and not empty, or TERM is dumb.
bool use_colour(Colour colour, bool at_terminal)
{
    if (colour != Colour::automatic)
        return colour == Colour::always;
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return at_terminal && (no_color == nullptr || *no_color == '\0') &&
        (term == nullptr || std::string_view(term) != "dumb");
}

// Finishes a drawing written to a file; false, having said why, if it
// could not be written whole.
bool close_output(std::ofstream& file, bool whole, const std::string& name)
{
    errno = 0;
    file.close();
    if (whole && file)
        return true;
    say(name + ": " + std::strerror(errno != 0 ? errno : EIO));
    return false;
}

// Draws the trace in `fd` as text and, if asked, as SVG and JSON, in two
// passes: the first plans the lanes, the second draws them as it reads.
// Returns the exit status: 0, 1 if a drawing could not be written, or 2 if
// a recorded trace is not one (with `check`).
int draw(int fd, const Args& args, Outputs& out, const std::string& name,
    const timeline::LayoutOptions& layout, bool check)
{
    const int width = drawing_width(args);
    timeline::Planner planner({args.only});
    timeline::TraceStats stats;
    {
        timeline::TraceReader reader(
            [&](const timeline::Event& e) { planner.take(e); }, timeline::Detail::lanes, parsing_threads(6));
        if (!read_through(
                fd, [&](std::string_view chunk, bool lasts) { reader.feed(chunk, lasts); }, name))
            return check ? k_usage : 1;
        reader.finish();
        stats = reader.stats();
    }
    // A trace whose last line has no end was cut short: strace was killed,
    // or its file was still being written.  Said once; what it holds is drawn.
    if (stats.cut)
        say(name + " ends in the middle of a line: the trace is incomplete");
    if (const auto why = unusable(stats); why && check) {
        say(name + ": " + *why);
        return k_usage;
    }
    const timeline::Plan plan = planner.finish(timeline::columns_that_fit(width));

    errno = 0;
    int status = 0;
    const timeline::TextOptions text_options{width, use_colour(args.colour, out.text_at_terminal)};
    const timeline::TextDrawing text(*out.text, plan, text_options); // its head
    // A file takes the SVG's rows at once; a pipe, once its start is written.
    const int body_fd = out.svg && out.svg->tellp() == std::streampos(-1) ? scratch_file() : -1;
    std::FILE* body = body_fd >= 0 ? fdopen(body_fd, "w+") : nullptr;
    std::optional<timeline::SvgDrawing> svg;
    if (out.svg)
        svg.emplace(*out.svg, plan, body);
    std::optional<timeline::JsonDrawing> json;
    if (out.json)
        json.emplace(*out.json, plan, args.all);
    if (!second_pass(
            fd, name, plan, layout, *out.text, text_options, svg ? &*svg : nullptr, json ? &*json : nullptr))
        status = 1;
    if (out.text_file) {
        if (!close_output(*out.text_file, true, out.text_name))
            status = 1;
    } else if (!std::cout.flush()) {
        say("stdout: " + std::string(std::strerror(errno != 0 ? errno : EIO)));
        status = 1;
    }
    if (svg && !close_output(*out.svg, svg->finish(), *args.svg))
        status = 1;
    if (json && !close_output(*out.json, json->finish(), *args.json))
        status = 1;
    if (body != nullptr)
        (void)std::fclose(body);
    if (stats.unparsed > 0)
        say(std::to_string(stats.unparsed) + " line" + (stats.unparsed == 1 ? "" : "s") + " of " + name +
            " could not be read, the first at line " + std::to_string(stats.first_unparsed));
    return status;
}

// A recorded trace, read twice where it can be, or else first copied into
// a scratch file (a pipe, a terminal).
int draw_recorded(const Args& args, Outputs& out)
{
    const std::string& path = *args.read;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st { };
    if (fd < 0 || fstat(fd, &st) != 0) {
        say(path + ": " + std::strerror(errno));
        return k_usage;
    }
    if (S_ISDIR(st.st_mode)) {
        say(path + ": " + std::strerror(EISDIR));
        close(fd);
        return k_usage;
    }
    if (!S_ISREG(st.st_mode)) {
        const int copy = scratch_file();
        std::vector<char> chunk(1 << 16);
        ssize_t n = 0;
        while (copy >= 0 && (n = read(fd, chunk.data(), chunk.size())) > 0)
            if (!write_all(copy, std::string_view(chunk.data(), static_cast<std::size_t>(n))))
                break;
        close(fd);
        if (copy < 0 || n != 0) {
            say(path + ": " + std::strerror(errno));
            if (copy >= 0)
                close(copy);
            return k_usage;
        }
        fd = copy;
    }
    const int status = draw(fd, args, out, path, {.all = args.all, .sender_name = {}}, true);
    close(fd);
    return status;
}

int run_live(const Args& args, Outputs& out)
{
    if (const auto why = unrunnable(args.command[0])) {
        say(args.command[0] + why->second);
        return why->first;
    }
    const int wake = catch_signals();
    if (wake < 0)
        run_untraced(args.command, "no pipe for the trace (" + std::string(std::strerror(errno)) + ")");

    const auto probe = run_traced({"true"}, wake, false);
    if (probe && WIFSIGNALED(probe->status))
        die_by(WTERMSIG(probe->status));
    if (probe && probe->received != 0)
        die_by(probe->received);
    if (!probe || !WIFEXITED(probe->status) || WEXITSTATUS(probe->status) != 0)
        run_untraced(args.command, "strace is missing or cannot trace here");

    const int spool = scratch_file();
    if (spool < 0)
        run_untraced(
            args.command, "no room for a trace in $TMPDIR (" + std::string(std::strerror(errno)) + ")");
    const auto outcome = run_traced(args.command, wake, true, spool);
    restore_signals(); // from here on, a Ctrl-C is for timeline
    if (!outcome)
        return 1;
    if (!out.text_file)
        std::cout << "\n"; // apart from the command's own output
    const int drawn =
        draw(spool, args, out, "the trace", {.all = args.all, .sender_name = process_name}, false);
    close(spool);
    const int status = outcome->status;
    if (WIFSIGNALED(status)) {
        if (std::find(k_passed_on.begin(), k_passed_on.end(), WTERMSIG(status)) != k_passed_on.end())
            die_by(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    const int code = WEXITSTATUS(status);
    return code == 0 && drawn != 0 ? 1 : code;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const auto args = parse(argc, argv);
        if (!args)
            return k_usage;
        // The drawings' files are opened before anything runs.
        Outputs out;
        if (!open_output(args->output, out.text_file) || !open_output(args->svg, out.svg) ||
            !open_output(args->json, out.json))
            return k_usage;
        if (out.text_file) {
            out.text = &*out.text_file;
            out.text_name = *args->output;
            out.text_at_terminal = is_terminal(*args->output);
        } else {
            out.text_at_terminal = isatty(STDOUT_FILENO) != 0;
        }
        g_text = out.text;
        return args->read ? draw_recorded(*args, out) : run_live(*args, out);
    } catch (const std::bad_alloc&) {
        say("out of memory: the drawing is incomplete");
        return 1;
    }
}
