// The calls this reader draws, by family, in one table: it names each
// line's family for the reader, and makes strace's trace= list, so that
// what is recorded is what is read.
#pragma once

#include "reading/arguments.hpp"
#include "reading/grammar.hpp"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

enum class Family {
    exec,
    clone,
    kill,
    io,
    copy,
    mknod,
    sleep,
    restart,
    sigwait,
    wait,
    sigaction,
    sigreturn,
    exit,
    futex, // waits on, or wakes, a word in memory: a thread's lock, or its join
    poll, // waits until one of its descriptors is ready
    watch, // epoll_ctl: which descriptors an epoll waits on
    connect, // waits for a connection, or to make one
    stat, // a file's mode: a FIFO's, however it was made
    rename, // rename and unlink: a file's version leaves its path, for another or none
};

struct CallInfo {
    std::string_view name;
    Family family;
    bool optional = false; // not on every architecture: "?name" in trace=
    int target = -1; // kill: the argument naming the receiver
    int signal = -1; // kill: the argument naming the signal
    bool writes = false; // io: it moves bytes out, not in
    Buffer buffer = Buffer::plain; // io
    int from = -1; // copy: the argument naming the descriptor copied from
    int to = -1; // copy: the argument naming the descriptor copied to
    int path = -1; // mknod: the argument naming the path
    bool recorded = true; // in the trace= list; else read only where a trace holds it
};

// The call's entry, or none for a call this reader does not draw.
const CallInfo* call_info(std::string_view name);

// How many of its arguments a call's family reads, the last holding the
// rest; 0 for all.  A read or write needs its descriptor and the start of
// its string: its 4 KB string is not scanned.
std::size_t args_read(const CallInfo& call);

// Whether the descriptors among a read's, write's or copy's arguments are
// numbers that the kernel's int holds: a line with another is garbled.
bool descriptors_fit(const CallInfo& info, std::span<const std::string_view> args);

// How strace records: stopping a process only at the calls traced
// (--seccomp-bpf, strace 5.3 and later), and how many bytes of each string
// it keeps.
struct Recording {
    bool seccomp = true;
    int string_bytes = 4096;
};

// The strace command line that records a trace this reader understands.
std::vector<std::string> strace_command(const std::string& output_path, const Recording& how = {});

// What a wait4 or waitid says: whether it polled, whom it waited for,
// and whom it collected.
struct WaitCall {
    bool nohang = false;
    pid_t target = -1; // a pid, or -1 for any child
    long collected = 0; // the child collected, 0 if none
};
// None if the arguments that name whom it waits for are missing.
std::optional<WaitCall> read_wait(
    std::string_view name, std::span<const std::string_view> args, const Result& result);

// The length a sleep asked for, or -1 if it asked for a deadline.
double asked_seconds(std::string_view call, std::span<const std::string_view> args);

} // namespace timeline
