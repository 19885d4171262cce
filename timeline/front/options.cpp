#include "front/options.hpp"

#include "drawing/draw.hpp"
#include "front/features.hpp"
#include "reading/arguments.hpp"
#include "reading/calls.hpp"
#include "say.hpp"

#include <getopt.h>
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

// The line a live run uses for an 80-column drawing: as many bytes of each
// string as its notes show.
std::string record_command()
{
    std::string out;
    // A piece at a time: GCC 12 warns falsely (-Wrestrict) of "literal" + string.
    for (const std::string& word :
        strace_command("TRACE", {.string_bytes = text_shows(TextOptions{}.width)})) {
        if (!out.empty())
            out += ' ';
        out += shell_quoted(word);
    }
    return out + " COMMAND [ARG...]";
}

namespace {

    // The whole argument as a number of columns, or why it is not one.
    std::optional<int> parse_width(const std::string& text)
    {
        constexpr int k_least = 20;
        constexpr int k_most = 10000;
        long value = 0;
        // from_chars takes no leading space or plus sign, and stops at the first character that is
        // no digit: "80x" leaves `end` at the x and is refused below as not a number.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
            say("--width: not a number: " + text);
            return std::nullopt;
        }
        // A number too big for a long still has `end` past its last digit, so it gets through the
        // check above and is reported here as too many columns. `value` is not set in that case,
        // which is why the error is tested first.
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

    // One of `names` for an option's value, or none, having said so.
    template <typename T, std::size_t N>
    std::optional<T> one_of(const char* option, const std::string& value,
        const std::array<std::pair<std::string_view, T>, N>& names, const char* said)
    {
        // The match is exact, case included: "Always" is refused.
        for (const auto& [name, meaning] : names)
            if (value == name)
                return meaning;
        say(std::string(option) + ": " + value + " is not " + said);
        return std::nullopt;
    }

    // A bare --color arrives as null and means always, which is not the same as leaving the option
    // out: that keeps automatic. A refused word leaves `a` as it was.
    bool set_colour(Args& a, const char* when)
    {
        constexpr std::array<std::pair<std::string_view, Colour>, 3> k_whens{{
            {"auto", Colour::automatic},
            {"always", Colour::always},
            {"never", Colour::never},
        }};
        const auto colour =
            when == nullptr ? Colour::always : one_of("--color", when, k_whens, "auto, always or never");
        if (colour)
            a.colour = *colour;
        return colour.has_value();
    }

    // A bare --summary means text; without the option the field stays none. "=text" is accepted
    // too, though --help shows only "=json".
    bool set_summary(Args& a, const char* form)
    {
        constexpr std::array<std::pair<std::string_view, Args::Summary>, 2> k_forms{{
            {"text", Args::Summary::text},
            {"json", Args::Summary::json},
        }};
        const auto summary =
            form == nullptr ? Args::Summary::text : one_of("--summary", form, k_forms, "text or json");
        if (summary)
            a.summary = *summary;
        return summary.has_value();
    }

    // What parse() does once it has met the option. Rows with help or version have a null setter,
    // so parse() must look at this before it calls `set`.
    enum class Then { go_on, help, version };

    // --bpf or --strace, once: the two ask for different recorders.
    bool choose(Args& a, Args::Recorder recorder)
    {
        if (a.recorder != Args::Recorder::automatic && a.recorder != recorder) {
            say("give --bpf or --strace, not both (see --help)");
            return false;
        }
        a.recorder = recorder;
        return true;
    }

    // Each option: its name, what it takes, its lines of --help, and what it
    // sets.  The parser, --help, and the tests of the man page and the
    // completion all read this one table.
    struct Option {
        const char* name; // long, or a short option's letter
        int takes; // no_argument, required_argument or optional_argument (only after "=")
        const char* value; // as --help shows it: "FILE", "[=WHEN]"
        const char* help; // its lines, the later ones indented under the first
        // False if the value was refused, the reason already said; the value is null when none was
        // given.
        bool (*set)(Args&, const char* value);
        Then then = Then::go_on;
    };

    constexpr std::array k_options{
        Option{"o", required_argument, "FILE", "write the text drawing to FILE instead of stdout",
            [](Args& a, const char* v) { return a.output = v, true; }},
        Option{"svg", required_argument, "FILE", "also write the diagram as a standalone SVG file",
            [](Args& a, const char* v) { return a.svg = v, true; }},
        Option{"json", required_argument, "FILE",
            "also write the run in the Trace Event Format, for a trace\n"
            "viewer (Perfetto, chrome://tracing)",
            [](Args& a, const char* v) { return a.json = v, true; }},
        Option{"otlp", optional_argument, "[=TARGET]",
            "also send the run to OpenTelemetry, a span per process:\n"
            "to TARGET, an http(s) URL that takes OTLP/HTTP or a file\n"
            "for OTLP/JSON, a request a line; else to the endpoint of\n"
            "$OTEL_EXPORTER_OTLP_ENDPOINT and the rest of OpenTelemetry's\n"
            "environment.  A URL, or a file ending in .json, may follow\n"
            "after a space",
            [](Args& a, const char* v) { return a.otlp = v != nullptr ? v : "", true; }},
        Option{"width", required_argument, "N",
            "columns of the text drawing (default: $COLUMNS, the\n"
            "terminal's width, or 80)",
            [](Args& a, const char* v) {
                a.width = parse_width(v);
                return a.width.has_value();
            }},
        Option{"color", optional_argument, "[=WHEN]",
            "colour the text drawing: auto (the default: only at a\n"
            "terminal, and not with a non-empty $NO_COLOR or with\n"
            "TERM=dumb), always, or never",
            set_colour},
        Option{"only", required_argument, "WHO",
            "draw only WHO, a pid or a program's name, and its\n"
            "descendants; may be given more than once",
            [](Args& a, const char* v) { return a.only.emplace_back(v), true; }},
        Option{"all", no_argument, "", "also show reads of the system's own files (/etc, /usr, ...)",
            [](Args& a, const char*) { return a.all = true; }},
        Option{"summary", optional_argument, "[=json]",
            "after the drawing, a line for each process (its life,\n"
            "how it ended, who collected it, its waits and its bytes),\n"
            "how parallel the run was, the critical path (marked * in\n"
            "the drawing), and how a failure reached the top; as one\n"
            "line of JSON with =json",
            set_summary},
        Option{"save", required_argument, "TRACE",
            "also keep the trace, strace's own lines, compressed\n"
            "where TRACE ends in .zst or .gz (--read reads either)",
            [](Args& a, const char* v) { return a.save = v, true; }},
        Option{"compare", required_argument, "OLD",
            "in place of the drawing, compare the run with the trace\n"
            "OLD: the steps that cost it time through the critical\n"
            "path, those new and gone, and both paths; --summary=json\n"
            "for JSON",
            [](Args& a, const char* v) { return a.compare = v, true; }},
        Option{"bpf", no_argument, "",
            "record with the kernel's BPF, without stopping COMMAND\n"
            "at its calls, or refuse (root, or CAP_BPF and CAP_PERFMON,\n"
            "and the kernel's BTF); the default where BPF can record",
            [](Args& a, const char*) { return choose(a, Args::Recorder::bpf); }},
        Option{"strace", no_argument, "", "record with strace, the default where BPF cannot",
            [](Args& a, const char*) { return choose(a, Args::Recorder::strace); }},
        Option{"help", no_argument, "", "print this help", nullptr, Then::help},
        Option{"version", no_argument, "", "print timeline's version", nullptr, Then::version},
        Option{"read", required_argument, "TRACE",
            "draw a trace recorded earlier with the line below (for a\n"
            "strace older than 5.3, without --seccomp-bpf):",
            [](Args& a, const char* v) { return a.read = v, true; }},
    };

    // As typed: "-o", "--svg".
    std::string typed(const Option& o) { return (o.name[1] == '\0' ? "-" : "--") + std::string(o.name); }

    std::string help()
    {
        std::string out = R"(usage: timeline [OPTION...] [--] COMMAND [ARG...]
       timeline [OPTION...] --read TRACE

Records COMMAND (with the kernel's BPF where it can, else with strace),
or reads TRACE, and draws its processes as a sequence diagram: one column
per process; forks, execs and signals as arrows; reads, writes, sleeps,
waits and ends as notes; a long idle stretch as one row.  A fork marked
"exec awaited" is one whose parent read a pipe until its child's exec
had worked.  COMMAND's own output passes through as it comes; the
drawing follows on stdout once every traced process has ended, and the
exit status is COMMAND's.

)";
        constexpr std::size_t k_indent = 16;
        for (const Option& o : k_options) {
            std::string head = "  " + typed(o);
            if (*o.value != '\0') {
                if (o.value[0] != '[')
                    head += ' ';
                head += o.value;
            }
            head.append(head.size() + 2 <= k_indent ? k_indent - head.size() : 2, ' ');
            std::string_view text = o.help;
            for (std::size_t at = 0; (at = text.find('\n')) != std::string_view::npos;
                 text.remove_prefix(at + 1)) {
                out += head + std::string(text.substr(0, at)) + "\n";
                head.assign(k_indent, ' ');
            }
            out += head + std::string(text) + "\n";
        }
        return out + "      " + record_command() + "\n";
    }

    [[noreturn]] void print_and_exit(const std::string& text)
    {
        // The flush comes before the status is chosen, so that a failed write, as to a full disk,
        // ends in status 1 and not in a silent 0.
        std::cout << text;
        std::exit(std::cout.flush() ? 0 : 1);
    }

} // namespace

std::optional<Args> parse(int argc, char** argv)
{
    // getopt_long's own table, from ours: an option's index is its value.
    constexpr int k_first = 256;
    std::vector<option> longs;
    std::string shorts = "+:h"; // stop at the command; say ourselves what is wrong; -h as --help
    for (std::size_t i = 0; i < k_options.size(); ++i) {
        const Option& o = k_options[i];
        if (o.name[1] == '\0')
            shorts += o.name + std::string(o.takes == required_argument ? ":" : "");
        else
            longs.push_back({o.name, o.takes, nullptr, k_first + static_cast<int>(i)});
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    const auto named = [&](int c) -> const Option* {
        for (std::size_t i = 0; i < k_options.size(); ++i)
            if (c == k_first + static_cast<int>(i) ||
                (k_options[i].name[1] == '\0' && c == k_options[i].name[0]))
                return &k_options[i];
        return nullptr;
    };

    Args args;
    opterr = 0;
    optind = 0; // from the start, and afresh
    for (int c = 0; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
        const std::string word = argv[optind - 1];
        if (c == 'h')
            print_and_exit(help());
        if (c == ':') {
            say(typed(*named(optopt)) + ": needs a value (see --help)");
            return std::nullopt;
        }
        if (c == '?') {
            // getopt_long tells an unknown option from "--all=yes" only by
            // its own message, which opterr silences: told apart here.
            const std::string name = word.substr(0, word.find('='));
            const auto known = std::find_if(k_options.begin(), k_options.end(),
                [&](const Option& o) { return name.size() > 2 && typed(o).starts_with(name); });
            if (word.starts_with("--") && name.size() < word.size() && known != k_options.end())
                say(typed(*known) + ": takes no value (see --help)");
            else
                say("unknown option: " +
                    (optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : word) + " (see --help)");
            return std::nullopt;
        }
        const Option& o = *named(c);
        // "--" ends the options: it is no option's value.
        if (optarg != nullptr && optarg == argv[optind - 1] && std::string_view(optarg) == "--") {
            say(typed(o) + ": needs a value (see --help)");
            return std::nullopt;
        }
        if (o.then == Then::help)
            print_and_exit(help());
        if (o.then == Then::version)
            print_and_exit(version_text());
        if (!o.set(args, optarg))
            return std::nullopt;
        // Bare --otlp takes the next word where it can be no command.
        if (std::string_view(o.name) == "otlp" && optarg == nullptr && optind < argc) {
            const std::string next = argv[optind];
            if (is_url(next) || (next.ends_with(".json") && !next.starts_with("-")))
                args.otlp = argv[optind++];
        }
    }
    // The first word that is no option starts the command, as for strace,
    // time or nice: its own options are its own.
    args.command.assign(argv + optind, argv + argc);
    if (args.read.has_value() == !args.command.empty()) {
        say("give either -- COMMAND or --read TRACE (see --help)");
        return std::nullopt;
    }
    if (args.recorder != Args::Recorder::automatic && args.read) {
        say(std::string(args.recorder == Args::Recorder::bpf ? "--bpf" : "--strace") +
            " records a COMMAND: it has nothing to do with --read (see --help)");
        return std::nullopt;
    }
    return args;
}

bool is_url(const std::string& target)
{
    return target.starts_with("http://") || target.starts_with("https://");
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
    return TextOptions{}.width;
}

// Whether the text drawing is coloured: as asked, or, by default, only at
// a terminal, unless NO_COLOR is set and not empty, or TERM is dumb.
bool use_colour(Colour colour, bool at_terminal)
{
    // An explicit always or never is settled before the environment is read, so --color=always
    // colours even a file, and with NO_COLOR set.
    if (colour != Colour::automatic)
        return colour == Colour::always;
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // Any non-empty NO_COLOR turns colour off, "0" included; an unset TERM does not.
    return at_terminal && (no_color == nullptr || *no_color == '\0') &&
        (term == nullptr || std::string_view(term) != "dumb");
}

} // namespace timeline
