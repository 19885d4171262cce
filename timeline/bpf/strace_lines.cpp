#include "bpf/strace_lines.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace timeline {

namespace {

    // Numbers written without printf, which made a short call's stamp and
    // time a fifth of what its line cost.
    void append_int(std::string& out, std::int64_t v)
    {
        std::array<char, 24> text{};
        const auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
        out.append(text.data(), end);
    }

    // Nanoseconds as seconds to the microsecond: "12.000345".
    void append_seconds(std::string& out, std::int64_t ns)
    {
        append_int(out, ns / 1000000000);
        std::array<char, 7> micro{'.', '0', '0', '0', '0', '0', '0'};
        for (std::int64_t us = ns % 1000000000 / 1000, i = 6; i > 0; --i, us /= 10)
            micro.at(static_cast<std::size_t>(i)) = static_cast<char>('0' + us % 10);
        out.append(micro.data(), micro.size());
    }

    constexpr tl_take fd(int arg) { return {TL_FD, static_cast<tl_u8>(arg), 0}; }
    constexpr tl_take str(int arg) { return {TL_STR, static_cast<tl_u8>(arg), 0}; }
    constexpr tl_take buf(int arg, int len)
    {
        return {TL_BUF, static_cast<tl_u8>(arg), static_cast<tl_u16>(len)};
    }
    constexpr tl_take got(int arg) { return buf(arg, TL_LEN_RESULT); }
    constexpr tl_take bytes(int arg, int size)
    {
        return {TL_STRUCT, static_cast<tl_u8>(arg), static_cast<tl_u16>(size)};
    }
    constexpr tl_take iov(int arg) { return {TL_IOV, static_cast<tl_u8>(arg), 0}; }
    constexpr tl_take msg(int arg) { return {TL_MSG, static_cast<tl_u8>(arg), 0}; }
    constexpr tl_take argv(int arg) { return {TL_ARGV, static_cast<tl_u8>(arg), 0}; }
    constexpr tl_take fdset(int arg, int nfds)
    {
        return {TL_FDSET, static_cast<tl_u8>(arg), static_cast<tl_u16>(nfds)};
    }
    constexpr tl_take pollfds(int arg, int count)
    {
        return {TL_POLLFD, static_cast<tl_u8>(arg), static_cast<tl_u16>(count)};
    }
    constexpr tl_take returned_fd{TL_FD_RESULT, 7, 0};

    constexpr int k_timespec = 16;
    constexpr int k_sigaction = 32; // the kernel's: handler, flags, restorer, mask
    constexpr int k_siginfo = 32;
    constexpr int k_clone_args = 64;

    // What each call captures, where the reader finds it in strace's line:
    // a read's bytes at its exit, a write's at its entry (or its exit, where
    // the entry could not read them).
    constexpr std::array k_calls{
        BpfCall{"execve", SYS_execve, CallShape::execve, {str(0), argv(1)}, {}},
        BpfCall{"execveat", SYS_execveat, CallShape::execveat, {fd(0), str(1), argv(2)}, {}},
        BpfCall{"clone", SYS_clone, CallShape::clone, {}, {}},
        BpfCall{"clone3", SYS_clone3, CallShape::clone3, {bytes(0, k_clone_args)}, {}},
        BpfCall{"fork", SYS_fork, CallShape::fork, {}, {}},
        BpfCall{"vfork", SYS_vfork, CallShape::fork, {}, {}},
        BpfCall{"kill", SYS_kill, CallShape::kill, {}, {}},
        BpfCall{"tkill", SYS_tkill, CallShape::kill, {}, {}},
        BpfCall{"tgkill", SYS_tgkill, CallShape::tgkill, {}, {}},
        BpfCall{"rt_sigqueueinfo", SYS_rt_sigqueueinfo, CallShape::sigqueue, {}, {}},
        BpfCall{"rt_tgsigqueueinfo", SYS_rt_tgsigqueueinfo, CallShape::tgsigqueue, {}, {}},
        BpfCall{"pidfd_send_signal", SYS_pidfd_send_signal, CallShape::pidfd_send_signal, {fd(0)}, {}},
        BpfCall{"read", SYS_read, CallShape::read, {fd(0)}, {got(1)}},
        BpfCall{"write", SYS_write, CallShape::write, {fd(0), buf(1, 2)}, {}},
        BpfCall{"readv", SYS_readv, CallShape::readv, {fd(0)}, {iov(1)}},
        BpfCall{"writev", SYS_writev, CallShape::writev, {fd(0), iov(1)}, {}},
        BpfCall{"pread64", SYS_pread64, CallShape::pread, {fd(0)}, {got(1)}},
        BpfCall{"pwrite64", SYS_pwrite64, CallShape::pwrite, {fd(0), buf(1, 2)}, {}},
        BpfCall{"recvfrom", SYS_recvfrom, CallShape::recvfrom, {fd(0)}, {got(1)}},
        BpfCall{"sendto", SYS_sendto, CallShape::sendto, {fd(0), buf(1, 2)}, {}},
        BpfCall{"recvmsg", SYS_recvmsg, CallShape::recvmsg, {fd(0)}, {msg(1)}},
        BpfCall{"sendmsg", SYS_sendmsg, CallShape::sendmsg, {fd(0), msg(1)}, {}},
        BpfCall{"sendfile", SYS_sendfile, CallShape::sendfile, {fd(0), fd(1)}, {}},
        BpfCall{"splice", SYS_splice, CallShape::splice, {fd(0), fd(2)}, {}},
        BpfCall{"copy_file_range", SYS_copy_file_range, CallShape::splice, {fd(0), fd(2)}, {}},
        BpfCall{"mknod", SYS_mknod, CallShape::mknod, {str(0)}, {}},
        BpfCall{"mknodat", SYS_mknodat, CallShape::mknodat, {fd(0), str(1)}, {}},
        BpfCall{"rename", SYS_rename, CallShape::rename, {str(0), str(1)}, {}},
        BpfCall{"renameat", SYS_renameat, CallShape::renameat, {fd(0), str(1), fd(2), str(3)}, {}},
        BpfCall{"renameat2", SYS_renameat2, CallShape::renameat, {fd(0), str(1), fd(2), str(3)}, {}},
        BpfCall{"unlink", SYS_unlink, CallShape::unlink, {str(0)}, {}},
        BpfCall{"unlinkat", SYS_unlinkat, CallShape::unlinkat, {fd(0), str(1)}, {}},
        BpfCall{"nanosleep", SYS_nanosleep, CallShape::nanosleep, {bytes(0, k_timespec)}, {}},
        BpfCall{
            "clock_nanosleep", SYS_clock_nanosleep, CallShape::clock_nanosleep, {bytes(2, k_timespec)}, {}},
        BpfCall{"restart_syscall", SYS_restart_syscall, CallShape::restart, {}, {}},
        BpfCall{"rt_sigsuspend", SYS_rt_sigsuspend, CallShape::sigsuspend, {bytes(0, 8)}, {}},
        BpfCall{"pause", SYS_pause, CallShape::pause, {}, {}},
        BpfCall{"wait4", SYS_wait4, CallShape::wait4, {}, {bytes(1, 4)}},
        BpfCall{"waitid", SYS_waitid, CallShape::waitid, {}, {bytes(2, k_siginfo)}},
        BpfCall{"rt_sigaction", SYS_rt_sigaction, CallShape::sigaction, {bytes(1, k_sigaction)},
            {bytes(2, k_sigaction)}},
        // Its one argument, as the recorder gives it: where the signal's
        // frame keeps the mask that the call restores.
        BpfCall{"rt_sigreturn", SYS_rt_sigreturn, CallShape::sigreturn, {bytes(0, 8)}, {}},
        BpfCall{"exit_group", SYS_exit_group, CallShape::exit, {}, {}},
        BpfCall{"exit", SYS_exit, CallShape::exit, {}, {}},
        BpfCall{"futex", SYS_futex, CallShape::futex, {}, {}},
        BpfCall{"poll", SYS_poll, CallShape::poll, {pollfds(0, 1)}, {}},
        BpfCall{"ppoll", SYS_ppoll, CallShape::ppoll, {pollfds(0, 1)}, {}},
        BpfCall{"select", SYS_select, CallShape::select, {fdset(1, 0)}, {}},
        BpfCall{"pselect6", SYS_pselect6, CallShape::pselect6, {fdset(1, 0)}, {}},
        BpfCall{"epoll_wait", SYS_epoll_wait, CallShape::epoll_wait, {fd(0)}, {}},
        BpfCall{"epoll_pwait", SYS_epoll_pwait, CallShape::epoll_wait, {fd(0)}, {}},
        BpfCall{"epoll_pwait2", SYS_epoll_pwait2, CallShape::epoll_wait, {fd(0)}, {}},
        BpfCall{"epoll_ctl", SYS_epoll_ctl, CallShape::epoll_ctl, {fd(0), fd(2)}, {}},
        BpfCall{"accept", SYS_accept, CallShape::accept, {fd(0)}, {returned_fd}},
        BpfCall{"accept4", SYS_accept4, CallShape::accept, {fd(0)}, {returned_fd}},
        BpfCall{"connect", SYS_connect, CallShape::connect, {fd(0)}, {}},
    };

    // The pieces of one end of a call, by what they are and which argument.
    struct Piece {
        tl_u16 what;
        tl_u16 arg;
        std::string_view bytes;
    };

    template <typename T> std::optional<T> load(std::span<const unsigned char> from, std::size_t at = 0)
    {
        T value{};
        if (at + sizeof(T) > from.size())
            return std::nullopt;
        std::memcpy(&value, from.data() + at, sizeof(T));
        return value;
    }

    std::string signal_name(long signo)
    {
        if (signo > 0 && signo < 32)
            if (const char* abbrev = sigabbrev_np(static_cast<int>(signo)); abbrev != nullptr)
                return std::string("SIG") + abbrev;
        if (signo >= 32 && signo < 65)
            return signo == 32 ? "SIGRTMIN" : "SIGRT_" + std::to_string(signo - 32);
        return std::to_string(signo);
    }

    // "[INT TERM]", or the complement, "~[CHLD]", when most are set, as strace writes a mask.
    std::string mask_text(std::uint64_t mask)
    {
        const bool most = __builtin_popcountll(mask) > 32;
        if (most)
            mask = ~mask;
        std::string out = most ? "~[" : "[";
        for (int s = 1; s <= 64; ++s) {
            if ((mask & (std::uint64_t{1} << (s - 1))) == 0)
                continue;
            out += out.size() > 2 || (!most && out.size() > 1) ? " " : "";
            out += signal_name(s).substr(3);
        }
        return out + "]";
    }

    // A string as strace quotes it: C escapes, octal for the rest, and
    // "..." where -s cut it.
    void quote(std::string& out, std::string_view s, bool cut, std::string_view also = {})
    {
        // Written straight into the line: a read's 4096 bytes are most of a
        // recording's work, and its lines come as far behind as that work is slow.
        const std::size_t start = out.size();
        out.resize(start + 2 + s.size() * 4 + (cut ? 3 : 0));
        char* to = out.data() + start;
        *to++ = '"';
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' &&
                (also.empty() || also.find(static_cast<char>(c)) == std::string_view::npos)) {
                *to++ = static_cast<char>(c);
                continue;
            }
            *to++ = '\\';
            char named = 0;
            switch (c) {
            case '\t':
                named = 't';
                break;
            case '\n':
                named = 'n';
                break;
            case '\v':
                named = 'v';
                break;
            case '\f':
                named = 'f';
                break;
            case '\r':
                named = 'r';
                break;
            default:
                break;
            }
            if (named != 0) {
                *to++ = named;
            } else if (c == '"' || c == '\\') {
                *to++ = static_cast<char>(c);
            } else {
                // Three digits where a digit follows, that it be not read as one of them.
                const bool digit_next = i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7';
                if (digit_next || c >= 64)
                    *to++ = static_cast<char>('0' + (c >> 6));
                if (digit_next || c >= 8)
                    *to++ = static_cast<char>('0' + ((c >> 3) & 7));
                *to++ = static_cast<char>('0' + (c & 7));
            }
        }
        *to++ = '"';
        if (cut)
            for (int dot = 0; dot < 3; ++dot)
                *to++ = '.';
        out.resize(static_cast<std::size_t>(to - out.data()));
    }

    std::string hex(std::uint64_t v)
    {
        if (v == 0)
            return "NULL";
        char text[24];
        (void)std::snprintf(text, sizeof text, "0x%" PRIx64, v);
        return text;
    }

    // A bit set, named from a table: "CLONE_VM|CLONE_FS", with what is left in hex.
    struct Bit {
        std::uint64_t bit;
        std::string_view name;
    };
    template <std::size_t N>
    std::string bits(std::uint64_t v, const std::array<Bit, N>& names, std::string_view zero = "0")
    {
        std::string out;
        for (const Bit& b : names)
            if ((v & b.bit) == b.bit && b.bit != 0) {
                out.append(out.empty() ? "" : "|").append(b.name);
                v &= ~b.bit;
            }
        if (v != 0 || out.empty())
            out.append(out.empty() ? "" : "|").append(v == 0 ? std::string(zero) : hex(v));
        return out;
    }

    constexpr std::array k_clone_flags{
        Bit{0x100, "CLONE_VM"},
        Bit{0x200, "CLONE_FS"},
        Bit{0x400, "CLONE_FILES"},
        Bit{0x800, "CLONE_SIGHAND"},
        Bit{0x1000, "CLONE_PIDFD"},
        Bit{0x2000, "CLONE_PTRACE"},
        Bit{0x4000, "CLONE_VFORK"},
        Bit{0x8000, "CLONE_PARENT"},
        Bit{0x10000, "CLONE_THREAD"},
        Bit{0x20000, "CLONE_NEWNS"},
        Bit{0x40000, "CLONE_SYSVSEM"},
        Bit{0x80000, "CLONE_SETTLS"},
        Bit{0x100000, "CLONE_PARENT_SETTID"},
        Bit{0x200000, "CLONE_CHILD_CLEARTID"},
        Bit{0x400000, "CLONE_DETACHED"},
        Bit{0x800000, "CLONE_UNTRACED"},
        Bit{0x1000000, "CLONE_CHILD_SETTID"},
        Bit{0x2000000, "CLONE_NEWCGROUP"},
        Bit{0x4000000, "CLONE_NEWUTS"},
        Bit{0x8000000, "CLONE_NEWIPC"},
        Bit{0x10000000, "CLONE_NEWUSER"},
        Bit{0x20000000, "CLONE_NEWPID"},
        Bit{0x40000000, "CLONE_NEWNET"},
        Bit{0x80000000, "CLONE_IO"},
    };
    constexpr std::array k_wait_options{
        Bit{1, "WNOHANG"},
        Bit{2, "WSTOPPED"},
        Bit{4, "WEXITED"},
        Bit{8, "WCONTINUED"},
        Bit{0x01000000, "WNOWAIT"},
        Bit{0x20000000, "__WNOTHREAD"},
        Bit{0x40000000, "__WALL"},
        Bit{0x80000000, "__WCLONE"},
    };
    constexpr std::array k_sa_flags{
        Bit{1, "SA_NOCLDSTOP"},
        Bit{2, "SA_NOCLDWAIT"},
        Bit{4, "SA_SIGINFO"},
        Bit{0x04000000, "SA_RESTORER"},
        Bit{0x08000000, "SA_ONSTACK"},
        Bit{0x10000000, "SA_RESTART"},
        Bit{0x40000000, "SA_NODEFER"},
        Bit{0x80000000, "SA_RESETHAND"},
    };

    constexpr std::array<std::string_view, 14> k_futex_ops{"FUTEX_WAIT", "FUTEX_WAKE", "FUTEX_FD",
        "FUTEX_REQUEUE", "FUTEX_CMP_REQUEUE", "FUTEX_WAKE_OP", "FUTEX_LOCK_PI", "FUTEX_UNLOCK_PI",
        "FUTEX_TRYLOCK_PI", "FUTEX_WAIT_BITSET", "FUTEX_WAKE_BITSET", "FUTEX_WAIT_REQUEUE_PI",
        "FUTEX_CMP_REQUEUE_PI", "FUTEX_LOCK_PI2"};

    std::string futex_op(std::uint64_t op)
    {
        const auto cmd = op & 127U;
        std::string out = cmd < k_futex_ops.size() ? std::string(k_futex_ops.at(cmd)) : std::to_string(cmd);
        if ((op & 128U) != 0)
            out += "_PRIVATE";
        if ((op & 256U) != 0)
            out += "|FUTEX_CLOCK_REALTIME";
        return out;
    }

    std::string clock_name(std::uint64_t id)
    {
        constexpr std::array<std::string_view, 12> k_clocks{"CLOCK_REALTIME", "CLOCK_MONOTONIC",
            "CLOCK_PROCESS_CPUTIME_ID", "CLOCK_THREAD_CPUTIME_ID", "CLOCK_MONOTONIC_RAW",
            "CLOCK_REALTIME_COARSE", "CLOCK_MONOTONIC_COARSE", "CLOCK_BOOTTIME", "CLOCK_REALTIME_ALARM",
            "CLOCK_BOOTTIME_ALARM", "CLOCK_SGI_CYCLE", "CLOCK_TAI"};
        return id < k_clocks.size() ? std::string(k_clocks.at(id)) : std::to_string(id);
    }

    std::string si_code_name(int signo, int code)
    {
        constexpr std::array<std::string_view, 7> k_user{
            "SI_USER", "SI_QUEUE", "SI_TIMER", "SI_MESGQ", "SI_ASYNCIO", "SI_SIGIO", "SI_TKILL"};
        constexpr std::array<std::string_view, 7> k_child{
            "", "CLD_EXITED", "CLD_KILLED", "CLD_DUMPED", "CLD_TRAPPED", "CLD_STOPPED", "CLD_CONTINUED"};
        if (code == 0x80)
            return "SI_KERNEL";
        if (code <= 0 && -code < static_cast<int>(k_user.size()))
            return std::string(k_user.at(static_cast<std::size_t>(-code)));
        if (signo == SIGCHLD && code > 0 && code < static_cast<int>(k_child.size()))
            return std::string(k_child.at(static_cast<std::size_t>(code)));
        return std::to_string(code);
    }

    // "= 3", "= -1 ENOENT (No such file or directory)", or a restart's "= ? ERESTARTSYS (...)".
    std::string result_text(std::int64_t r)
    {
        struct Restart {
            int code;
            std::string_view text;
        };
        constexpr std::array<Restart, 4> k_restarts{{
            {512, "ERESTARTSYS (To be restarted if SA_RESTART is set)"},
            {513, "ERESTARTNOINTR (To be restarted)"},
            {514, "ERESTARTNOHAND (To be restarted if no handler)"},
            {516, "ERESTART_RESTARTBLOCK (Interrupted by signal)"},
        }};
        if (r >= 0 || r < -4095) {
            std::string text = "= ";
            append_int(text, r);
            return text;
        }
        for (const Restart& k : k_restarts)
            if (-r == k.code)
                return "= ? " + std::string(k.text);
        const int e = static_cast<int>(-r);
        const char* name = strerrorname_np(e);
        return "= -1 " + std::string(name != nullptr ? name : std::to_string(e).c_str()) + " (" +
            std::strerror(e) + ")";
    }

} // namespace

std::span<const BpfCall> bpf_calls() { return k_calls; }

// The pieces of a record, found by argument.
struct StraceLines::Pieces {
    std::vector<Piece> all;

    const Piece* find(tl_u16 what, tl_u16 arg) const
    {
        for (const Piece& p : all)
            if (p.what == what && p.arg == arg)
                return &p;
        return nullptr;
    }
    // All of one argument's, in order: an exec's words, a poll's descriptors.
    template <typename Each> void each(tl_u16 what, tl_u16 arg, Each&& take) const
    {
        for (const Piece& p : all)
            if (p.what == what && p.arg == arg)
                take(p);
    }
};

namespace {

    // The pieces after `at`, as many as the head says; none past the record's end.
    void read_pieces(
        std::span<const unsigned char> record, std::size_t at, std::uint32_t count, std::vector<Piece>& out)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto p = load<tl_piece>(record, at);
            if (!p || at + sizeof(tl_piece) + p->len > record.size())
                return;
            out.push_back({p->what, p->arg,
                std::string_view(
                    reinterpret_cast<const char*>(record.data()) + at + sizeof(tl_piece), p->len)});
            at = (at + sizeof(tl_piece) + p->len + 7) & ~std::size_t{7};
        }
    }

    // A descriptor as -yy writes it: "3</tmp/f>", "4<pipe:[7]>", "5<UNIX-STREAM:[8->9]>".
    std::string described(const Piece* p, std::int64_t fd)
    {
        std::string out = fd == -100 ? "AT_FDCWD" : std::to_string(static_cast<int>(fd));
        if (p == nullptr || p->bytes.size() < sizeof(tl_fd))
            return out;
        tl_fd d{};
        std::memcpy(&d, p->bytes.data(), sizeof d);
        const std::string_view name = p->bytes.substr(sizeof d);
        std::string inside;
        switch (d.kind) {
        case TL_FD_PIPE:
            inside = "pipe:[" + std::to_string(d.ino) + "]";
            break;
        case TL_FD_ANON:
            inside = "anon_inode:" + std::string(name);
            break;
        case TL_FD_SOCKET: {
            const auto address = [&](const tl_u8* a, unsigned port) {
                char text[64];
                if (d.family == AF_INET)
                    (void)std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port);
                else
                    (void)std::snprintf(text, sizeof text, "[%x:%x:%x:%x:%x:%x:%x:%x]:%u", a[0] << 8 | a[1],
                        a[2] << 8 | a[3], a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9],
                        a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15], port);
                return std::string(text);
            };
            constexpr std::array<std::string_view, 6> k_unix{
                "", "STREAM", "DGRAM", "RAW", "RDM", "SEQPACKET"};
            if (d.family == AF_UNIX) {
                inside = "UNIX-" + std::string(d.type < k_unix.size() ? k_unix.at(d.type) : "STREAM") + ":[" +
                    std::to_string(d.ino) + (d.peer != 0 ? "->" + std::to_string(d.peer) : "") + "]";
            } else if (d.family == AF_INET || d.family == AF_INET6) {
                std::string kind = d.protocol == IPPROTO_UDP ? "UDP" : "TCP";
                kind += d.family == AF_INET6 ? "v6" : "";
                inside = kind + ":[" + address(d.local, d.local_port) +
                    (d.remote_port != 0 ? "->" + address(d.remote, d.remote_port) : "") + "]";
            } else {
                inside = "socket:[" + std::to_string(d.ino) + "]";
            }
            break;
        }
        case TL_FD_PATH: {
            std::string path;
            quote(path, name, false, "<>");
            inside = path.substr(1, path.size() - 2);
            const unsigned type = d.mode & S_IFMT;
            if (type == S_IFCHR || type == S_IFBLK)
                inside += (type == S_IFCHR ? "<char " : "<block ") + std::to_string(d.rdev >> 20) + ":" +
                    std::to_string(d.rdev & 0xfffff) + ">";
            break;
        }
        default:
            return out;
        }
        return out + "<" + inside + ">";
    }

} // namespace

StraceLines::StraceLines(std::int64_t realtime, std::int64_t monotonic)
    : offset_(realtime - monotonic)
{
}

// A monotonic time as strace's -ttt gives the time of day: "1700000000.500000".
std::string StraceLines::clock(std::uint64_t time) const
{
    std::string text;
    append_seconds(text, static_cast<std::int64_t>(time) + offset_);
    return text;
}

void StraceLines::stamp(int tid, std::uint64_t time, std::string& out) const
{
    // As "%-5d ": the pid, then spaces to a width of five, then one.
    const std::size_t from = out.size();
    append_int(out, tid);
    out.append(out.size() - from < 5 ? 6 - (out.size() - from) : 1, ' ');
    append_seconds(out, static_cast<std::int64_t>(time) + offset_);
    out.push_back(' ');
}

void StraceLines::interrupt(int tid, std::string& out)
{
    if (current_ == 0 || current_ == tid)
        return;
    const auto it = open_.find(current_);
    current_ = 0;
    if (it == open_.end() || it->second.split)
        return;
    stamp(it->first, it->second.start, out);
    out.append(it->second.enter).append(" <unfinished ...>\n");
    it->second.split = true;
}

namespace {

    // What a call's line says at its entry, from its name to where strace
    // leaves it when another line comes between.
    struct Ends {
        std::string enter;
        std::string exit; // before " = result"
    };

    std::string text_of(const Piece* p, std::uint64_t total)
    {
        std::string out;
        if (p == nullptr)
            return out;
        quote(out, p->bytes, total > p->bytes.size());
        return out;
    }

    std::string iov_text(const Piece* p, std::uint64_t count, std::uint64_t address, std::int64_t moved)
    {
        if (p == nullptr || p->bytes.size() < 8)
            return hex(address);
        std::uint64_t len = 0;
        std::memcpy(&len, p->bytes.data(), 8);
        std::string data;
        const std::string_view bytes = p->bytes.substr(8);
        const std::uint64_t total =
            moved >= 0 ? std::min<std::uint64_t>(len, static_cast<std::uint64_t>(moved)) : len;
        quote(data, bytes, total > bytes.size());
        return "[{iov_base=" + data + ", iov_len=" + std::to_string(len) + "}" + (count > 1 ? ", ..." : "") +
            "]";
    }

    // Whether the entry could not read a vector's first bytes, which the
    // exit then reads: strace's line gives them after the entry's half.
    bool missed(const Piece* iov)
    {
        std::uint64_t len = 0;
        if (iov != nullptr && iov->bytes.size() == 8)
            std::memcpy(&len, iov->bytes.data(), 8);
        return len > 0;
    }

    std::string timespec_text(const Piece* p, std::uint64_t address)
    {
        if (p == nullptr || p->bytes.size() < 16)
            return hex(address);
        std::int64_t sec = 0;
        std::int64_t nsec = 0;
        std::memcpy(&sec, p->bytes.data(), 8);
        std::memcpy(&nsec, p->bytes.data() + 8, 8);
        return "{tv_sec=" + std::to_string(sec) + ", tv_nsec=" + std::to_string(nsec) + "}";
    }

    std::string action_text(const Piece* p, std::uint64_t address)
    {
        if (p == nullptr || p->bytes.size() < 32)
            return hex(address);
        std::array<std::uint64_t, 4> a{};
        std::memcpy(a.data(), p->bytes.data(), 32);
        const std::string handler = a[0] == 0 ? "SIG_DFL" : a[0] == 1 ? "SIG_IGN" : hex(a[0]);
        std::string out = "{sa_handler=" + handler + ", sa_mask=" + mask_text(a[3]) +
            ", sa_flags=" + bits(a[1], k_sa_flags);
        if ((a[1] & 0x04000000U) != 0)
            out += ", sa_restorer=" + hex(a[2]);
        return out + "}";
    }

    std::string wait_status(const Piece* p, std::uint64_t address, std::int64_t result)
    {
        if (p == nullptr || p->bytes.size() < 4 || result <= 0)
            return hex(address);
        int s = 0;
        std::memcpy(&s, p->bytes.data(), 4);
        std::string out = "[{";
        if (WIFEXITED(s))
            out += "WIFEXITED(s) && WEXITSTATUS(s) == " + std::to_string(WEXITSTATUS(s));
        else if (WIFSIGNALED(s))
            out += "WIFSIGNALED(s) && WTERMSIG(s) == " + signal_name(WTERMSIG(s)) +
                (WCOREDUMP(s) ? " && WCOREDUMP(s)" : "");
        else if (WIFSTOPPED(s))
            out += "WIFSTOPPED(s) && WSTOPSIG(s) == " + signal_name(WSTOPSIG(s));
        else
            out += "WIFCONTINUED(s)";
        return out + "}]";
    }

    std::string siginfo_fields(int signo, int code, int pid, int uid, int status)
    {
        std::string out = "{si_signo=" + signal_name(signo) + ", si_code=" + si_code_name(signo, code);
        if (code == SI_TIMER)
            return out + ", si_timerid=0, si_overrun=0, si_int=0, si_ptr=NULL}";
        if (code == 0x80)
            return out + "}";
        out += ", si_pid=" + std::to_string(pid) + ", si_uid=" + std::to_string(uid);
        if (signo == SIGCHLD && code > 0) {
            const bool by_signal =
                code == CLD_KILLED || code == CLD_DUMPED || code == CLD_STOPPED || code == CLD_TRAPPED;
            out += ", si_status=" + (by_signal ? signal_name(status) : std::to_string(status)) +
                ", si_utime=0, si_stime=0";
        }
        return out + "}";
    }

    std::string waitid_info(const Piece* p, std::uint64_t address, std::int64_t result)
    {
        if (p == nullptr || p->bytes.size() < 28 || result != 0)
            return hex(address);
        std::array<int, 7> f{};
        std::memcpy(f.data(), p->bytes.data(), 28);
        if (f[0] == 0)
            return "{}"; // WNOHANG, and no child had changed
        return siginfo_fields(f[0], f[2], f[4], f[5], f[6]);
    }

    std::string fd_list(
        const StraceLines::Pieces& pieces, tl_u16 arg, std::string_view before, std::string_view after)
    {
        std::string out;
        pieces.each(TL_FD, arg, [&](const Piece& p) {
            tl_fd d{};
            if (p.bytes.size() >= sizeof d)
                std::memcpy(&d, p.bytes.data(), sizeof d);
            out.append(out.empty() ? "" : ", ").append(before).append(described(&p, d.fd)).append(after);
        });
        return out;
    }

    std::string clone3_text(const Piece* p, std::uint64_t address)
    {
        if (p == nullptr || p->bytes.size() < 64)
            return hex(address);
        std::array<std::uint64_t, 8> a{};
        std::memcpy(a.data(), p->bytes.data(), 64);
        std::string out = "{flags=" + bits(a[0], k_clone_flags);
        if ((a[0] & 0x1000U) != 0)
            out += ", pidfd=" + hex(a[1]);
        if ((a[0] & 0x1200000U) != 0)
            out += ", child_tid=" + hex(a[2]);
        if ((a[0] & 0x100000U) != 0)
            out += ", parent_tid=" + hex(a[3]);
        out += ", exit_signal=" + (a[4] == 0 ? std::string("0") : signal_name(static_cast<long>(a[4])));
        out += ", stack=" + hex(a[5]) + ", stack_size=" + (a[6] == 0 ? std::string("0") : hex(a[6]));
        if ((a[0] & 0x80000U) != 0)
            out += ", tls=" + hex(a[7]);
        return out + "}";
    }

    std::string sig(std::uint64_t v) { return signal_name(static_cast<long>(static_cast<int>(v))); }
    std::string num(std::uint64_t v) { return std::to_string(static_cast<std::int64_t>(v)); }
    std::string inum(std::uint64_t v) { return std::to_string(static_cast<int>(v)); }

    std::string argv_text(const StraceLines::Pieces& pieces, tl_u16 arg)
    {
        std::string out = "[";
        pieces.each(TL_STR, arg, [&](const Piece& p) {
            out += out.size() > 1 ? ", " : "";
            quote(out, p.bytes, p.bytes.size() + 1 >= TL_DATA_MAX);
        });
        if (pieces.find(TL_ARGV, arg) != nullptr)
            out += out.size() > 1 ? ", ..." : "...";
        return out + "]";
    }

    std::string path_text(const StraceLines::Pieces& pieces, tl_u16 arg, std::uint64_t address)
    {
        const Piece* p = pieces.find(TL_STR, arg);
        if (p == nullptr)
            return hex(address);
        std::string out;
        quote(out, p->bytes, p->bytes.size() + 1 >= TL_DATA_MAX);
        return out;
    }

    std::string mode_text(std::uint64_t mode)
    {
        struct Type {
            unsigned bits;
            std::string_view name;
        };
        constexpr std::array<Type, 5> k_types{{{S_IFIFO, "S_IFIFO"}, {S_IFCHR, "S_IFCHR"},
            {S_IFBLK, "S_IFBLK"}, {S_IFREG, "S_IFREG"}, {S_IFSOCK, "S_IFSOCK"}}};
        char perms[16];
        (void)std::snprintf(perms, sizeof perms, "%04o", static_cast<unsigned>(mode & 07777U));
        for (const Type& t : k_types)
            if ((mode & S_IFMT) == t.bits)
                return std::string(t.name) + "|" + perms;
        return perms;
    }

    // A call as its line is written: its table entry, its arguments, what
    // its entry and its exit captured, and its result.
    struct Written {
        const BpfCall& call;
        const std::uint64_t* a;
        const StraceLines::Pieces& in;
        const StraceLines::Pieces& out;
        std::int64_t r;
        std::string name;

        std::string fd(tl_u16 arg) const { return described(in.find(TL_FD, arg), static_cast<int>(a[arg])); }
    };

    // What follows a read's or write's count: pread's and pwrite's offset;
    // the flags and address of recvfrom (its length's address) and sendto (its length).
    std::string io_tail(const Written& w)
    {
        const auto* a = w.a;
        const CallShape shape = w.call.shape;
        if (shape == CallShape::pread || shape == CallShape::pwrite)
            return ", " + num(a[3]);
        if (shape == CallShape::recvfrom || shape == CallShape::sendto)
            return ", " + num(a[3]) + ", " + hex(a[4]) + ", " +
                (shape == CallShape::recvfrom ? hex(a[5]) : num(a[5]));
        return "";
    }

    // read, pread64, recvfrom: the bytes come back at the exit.
    Ends read_ends(const Written& w)
    {
        const auto* a = w.a;
        const std::string tail = io_tail(w);
        const Piece* data = w.out.find(TL_BUF, 1);
        const std::string bytes = w.r < 0 ? hex(a[1])
            : data != nullptr             ? text_of(data, static_cast<std::uint64_t>(w.r))
                                          : "\"\"";
        return {w.name + "(" + w.fd(0) + ", ", bytes + ", " + num(a[2]) + tail};
    }

    // write, pwrite64, sendto: the bytes go at the entry, unless the exit
    // had to read them again.
    Ends write_ends(const Written& w)
    {
        const auto* a = w.a;
        const std::string tail = io_tail(w);
        const Piece* data = w.in.find(TL_BUF, 1);
        if (const Piece* again = w.out.find(TL_BUF, 1);
            again != nullptr || (data != nullptr && data->bytes.empty() && a[2] > 0))
            return {w.name + "(" + w.fd(0) + ", ",
                (again != nullptr ? text_of(again, a[2]) : hex(a[1])) + ", " + num(a[2]) + tail};
        return {w.name + "(" + w.fd(0) + ", " + (data != nullptr ? text_of(data, a[2]) : hex(a[1])) + ", " +
                num(a[2]) + tail,
            ""};
    }

    Ends message_ends(const Written& w)
    {
        const auto* a = w.a;
        const bool sendmsg = w.call.shape == CallShape::sendmsg;
        const Piece* again = sendmsg ? w.out.find(TL_IOV, 1) : nullptr;
        const bool sends = sendmsg && again == nullptr && !missed(w.in.find(TL_IOV, 1));
        const Piece* first = again != nullptr ? again : (sends ? w.in : w.out).find(TL_IOV, 1);
        const std::string body = (!sendmsg && w.r < 0) || first == nullptr
            ? hex(a[1])
            : "{msg_name=NULL, msg_namelen=0, msg_iov=" + iov_text(first, 1, 0, sendmsg ? -1 : w.r) +
                ", msg_iovlen=1, msg_controllen=0, msg_flags=0}";
        if (sends)
            return {w.name + "(" + w.fd(0) + ", " + body + ", " + num(a[2]), ""};
        return {w.name + "(" + w.fd(0) + ", ", body + ", " + num(a[2])};
    }

    Ends renameat_ends(const Written& w)
    {
        const auto* a = w.a;
        // renameat2's flags, as strace names them.
        std::string flags;
        for (const auto& [bit, flag] : {std::pair{1U, "RENAME_NOREPLACE"}, std::pair{2U, "RENAME_EXCHANGE"},
                 std::pair{4U, "RENAME_WHITEOUT"}})
            if ((a[4] & bit) != 0)
                flags += (flags.empty() ? "" : "|") + std::string(flag);
        return {w.name + "(" + w.fd(0) + ", " + path_text(w.in, 1, a[1]) + ", " + w.fd(2) + ", " +
                path_text(w.in, 3, a[3]) +
                (w.call.nr == SYS_renameat2 ? ", " + (flags.empty() ? std::string("0") : flags) : ""),
            ""};
    }

    // A mask that the entry captured, at `arg`.
    std::string captured_mask(const Written& w, tl_u16 arg)
    {
        std::uint64_t mask = 0;
        if (const Piece* m = w.in.find(TL_STRUCT, arg); m != nullptr && m->bytes.size() >= 8)
            std::memcpy(&mask, m->bytes.data(), 8);
        return mask_text(mask);
    }

    Ends futex_ends(const Written& w)
    {
        const auto* a = w.a;
        const auto cmd = a[1] & 127U;
        std::string rest = ", " + inum(a[2]);
        if (cmd == 0 || cmd == 9 || cmd == 6 || cmd == 11 || cmd == 13)
            rest += ", " + hex(a[3]);
        if (cmd == 9 || cmd == 10)
            rest += ", NULL, " +
                (static_cast<std::uint32_t>(a[5]) == 0xffffffffU ? std::string("FUTEX_BITSET_MATCH_ANY")
                                                                 : hex(a[5]));
        return {w.name + "(" + hex(a[0]) + ", " + futex_op(a[1]) + rest, ""};
    }

    Ends poll_ends(const Written& w)
    {
        const auto* a = w.a;
        if (w.call.shape == CallShape::select || w.call.shape == CallShape::pselect6) {
            const std::string read = a[1] == 0 ? std::string("NULL") : "[" + fd_list(w.in, 1, "", "") + "]";
            const std::string tail =
                w.call.shape == CallShape::select ? ", " + hex(a[4]) : ", " + hex(a[4]) + ", " + hex(a[5]);
            return {w.name + "(" + inum(a[0]) + ", " + read + ", " + hex(a[2]) + ", " + hex(a[3]) + tail, ""};
        }
        const std::string fds = "[" + fd_list(w.in, 0, "{fd=", ", events=POLLIN}") + "]";
        const std::string tail = w.call.shape == CallShape::poll
            ? ", " + inum(a[2])
            : ", " + hex(a[2]) + ", " + hex(a[3]) + ", " + num(a[4]);
        return {w.name + "(" + (a[0] == 0 ? std::string("NULL") : fds) + ", " + num(a[1]) + tail, ""};
    }

    Ends waitid_ends(const Written& w)
    {
        const auto* a = w.a;
        constexpr std::array<std::string_view, 4> k_idtypes{"P_ALL", "P_PID", "P_PGID", "P_PIDFD"};
        return {w.name + "(" + (a[0] < 4 ? std::string(k_idtypes.at(a[0])) : num(a[0])) + ", " + inum(a[1]) +
                ", ",
            waitid_info(w.out.find(TL_STRUCT, 2), a[2], w.r) + ", " + bits(a[3], k_wait_options) + ", " +
                hex(a[4])};
    }

    Ends clone_ends(const Written& w)
    {
        const auto* a = w.a;
        // clone(flags, stack, parent_tid, child_tid, tls), as x86-64 orders them.
        const std::uint64_t flags = a[0];
        std::string enter = w.name + "(child_stack=" + hex(a[1]) +
            ", flags=" + bits(flags & ~std::uint64_t{0xff}, k_clone_flags) +
            ((flags & 0xffU) != 0 ? "|" + signal_name(static_cast<long>(flags & 0xffU)) : "");
        std::string exit;
        if ((flags & 0x100000U) != 0)
            exit += ", parent_tid=" + hex(a[2]);
        if ((flags & 0x1200000U) != 0)
            exit += ", child_tidptr=" + hex(a[3]);
        if ((flags & 0x80000U) != 0)
            exit += ", tls=" + hex(a[4]);
        return {enter, exit};
    }

    Ends vector_ends(const Written& w)
    {
        const auto* a = w.a;
        if (w.call.shape == CallShape::readv)
            return {w.name + "(" + w.fd(0) + ", ",
                (w.r >= 0 ? iov_text(w.out.find(TL_IOV, 1), a[2], a[1], w.r) : hex(a[1])) + ", " + num(a[2])};
        if (const Piece* again = w.out.find(TL_IOV, 1); again != nullptr || missed(w.in.find(TL_IOV, 1)))
            return {w.name + "(" + w.fd(0) + ", ", iov_text(again, a[2], a[1], -1) + ", " + num(a[2])};
        return {
            w.name + "(" + w.fd(0) + ", " + iov_text(w.in.find(TL_IOV, 1), a[2], a[1], -1) + ", " + num(a[2]),
            ""};
    }

    Ends node_ends(const Written& w)
    {
        const auto* a = w.a;
        if (w.call.shape == CallShape::mknodat)
            return {w.name + "(" + w.fd(0) + ", " + path_text(w.in, 1, a[1]) + ", " + mode_text(a[2]), ""};
        return {w.name + "(" + path_text(w.in, 0, a[0]) + ", " + mode_text(a[1]) +
                (((a[1] & S_IFMT) == S_IFCHR || (a[1] & S_IFMT) == S_IFBLK) ? ", " + num(a[2]) : ""),
            ""};
    }

    Ends unlink_ends(const Written& w)
    {
        const auto* a = w.a;
        if (w.call.shape == CallShape::unlink)
            return {w.name + "(" + path_text(w.in, 0, a[0]), ""};
        return {w.name + "(" + w.fd(0) + ", " + path_text(w.in, 1, a[1]) + ", " +
                ((a[2] & 0x200) != 0 ? std::string("AT_REMOVEDIR") : num(a[2])),
            ""};
    }

    Ends sleep_ends(const Written& w)
    {
        const auto* a = w.a;
        if (w.call.shape == CallShape::nanosleep)
            return {w.name + "(" + timespec_text(w.in.find(TL_STRUCT, 0), a[0]) + ", ", hex(a[1])};
        return {w.name + "(" + clock_name(a[0]) + ", " + (a[1] == 1 ? "TIMER_ABSTIME" : num(a[1])) + ", " +
                timespec_text(w.in.find(TL_STRUCT, 2), a[2]) + ", ",
            hex(a[3])};
    }

    Ends exec_ends(const Written& w)
    {
        const auto* a = w.a;
        if (w.call.shape == CallShape::execve)
            return {
                w.name + "(" + path_text(w.in, 0, a[0]) + ", " + argv_text(w.in, 1) + ", " + hex(a[2]), ""};
        return {w.name + "(" + w.fd(0) + ", " + path_text(w.in, 1, a[1]) + ", " + argv_text(w.in, 2) + ", " +
                hex(a[3]) + ", " + num(a[4]),
            ""};
    }

    // The calls that send a signal: to a process, or to a thread after its
    // group; with a value's address (sigqueue's), or through a pidfd, with flags.
    Ends send_ends(const Written& w)
    {
        const auto* a = w.a;
        const CallShape shape = w.call.shape;
        const bool pidfd = shape == CallShape::pidfd_send_signal;
        const bool thread = shape == CallShape::tgkill || shape == CallShape::tgsigqueue;
        const bool value = shape == CallShape::sigqueue || shape == CallShape::tgsigqueue || pidfd;
        const std::size_t signal = thread ? 2 : 1;
        std::string enter = w.name + "(" + (pidfd ? w.fd(0) : inum(a[0]));
        if (thread)
            enter += ", " + inum(a[1]);
        enter += ", " + sig(a[signal]);
        if (value)
            enter += ", " + hex(a[signal + 1]);
        if (pidfd)
            enter += ", " + num(a[3]);
        return {enter, ""};
    }

    // The line's two halves, for a call and what its ends captured.
    Ends ends_of(const BpfCall& call, const std::uint64_t* a, const StraceLines::Pieces& in,
        const StraceLines::Pieces& out, std::int64_t r, const std::string& resumed)
    {
        const Written w{call, a, in, out, r, std::string(call.name)};
        const std::string& name = w.name;
        switch (call.shape) {
        case CallShape::read:
        case CallShape::pread:
        case CallShape::recvfrom:
            return read_ends(w);
        case CallShape::write:
        case CallShape::pwrite:
        case CallShape::sendto:
            return write_ends(w);
        case CallShape::readv:
        case CallShape::writev:
            return vector_ends(w);
        case CallShape::recvmsg:
        case CallShape::sendmsg:
            return message_ends(w);
        case CallShape::sendfile:
            return {name + "(" + w.fd(0) + ", " + w.fd(1) + ", " + hex(a[2]) + ", " + num(a[3]), ""};
        case CallShape::splice:
            return {name + "(" + w.fd(0) + ", " + hex(a[1]) + ", " + w.fd(2) + ", " + hex(a[3]) + ", " +
                    num(a[4]) + ", " + num(a[5]),
                ""};
        case CallShape::mknod:
        case CallShape::mknodat:
            return node_ends(w);
        case CallShape::rename:
            return {name + "(" + path_text(in, 0, a[0]) + ", " + path_text(in, 1, a[1]), ""};
        case CallShape::renameat:
            return renameat_ends(w);
        case CallShape::unlink:
        case CallShape::unlinkat:
            return unlink_ends(w);
        case CallShape::nanosleep:
        case CallShape::clock_nanosleep:
            return sleep_ends(w);
        case CallShape::restart:
            return {name + "(<... resuming interrupted " + (resumed.empty() ? std::string("call") : resumed) +
                    " ...>",
                ""};
        case CallShape::sigsuspend:
            return {name + "(" + (in.find(TL_STRUCT, 0) != nullptr ? captured_mask(w, 0) : hex(a[0])) + ", " +
                    num(a[1]),
                ""};
        case CallShape::pause:
        case CallShape::fork:
            return {name + "(", ""};
        case CallShape::wait4:
            return {name + "(" + inum(a[0]) + ", ",
                wait_status(out.find(TL_STRUCT, 1), a[1], r) + ", " + bits(a[2], k_wait_options) + ", " +
                    hex(a[3])};
        case CallShape::waitid:
            return waitid_ends(w);
        case CallShape::sigaction:
            return {name + "(" + sig(a[0]) + ", " + action_text(in.find(TL_STRUCT, 1), a[1]) + ", ",
                (r == 0 ? action_text(out.find(TL_STRUCT, 2), a[2]) : hex(a[2])) + ", " + num(a[3])};
        case CallShape::sigreturn:
            return {name + "({mask=" + captured_mask(w, 0) + "}", ""};
        case CallShape::exit:
            return {name + "(" + inum(a[0]), ""};
        case CallShape::futex:
            return futex_ends(w);
        case CallShape::poll:
        case CallShape::ppoll:
        case CallShape::select:
        case CallShape::pselect6:
            return poll_ends(w);
        case CallShape::epoll_wait:
            return {name + "(" + w.fd(0) + ", ", hex(a[1]) + ", " + inum(a[2]) + ", " + inum(a[3])};
        case CallShape::epoll_ctl: {
            constexpr std::array<const char*, 4> k_ops{
                "0", "EPOLL_CTL_ADD", "EPOLL_CTL_DEL", "EPOLL_CTL_MOD"};
            const std::string op = a[1] < k_ops.size() ? k_ops.at(a[1]) : num(a[1]);
            return {name + "(" + w.fd(0) + ", " + op + ", " + w.fd(2) + ", " + hex(a[3]), ""};
        }
        case CallShape::accept:
            return {name + "(" + w.fd(0) + ", ",
                hex(a[1]) + ", " + hex(a[2]) + (call.name == "accept4" ? ", " + num(a[3]) : "")};
        case CallShape::connect:
            return {name + "(" + w.fd(0) + ", " + hex(a[1]) + ", " + num(a[2]), ""};
        case CallShape::execve:
        case CallShape::execveat:
            return exec_ends(w);
        case CallShape::clone:
            return clone_ends(w);
        case CallShape::clone3:
            return {name + "(" + clone3_text(in.find(TL_STRUCT, 0), a[0]) + ", " + num(a[1]), ""};
        case CallShape::kill:
        case CallShape::tgkill:
        case CallShape::sigqueue:
        case CallShape::tgsigqueue:
        case CallShape::pidfd_send_signal:
            return send_ends(w);
        }
        return {name + "(", ""};
    }

    const BpfCall* call_of(int nr)
    {
        for (const BpfCall& c : k_calls)
            if (c.nr == nr)
                return &c;
        return nullptr;
    }

    bool is_exit(const BpfCall* call) { return call != nullptr && call->shape == CallShape::exit; }

    std::string duration(std::uint64_t from, std::uint64_t to)
    {
        std::string text = " <";
        append_seconds(text, static_cast<std::int64_t>(to > from ? to - from : 0));
        text.push_back('>');
        return text;
    }

} // namespace

std::size_t StraceLines::add_all(std::span<const unsigned char> records, std::string& out)
{
    std::size_t used = 0;
    while (const auto h = load<tl_head>(records, used)) {
        // A size that no record has: the rest cannot be told apart.
        if (h->size < sizeof *h || h->size % 8 != 0)
            return records.size();
        if (h->size > records.size() - used)
            break;
        add(records.subspan(used, h->size), out);
        used += h->size;
    }
    return used;
}

void StraceLines::add(std::span<const unsigned char> record, std::string& out)
{
    const auto h = load<tl_head>(record);
    if (!h || h->size > record.size() || h->size < sizeof(tl_head))
        return;
    record = record.first(h->size);
    const auto body = record.subspan(sizeof(tl_head));
    switch (h->kind) {
    case TL_ENTER:
    case TL_EXIT: {
        Pieces p;
        const std::size_t fixed =
            sizeof(tl_head) + (h->kind == TL_ENTER ? 6 * sizeof(std::uint64_t) : sizeof(std::int64_t));
        if (record.size() < fixed)
            return;
        read_pieces(record, fixed, h->pieces, p.all);
        if (h->kind == TL_ENTER) {
            std::array<std::uint64_t, 6> args{};
            std::memcpy(args.data(), body.data(), sizeof args);
            enter(*h, args, p, out);
        } else {
            exit(*h, load<std::int64_t>(body).value_or(0), p, out);
        }
        return;
    }
    case TL_SIGNAL:
        signal(*h, body, out);
        return;
    case TL_END:
        end(*h, body, out);
        return;
    case TL_EXEC:
        exec(*h, body);
        return;
    case TL_FORK:
        if (const auto child = load<tl_s32>(body))
            forked_[h->tid] = *child;
        return;
    case TL_SCHED:
        sched(*h, body, out);
        return;
    default:
        return;
    }
}

void StraceLines::enter(
    const tl_head& h, const std::array<std::uint64_t, 6>& args, const Pieces& p, std::string& out)
{
    const BpfCall* call = call_of(h.nr);
    if (call == nullptr)
        return;
    given(h.tid, h.time, out);
    interrupt(h.tid, out);
    // A call still open here lost its exit's record: it stays unfinished.
    if (const auto old = open_.find(h.tid); old != open_.end() && !old->second.split) {
        stamp(h.tid, old->second.start, out);
        out.append(old->second.enter).append(" <unfinished ...>\n");
        back_on_cpu(h.tid, out);
    }
    Entered& o = open_[h.tid];
    o.call = call;
    o.args = args;
    o.start = h.time;
    o.split = false;
    const auto resumed = restartable_.find(h.tid);
    o.enter =
        ends_of(*call, args.data(), p, {}, 0, resumed == restartable_.end() ? std::string() : resumed->second)
            .enter;
    current_ = h.tid;
}

void StraceLines::exit(const tl_head& h, std::int64_t result, const Pieces& p, std::string& out)
{
    const auto it = open_.find(h.tid);
    if (it == open_.end() || it->second.call == nullptr || it->second.call->nr != h.nr)
        return; // its entry came before the recording, or was lost
    Entered& o = it->second;
    const BpfCall& call = *o.call;
    interrupt(h.tid, out);
    const std::string tail = ends_of(call, o.args.data(), {}, p, result, {}).exit;
    if (o.split) {
        stamp(h.tid, h.time, out);
        out.append("<... ").append(call.name).append(" resumed>");
    } else {
        stamp(h.tid, o.start, out);
        out.append(o.enter);
    }
    std::string accepted;
    if (call.shape == CallShape::accept && result >= 0)
        accepted = described(p.find(TL_FD, 7), result).substr(std::to_string(result).size());
    // A caller in a PID namespace of its own: written as strace's --pidns-translation writes it.
    if (const auto child = forked_.find(h.tid); child != forked_.end()) {
        if ((call.shape == CallShape::fork || call.shape == CallShape::clone ||
                call.shape == CallShape::clone3) &&
            result > 0 && result != child->second)
            accepted = " /* " + std::to_string(child->second) + " in strace's PID NS */";
        forked_.erase(child);
    }
    out.append(tail)
        .append(") ")
        .append(result_text(result))
        .append(accepted)
        .append(duration(o.start, h.time))
        .append("\n");
    back_on_cpu(h.tid, out);
    // What restart_syscall resumes, if a signal's handler ran in between.
    if (result == -516)
        restartable_[h.tid] = std::string(call.name);
    else if (call.shape == CallShape::restart)
        restartable_.erase(h.tid);
    open_.erase(it);
    current_ = 0;
}

void StraceLines::signal(const tl_head& h, std::span<const unsigned char> body, std::string& out)
{
    const auto s = load<tl_signal>(body);
    // ptrace never sees SIGKILL delivered: strace says only that it killed.
    if (!s || s->signo == SIGKILL)
        return;
    if (s->handler == -1) {
        ignored_[h.tid].push_back(*s);
        return;
    }
    if (s->handler == -2) {
        sent_[h.tid][s->signo] = *s;
        return;
    }
    if (const auto it = sent_.find(h.tid); it != sent_.end())
        it->second.erase(s->signo);
    given(h.tid, h.time, out);
    signal_line(h.tid, h.time, *s, out);
}

void StraceLines::given(int tid, std::uint64_t time, std::string& out)
{
    const auto it = ignored_.find(tid);
    if (it == ignored_.end())
        return;
    const std::vector<tl_signal> signals = std::move(it->second);
    ignored_.erase(it);
    for (const tl_signal& s : signals)
        signal_line(tid, time, s, out);
}

void StraceLines::signal_line(int tid, std::uint64_t time, const tl_signal& s, std::string& out)
{
    interrupt(0, out);
    const std::string name = signal_name(s.signo);
    stamp(tid, time, out);
    out.append("--- ")
        .append(name)
        .append(" ")
        .append(siginfo_fields(s.signo, s.code, s.pid, s.uid, s.status))
        .append(" ---\n");
    const bool stops = s.signo == SIGSTOP ||
        ((s.signo == SIGTSTP || s.signo == SIGTTIN || s.signo == SIGTTOU) && s.handler == 0);
    if (stops) {
        stamp(tid, time, out);
        out.append("--- stopped by ").append(name).append(" ---\n");
    }
}

void StraceLines::end(const tl_head& h, std::span<const unsigned char> body, std::string& out)
{
    const auto e = load<tl_end>(body);
    if (!e)
        return;
    interrupt(h.tid, out);
    // The call it ended in: an exit call's line, "= ?", or one cut short by its end.
    if (const auto it = open_.find(h.tid); it != open_.end()) {
        const Entered& o = it->second;
        if (o.split) {
            stamp(h.tid, h.time, out);
            out.append("<... ").append(o.call->name).append(" resumed>");
        } else {
            stamp(h.tid, o.start, out);
            out.append(o.enter);
        }
        out.append(is_exit(o.call) ? ") = ?\n" : " <unfinished ...>) = ?\n");
        open_.erase(it);
        back_on_cpu(h.tid, out);
        if (current_ == h.tid)
            current_ = 0;
    }
    restartable_.erase(h.tid);
    forked_.erase(h.tid);
    ignored_.erase(h.tid);
    const int code = e->code;
    if (const auto it = sent_.find(h.tid); it != sent_.end()) {
        if (const auto fatal = it->second.find(code & 0x7f);
            fatal != it->second.end() && e->superseded_by == 0)
            signal_line(h.tid, h.time, fatal->second, out);
        sent_.erase(it);
    }
    stamp(h.tid, h.time, out);
    if (e->superseded_by != 0)
        out.append("+++ superseded by execve in pid ")
            .append(std::to_string(e->superseded_by))
            .append(" +++\n");
    else if ((code & 0x7f) == 0)
        out.append("+++ exited with ").append(std::to_string((code >> 8) & 0xff)).append(" +++\n");
    else
        out.append("+++ killed by ")
            .append(signal_name(code & 0x7f))
            .append((code & 0x80) != 0 ? " (core dumped)" : "")
            .append(" +++\n");
}

void StraceLines::exec(const tl_head& h, std::span<const unsigned char> body)
{
    const auto former = load<tl_s32>(body);
    if (!former)
        return;
    // Its execve returns under the leader's pid: strace shows it resumed there.
    const auto it = open_.find(*former);
    if (it == open_.end())
        return;
    Entered moved = std::move(it->second);
    open_.erase(it);
    moved.split = true;
    open_[h.tid] = std::move(moved);
    // So do the stretches it spent off the CPU in it.
    if (auto held = back_on_cpu_.extract(*former)) {
        auto& to = back_on_cpu_[h.tid];
        to.insert(to.end(), std::make_move_iterator(held.mapped().begin()),
            std::make_move_iterator(held.mapped().end()));
    }
    if (current_ == *former)
        current_ = 0;
}

// A stretch off the CPU: "~~~ off T woken T2 by PID in CALL ~~~", "by"
// only where a followed thread's call woke it, or "~~~ off T preempted
// ~~~".  One within a call is written after the call's line, which tells
// what it waited in.
void StraceLines::sched(const tl_head& h, std::span<const unsigned char> body, std::string& out)
{
    const auto r = load<tl_sched>(body);
    if (!r)
        return;
    std::string line = "~~~ off " + clock(r->off);
    if (r->preempted != 0) {
        line.append(" preempted");
    } else {
        line.append(" woken ").append(clock(r->woken));
        if (r->waker > 0) {
            line.append(" by ").append(std::to_string(r->waker));
            if (const BpfCall* call = call_of(r->waker_nr))
                line.append(" in ").append(call->name);
        }
    }
    line.append(" ~~~\n");
    if (open_.contains(h.tid)) {
        back_on_cpu_[h.tid].emplace_back(h.time, std::move(line));
        return;
    }
    interrupt(0, out);
    stamp(h.tid, h.time, out);
    out.append(line);
}

void StraceLines::back_on_cpu(int tid, std::string& out)
{
    if (back_on_cpu_.empty())
        return;
    if (const auto it = back_on_cpu_.find(tid); it != back_on_cpu_.end()) {
        for (const auto& [time, line] : it->second) {
            stamp(tid, time, out);
            out.append(line);
        }
        back_on_cpu_.erase(it);
    }
}

void StraceLines::finish(std::string& out)
{
    interrupt(0, out);
    while (!back_on_cpu_.empty())
        back_on_cpu(back_on_cpu_.begin()->first, out);
}

} // namespace timeline
