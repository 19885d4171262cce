// Running the command under strace, as a shell runs a job: a process group
// of its own, the terminal handed over and back, the signals that reach
// timeline passed on, and the trace spooled into a scratch file.
#pragma once

#include "bpf/recorder.hpp"
#include "reading/calls.hpp"

#include <sys/types.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace timeline {

// The signals timeline passes on to the command it runs, as a shell passes
// a Ctrl-C to its job.
inline constexpr std::array k_passed_on{SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Where COMMAND is, as a shell finds it, or the shell's status and reason
// for not running it: 127 when there is no such command, 126 when there is
// one that cannot be run.
std::optional<std::pair<int, std::string>> unrunnable(const std::string& name);

// Catches the signals to pass on, and SIGCHLD, through a self-pipe;
// returns its read end, or -1.
int catch_signals();
// The signals as timeline found them.
void restore_signals();
// A reader of an output that leaves early ends its write with EPIPE, not
// timeline with SIGPIPE: the other outputs are finished, and it is said.
void ignore_broken_pipes();
// In a process about to become the command: the signals as timeline found
// them, SIGPIPE's included.
void restore_for_command();
// Ends timeline by `signo`, as its command ended, `text` flushed first,
// and without a core file of its own.
[[noreturn]] void die_by(int signo, std::ostream& text);

struct Outcome {
    int status = 0; // strace's wait status, which is the command's
    int received = 0; // the last signal passed on, 0 if none
    bool incomplete = false; // the spool could not hold the whole trace
    bool complained = false; // the probe: strace wrote to stderr, as when it cannot use --seccomp-bpf
    std::uint64_t dropped = 0; // --bpf: the records the ring had no room for
    double first_drop = 0; // seconds into the run
};

// Runs strace over `command`, recording `how`, woken through `wake`.  With
// `job`, as a job of its own, its trace spooled into `spool`; without (the
// probe), its output discarded.  With `bpf`, the command runs as the job
// itself, recorded by the kernel.  None, having said why, if it could not start.
std::optional<Outcome> run_traced(const std::vector<std::string>& command, const Recording& how, int wake,
    bool job, int spool = -1, BpfRecorder* bpf = nullptr);

// Without a usable strace, COMMAND still runs, as the user asked.
[[noreturn]] void run_untraced(std::vector<std::string> command, const std::string& why);

// A file of timeline's own in $TMPDIR, unlinked at once; -1 if there is none.
int scratch_file();

// Writes all of `bytes`; false if it could not.
bool write_all(int fd, std::string_view bytes);

// Whether the command's last write to where timeline's stdout goes ended
// its line, as far as the end of the trace in `spool` tells; so it did if
// the trace does not tell.
bool ended_its_line(int spool);

// The name of a live process outside the trace, from /proc.
std::string process_name(pid_t pid);

} // namespace timeline
