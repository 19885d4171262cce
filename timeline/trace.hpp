// Reads what `strace -f -ttt -y` recorded of a program's processes into
// events: forks, execs, signals sent and delivered, reads and writes,
// sleeps, waits and ends.  A pure function from text to events; nothing
// here runs strace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

enum class Kind {
    exec, // text: the new argv, joined by spaces
    exec_failed, // text: the path tried; error
    fork, // other: the child
    fork_failed, // error
    signal_sent, // other: the receiver; signal; error if kill failed
    signal_arrived, // other: the sender, 0 if none (the kernel, a terminal)
    handler_returned, // rt_sigreturn: the signal was caught
    write, // fd, path, text: the bytes; result; error
    read, // fd, path, text: the bytes; result; error
    sleep, // seconds
    wait_signal, // sigsuspend and its kin
    wait_child, // other: the pid waited for, or -1 for any
    child_collected, // other: the child collected; text: its status, as strace shows it
    call_interrupted, // a blocking call that a caught signal ended; text: its name
    exited, // result: the status
    killed, // signal
};

struct Event {
    Kind kind = Kind::exec;
    pid_t pid = 0;
    double time = 0; // seconds, as strace stamped the line; 0 if unstamped
    std::size_t line = 0; // 1-based line of the trace it comes from
    pid_t other = 0;
    std::string signal;
    std::string text;
    std::string path;
    int fd = -1;
    long result = 0;
    std::string error; // "EPIPE" when the call failed
    double seconds = 0;
};

struct Trace {
    std::vector<Event> events; // in the order they happened
    std::vector<std::size_t> unparsed; // lines that could not be read
    std::vector<pid_t> pids; // every process, in the order it first appears
};

Trace read_trace(std::string_view text);

// The strace command line that records a trace this reader understands.
std::vector<std::string> strace_command(const std::string& output_path);

// The C escapes of an strace string ("\303\251", "\n") turned back into bytes.
std::string unescape(std::string_view s);

} // namespace timeline
