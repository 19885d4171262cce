// timeline's command line: its options, what they set, and --help.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace timeline {

// The exit status of bad usage, as a shell's.
inline constexpr int k_usage = 2;

enum class Colour { automatic, always, never };

struct Args {
    std::optional<std::string> output;
    std::optional<std::string> svg;
    std::optional<std::string> json;
    // --otlp[=TARGET]: a file, an http(s) URL, or "" for the endpoint
    // that OpenTelemetry's environment names.
    std::optional<std::string> otlp;
    std::optional<int> width;
    Colour colour = Colour::automatic;
    std::vector<std::string> only;
    bool all = false;
    enum class Summary { none, text, json } summary = Summary::none; // --summary[=json]
    std::optional<std::string> read;
    std::optional<std::string> save; // the trace, kept as strace wrote it
    std::optional<std::string> compare; // an older trace, to compare the run with
    // Who records: BPF where it can, else strace; or the one asked for.
    enum class Recorder { automatic, strace, bpf } recorder = Recorder::automatic;
    std::vector<std::string> command;
};

// Whether --otlp's TARGET is a collector's URL rather than a file.
bool is_url(const std::string& target);

// The arguments, or none, having said why; --help and --version print and exit.
std::optional<Args> parse(int argc, char** argv);

// The strace command line that records a trace timeline reads, as typed.
std::string record_command();

// The text drawing's width: as asked, else $COLUMNS, else the terminal's,
// else 80.
int drawing_width(const Args& args);

// Whether the text drawing is coloured: as asked, or, by default, only at
// a terminal, unless NO_COLOR is set and not empty, or TERM is dumb.
bool use_colour(Colour colour, bool at_terminal);

} // namespace timeline
