#include "reading/calls.hpp"

#include "reading/arguments.hpp"
#include "reading/numbers.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace timeline {

namespace {

    constexpr std::array k_calls{
        CallInfo{"execve", Family::exec},
        CallInfo{"execveat", Family::exec, true},
        CallInfo{"clone", Family::clone},
        CallInfo{"clone3", Family::clone, true},
        CallInfo{"fork", Family::clone, true},
        CallInfo{"vfork", Family::clone, true},
        CallInfo{"kill", Family::kill, false, 0, 1},
        CallInfo{"tkill", Family::kill, false, 0, 1},
        CallInfo{"tgkill", Family::kill, false, 1, 2},
        CallInfo{"rt_sigqueueinfo", Family::kill, false, 0, 1},
        CallInfo{"rt_tgsigqueueinfo", Family::kill, false, 1, 2},
        CallInfo{"pidfd_send_signal", Family::kill, true, 0, 1},
        CallInfo{.name = "read", .family = Family::io},
        CallInfo{.name = "write", .family = Family::io, .writes = true},
        CallInfo{.name = "readv", .family = Family::io, .buffer = Buffer::iov},
        CallInfo{.name = "writev", .family = Family::io, .writes = true, .buffer = Buffer::iov},
        CallInfo{.name = "pread64", .family = Family::io},
        CallInfo{.name = "pwrite64", .family = Family::io, .writes = true},
        CallInfo{.name = "recvfrom", .family = Family::io, .buffer = Buffer::first},
        CallInfo{.name = "sendto", .family = Family::io, .writes = true, .buffer = Buffer::first},
        CallInfo{.name = "recvmsg", .family = Family::io, .buffer = Buffer::iov},
        CallInfo{.name = "sendmsg", .family = Family::io, .writes = true, .buffer = Buffer::iov},
        // The kernel's copies, from one descriptor to another.
        CallInfo{.name = "sendfile", .family = Family::copy, .from = 1, .to = 0},
        CallInfo{.name = "splice", .family = Family::copy, .from = 0, .to = 2},
        CallInfo{.name = "copy_file_range", .family = Family::copy, .optional = true, .from = 0, .to = 2},
        // A FIFO made during the run: its reads and writes are a stream.
        CallInfo{.name = "mknod", .family = Family::mknod, .optional = true, .path = 0},
        CallInfo{.name = "mknodat", .family = Family::mknod, .path = 1},
        CallInfo{"nanosleep", Family::sleep},
        CallInfo{"clock_nanosleep", Family::sleep},
        CallInfo{"restart_syscall", Family::restart},
        CallInfo{"rt_sigsuspend", Family::sigwait},
        CallInfo{"pause", Family::sigwait, true},
        CallInfo{"sigsuspend", Family::sigwait, true},
        CallInfo{"wait4", Family::wait},
        CallInfo{"waitid", Family::wait},
        CallInfo{"rt_sigaction", Family::sigaction},
        CallInfo{"rt_sigreturn", Family::sigreturn},
        CallInfo{"sigreturn", Family::sigreturn, true},
        CallInfo{"exit_group", Family::exit},
        CallInfo{"exit", Family::exit},
        // The waits that are not for a child, a signal or a read: what a
        // thread, an event loop or a server blocks in.
        CallInfo{"futex", Family::futex},
        CallInfo{"poll", Family::poll, true},
        CallInfo{"ppoll", Family::poll},
        CallInfo{"select", Family::poll, true},
        CallInfo{"pselect6", Family::poll},
        CallInfo{"epoll_wait", Family::poll, true},
        CallInfo{"epoll_pwait", Family::poll},
        CallInfo{"epoll_pwait2", Family::poll, true},
        CallInfo{"epoll_ctl", Family::watch},
        CallInfo{"accept", Family::connect, true},
        CallInfo{"accept4", Family::connect},
        CallInfo{"connect", Family::connect},
        // A build's step writes a file under one name and renames it into
        // place, or removes what it made: rare calls, cheap to trace.
        CallInfo{"rename", Family::rename, true},
        CallInfo{"renameat", Family::rename, true},
        CallInfo{"renameat2", Family::rename, true},
        CallInfo{"unlink", Family::rename, true},
        CallInfo{"unlinkat", Family::rename},
        // Not recorded, as every program stats its files; read where a
        // trace holds them, for a FIFO made before the run.
        CallInfo{.name = "stat", .family = Family::stat, .recorded = false},
        CallInfo{.name = "lstat", .family = Family::stat, .recorded = false},
        CallInfo{.name = "fstat", .family = Family::stat, .recorded = false},
        CallInfo{.name = "newfstatat", .family = Family::stat, .recorded = false},
        CallInfo{.name = "fstatat64", .family = Family::stat, .recorded = false},
        CallInfo{.name = "statx", .family = Family::stat, .recorded = false},
    };

} // namespace

const CallInfo* call_info(std::string_view name)
{
    // Every line asks, most of them for a call that is not here: the
    // first letter turns most away before a compare.
    const auto it = std::find_if(k_calls.begin(), k_calls.end(),
        [&](const CallInfo& c) { return !name.empty() && c.name.front() == name.front() && c.name == name; });
    // The pointer is into the constant table, so it stays valid for the whole run and the caller
    // does not own it.
    return it == k_calls.end() ? nullptr : &*it;
}

// As split_args' `most`, 2 turns `3, "abc", 4096` into `3` and `"abc", 4096`. append_string_arg
// and string_token both accept such an unsplit rest.
std::size_t args_read(const CallInfo& call) { return call.family == Family::io ? 2 : 0; }

std::vector<std::string> strace_command(const std::string& output_path, const Recording& how)
{
    std::string calls = "trace=";
    for (const CallInfo& c : k_calls)
        if (c.recorded) {
            if (calls.size() > 6)
                calls += ',';
            if (c.optional)
                calls += '?';
            calls += c.name;
        }
    // -yy: a socket's descriptor says what it is connected to.  A process in
    // a PID namespace of its own names its children by that namespace's
    // numbers: --pidns-translation gives the pids that the trace's lines carry.
    std::vector<std::string> words{
        "strace", "-f", "-ttt", "-T", "-yy", "--pidns-translation", "-s", std::to_string(how.string_bytes)};
    // Without it, strace stops each process at every call and throws most away.
    if (how.seccomp)
        words.insert(words.begin() + 2, "--seccomp-bpf");
    words.insert(words.end(), {"-e", calls, "-o", output_path});
    return words;
}

std::optional<WaitCall> read_wait(
    std::string_view name, std::span<const std::string_view> args, const Result& result)
{
    // wait4(PID, ...); waitid(IDTYPE, ID, INFOP, OPTIONS, ...)
    const bool waitid = name == "waitid";
    if (args.size() < (waitid ? 2U : 1U))
        return std::nullopt;
    const std::size_t options = waitid ? 3 : 2;
    WaitCall wait;
    wait.nohang = args.size() > options && args[options].find("WNOHANG") != std::string_view::npos;
    const bool one = !waitid || args[0] == "P_PID";
    const auto target = one ? pid_number(args[waitid ? 1 : 0]).value_or(-1) : -1;
    wait.target = target > 0 && target <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(target) : -1;
    // waitid returns 0 and names the child in its siginfo.
    wait.collected = waitid
        ? (result.value == 0 && args.size() > 2 ? field_arg(args[2], "si_pid=").value_or(0) : 0)
        : result.value;
    return wait;
}

double asked_seconds(std::string_view call, std::span<const std::string_view> args)
{
    // clock_nanosleep(clock, flags, request, ...) has its request at 2 and its flags at 1, while
    // nanosleep's request comes first.
    const std::size_t asked = call == "clock_nanosleep" ? 2 : 0;
    const bool relative = call == "nanosleep" || (args.size() > 1 && args[1] != "TIMER_ABSTIME");
    // A request that is missing also gives -1, which can't be mistaken for a sleep of 0 seconds.
    return relative && args.size() > asked ? timespec_arg(args[asked]) : -1;
}

bool descriptors_fit(const CallInfo& info, std::span<const std::string_view> args)
{
    const auto fits = [&](int at) {
        if (at < 0 || static_cast<std::size_t>(at) >= args.size())
            return true;
        // Nine digits always fit: parsed only past them, as few lines are.
        const std::string_view arg = args[static_cast<std::size_t>(at)];
        const std::size_t digits = arg.find_first_not_of("0123456789");
        return (digits != 0 && (digits == std::string_view::npos ? arg.size() : digits) <= 9) ||
            leading<int>(arg).has_value();
    };
    switch (info.family) {
    case Family::io:
        return fits(0);
    case Family::copy:
        return fits(info.from) && fits(info.to);
    default:
        return true;
    }
}

} // namespace timeline
