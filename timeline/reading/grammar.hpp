// The grammar of a line of `strace -f -ttt` output: a line in, a plain
// record out.  It knows no call's meaning: only how strace writes a call,
// a signal, an exit, and a call split into "unfinished" and "resumed".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace timeline {

// A call's result, read: "= 3", "= -1 EPIPE (Broken pipe)", "= ?".
struct Result {
    long value = 0; // a pid as the trace knows it, where strace translated one
    bool returned = true; // false for "?"
    std::string_view error; // "EPIPE"
    long seen_as = 0; // that pid as the caller saw it, in its own PID namespace; else 0
};

// One line of the trace, before its calls are joined.  It views the line.
struct TraceLine {
    enum class Form {
        complete, // "read(3, ...) = 5"
        unfinished, // "read(3,  <unfinished ...>"
        resumed, // "<... read resumed>..., 4096) = 5"
        signal, // "--- SIGINT {...} ---"
        stopped, // "--- stopped by SIGSTOP ---"
        exited, // "+++ exited with 0 +++"
        killed, // "+++ killed by SIGKILL +++"
        superseded, // "+++ superseded by execve in pid 12 +++"
        off_cpu, // "~~~ off 1.5 woken 1.9 by 12 in write ~~~", which --bpf records
        ignored // any other "+++" line
    };
    Form form = Form::ignored;
    pid_t pid = 0;
    bool has_pid = false; // recorded with -f
    double time = 0;
    bool has_time = false; // recorded with -ttt
    std::string_view name; // the call, or the signal
    std::string_view args; // the call's arguments; a signal's siginfo; off_cpu's words
    std::string_view result; // as written: "5", "-1 EPIPE (Broken pipe)"; an exit's status
    Result outcome; // the result, read
    double duration = -1; // -T's "<0.000123>", when recorded
    bool bad_duration = false; // -T's field held no time: "<inf>"
};

// The line's record, or none if it is not one that strace writes.
std::optional<TraceLine> parse_line(std::string_view text);

// Top-level arguments, split at ", " outside strings, [], {}, () and
// -y's "3</path>", each handed to `take`.  With `most`, the last one holds
// the rest, unsplit: a 4 KB string is not scanned.
template <typename Take> void split_args_each(std::string_view args, std::size_t most, Take&& take)
{
    std::size_t taken = 0;
    int depth = 0;
    int angles = 0;
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const char c = args[i];
        // A backslash escapes the next character inside and outside
        // strings: -y writes a path's quote as \".
        if (c == '\\') {
            ++i;
        } else if (quoted) {
            if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (angles > 0) {
            // A path's brackets are its own, balanced or not; "->" is a
            // socket's, between its two ends.
            if (c == '>' && args[i - 1] != '-')
                --angles;
        } else if (c == '[' || c == '{' || c == '(') {
            ++depth;
        } else if (c == ']' || c == '}' || c == ')') {
            --depth;
        } else if (c == '<' && i > 0 && args[i - 1] >= '0' && args[i - 1] <= '9') {
            ++angles;
        } else if (c == ',' && depth == 0 && angles == 0) {
            take(args.substr(from, i - from));
            from = i + 1;
            while (from < args.size() && args[from] == ' ')
                ++from;
            if (most != 0 && ++taken + 1 == most)
                break;
        }
    }
    if (from < args.size())
        take(args.substr(from));
}

// The same, into `out`, which is emptied first.
void split_args(std::string_view args, std::vector<std::string_view>& out, std::size_t most = 0);

} // namespace timeline
