// timeline: runs a command under strace, or reads a trace recorded earlier,
// and draws its processes as a sequence diagram: who forked, exec'd,
// signalled, read, wrote, slept, waited and ended, and when.

#include "diagram.hpp"
#include "draw.hpp"
#include "trace.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int k_usage = 2;

// What SIGINT and SIGQUIT were when timeline started, for the command.
using Handler = void (*)(int);
Handler g_sigint = SIG_DFL;
Handler g_sigquit = SIG_DFL;

constexpr const char* k_help = R"(usage: timeline [--svg FILE] [--width N] -- COMMAND [ARG...]
       timeline [--svg FILE] [--width N] --read TRACE

Runs COMMAND under strace, or reads TRACE, and draws its processes as a
sequence diagram: one column per process; forks, execs and signals as
arrows; reads, writes, sleeps, waits and ends as notes; a long idle
stretch as one row.  COMMAND's own output passes through as it comes; the
drawing follows on stdout once every traced process has ended, and the
exit status is COMMAND's.

  --svg FILE   also write the diagram as a standalone SVG file
  --width N    columns of the text drawing (default 80)
  --read TRACE draw a trace recorded earlier with:
)";

struct Args {
    std::optional<std::string> svg;
    int width = 80;
    std::optional<std::string> read;
    std::vector<std::string> command;
};

void say(const std::string& text) { std::cerr << "timeline: " << text << "\n"; }

std::string quoted_for_shell(const std::string& word)
{
    if (word.find_first_of(" ,'\"$\\") == std::string::npos)
        return word;
    return "'" + word + "'";
}

std::string help()
{
    std::string out = k_help;
    out += "     ";
    for (const std::string& word : timeline::strace_command("TRACE"))
        out += " " + quoted_for_shell(word);
    return out + " COMMAND [ARG...]\n";
}

std::optional<Args> parse(int argc, char** argv)
{
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << help();
            std::exit(0);
        } else if (a == "--svg" && i + 1 < argc) {
            args.svg = argv[++i];
        } else if (a == "--width" && i + 1 < argc) {
            args.width = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
            if (args.width < 20) {
                say("--width: at least 20 columns");
                return std::nullopt;
            }
        } else if (a == "--read" && i + 1 < argc) {
            args.read = argv[++i];
        } else if (a == "--") {
            args.command.assign(argv + i + 1, argv + argc);
            break;
        } else {
            say("unknown argument: " + a);
            return std::nullopt;
        }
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

// Runs `words` and returns its wait status; -1 if it could not be started.
int run(std::vector<std::string> words, bool quiet)
{
    std::vector<char*> argv = c_argv(words);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // As timeline found them: ignored only if its starter ignored them.
        (void)signal(SIGINT, g_sigint);
        (void)signal(SIGQUIT, g_sigquit);
        execvp(argv[0], argv.data());
        _exit(errno == ENOENT ? 127 : 126);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

int exit_code(int status)
{
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Without a usable strace, COMMAND still runs, as the user asked.
[[noreturn]] void run_untraced(std::vector<std::string> command, const std::string& why)
{
    say(why + "; running " + command[0] + " without a timeline");
    std::vector<char*> argv = c_argv(command);
    execvp(argv[0], argv.data());
    const int error = errno;
    say(command[0] + ": " + std::strerror(error));
    std::exit(error == ENOENT ? 127 : 126);
}

// Each stage lets go of what it was given, so that a long trace is never
// held twice over: text, then events, then the diagram.
bool draw(std::string text, const Args& args, const std::string& name)
{
    std::optional<timeline::Trace> trace = timeline::read_trace(text);
    std::string().swap(text);
    const std::vector<std::size_t> unparsed = trace->unparsed;
    const timeline::Diagram diagram = timeline::lay_out(*trace);
    trace.reset();

    const bool colour = isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
    timeline::draw_text(std::cout, diagram, {args.width, colour});
    std::cout << std::flush;
    bool ok = true;
    if (args.svg) {
        std::ofstream svg(*args.svg, std::ios::binary | std::ios::trunc);
        timeline::draw_svg(svg, diagram);
        svg.close();
        if (!svg) {
            say(*args.svg + ": cannot write it");
            ok = false;
        }
    }
    if (!unparsed.empty())
        say(std::to_string(unparsed.size()) + " line" + (unparsed.size() == 1 ? "" : "s") + " of " + name +
            " could not be read, the first at line " + std::to_string(unparsed.front()));
    return ok;
}

std::optional<std::string> slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream all;
    all << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return all.str();
}

} // namespace

int main(int argc, char** argv)
{
    const auto args = parse(argc, argv);
    if (!args)
        return k_usage;

    if (args->read) {
        errno = 0;
        auto text = slurp(*args->read);
        if (!text) {
            say(*args->read + ": " + std::strerror(errno != 0 ? errno : EIO));
            return k_usage;
        }
        return draw(std::move(*text), *args, *args->read) ? 0 : 1;
    }

    // Ctrl-C and Ctrl-\ are for the command; the drawing comes after it.
    g_sigint = signal(SIGINT, SIG_IGN);
    g_sigquit = signal(SIGQUIT, SIG_IGN);

    if (run({"strace", "-o", "/dev/null", "--", "true"}, true) != 0)
        run_untraced(args->command, "strace is missing or cannot trace here");

    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/timeline.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        run_untraced(args->command, "no room for a trace (" + std::string(std::strerror(errno)) + ")");
    close(fd);

    std::vector<std::string> words = timeline::strace_command(path);
    words.emplace_back("--");
    words.insert(words.end(), args->command.begin(), args->command.end());
    const int status = run(words, false);
    auto text = slurp(path);
    unlink(path.c_str());
    if (status < 0 || !text) {
        say("strace did not run");
        return 1;
    }
    std::cout << "\n";
    draw(std::move(*text), *args, "the trace");
    return exit_code(status);
}
