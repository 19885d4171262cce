// The BPF recorder's events written as strace's lines, as recorded with
// -f -ttt -T -yy -s 4096: the calls that overlap split into "unfinished"
// and "resumed" as strace splits them, so that the one reader reads both
// recordings, and --save keeps either as a trace.  Plain single-threaded
// code; it knows nothing of how the events were gathered.
#pragma once

#include "bpf/events.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace timeline {

// A call as the BPF program records it: its number, what it captures at
// each end, and how its line is written.
enum class CallShape {
    read, // read(FD, BUF, count)
    write,
    pread,
    pwrite,
    readv,
    writev,
    recvfrom,
    sendto,
    recvmsg,
    sendmsg,
    sendfile,
    splice, // splice and copy_file_range: from, offset, to, offset, length, flags
    mknod,
    mknodat,
    rename, // rename(old, new)
    renameat, // renameat and renameat2: dirfd, old, dirfd, new[, flags]
    unlink,
    unlinkat,
    nanosleep,
    clock_nanosleep,
    restart,
    sigsuspend,
    pause,
    wait4,
    waitid,
    sigaction,
    sigreturn,
    exit,
    futex,
    poll,
    ppoll,
    select,
    pselect6,
    epoll_wait,
    epoll_ctl, // epfd, op, fd, event
    accept,
    connect,
    execve,
    execveat,
    clone,
    clone3,
    fork,
    kill, // kill and tkill: pid, signal
    tgkill,
    sigqueue,
    tgsigqueue,
    pidfd_send_signal,
};

struct BpfCall {
    std::string_view name;
    int nr;
    CallShape shape;
    tl_take enter[TL_CAPTURES];
    tl_take exit[TL_CAPTURES];
};

// Every call that the reader reads and strace records, as this machine numbers it.
std::span<const BpfCall> bpf_calls();

// Writes each event, as it comes, as the lines strace would have written.
class StraceLines {
public:
    // `realtime` is what CLOCK_REALTIME said when CLOCK_MONOTONIC said `monotonic`, in ns.
    StraceLines(std::int64_t realtime, std::int64_t monotonic);

    // One record from the ring, appended to `out` as the lines it completes.
    // A record that is too short or unknown is passed over.
    void add(std::span<const unsigned char> record, std::string& out);
    // The whole records at the start of `records`, each as add() takes it;
    // how many bytes they took.  A record cut short at the end is left for
    // when the rest of it comes.
    std::size_t add_all(std::span<const unsigned char> records, std::string& out);
    // The calls still open when the recording ended, written as strace
    // leaves them: unfinished.
    void finish(std::string& out);

    struct Pieces;

private:
    struct Entered {
        const BpfCall* call = nullptr;
        std::string enter; // the line's text from the call's name on
        std::array<std::uint64_t, 6> args{};
        std::uint64_t start = 0;
        bool split = false;
    };

    void enter(const tl_head& h, const std::array<std::uint64_t, 6>& args, const Pieces& p, std::string& out);
    void exit(const tl_head& h, std::int64_t result, const Pieces& p, std::string& out);
    void signal(const tl_head& h, std::span<const unsigned char> body, std::string& out);
    void end(const tl_head& h, std::span<const unsigned char> body, std::string& out);
    void exec(const tl_head& h, std::span<const unsigned char> body);
    void sched(const tl_head& h, std::span<const unsigned char> body, std::string& out);
    // The stretches off the CPU told during the thread's call, after its line.
    void back_on_cpu(int tid, std::string& out);
    // The open line of another thread, if any, ended as unfinished first.
    void interrupt(int tid, std::string& out);
    void stamp(int tid, std::uint64_t time, std::string& out) const;
    std::string clock(std::uint64_t time) const;

    std::int64_t offset_; // realtime minus monotonic
    std::unordered_map<int, Entered> open_; // by tid
    int current_ = 0; // whose call's line was begun and not yet ended
    std::unordered_map<int, std::string> restartable_; // the call that restart_syscall would resume
    std::unordered_map<int, int> forked_; // by tid, the child that its open clone made
    // Signals dropped when sent, as ignored, that strace would see given
    // when the thread next ran its own code: written then, or never, if it ended first.
    std::unordered_map<int, std::vector<tl_signal>> ignored_;
    // Signals sent whose default action is to be taken, by thread and
    // number: one that ends its process is never delivered, but strace
    // shows it given before the end.
    std::unordered_map<int, std::unordered_map<int, tl_signal>> sent_;
    // By tid: the stretches held till its call's line, each its time and its
    // text, stamped when written, with the pid that the call ends under.
    std::unordered_map<int, std::vector<std::pair<std::uint64_t, std::string>>> back_on_cpu_;
    void given(int tid, std::uint64_t time, std::string& out);
    void signal_line(int tid, std::uint64_t time, const tl_signal& s, std::string& out);
};

} // namespace timeline
