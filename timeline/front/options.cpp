#include "front/options.hpp"

#include "reading/arguments.hpp"
#include "reading/calls.hpp"
#include "say.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

namespace timeline {

std::string record_command()
{
    std::string out;
    for (const std::string& word : strace_command("TRACE"))
        out += (out.empty() ? "" : " ") + shell_quoted(word);
    return out + " COMMAND [ARG...]";
}

namespace {

    constexpr const char* k_help = R"(usage: timeline [OPTION...] [--] COMMAND [ARG...]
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
  --summary[=json]  after the drawing, a line for each process (its life,
                how it ended, who collected it, its waits and its bytes),
                the critical path (marked * in the drawing), and how a
                failure reached the top; as one line of JSON with =json
  --version     print timeline's version
  --read TRACE  draw a trace recorded earlier with the line below (for a
                strace older than 5.3, without --seccomp-bpf):
)";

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

} // namespace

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
        // The first word that is no option starts the command, as for
        // strace, time or nice: its own options are its own.
        if (!a.starts_with('-') || a == "-") {
            args.command.assign(argv + i, argv + argc);
            break;
        }
        // "--name=value" as well as "--name value"; --color takes its WHEN only so.
        const auto equals = a.find('=');
        const std::string name = a.starts_with("--") ? a.substr(0, equals) : a;
        if (name == "--summary") {
            const std::string form = equals == std::string::npos ? "text" : a.substr(equals + 1);
            if (form != "text" && form != "json") {
                say("--summary: " + form + " is not text or json");
                return std::nullopt;
            }
            args.summary = form == "json" ? Args::Summary::json : Args::Summary::text;
            continue;
        }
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
        } else if (option->takes_value && i + 1 < argc && std::string_view(argv[i + 1]) != "--") {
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

} // namespace timeline
