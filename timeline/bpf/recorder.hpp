// Recording with the kernel's BPF instead of strace: the program loaded and
// attached, the command's first process followed, and the ring's records
// handed on, for StraceLines to write as strace's lines.  Where this build
// or this machine cannot, open() says why, before anything runs.
#pragma once

#include "bpf/strace_lines.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace timeline {

// The records the ring had no room for.
struct BpfDrops {
    std::uint64_t count = 0;
    double first = 0; // seconds from the start of the recording
};

class BpfRecorder {
public:
    // Loaded and attached, keeping up to `string_bytes` of what each read
    // and write moves; none where it cannot be, with `why` said as the user
    // should read it.
    static std::unique_ptr<BpfRecorder> open(std::string& why, int string_bytes);
    virtual ~BpfRecorder() = default;
    BpfRecorder() = default;
    BpfRecorder(const BpfRecorder&) = delete;
    BpfRecorder& operator=(const BpfRecorder&) = delete;

    // Readable when records wait in the ring.
    virtual int fd() const = 0;
    // Follows `pid` (in timeline's namespace) and all it starts, from its next call on.
    virtual void follow(pid_t pid) = 0;
    // The records waiting, appended to `out` as the ring holds them, a
    // batch of them at most; true if more are waiting.
    virtual bool drain(std::string& out) = 0;
    // What writes the records as strace's lines, with this recording's clocks.
    virtual StraceLines lines() const = 0;
    // Whether every process and thread followed has ended.
    virtual bool idle() const = 0;
    virtual BpfDrops drops() const = 0;
};

} // namespace timeline
