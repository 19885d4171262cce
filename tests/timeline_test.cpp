// timeline: the trace reader on the lines that are hard to read, the
// drawings of recorded traces byte for byte, and one live run.

#include "columns.hpp"
#include "diagram.hpp"
#include "draw.hpp"
#include "engine/event_file.hpp"
#include "engine/mapped_input.hpp"
#include "engine/packing.hpp"
#include "engine/parallel_reader.hpp"
#include "engine/passes.hpp"
#include "format.hpp"
#include "glyphs.hpp"
#include "plan.hpp"
#include "scratch.hpp"
#include "session.hpp"
#include "summary.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cwchar>
#include <sstream>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace harness;
using timeline::Detail;
using timeline::Event;
using timeline::Kind;

namespace {

// One event as a short line that a table can hold.
std::string summary(const Event& e)
{
    const std::string who = std::to_string(e.pid);
    const std::string failed = e.error.empty() ? "" : " fails " + e.error;
    constexpr std::array<const char*, 6> k_fates{
        "arrives", "caught", "ignored", "stopped", "continued", "killed"};
    constexpr std::array<const char*, 4> k_origins{"", " (terminal)", " (timer)", " (kernel)"};
    switch (e.kind) {
    case Kind::exec:
        return who + " exec " + e.text + (e.count > 0 ? " after " + std::to_string(e.count) : "");
    case Kind::exec_failed:
        return who + " exec " + e.text + failed + (e.count > 0 ? " after " + std::to_string(e.count) : "");
    case Kind::fork:
        return who + " forks " + std::to_string(e.other);
    case Kind::thread:
        return who + " starts thread " + std::to_string(e.other);
    case Kind::fork_failed:
        return who + " fork" + failed;
    case Kind::signal_sent:
        return who + " sends " + e.signal + " to " + std::to_string(e.other) + failed;
    case Kind::signal_arrived:
        return who + " gets " + e.signal + " from " + std::to_string(e.other) +
            k_origins.at(static_cast<std::size_t>(e.origin)) + ", " +
            k_fates.at(static_cast<std::size_t>(e.fate)) + (e.woke ? ", woke" : "");
    case Kind::write:
        return who + " writes " + std::to_string(e.fd) + " " + e.path + " [" + e.text + "] " +
            std::to_string(e.result) + failed;
    case Kind::read:
        return who + " reads " + std::to_string(e.fd) + " " + e.path + " [" + e.text + "] " +
            std::to_string(e.result) + failed;
    case Kind::copy:
        return who + " copies " + std::to_string(e.other) + " " + e.text + " to " + std::to_string(e.fd) +
            " " + e.path + " " + std::to_string(e.result) + failed;
    case Kind::fifo_made:
        return who + " makes FIFO " + e.text;
    case Kind::blocked:
        return who + " blocks in " + e.text + " " + std::to_string(e.seconds).substr(0, 4);
    case Kind::sleep:
        return who + " sleeps " + std::to_string(e.seconds).substr(0, 4);
    case Kind::wait_signal:
        return who + " waits for a signal";
    case Kind::wait_child:
        return who + " waits for " + std::to_string(e.other);
    case Kind::child_collected:
        return who + " collects " + std::to_string(e.other);
    case Kind::call_interrupted:
        return who + " " + e.text + " interrupted";
    case Kind::superseded:
        return who + " execs as " + std::to_string(e.other);
    case Kind::exited:
        return who + " exits " + std::to_string(e.result);
    case Kind::killed:
        return who + " killed by " + e.signal;
    case Kind::futex_wait:
    case Kind::poll_wait:
    case Kind::connect_wait: {
        const std::string on = e.kind == Kind::futex_wait ? " futex wait " + e.text
            : e.kind == Kind::poll_wait ? " polls " + std::to_string(e.count) + " " + std::to_string(e.result)
                                        : " " + e.text + " " + e.path;
        std::string woken;
        for (const timeline::Source& s : e.sources)
            woken += " by " + std::to_string(s.writer.pid);
        return who + on + " " + std::to_string(e.seconds).substr(0, 4) + failed + woken;
    }
    case Kind::futex_wake:
        return who + " wakes " + e.text + " " + std::to_string(e.result);
    }
    return "?";
}

struct Lines {
    const char* name;
    std::string trace;
    std::vector<std::string> events;
    std::size_t unparsed;
};

void PrintTo(const Lines& l, std::ostream* os) { *os << l.name; }

std::vector<Lines> tricky_lines()
{
    return {
        {"UnfinishedAndResumed",
            "10  5.000100 kill(11, SIGQUIT <unfinished ...>\n"
            "11  5.000200 rt_sigsuspend([PIPE], 8 <unfinished ...>\n"
            "10  5.000300 <... kill resumed>) = 0\n",
            {"10 sends SIGQUIT to 11", "11 waits for a signal"}, 0},
        {"ResultLinedUp", "12177 kill(12176, SIGQUIT)              = 0\n", {"12177 sends SIGQUIT to 12176"},
            0},
        {"ResumedWithoutItsStart", "10  <... write resumed>) = 24\n", {}, 1},
        // A stat's mode shows a FIFO that the trace did not see made.
        {"AStatShowsAFifo",
            "5  1.0 fstat(3</tmp/f>, {st_mode=S_IFIFO|0600, st_size=0, ...}) = 0\n"
            "5  1.1 newfstatat(AT_FDCWD, \"g\", {st_mode=S_IFIFO|0644, st_size=0, ...}, 0) = 0\n"
            "5  1.2 fstat(4</tmp/h>, {st_mode=S_IFREG|0644, st_size=3, ...}) = 0\n",
            {"5 makes FIFO /tmp/f", "5 makes FIFO g"}, 0},
        // The waits that end when another acts, told where they returned;
        // a futex's wake at its start.
        {"WaitsOnOthers",
            "5  1.0 futex(0x55a0, FUTEX_WAIT_PRIVATE, 0, NULL) = -1 EAGAIN (Resource temporarily "
            "unavailable) "
            "<0.000010>\n"
            "5  1.1 futex(0x55a0, FUTEX_WAKE_PRIVATE, 1) = 1 <0.000010>\n"
            "5  1.2 poll([{fd=3<pipe:[7]>, events=POLLIN}, {fd=4<socket:[8]>, events=POLLIN}], 2, 1000) = 0 "
            "(Timeout) <1.000000>\n"
            "5  2.3 accept4(3<TCP:[0.0.0.0:80]>, NULL, NULL, SOCK_CLOEXEC) = 5<TCP:[1.2.3.4:80->5.6.7.8:9]> "
            "<0.500000>\n"
            "5  2.9 select(5, [3<pipe:[7]> 4<socket:[8]>], NULL, NULL, NULL <unfinished ...>\n",
            {"5 futex wait 0x55a0 0.00 fails EAGAIN", "5 wakes 0x55a0 1", "5 polls 2 0 1.00",
                "5 accept4 TCP:[0.0.0.0:80] 0.50", "5 polls 2 0 -1.0"},
            0},
        {"GarbledPid", "1x0  1.0 kill(11, SIGQUIT) = 0\n", {}, 1},
        {"SignalWithASender",
            "11  --- SIGUSR2 {si_signo=SIGUSR2, si_code=SI_USER, si_pid=10, si_uid=0} ---\n",
            {"11 gets SIGUSR2 from 10, arrives"}, 0},
        {"CtrlCComesFromTheTerminal", "11  --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---\n",
            {"11 gets SIGINT from 0 (terminal), arrives"}, 0},
        {"TimerSignal",
            "11  --- SIGALRM {si_signo=SIGALRM, si_code=SI_TIMER, si_timerid=0, si_overrun=0} ---\n",
            {"11 gets SIGALRM from 0 (timer), arrives"}, 0},
        // The fate is the kernel's, from the disposition that rt_sigaction set.
        {"FateFromTheDisposition",
            "11  rt_sigaction(SIGTERM, {sa_handler=SIG_IGN, sa_mask=[], sa_flags=SA_RESTORER}, NULL, 8) = 0\n"
            "11  rt_sigaction(SIGUSR1, {sa_handler=0x55d0, sa_mask=[], sa_flags=SA_RESTORER}, NULL, 8) = 0\n"
            "11  rt_sigaction(SIGINT, NULL, {sa_handler=SIG_DFL, sa_mask=[], sa_flags=0}, 8) = 0\n"
            "11  --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
            "11  --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
            "11  --- SIGCONT {si_signo=SIGCONT, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
            "11  --- SIGINT {si_signo=SIGINT, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
            "11  +++ killed by SIGINT +++\n",
            {"11 gets SIGTERM from 10, ignored", "11 gets SIGUSR1 from 10, caught",
                "11 gets SIGCONT from 10, continued", "11 gets SIGINT from 10, killed",
                "11 killed by SIGINT"},
            0},
        // A fork inherits its parent's dispositions; an exec resets handlers only.
        {"DispositionsAcrossForkAndExec",
            "10  rt_sigaction(SIGTERM, {sa_handler=SIG_IGN, sa_mask=[], sa_flags=0}, NULL, 8) = 0\n"
            "10  rt_sigaction(SIGHUP, {sa_handler=0x55d0, sa_mask=[], sa_flags=0}, NULL, 8) = 0\n"
            "10  clone(child_stack=NULL, flags=SIGCHLD) = 11\n"
            "11  execve(\"/bin/sleep\", [\"sleep\", \"1\"], 0x7ffd /* 3 vars */) = 0\n"
            "11  --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
            "11  --- SIGHUP {si_signo=SIGHUP, si_code=SI_USER, si_pid=10, si_uid=0} ---\n",
            {"10 forks 11", "11 exec sleep 1", "11 gets SIGTERM from 10, ignored",
                "11 gets SIGHUP from 10, killed"},
            0},
        // Without rt_sigaction in the trace, what came next tells the fate: a
        // handler's return, even after a SIGCHLD, belongs to the latest signal.
        {"FateFromWhatFollows",
            "11  --- SIGCONT {si_signo=SIGCONT, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
            "11  --- SIGUSR2 {si_signo=SIGUSR2, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
            "11  rt_sigreturn({mask=[]}) = 0\n"
            "11  --- SIGTSTP {si_signo=SIGTSTP, si_code=SI_KERNEL} ---\n"
            "11  --- stopped by SIGTSTP ---\n",
            {"11 gets SIGCONT from 10, continued", "11 gets SIGUSR2 from 10, caught",
                "11 gets SIGTSTP from 0 (terminal), stopped"},
            0},
        {"WaitEndedByASignal",
            "10  rt_sigsuspend([], 8 <unfinished ...>\n"
            "10  <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)\n"
            "10  --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=11, si_uid=0} ---\n",
            {"10 waits for a signal", "10 rt_sigsuspend interrupted",
                "10 gets SIGUSR1 from 11, arrives, woke"},
            0},
        // si_pid names the sender's process; the tgkill names its thread.
        {"ThreadSignalsThread",
            "20  clone3({flags=CLONE_VM|CLONE_THREAD|CLONE_SIGHAND, exit_signal=0} => {parent_tid=[21]}, 88) "
            "= 21\n"
            "20  clone3({flags=CLONE_VM|CLONE_THREAD|CLONE_SIGHAND, exit_signal=0} => {parent_tid=[22]}, 88) "
            "= 22\n"
            "22  tgkill(20, 21, SIGUSR1) = 0\n"
            "21  --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_TKILL, si_pid=20, si_uid=0} ---\n",
            {"20 starts thread 21", "20 starts thread 22", "22 sends SIGUSR1 to 21",
                "21 gets SIGUSR1 from 22, arrives"},
            0},
        {"SignalToItsGroup",
            "10  kill(0, SIGTERM) = 0\n10  kill(-12, SIGHUP) = 0\n10  kill(10, SIGUSR2) = 0\n",
            {"10 sends SIGTERM to 0", "10 sends SIGHUP to -12", "10 sends SIGUSR2 to 10"}, 0},
        {"ProbeSendsNothing", "10  kill(11, 0) = 0\n", {}, 0},
        {"SigkillIsNeverShownArriving", "10  1.0 kill(11, SIGKILL) = 0\n11  1.1 +++ killed by SIGKILL +++\n",
            {"10 sends SIGKILL to 11", "11 gets SIGKILL from 10, killed", "11 killed by SIGKILL"}, 0},
        {"ChildsEnd",
            "10  --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_KILLED, si_pid=11, si_uid=0, si_status=SIGKILL} "
            "---\n",
            {"10 gets SIGCHLD from 11, ignored"}, 0},
        {"DeathsBySignal", "11  +++ killed by SIGKILL +++\n12  +++ killed by SIGSEGV (core dumped) +++\n",
            {"11 killed by SIGKILL", "12 killed by SIGSEGV"}, 0},
        {"ExitStatus", "10  +++ exited with 1 +++\n", {"10 exits 1"}, 0},
        // -qq leaves out "+++ exited": exit_group tells the status.
        {"ExitWithoutItsEndLine", "10  1.0 exit_group(259) = ?\n", {"10 exits 3"}, 0},
        {"ExitGroupThenItsEndLine", "10  1.0 exit_group(2) = ?\n10  1.1 +++ exited with 2 +++\n",
            {"10 exits 2"}, 0},
        {"Exec", "12  execve(\"/usr/local/bin/tovik\", [\"tovik\", \"1\"], 0x7ffd /* 3 vars */) = 0\n",
            {"12 exec tovik 1"}, 0},
        {"ExecQuotedAsAShellWould",
            "12  execve(\"/bin/sh\", [\"sh\", \"-c\", \"sleep 1 & kill -TERM $!\", \"it's\"], 0x7ffd /* 3 "
            "vars */) = 0\n",
            {"12 exec sh -c 'sleep 1 & kill -TERM $!' 'it'\\''s'"}, 0},
        {"ExecFailing",
            "12  execve(\"/bad/tovik\", [\"tovik\", \"2\"], 0x7ffd /* 3 vars */) = -1 EACCES (Permission "
            "denied)\n",
            {"12 exec /bad/tovik fails EACCES"}, 0},
        {"PathSearch",
            "12  execve(\"/a/sleep\", [\"sleep\", \"5\"], 0x1 /* 3 vars */) = -1 ENOENT (No such file or "
            "directory)\n"
            "12  execve(\"/b/sleep\", [\"sleep\", \"5\"], 0x1 /* 3 vars */ <unfinished ...>\n"
            "12  <... execve resumed>) = -1 ENOENT (No such file or directory)\n"
            "12  execve(\"/usr/bin/sleep\", [\"sleep\", \"5\"], 0x1 /* 3 vars */) = 0\n"
            "13  execve(\"/a/nosuch\", [\"nosuch\"], 0x1 /* 3 vars */) = -1 ENOENT (No such file or "
            "directory)\n"
            "13  execve(\"/b/nosuch\", [\"nosuch\"], 0x1 /* 3 vars */) = -1 ENOENT (No such file or "
            "directory)\n"
            "13  +++ exited with 127 +++\n",
            {"12 exec sleep 5 after 2", "13 exec /b/nosuch fails ENOENT after 1", "13 exits 127"}, 0},
        // A thread's exec: strace resumes it under the leader's pid.
        {"ExecFromAThread",
            "20  clone3({flags=CLONE_VM|CLONE_THREAD, exit_signal=0} => {parent_tid=[21]}, 88) = 21\n"
            "20  pause( <unfinished ...>\n"
            "21  execve(\"/bin/echo\", [\"echo\", \"hi\"], 0x7ffd /* 44 vars */ <unfinished ...>\n"
            "20  <... pause resumed>) = ?\n"
            "20  +++ superseded by execve in pid 21 +++\n"
            "20  <... execve resumed>) = 0\n",
            {"20 starts thread 21", "20 waits for a signal", "21 execs as 20", "20 exec echo hi"}, 0},
        {"WriteWithEscapes", "10  write(1</dev/pts/3>, \"termin\\303\\251\\n\\\"q\\\"\\0\", 13) = 13\n",
            {"10 writes 1 /dev/pts/3 [terminé\n\"q\"" + std::string(1, '\0') + "] 13"}, 0},
        {"WriteHoldingTheResultMarker", "10  write(1<pipe:[77]>, \"f(x) = 1\\n\", 9) = 9\n",
            {"10 writes 1 pipe:[77] [f(x) = 1\n] 9"}, 0},
        {"WriteFailing", "10  write(1<pipe:[77]>, \"Le travail\\n\", 11) = -1 EPIPE (Broken pipe)\n",
            {"10 writes 1 pipe:[77] [Le travail\n] -1 fails EPIPE"}, 0},
        // The count is the call's result, not the length of what strace
        // kept; what it cut ends in an ellipsis, whether it was cut at -s or
        // where the drawings stop showing bytes.
        {"WriteCutByStrace", "10  write(1<pipe:[77]>, \"yyyy\"..., 100000) = 65536\n",
            {"10 writes 1 pipe:[77] [yyyy…] 65536"}, 0},
        {"ReadCutByStrace", "10  read(0<pipe:[77]>, \"ab\"..., 4096) = 300\n",
            {"10 reads 0 pipe:[77] [ab…] 300"}, 0},
        {"WriteOfAPointer", "10  write(1<pipe:[77]>, 0x7ffd0000, 5) = -1 EFAULT (Bad address)\n",
            {"10 writes 1 pipe:[77] [0x7ffd0000] -1 fails EFAULT"}, 0},
        {"PathWithAQuote", "10  read(3</tmp/a\\\"b, c>, \"xy\", 4096) = 2\n",
            {"10 reads 3 /tmp/a\"b, c [xy] 2"}, 0},
        {"ReadWithoutAPid", "1700000000.500000 read(3</tmp/x/fichier>, \"AB\\0D\", 4) = 4\n",
            {"0 reads 3 /tmp/x/fichier [AB" + std::string(1, '\0') + "D] 4"}, 0},
        {"PidInBrackets", "[pid  42] 1.5 read(0, \"\", 4) = 0\n", {"42 reads 0  [] 0"}, 0},
        // A read is drawn when it returns, after a block that long enough to show.
        {"BlockedRead",
            "10  1.000 read(0<pipe:[5]>,  <unfinished ...>\n"
            "11  1.100 write(1<pipe:[5]>, \"hi\\n\", 3) = 3\n"
            "10  1.300 <... read resumed>\"hi\\n\", 4096) = 3\n",
            {"10 blocks in read 0.30", "11 writes 1 pipe:[5] [hi\n] 3", "10 reads 0 pipe:[5] [hi\n] 3"}, 0},
        {"ForkFailing",
            "10  clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f) = -1 EAGAIN "
            "(Resource temporarily unavailable)\n",
            {"10 fork fails EAGAIN"}, 0},
        // A fork is drawn where it began: the child may act before it returns.
        {"ChildBeforeItsForkReturns",
            "10  1.0 vfork( <unfinished ...>\n"
            "11  1.1 execve(\"/bin/true\", [\"true\"], 0x1 /* 1 var */) = 0\n"
            "10  1.2 <... vfork resumed>) = 11\n",
            {"10 forks 11", "11 exec true"}, 0},
        // A sleep lasts what the trace shows, never what its argument asked:
        // that may be a deadline.
        {"SleepInterrupted",
            "10  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>\n"
            "10  1.5 <... clock_nanosleep resumed>0x7ffc) = ? ERESTART_RESTARTBLOCK (Interrupted by "
            "signal)\n",
            {"10 sleeps 0.50", "10 clock_nanosleep interrupted"}, 0},
        {"SleepToADeadline",
            "10  1.0 clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, {tv_sec=448, tv_nsec=901726126}, NULL) "
            "= 0 "
            "<0.300177>\n",
            {"10 sleeps 0.30"}, 0},
        {"SleepUntimedLastsUntilTheNextLine",
            "10  1.0 clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, {tv_sec=448, tv_nsec=0}, NULL) = 0\n"
            "10  1.25 +++ exited with 0 +++\n",
            {"10 sleeps 0.25", "10 exits 0"}, 0},
        {"SleepResumedAfterAStop",
            "10  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>\n"
            "10  4.0 <... clock_nanosleep resumed>{tv_sec=2, tv_nsec=0}) = ? ERESTART_RESTARTBLOCK "
            "(Interrupted by "
            "signal)\n"
            "10  4.0 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=11, si_uid=0, si_status=0} "
            "---\n"
            "10  4.1 restart_syscall(<... resuming interrupted clock_nanosleep ...>) = 0 <1.9>\n",
            {"10 sleeps 5.00", "10 clock_nanosleep interrupted", "10 gets SIGCHLD from 11, ignored, woke"},
            0},
        {"PollThatFindsNothing", "10  wait4(-1, 0x7ffc, WNOHANG, NULL) = 0\n", {}, 0},
        {"WaitidCollects",
            "10  waitid(P_PID, 11, {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=11, si_uid=0, si_status=0}, "
            "WEXITED, NULL) = 0\n",
            {"10 waits for 11", "10 collects 11"}, 0},
        {"UnknownCallIsSkipped", "10  getpid() = 10\n", {}, 0},
        {"CallStraceCouldNotTell", "11  ?\?\?( <unfinished ...>\n11  <... ??? resumed>) = ?\n", {}, 0},
        {"NotATraceLine", "strace: Process 10 attached\n", {}, 1},
        {"TimeOfDayStamp", "10  08:23:09.123456 kill(11, SIGQUIT) = 0\n", {"10 sends SIGQUIT to 11"}, 0},
        // Bytes that move by other calls than read and write: into and out
        // of iovecs and message headers, through sockets, and the kernel's
        // copies from one descriptor to another.
        {"ReadvShowsItsFirstBuffer",
            "10  readv(3</tmp/f>, [{iov_base=\"ab\", iov_len=2}, {iov_base=\"cd\", iov_len=2}], 2) = 4\n",
            {"10 reads 3 /tmp/f [ab…] 4"}, 0},
        {"WritevOfOneBuffer", "10  writev(1</dev/pts/0>, [{iov_base=\"hi\\n\", iov_len=3}], 1) = 3\n",
            {"10 writes 1 /dev/pts/0 [hi\n] 3"}, 0},
        // -yy names a device with its kind and numbers, which are not its path.
        {"DeviceNamedByMinusYY",
            "10  write(1</dev/null<char 1:3>>, \"hi\", 2) = 2\n10  read(0</dev/pts/1<char 136:1>>, \"y\", 1) "
            "= 1\n",
            {"10 writes 1 /dev/null [hi] 2", "10 reads 0 /dev/pts/1 [y] 1"}, 0},
        {"PreadAndPwrite",
            "10  pread64(3</tmp/f>, \"abc\", 3, 100) = 3\n10  pwrite64(3</tmp/f>, \"x\", 1, 7) = 1\n",
            {"10 reads 3 /tmp/f [abc] 3", "10 writes 3 /tmp/f [x] 1"}, 0},
        {"SendtoWithAnAddress",
            "10  sendto(3<UNIX-DGRAM:[7]>, \"hi\", 2, 0, {sa_family=AF_UNIX, sun_path=\"/tmp/s\"}, 110) = "
            "2\n",
            {"10 writes 3 UNIX-DGRAM:[7] [hi] 2"}, 0},
        {"RecvfromAndRecvmsg",
            "10  recvfrom(3<UNIX-STREAM:[7->8]>, \"pong\", 16, 0, NULL, NULL) = 4\n"
            "10  recvmsg(3<UNIX-STREAM:[7->8]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base=\"ok\", "
            "iov_len=4096}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, 0) = 2\n",
            {"10 reads 3 UNIX-STREAM:[7->8] [pong] 4", "10 reads 3 UNIX-STREAM:[7->8] [ok] 2"}, 0},
        {"SendmsgOfAMessage",
            "10  sendmsg(4<UNIX-STREAM:[8->7]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base=\"ping\", "
            "iov_len=4}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, MSG_NOSIGNAL) = 4\n",
            {"10 writes 4 UNIX-STREAM:[8->7] [ping] 4"}, 0},
        {"KernelCopies",
            "10  copy_file_range(3</a/blob>, NULL, 4</b/copy>, NULL, 9223372035781033984, 0) = 50000\n"
            "10  sendfile(1</dev/pts/0>, 3</a/blob>, NULL, 50000) = 50000\n"
            "10  splice(3<pipe:[5]>, NULL, 4</b/copy>, NULL, 65536, 0) = -1 EPIPE (Broken pipe)\n",
            {"10 copies 3 /a/blob to 4 /b/copy 50000", "10 copies 3 /a/blob to 1 /dev/pts/0 50000",
                "10 copies 3 pipe:[5] to 4 /b/copy -1 fails EPIPE"},
            0},
        // A wait whose arguments are cut off is a line that cannot be read.
        {"WaitidWithoutArguments", "4 1798137000.000000 waitid( <unfinished ...>\n", {}, 1},
        {"WaitidWithOneArgument", "10  waitid(P_PID) = 0\n", {}, 1},
        {"Wait4WithoutArguments", "10  wait4() = 11\n", {}, 1},
        // -T's field that holds no number of seconds is left out: the
        // next line bounds the sleep.
        {"CallTimeThatIsNoTime",
            "10  1.0 nanosleep({tv_sec=1, tv_nsec=0}, NULL) = 0 <1e308>\n"
            "10  1.5 nanosleep({tv_sec=1, tv_nsec=0}, NULL) = 0 <inf>\n"
            "10  2.0 +++ exited with 0 +++\n",
            {"10 sleeps 0.50", "10 sleeps 0.50", "10 exits 0"}, 0},
        // A stamp whose microseconds are past any number is no time.
        {"StampPastAnyTime", "10  " + std::string(305, '9') + ".5 kill(11, SIGQUIT) = 0\n", {}, 1},
    };
}

class TraceLines : public testing::TestWithParam<Lines> { };

TEST_P(TraceLines, ReadAsEvents)
{
    const Lines& l = GetParam();
    const timeline::Trace trace = timeline::read_trace(l.trace);
    std::vector<std::string> events;
    for (const Event& e : trace.events)
        events.push_back(summary(e));
    EXPECT_EQ(events, l.events);
    EXPECT_EQ(trace.stats.unparsed, l.unparsed);
}

INSTANTIATE_TEST_SUITE_P(Lines, TraceLines, testing::ValuesIn(tricky_lines()),
    [](const auto& info) { return std::string(info.param.name); });

// A recording that has just ended may ask whether a file is a FIFO that
// the run did not make: once for each file, before its first use, whose
// bytes then link its writer to its reader.
TEST(TraceReader, AsksOnceWhetherAFileIsAFifo)
{
    std::vector<std::string> asked;
    std::vector<std::string> events;
    timeline::TraceReader reader(
        [&](Event&& e) {
            events.push_back(
                summary(e) + (e.sources.empty() ? "" : " from " + std::to_string(e.sources[0].writer.pid)));
        },
        Detail::full,
        [&](const std::string& path) {
            asked.push_back(path);
            return path == "/tmp/f";
        });
    reader.feed("5  1.0 write(3</tmp/f>, \"x\", 1) = 1\n6  1.1 read(4</tmp/f>, \"x\", 1) = 1\n"
                "6  1.2 read(5</tmp/g>, \"y\", 1) = 1\n6  1.3 read(5</tmp/g>, \"y\", 1) = 1\n"
                "6  1.4 read(6<pipe:[7]>, \"\", 1) = 0\n");
    reader.finish();
    EXPECT_EQ(asked, (std::vector<std::string>{"/tmp/f", "/tmp/g"}));
    EXPECT_EQ(events,
        (std::vector<std::string>{"5 makes FIFO /tmp/f", "5 writes 3 /tmp/f [x] 1",
            "6 reads 4 /tmp/f [x] 1 from 5", "6 reads 5 /tmp/g [y] 1", "6 reads 5 /tmp/g [y] 1",
            "6 reads 6 pipe:[7] [] 0"}));
}

// A trace that stops while a process waits is drawn to its end, and the
// lane says so.
// Times and sizes are written as printf's "%.*f" writes them, ties and
// values just off a tie included, and so are values too large or too
// precise for a short way.
TEST(TimelineDrawing, WritesFixedDecimalsAsToCharsDoes)
{
    for (const double value : {0.0, -0.0, 0.5, 1.5, 2.5, 0.0005, 0.0015, 0.00049999, 0.125, 4.096, 999.9999,
             1000.0005, 123456.789, 999999999.5, 1e9, 1e15, 1e-300, -1.25})
        for (int decimals = 0; decimals <= 7; ++decimals) {
            std::array<char, 400> digits{};
            const auto end = std::to_chars(
                digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed, decimals)
                                 .ptr;
            std::string text;
            timeline::append_fixed(text, value, decimals);
            EXPECT_EQ(text, std::string(digits.data(), end)) << value << " to " << decimals;
        }
}

TEST(TimelineDrawing, MarksAProcessStillRunningWhenTheTraceStops)
{
    const auto trace =
        timeline::read_trace("20  1.000000 execve(\"/bin/selfsignal\", [\"selfsignal\"], 0x1) = 0\n"
                             "20  1.001000 clone(flags=SIGCHLD) = 21\n"
                             "20  1.002000 +++ exited with 0 +++\n"
                             "21  1.002500 rt_sigsuspend([], 8 <unfinished ...>\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 60, .colour = false}).text,
        "   time selfsignal (20)           child (21)\n"
        "─────── ───────────────           ──────────\n"
        "  0.000 │ exec selfsignal\n"
        "  0.001 ├───────── fork ──────────▶\n"
        "  0.002 │ exits 0                 │ waits for a signal\n"
        "  0.002                           │ still running\n");
}

// timeout signals its child again once it has ended, before collecting it:
// the call succeeds, nothing arrives, and the sender's note says so.
TEST(TimelineDrawing, SaysASignalWentToAProcessThatHadEnded)
{
    const auto trace = timeline::read_trace(
        "10  1.000000 execve(\"/bin/timeout\", [\"timeout\"], 0x1) = 0\n"
        "10  1.001000 clone(flags=SIGCHLD) = 11\n"
        "11  1.002000 +++ killed by SIGTERM +++\n"
        "10  1.003000 kill(11, SIGCONT) = 0\n"
        "10  1.004000 wait4(11, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM}], WNOHANG, NULL) = 11\n"
        "10  1.005000 +++ exited with 124 +++\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 72, .colour = false}).text,
        "   time timeout (10)                    child (11)\n"
        "─────── ────────────                    ──────────\n"
        "  0.000 │ exec timeout\n"
        "  0.001 ├──────────── fork ─────────────▶\n"
        "  0.002 │                               │ killed by SIGTERM\n"
        "  0.003 │ SIGCONT to 11, which has ended\n"
        "  0.004 │ collects 11 (killed by\n"
        "        │ SIGTERM)\n"
        "  0.005 │ exits 124\n");
}

// A lane's notes keep the order of its calls: a signal whose delivery
// came after its sender's next call began is drawn before that call; and a
// sleep that a signal ended early says how much of what it asked it slept,
// and which signal interrupted it.
TEST(TimelineDrawing, KeepsEachLanesOwnOrder)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"10  1.000000 execve(\"/bin/sh\", [\"sh\"], 0x1) = 0\n"
         "10  1.001000 clone(flags=SIGCHLD) = 11\n"
         "11  1.001500 rt_sigsuspend([], 8 <unfinished ...>\n"
         "10  1.100000 kill(11, SIGTERM) = 0\n"
         "10  1.100200 wait4(11,  <unfinished ...>\n"
         "11  1.100500 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)\n"
         "11  1.100500 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
         "11  1.100900 +++ killed by SIGTERM +++\n"
         "10  1.101000 <... wait4 resumed>[{WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM}], 0, NULL) = 11\n"
         "10  1.102000 +++ exited with 0 +++\n",
            "   time sh (10)                         child (11)\n"
            "─────── ───────                         ──────────\n"
            "  0.000 │ exec sh\n"
            "  0.001 ├──────────── fork ─────────────▶\n"
            "  0.002 │                               │ waits for a signal\n"
            "  0.100 ├─────────── SIGTERM ───────────▶\n"
            "  0.100 │ waits for its child           │\n"
            "  0.101 │                               │ SIGTERM ends it\n"
            "  0.101 │                               │ killed by SIGTERM\n"
            "  0.101 │ collects 11 (killed by\n"
            "        │ SIGTERM)\n"
            "  0.102 │ exits 0\n"},
        {"20  1.000000 clone(flags=SIGCHLD) = 21\n"
         "21  1.001000 nanosleep({tv_sec=1, tv_nsec=0}, {tv_sec=0, tv_nsec=700000000}) = -1 EINTR "
         "(Interrupted system call) <0.300000>\n"
         "21  1.301100 --- SIGALRM {si_signo=SIGALRM, si_code=SI_KERNEL} ---\n"
         "21  1.301200 +++ exited with 0 +++\n"
         "20  1.400000 +++ exited with 0 +++\n",
            "   time process (20)                    child (21)\n"
            "─────── ────────────                    ──────────\n"
            "  0.000 ├──────────── fork ─────────────▶\n"
            "  0.001 │                               │ sleeps 0.3 s of 1 s, until\n"
            "        │                               │ SIGALRM interrupted it\n"
            "  0.301 ╌╌╌╌╌ SIGALRM from a timer ╌╌╌╌╌▶\n"
            "  0.301 │                               │ SIGALRM arrives\n"
            "  0.301 │                               │ exits 0\n"
            "  0.400 │ exits 0\n"},
    };
    for (const auto& [trace, drawing] : cases)
        EXPECT_EQ(timeline::draw(timeline::read_trace(trace), {.width = 72, .colour = false}).text, drawing);
}

// A Ctrl-C comes from the terminal, outside the traced processes; it kills
// the child, which has no handler, and is caught by the parent, which does.
TEST(TimelineDrawing, TellsACaughtSignalFromOneThatKills)
{
    const auto trace = timeline::read_trace(
        "30  1.000 clone(flags=SIGCHLD) = 31\n"
        "31  1.001 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>\n"
        "30  1.002 rt_sigsuspend([], 8 <unfinished ...>\n"
        "31  2.000 --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---\n"
        "31  2.000 +++ killed by SIGINT +++\n"
        "30  2.000 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)\n"
        "30  2.000 --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---\n"
        "30  2.001 rt_sigreturn({mask=[]}) = -1 EINTR (Interrupted system call)\n"
        "30  2.002 +++ exited with 0 +++\n");
    std::vector<std::string> notes;
    for (const timeline::Row& row : timeline::lay_out(trace, timeline::plan(trace, 3))) {
        if (row.shape == timeline::Shape::arrow)
            notes.push_back(
                std::to_string(row.from) + " -> " + std::to_string(row.to) + " " + row.label.text);
        for (const timeline::Cell& cell : row.cells)
            notes.push_back(std::to_string(cell.column) + ": " + cell.note.text);
    }
    // Row by row, in the order they happened.
    const std::vector<std::string> expected{
        "0 -> 1 fork",
        "1: sleeps 5 s",
        "0: waits for a signal",
        "-1 -> 1 SIGINT from the terminal",
        "1: SIGINT ends it",
        "1: killed by SIGINT",
        "0: ◀ SIGINT from the terminal",
        "0: SIGINT caught, ends its wait",
        "0: exits 0",
    };
    EXPECT_EQ(notes, expected);
}

// What a traced program writes must not drive the user's terminal, nor
// break the SVG: C1 controls, surrogates, U+FFFE and values past U+10FFFF
// show as U+FFFD; runs of spaces stay.
TEST(TimelineDrawing, EscapesWhatATerminalOrXmlWouldObey)
{
    const auto drawn =
        timeline::draw(timeline::read_trace("20  1.0 write(1</dev/pts/1>, \"\\302\\233[2J \\355\\240\\200 "
                                            "\\357\\277\\276 \\364\\220\\200\\200 a  b\", 20) = 20\n"),
            {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (20)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"�[2J ��� ��� ���� a  b\" to the terminal\n"
        "  0.000 │ still running\n");
    EXPECT_NE(
        drawn.svg.find(R"(<svg xmlns="http://www.w3.org/2000/svg" xml:space="preserve")"), std::string::npos);
    EXPECT_NE(drawn.svg.find(">writes &quot;�[2J ��� ��� ���� a  b&quot; to the terminal</text>"),
        std::string::npos)
        << drawn.svg;
}

// Bytes that are no text are shown as their count, never as a row of
// pictures of controls; text with a few controls or accents stays text.
TEST(TimelineDrawing, ShowsBinaryDataAsItsCount)
{
    const auto drawn =
        timeline::draw(timeline::read_trace(
                           "10  1.0 read(3</home/u/x.pyc>, \"\\247\\r\\r\\n\\0\\0\\0\\0\"..., 8192) = 5120\n"
                           "10  1.1 write(1</dev/pts/0>, \"\\37\\213\\10\\0\\0\\0\", 6) = 6\n"
                           "10  1.2 read(4</home/u/notes>, \"caf\\303\\251\\tok\\33[1m\\n\", 12) = 12\n"
                           "10  1.3 +++ exited with 0 +++\n"),
            {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ reads 5.1 kB of binary data from x.pyc\n"
        "  0.100 │ writes 6 bytes of binary data to the terminal\n"
        "  0.200 │ reads \"café⇥ok␛[1m\" from notes\n"
        "  0.300 │ exits 0\n");
    // ASCII is told eight bytes at a time: one control in eight is still
    // text, more is not; a NUL anywhere is not; tabs and line ends are.
    EXPECT_EQ(
        timeline::draw(timeline::read_trace(
                           "10  1.0 write(1</dev/pts/0>, \"\\33[1mbold\\33[0m ok!\", 16) = 16\n"
                           "10  1.1 write(1</dev/pts/0>, \"\\33[1m\\33[0m\\33[2Kxyz\", 15) = 15\n"
                           "10  1.2 write(1</dev/pts/0>, \"ab\\0cdefghij\", 11) = 11\n"
                           "10  1.3 write(1</dev/pts/0>, \"a\\tb\\tc\\td\\te\\tf\\tg\\th\\n\", 16) = 16\n"
                           "10  1.4 +++ exited with 0 +++\n"),
            {.width = 80, .colour = false})
            .text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"␛[1mbold␛[0m ok!\" to the terminal\n"
        "  0.100 │ writes 15 bytes of binary data to the terminal\n"
        "  0.200 │ writes 11 bytes of binary data to the terminal\n"
        "  0.300 │ writes \"a⇥b⇥c⇥d⇥e⇥f⇥g⇥h\" to the terminal\n"
        "  0.400 │ exits 0\n");
}

// A socket is named by its number, whatever -yy says it is connected to.
TEST(TimelineDrawing, NamesASocket)
{
    const auto drawn = timeline::draw(
        timeline::read_trace(
            "10  1.0 sendto(3<UNIX-STREAM:[7->8]>, \"ping\", 4, 0, NULL, 0) = 4\n"
            "10  1.1 recvfrom(3<TCP:[127.0.0.1:80->127.0.0.1:5000]>, \"pong\", 16, 0, NULL, NULL) = 4\n"
            "10  1.2 +++ exited with 0 +++\n"),
        {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"ping\" into socket 1\n"
        "  0.100 │ reads \"pong\" from socket 2\n"
        "  0.200 │ exits 0\n");
}

// Counts that no real run reaches add up to the largest, not round to
// a negative.
TEST(TimelineDrawing, SaturatesACountPastTheLargest)
{
    const std::string write = "write(3</tmp/x>, \"a\"..., 9223372036854775807) = 9223372036854775807\n";
    const auto drawn = timeline::draw(
        timeline::read_trace("10  1.0 " + write + "10  1.1 " + write + "10  1.2 +++ exited with 0 +++\n"),
        {.width = 60, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes 9223372036.9 GB to x in 2 calls\n"
        "  0.200 │ exits 0\n");
}

// Wide characters take two columns and combining marks none, wherever a
// note is cut or wrapped; bidi and other format controls, which would
// reorder what a terminal shows after them, show as U+FFFD.  No line is
// wider than the drawing.
TEST(TimelineDrawing, FitsWideTextAndHidesBidiControls)
{
    const std::string text = "\346\227\245\346\234\254\350\252\236\343\201\256\346\226\207\345\255\227"
                             "\345\210\227\343\202\222\350\241\250\347\244\272\343\201\231\343\202\213 "
                             "e\314\201t\303\251 \342\200\256abc\342\201\246x\357\273\277 "
                             "\360\237\230\200\360\237\230\200\360\237\230\200 "
                             "\346\227\245\346\234\254\350\252\236\346\227\245\346\234\254\350\252\236"
                             "\346\227\245\346\234\254\350\252\236";
    const auto drawn = timeline::draw(timeline::read_trace("10  1.0 write(1</dev/pts/0>, \"" + text +
                                          "\", 200) = 200\n10  1.1 +++ exited with 0 +++\n"),
        {.width = 40, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"日本語の文字列を表示す\n"
        "        │ る e\u0301té \uFFFDabc\uFFFDx\uFFFD 😀😀😀\n"
        "        │ 日本語日本語日本語\" to the te…\n"
        "  0.100 │ exits 0\n");
    std::istringstream lines(drawn.text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(display_columns(line), 40U) << line;
    // At the narrowest width, even the drawing of nothing fits.
    EXPECT_EQ(
        timeline::draw(timeline::read_trace("x\n"), {.width = 20, .colour = false}).text, "(no process)\n");
}

// A label longer than any buffer is written whole, inside its tag.
TEST(TimelineDrawing, WritesALongLabelWhole)
{
    const std::string name = "SIG" + std::string(600, 'X');
    const auto drawn = timeline::draw(timeline::read_trace("20  1.0 clone(flags=SIGCHLD) = 21\n21  1.1 --- " +
                                          name + " {si_signo=SIGUSR1, si_code=SI_USER, si_pid=20} ---\n"),
        {});
    EXPECT_NE(drawn.svg.find(">" + name + "</text>\n"), std::string::npos);
}

// The SVG shows a lane's head whole, on as many lines as it takes, where
// the text cuts it to its column; and it has a column of its own for each
// of 20 processes alive at once, which the text's 80 columns fold into
// "others".
TEST(TimelineDrawing, GivesTheSvgItsOwnLanes)
{
    std::string trace = "10  1.000 execve(\"/bin/sh\", [\"sh\"], 0x1) = 0\n"
                        "10  1.001 clone(flags=SIGCHLD) = 11\n"
                        "11  1.002 execve(\"/bin/sleep\", [\"sleep\", \"0.1\"], 0x1) = 0\n"
                        "11  1.102 +++ exited with 0 +++\n"
                        "10  1.103 clone(flags=SIGCHLD) = 12\n"
                        "12  1.104 execve(\"/bin/sh\", [\"sh\", \"-c\", \"echo failing build step number one "
                        ">&2; exit 3\"], 0x1) = 0\n"
                        "12  1.105 +++ exited with 3 +++\n";
    for (int pid = 20; pid < 40; ++pid)
        trace += "10  2.0 clone(flags=SIGCHLD) = " + std::to_string(pid) + "\n";
    for (int pid = 20; pid < 40; ++pid)
        trace += std::to_string(pid) + "  3.0 +++ exited with 0 +++\n";
    trace += "10  4.0 +++ exited with 3 +++\n";
    const auto drawn = timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false});
    EXPECT_NE(drawn.text.find("sh -c 'echo faili… (12)"), std::string::npos) << drawn.text;
    EXPECT_NE(
        drawn.svg.find(">sh -c 'echo failing build step<tspan x=\"338\" dy=\"15\">number one &gt;&amp;2; "
                       "exit 3' (12)</tspan></text>"),
        std::string::npos)
        << drawn.svg;
    EXPECT_NE(drawn.text.find(" others"), std::string::npos);
    EXPECT_EQ(drawn.svg.find(" others"), std::string::npos);
    EXPECT_NE(drawn.svg.find(">child 22 (39)</text>"), std::string::npos);
}

// The system's own files, read around every program's work, are left out
// unless asked for.
TEST(TimelineDrawing, ShowsTheSystemsOwnFilesOnlyWithAll)
{
    const auto trace = timeline::read_trace("20  1.0 read(3</etc/locale.alias>, \"# Locale\", 4096) = 8\n"
                                            "20  1.1 read(4</home/u/notes>, \"todo\", 4096) = 4\n"
                                            "20  1.2 +++ exited with 0 +++\n");
    std::vector<std::string> notes;
    for (const bool all : {false, true})
        for (const timeline::Row& row : timeline::lay_out(
                 trace, timeline::plan(trace, 3), {.all = all, .sender_name = {}, .on_path = {}}))
            for (const timeline::Cell& cell : row.cells)
                notes.push_back(cell.note.text);
    EXPECT_EQ(notes,
        (std::vector<std::string>{"reads \"todo\" from notes", "exits 0",
            "reads 2 files, 12 bytes: locale.alias, notes", "exits 0"}));
}

TEST(TimelineDrawing, ColoursOnlyWhenAsked)
{
    const auto trace = timeline::read_trace("20  1.0 +++ exited with 3 +++\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 80, .colour = false}).text.find('\x1b'), std::string::npos);
    EXPECT_NE(timeline::draw(trace, {.width = 80, .colour = true}).text.find("\x1b[35m"), std::string::npos);
}

// A note longer than its column goes on in the lines below, up to three,
// and only then is cut; the SVG shows it whole, broken between words.
// A lane's head cut to its column keeps its pid, so that heads such as
// make's "sh -c '...' (12)" can still be told apart.
TEST(TimelineDrawing, CutsATitlesRoleAndKeepsItsPid)
{
    struct Case {
        const char* title;
        std::size_t columns;
        const char* shown;
    };
    for (const auto& [title, columns, shown] : std::vector<Case>{
             {"sh -c 'sleep 0.2; echo a' (12)", 20, "sh -c 'sleep 0… (12)"},
             {"sleep 0.1 (123)", 15, "sleep 0.1 (123)"}, // fits whole
             {"a role (not a pid)", 10, "a role (n…"}, // cut as any text
             {"x (1234567890123456789)", 12, "x (12345678…"}, // no room for the pid
         })
        EXPECT_EQ(timeline::utf8(timeline::cut_title(title, columns)), shown) << title;
}

TEST(TimelineDrawing, WrapsALongNoteOnThreeLines)
{
    const std::string words = "one two three four five six seven eight nine ten eleven";
    const auto trace = timeline::read_trace("20  1.0 clone(flags=SIGCHLD) = 21\n"
                                            "20  1.1 write(1</dev/pts/1>, \"" +
        words.substr(0, 40) +
        "\", 40) = 40\n"
        "21  1.1 write(1</dev/pts/1>, \"" +
        words +
        "\", 55) = 55\n"
        "20  1.2 +++ exited with 0 +++\n21  1.2 +++ exited with 0 +++\n");
    const auto drawn = timeline::draw(trace, {.width = 60, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (20)              child (21)\n"
        "─────── ────────────              ──────────\n"
        "  0.000 ├───────── fork ──────────▶\n"
        "  0.100 │ writes \"one two three   │ writes \"one two three\n"
        "        │ four five six seven     │ four five six seven\n"
        "        │ eight \" to the terminal │ eight nine ten eleven\" …\n"
        "  0.200 │ exits 0                 │ exits 0\n");
    // In the SVG, broken at a space, which no line begins with.
    EXPECT_NE(
        drawn.svg.find("eleven&quot;<tspan x=\"348\" dy=\"15\">to the terminal</tspan>"), std::string::npos)
        << drawn.svg;
}

// A note whose break falls on a space just past its column keeps the next
// lane's lifeline.
TEST(TimelineDrawing, WrapsAtTheColumnsEdgeWithoutCoveringALifeline)
{
    const auto trace = timeline::read_trace(
        "20  1.0 clone(flags=SIGCHLD) = 21\n"
        "20  1.1 write(1</tmp/tour.log>, \"Le travail est termin\\303\\251\\n\", 24) = 24\n"
        "20  1.2 +++ exited with 0 +++\n21  1.2 +++ exited with 0 +++\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 80, .colour = false}).text,
        "   time process (20)                        child (21)\n"
        "─────── ────────────                        ──────────\n"
        "  0.000 ├────────────── fork ───────────────▶\n"
        "  0.100 │ writes \"Le travail est terminé\" to│\n"
        "        │ tour.log                          │\n"
        "  0.200 │ exits 0                           │ exits 0\n");
}

// What a read took from a stream, and from whom: the rows of a few
// processes' calls, an arrow as "FROM→TO: label", a note as "PID: text".
struct Conversation {
    const char* name;
    std::string trace;
    std::vector<std::string> rows;
};

void PrintTo(const Conversation& c, std::ostream* os) { *os << c.name; }

std::vector<Conversation> conversations()
{
    const std::string forks = "1  1.00 clone(flags=SIGCHLD) = 2\n1  1.01 clone(flags=SIGCHLD) = 3\n";
    const std::vector<std::string> forked = {"0→1: fork", "0→2: fork"};
    const auto with = [&](std::vector<std::string> rows) {
        rows.insert(rows.begin(), forked.begin(), forked.end());
        return rows;
    };
    return {
        {"OneWriteReadInTwoReads",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"abcd\", 4) = 4\n3  1.20 read(0<pipe:[9]>, \"ab\", 2) = 2\n"
                "3  1.30 read(0<pipe:[9]>, \"cd\", 2) = 2\n",
            with({"2: writes \"abcd\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: 4 bytes in 2 reads"})},
        {"TwoWritersIntoOneReader",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n3  1.20 read(0<pipe:[9]>, \"ab\", 9) = 2\n"
                "1  1.30 write(4<pipe:[9]>, \"cd\", 2) = 2\n3  1.40 read(0<pipe:[9]>, \"cd\", 9) = 2\n",
            with({"2: writes \"ab\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: \"ab\"",
                "1: writes \"cd\" into pipe 1", "0→2: pipe 1: \"cd\""})},
        {"AReadThatSpansTwoWrites",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n1  1.20 write(4<pipe:[9]>, \"cd\", 2) = 2\n"
                "3  1.30 read(0<pipe:[9]>, \"abcd\", 9) = 4\n",
            with({"2: writes \"ab\" into pipe 1 (child 1 → child 2)", "1: writes \"cd\" into pipe 1",
                "1→2: pipe 1: \"ab\"", "0→2: pipe 1: \"cd\""})},
        // Bytes written below a run's arrow start an arrow of their own.
        {"WritesAndReadsInTurn",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"a\", 1) = 1\n3  1.20 read(0<pipe:[9]>, \"a\", 9) = 1\n"
                "2  1.30 write(1<pipe:[9]>, \"b\", 1) = 1\n3  1.40 read(0<pipe:[9]>, \"b\", 9) = 1\n",
            with({"2: writes \"a\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: \"a\"",
                "2: writes \"b\" into pipe 1", "1→2: pipe 1: \"b\""})},
        {"AWriteThatIsNeverRead", forks + "2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n",
            with({"2: writes \"ab\" into pipe 1 (from child 1)"})},
        // Its writer was not traced, or the trace began late.
        {"AReaderThatNeverSawTheWrite", forks + "3  1.10 read(0<pipe:[9]>, \"ab\", 9) = 2\n",
            with({"3: reads \"ab\" from pipe 1 (to child 2)"})},
        // strace prints the read's end before the write's: the bytes were
        // in the pipe once the write began.
        {"AReadThatEndsBeforeItsWrite",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"ab\", 2 <unfinished ...>\n"
                "3  1.11 read(0<pipe:[9]>, \"ab\", 9) = 2\n2  1.12 <... write resumed>) = 2\n",
            with({"2: writes \"ab\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: \"ab\""})},
        // Each send is one message, read whole or cut, never joined to the next.
        {"ADatagramSocket",
            forks +
                "2  1.10 sendto(3<UNIX-DGRAM:[7->8]>, \"ab\", 2, 0, NULL, 0) = 2\n"
                "2  1.20 sendto(3<UNIX-DGRAM:[7->8]>, \"cd\", 2, 0, NULL, 0) = 2\n"
                "3  1.30 recvfrom(4<UNIX-DGRAM:[8->7]>, \"a\", 1, 0, NULL, NULL) = 1\n"
                "3  1.35 write(1</dev/pts/0>, \"x\", 1) = 1\n"
                "3  1.40 recvfrom(4<UNIX-DGRAM:[8->7]>, \"cd\", 9, 0, NULL, NULL) = 2\n",
            with({"2: writes 4 bytes into socket 1 in 2 calls", "1→2: socket 1: \"a\"",
                "3: writes \"x\" to the terminal", "1→2: socket 1: \"cd\""})},
        // A connected stream socket: what one end sends, the other receives.
        {"ASocketPair",
            forks +
                "2  1.10 sendto(3<UNIX-STREAM:[7->8]>, \"ping\", 4, 0, NULL, 0) = 4\n"
                "3  1.20 recvfrom(4<UNIX-STREAM:[8->7]>, \"ping\", 9, 0, NULL, NULL) = 4\n"
                "3  1.30 sendto(4<UNIX-STREAM:[8->7]>, \"pong\", 4, 0, NULL, 0) = 4\n"
                "2  1.40 recvfrom(3<UNIX-STREAM:[7->8]>, \"pong\", 9, 0, NULL, NULL) = 4\n",
            with({"2: writes \"ping\" into socket 1", "1→2: socket 1: \"ping\"",
                "3: writes \"pong\" into socket 1", "2→1: socket 1: \"pong\""})},
        // A FIFO that a traced mknod made is a stream between processes
        // that share no pipe; its name is its path.
        {"AFifo",
            forks +
                "1  1.05 mknodat(AT_FDCWD, \"f\", S_IFIFO|0666) = 0\n"
                "2  1.10 write(1</tmp/f>, \"hi\", 2) = 2\n3  1.20 read(3</tmp/f>, \"hi\", 9) = 2\n",
            with({"2: writes \"hi\" into f (child 1 → child 2)", "1→2: f: \"hi\""})},
        // What a process reads back of its own writes is a note, and takes
        // those bytes, not the next writer's.  A writer that has ended keeps
        // its column until its bytes are read: a lane forked meanwhile takes
        // another, and the arrow starts where the writer was.
        {"AProcessReadsWhatItWrote",
            forks +
                "1  1.10 write(4<pipe:[9]>, \"+\", 1) = 1\n2  1.20 write(4<pipe:[9]>, \"-\", 1) = 1\n"
                "1  1.30 read(3<pipe:[9]>, \"+\", 1) = 1\n3  1.40 read(3<pipe:[9]>, \"-\", 1) = 1\n"
                "3  1.45 write(1</dev/pts/0>, \"x\", 1) = 1\n"
                "2  1.50 write(4<pipe:[9]>, \"*\", 1) = 1\n2  1.60 +++ exited with 0 +++\n"
                "1  1.70 clone(flags=SIGCHLD) = 4\n3  1.80 read(3<pipe:[9]>, \"*\", 1) = 1\n",
            with({"1: writes \"+\" into pipe 1 (process → process)",
                "2: writes 2 bytes into pipe 1 in 2 calls", "1: reads \"+\" from pipe 1",
                "1→2: pipe 1: \"-\"", "3: writes \"x\" to the terminal", "2: exits 0", "0→3: fork",
                "1→2: pipe 1: \"*\""})},
    };
}

class Conversations : public testing::TestWithParam<Conversation> { };

TEST_P(Conversations, TellWhoseBytesEachReadTook)
{
    const Conversation& c = GetParam();
    const auto trace = timeline::read_trace(c.trace);
    std::vector<std::string> rows;
    for (const timeline::Row& row : timeline::lay_out(trace, timeline::plan(trace, 8))) {
        if (row.shape == timeline::Shape::arrow)
            rows.push_back(std::to_string(row.from) + "→" + std::to_string(row.to) + ": " + row.label.text);
        if (row.shape == timeline::Shape::notes)
            for (const timeline::Cell& cell : row.cells)
                if (cell.note.text != "still running")
                    rows.push_back(std::to_string(cell.column + 1) + ": " + cell.note.text);
    }
    EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, Conversations, testing::ValuesIn(conversations()),
    [](const auto& info) { return std::string(info.param.name); });

// Places are named by the drawing's rules, and their names, whatever bytes
// they hold, are escaped as all text is: a terminal obeys none of them.
TEST(TimelineDrawing, NamesEachPlaceItTouched)
{
    const auto trace = timeline::read_trace(
        "10  1.0 read(3</repo/.git/HEAD>, \"ref\", 9) = 3\n"
        "10  1.1 write(1</dev/pts/0>, \"a\", 1) = 1\n"
        "10  1.2 read(3</repo/.git/logs/HEAD>, \"0000\", 9) = 4\n"
        "10  1.3 write(1</dev/null>, \"b\", 1) = 1\n"
        "10  1.4 read(3</tmp/a/x>, \"1\", 9) = 1\n10  1.5 read(3</tmp/a/x>, \"\", 9) = 0\n"
        "10  1.6 write(1</dev/pts/0>, \"c\", 1) = 1\n"
        "10  1.7 read(3</tmp/b/x>, \"2\", 9) = 1\n"
        "10  1.8 write(2</tmp/x\\n\\33[2Jy>, \"d\", 1) = 1\n"
        "10  1.9 write(5, \"e\", 1) = 1\n"
        "10  2.0 +++ exited with 0 +++\n");
    const auto drawn = timeline::draw(trace, {.width = 60, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ reads \"ref\" from .git/HEAD\n"
        "  0.100 │ writes \"a\" to the terminal\n"
        "  0.200 │ reads \"0000\" from logs/HEAD\n"
        "  0.300 │ writes \"b\" to /dev/null\n"
        "  0.400 │ reads \"1\" from a/x\n"
        "  0.600 │ writes \"c\" to the terminal\n"
        "  0.700 │ reads \"2\" from b/x\n"
        "  0.800 │ stderr \"d\" to x↵␛[2Jy\n"
        "  0.900 │ writes \"e\" to descriptor 5\n"
        "  1.000 │ exits 0\n");
    EXPECT_NE(drawn.svg.find(">stderr &quot;d&quot; to x↵␛[2Jy</text>"), std::string::npos);
}

// A run of reads of files, with nothing else between, is one note.
TEST(TimelineDrawing, FoldsARunOfFileReads)
{
    std::string trace;
    for (int i = 0; i < 30; ++i) {
        const std::string name = (i < 10 ? "part0" : "part") + std::to_string(i) + ".txt";
        trace += "10  1." + std::to_string(10 + i) + " read(3</d/" + name + ">, \"12345678\", 99) = 8\n";
        trace += "10  1." + std::to_string(10 + i) + " read(3</d/" + name + ">, \"\", 99) = 0\n";
    }
    trace += "10  2.0 +++ exited with 0 +++\n";
    EXPECT_EQ(timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false}).text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ reads 30 files, 240 bytes: part00.txt … part29.txt\n"
        "  0.900 │ exits 0\n");
}

// The critical path of a few processes' calls: each link as "PID what
// SECONDS", where the path came to it from another ("forked by PID",
// "woken by PID"), in time order; the links add up to the run.
struct PathCase {
    const char* name;
    std::string trace;
    std::vector<std::string> path;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

std::vector<PathCase> path_cases()
{
    return {
        {"AChildsSleep",
            "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.1 wait4(-1,  <unfinished ...>\n"
            "2  1.2 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0}, NULL) = 0 <1.000000>\n"
            "2  2.3 +++ exited with 0 +++\n1  2.3 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == "
            "0}], 0, NULL) = 2\n"
            "1  2.5 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.200", "2 sleeps 1.000", "2 runs 0.100", "1 woken by 2 runs 0.200"}},
        // The reader waited on the writer, and the writer on its sleep.
        {"ThroughAPipe",
            "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.0 clone(flags=SIGCHLD) = 3\n1  1.1 wait4(3,  <unfinished "
            "...>\n"
            "3  1.1 read(0<pipe:[9]>,  <unfinished ...>\n"
            "2  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=500000000}, NULL) = 0 <0.500000>\n"
            "2  1.7 write(1<pipe:[9]>, \"hi\", 2) = 2\n3  1.7 <... read resumed>\"hi\", 9) = 2\n"
            "2  1.8 +++ exited with 0 +++\n3  1.9 +++ exited with 0 +++\n"
            "1  1.9 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 3\n"
            "1  2.0 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.100", "2 sleeps 0.500", "2 runs 0.100", "3 woken by 2 runs 0.200",
                "1 woken by 3 runs 0.100"}},
        // A wait for a signal waited on its sender.
        {"ThroughASignal",
            "1  1.0 rt_sigaction(SIGUSR1, {sa_handler=0x55, sa_mask=[], sa_flags=SA_RESTORER, "
            "sa_restorer=0x7f}, "
            "NULL, 8) = 0\n1  1.0 clone(flags=SIGCHLD) = 2\n1  1.0 rt_sigsuspend([], 8 <unfinished ...>\n"
            "2  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=500000000}, NULL) = 0 <0.500000>\n"
            "2  1.6 kill(1, SIGUSR1) = 0\n"
            "1  1.6 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=2, si_uid=0} ---\n"
            "1  1.6 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)\n"
            "1  1.7 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.000", "2 sleeps 0.500", "2 runs 0.100", "1 woken by 2 runs 0.100"}},
        // Of two children that end at once, the one whose wait blocked is
        // the link: the other's returned at once, its child already ended.
        {"ATie",
            "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.0 clone(flags=SIGCHLD) = 3\n1  1.1 wait4(-1,  <unfinished "
            "...>\n"
            "2  1.5 +++ exited with 0 +++\n3  1.5 +++ exited with 0 +++\n"
            "1  1.5 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2\n"
            "1  1.5 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 3\n1  1.6 +++ exited with "
            "0 +++\n",
            {"2 forked by 1 runs 0.500", "1 woken by 2 runs 0.100"}},
        // A read whose bytes were there when it began held nobody up: a
        // recursive make's top reads back a token that the sub-make gave
        // long before; what it waited for is the sub-make, and its sleep.
        {"ATokenAlreadyThere",
            "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n1  1.0 wait4(-1,  <unfinished ...>\n"
            "2  1.1 write(4<pipe:[7]>, \"+\", 1) = 1 <0.000010>\n2  1.1 clone(child_stack=NULL, "
            "flags=SIGCHLD) = 3\n"
            "2  1.1 wait4(-1,  <unfinished ...>\n"
            "3  1.2 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0}, NULL) = 0 <1.000000>\n"
            "3  2.2 +++ exited with 0 +++\n"
            "2  2.2 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 3\n"
            "2  2.3 +++ exited with 0 +++\n"
            "1  2.3 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2\n"
            "1  2.3 read(3<pipe:[7]>, \"+\", 1) = 1 <0.000005>\n1  2.4 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.100", "3 forked by 2 runs 0.100", "3 sleeps 1.000", "3 runs 0.000",
                "2 woken by 3 runs 0.100", "1 woken by 2 runs 0.100"}},
        // A wait that a trap's signal cut short ends where its call
        // returned: the path goes through the sender, not the child that
        // outlives the run.
        {"AWaitCutByATrap",
            "1  1.0 rt_sigaction(SIGTERM, {sa_handler=0x55, sa_mask=[], sa_flags=SA_RESTORER, "
            "sa_restorer=0x7f}, NULL, 8) = 0\n"
            "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n1  1.0 clone(child_stack=NULL, "
            "flags=SIGCHLD) = 3\n"
            "1  1.0 wait4(-1,  <unfinished ...>\n"
            "2  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=2, tv_nsec=0},  <unfinished ...>\n"
            "3  1.3 kill(1, SIGTERM) = 0\n3  1.3 +++ exited with 0 +++\n"
            "1  1.3 <... wait4 resumed>0x7ffd, 0, NULL) = ? ERESTARTSYS (To be restarted if SA_RESTART is "
            "set)\n"
            "1  1.3 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=3, si_uid=0} ---\n"
            "1  1.3 rt_sigreturn({mask=[]}) = 61\n1  1.35 +++ exited with 0 +++\n"
            "2  3.0 <... clock_nanosleep resumed>NULL) = 0\n2  3.0 +++ exited with 0 +++\n",
            {"3 forked by 1 runs 0.300", "1 woken by 3 runs 0.050"}},
        // A join waits on the thread's id, which the kernel clears, and
        // wakes, as the thread ends.
        {"AThreadJoin",
            "1  1.0 "
            "clone3({flags=CLONE_VM|CLONE_THREAD|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, "
            "child_tid=0x7f10, parent_tid=0x7f10, exit_signal=0, stack=0x7f00, stack_size=0x7fff00, "
            "tls=0x7f20} => {parent_tid=[2]}, 88) = 2 <0.000050>\n"
            "1  1.0 futex(0x7f10, FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME, 2, NULL, FUTEX_BITSET_MATCH_ANY "
            "<unfinished ...>\n"
            "2  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=300000000}, NULL) = 0 <0.300000>\n"
            "2  1.4 exit(0) = ?\n2  1.4 +++ exited with 0 +++\n1  1.4 <... futex resumed>) = 0\n"
            "1  1.5 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.100", "2 sleeps 0.300", "1 woken by 2 runs 0.100"}},
        // A lock's waiter waits on the thread that wakes it.
        {"AFutexWake",
            "1  1.0 clone3({flags=CLONE_VM|CLONE_THREAD, exit_signal=0, stack=0x7f00, stack_size=0x7fff00}, "
            "88) = 2 <0.000050>\n"
            "1  1.0 futex(0x55a0, FUTEX_WAIT_BITSET_PRIVATE|FUTEX_CLOCK_REALTIME, 0, NULL, "
            "FUTEX_BITSET_MATCH_ANY <unfinished ...>\n"
            "2  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=200000000}, NULL) = 0 <0.200000>\n"
            "2  1.3 futex(0x55a0, FUTEX_WAKE_PRIVATE, 1) = 1 <0.000010>\n1  1.3 <... futex resumed>) = 0\n"
            "2  1.4 +++ exited with 0 +++\n1  1.5 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.100", "2 sleeps 0.200", "1 woken by 2 runs 0.200"}},
        // A select woken by a write waits on its writer; the read after it
        // finds the bytes there, and holds nobody up.
        {"ASelectWokenByAWrite",
            "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n"
            "1  1.0 pselect6(4, [3<pipe:[5]>], NULL, NULL, NULL, NULL <unfinished ...>\n"
            "2  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=300000000}, NULL) = 0 <0.300000>\n"
            "2  1.4 write(4<pipe:[5]>, \"x\", 1) = 1 <0.000010>\n1  1.4 <... pselect6 resumed>) = 1 (in "
            "[3])\n"
            "1  1.41 read(3<pipe:[5]>, \"x\", 1) = 1 <0.000005>\n1  1.5 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.100", "2 sleeps 0.300", "1 woken by 2 runs 0.100"}},
        // A FIFO made before the run, that a stat shows, is a stream: its
        // reader waited on its writer.
        {"AFifoMadeBeforeTheRun",
            "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n"
            "1  1.0 fstat(3</tmp/f>, {st_mode=S_IFIFO|0644, st_size=0, ...}) = 0\n"
            "1  1.0 read(3</tmp/f>,  <unfinished ...>\n"
            "2  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=400000000}, NULL) = 0 <0.400000>\n"
            "2  1.5 write(1</tmp/f>, \"hi\", 2) = 2 <0.000010>\n1  1.5 <... read resumed>\"hi\", 9) = 2\n"
            "1  1.6 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.100", "2 sleeps 0.400", "1 woken by 2 runs 0.100"}},
        // A run cut short ends where its trace does.
        {"StillRunning",
            "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.1 wait4(-1,  <unfinished ...>\n"
            "2  1.5 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=9, tv_nsec=0},  <unfinished ...>\n",
            {"1 runs 0.100", "1 waits for children 0.400"}},
    };
}

class CriticalPaths : public testing::TestWithParam<PathCase> { };

TEST_P(CriticalPaths, GoBackThroughWhatEachWaitedOn)
{
    const PathCase& c = GetParam();
    const timeline::Trace trace = timeline::read_trace(c.trace);
    const timeline::Plan plan = timeline::plan(trace, 8);
    timeline::Summary summary(plan);
    for (const Event& e : trace.events)
        summary.take(e);
    std::vector<std::string> path;
    for (const timeline::Step& s : summary.critical_path()) {
        using timeline::Step;
        const std::string what = s.what == Step::What::runs ? "runs"
            : s.what == Step::What::sleeps                  ? "sleeps"
            : s.cause == timeline::Cause::children          ? "waits for children"
                                                            : "waits";
        const std::string from = std::to_string(s.from.pid);
        const std::string after = s.after == Step::After::forked ? " forked by " + from
            : s.after == Step::After::woken                      ? " woken by " + from
                                                                 : "";
        std::string seconds;
        timeline::append_fixed(seconds, s.end - s.start, 3);
        path.push_back(std::to_string(s.who.pid) + after + " " + what + " " + seconds);
    }
    EXPECT_EQ(path, c.path);
}

INSTANTIATE_TEST_SUITE_P(Cases, CriticalPaths, testing::ValuesIn(path_cases()),
    [](const auto& info) { return std::string(info.param.name); });

// The summary of a recorded run, byte for byte: each process, the critical
// path, and the failure's path (make's, through its failing target).
class Summaries : public testing::TestWithParam<const char*> { };

TEST_P(Summaries, SayHowEachProcessFared)
{
    const std::string base = std::string(FIXTURES_DIR "/") + GetParam();
    const timeline::Trace trace = timeline::read_trace(read_file(base + ".trace"));
    const timeline::Plan plan = timeline::plan(trace, timeline::columns_that_fit(80));
    timeline::Summary summary(plan);
    for (const Event& e : trace.events)
        summary.take(e);
    EXPECT_EQ(summary.text(80), read_file(base + ".summary"));
    // The links own the run between them, end to end, from its start.
    const std::vector<timeline::Step> path = summary.critical_path();
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.front().start, 0, 1e-6);
    for (std::size_t i = 1; i < path.size(); ++i)
        EXPECT_NEAR(path[i].start, path[i - 1].end, 1e-6) << "link " << i;
}

INSTANTIATE_TEST_SUITE_P(Traces, Summaries,
    testing::Values("savechain", "chunkshare", "pairlaunch", "selfsignal", "make-fails", "make-recursive",
        "thread-join", "event-loop"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

// --summary follows the drawing where it goes, and the drawing marks the
// critical path's notes with a * in the time column; =json is one line of JSON.
TEST(TimelineSummary, FollowsTheDrawing)
{
    const std::string base = std::string(FIXTURES_DIR "/") + "make-fails";
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "--color=never", "--width", "80", "--read", base + ".trace", "--summary"}});
    ASSERT_TRUE(s.wait_exit(10));
    const std::string marked = read_file(base + ".marked.txt");
    EXPECT_EQ(s.output(), (Streams{marked, ""}));
    EXPECT_TRUE(marked.ends_with(read_file(base + ".summary")));
    EXPECT_NE(marked.find("\n* 0.080 │                       │ sleeps 0.501 s"), std::string::npos);
    EXPECT_EQ(marked.find("\n* 0.273"), std::string::npos); // the failing target is no link of the path
    EXPECT_EQ(describe(s.status()), "exited 0");
    Session json(Mode::pipe,
        {.argv = {"sh", "-c", "\"$@\" | tail -n 1 | jq -e '.failure | length == 2'", "sh", PROGRAM_PATH,
             "--width", "80", "--read", base + ".trace", "--summary=json"}});
    ASSERT_TRUE(json.wait_exit(10));
    EXPECT_EQ(json.output(), (Streams{"true\n", ""}));
}

// Traces that are odd for the reader, drawn by the command as a user runs
// it: a pid given out twice, once to the same parent and once so that the
// ancestry would loop (recorded, the namespace's last pid set back); no
// process at all; a clone that names its caller; sums past the largest; a
// descriptor past the kernel's int.  The drawing, the SVG, the JSON and
// both summaries say what they found, byte for byte; a bad line is counted;
// --only ends, whatever the ancestry.
struct OddTrace {
    const char* name;
    const char* said; // on stderr
};

class OddTraces : public testing::TestWithParam<OddTrace> { };

TEST_P(OddTraces, SayWhatTheyFound)
{
    const OddTrace& c = GetParam();
    const std::string trace = std::string(c.name) + ".trace";
    const std::string base = std::string(FIXTURES_DIR "/") + c.name;
    const auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> argv{PROGRAM_PATH, "--color=never", "--width", "80", "--read", trace};
        argv.insert(argv.end(), more.begin(), more.end());
        Session s(Mode::pipe, {.argv = argv, .cwd = FIXTURES_DIR});
        EXPECT_TRUE(s.wait_exit(10)) << c.name;
        return std::pair(s.output(), describe(s.status()));
    };
    TempDir dir;
    EXPECT_EQ(run({"--svg", dir.file("svg"), "--json", dir.file("json")}),
        std::pair(Streams{read_file(base + ".txt"), c.said}, std::string("exited 0")));
    EXPECT_EQ(read_file(dir.file("svg")), read_file(base + ".svg"));
    EXPECT_EQ(read_file(dir.file("json")), read_file(base + ".json"));
    const std::string marked = read_file(base + ".marked.txt");
    EXPECT_EQ(run({"--summary"}), std::pair(Streams{marked, c.said}, std::string("exited 0")));
    const std::string drawing = marked.substr(0, marked.find("Summary: "));
    EXPECT_EQ(run({"--summary=json"}),
        std::pair(Streams{drawing + read_file(base + ".summary.json"), c.said}, std::string("exited 0")));
    EXPECT_EQ(run({"--only", "nothing"}),
        std::pair(Streams{"", "timeline: no process matches nothing\n"}, std::string("exited 1")));
}

INSTANTIATE_TEST_SUITE_P(Traces, OddTraces,
    testing::Values(OddTrace{"pid-twice", ""}, OddTrace{"pid-loop", ""}, OddTrace{"sigreturn-only", ""},
        OddTrace{
            "clone-self", "timeline: 1 line of clone-self.trace could not be read, the first at line 2\n"},
        OddTrace{"overflow", ""},
        OddTrace{"big-fd", "timeline: 2 lines of big-fd.trace could not be read, the first at line 2\n"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::erase(name, '-');
        return name;
    });

// Lanes, by their lives, and the columns they get: a column is free again
// once its lane has ended, and lanes keep fork order left to right.
struct Assignment {
    const char* name;
    std::vector<timeline::Span> spans; // in the order they open
    int fit;
    std::vector<int> columns;
    int count;
    int shared;
};

void PrintTo(const Assignment& a, std::ostream* os) { *os << a.name; }

constexpr std::size_t k_running = timeline::Span{}.close;

std::vector<Assignment> assignments()
{
    return {
        {"AllFit", {{1, k_running, true}, {2, 9, false}, {3, 9, false}}, 3, {0, 1, 2}, 3, -1},
        {"ColumnFreedAtAnEnd", {{1, k_running, true}, {2, 4, false}, {5, 9, false}}, 3, {0, 1, 1}, 2, -1},
        {"NewLaneRightOfTheOpenOnes", {{1, k_running, true}, {2, 4, false}, {3, 9, false}, {5, 9, false}}, 4,
            {0, 1, 2, 1}, 3, -1},
        {"TooManyShareTheLast", {{1, k_running, true}, {2, 9, false}, {3, 9, false}, {4, 9, false}}, 3,
            {0, 1, 2, 2}, 3, 2},
        // The second lane leaves the last own column to one that a signal touches.
        {"PreferredKeepsAColumn", {{1, k_running, true}, {2, 9, false}, {3, 9, true}}, 2, {0, 1, 1}, 2, 1},
        {"PreferredGetsTheLastColumn",
            {{1, k_running, true}, {2, 9, false}, {3, 9, false}, {4, 9, true}, {5, 9, false}}, 4,
            {0, 1, 3, 2, 3}, 4, 3},
        {"OneColumnForAll", {{1, k_running, true}, {2, 9, false}}, 1, {0, 0}, 1, 0},
    };
}

class LaneColumns : public testing::TestWithParam<Assignment> { };

TEST_P(LaneColumns, AreAssigned)
{
    const Assignment& a = GetParam();
    const timeline::Columns c = timeline::assign_columns(a.spans, a.fit);
    EXPECT_EQ(c.of, a.columns);
    EXPECT_EQ(c.count, a.count);
    EXPECT_EQ(c.shared, a.shared);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaneColumns, testing::ValuesIn(assignments()),
    [](const auto& info) { return std::string(info.param.name); });

// --only draws a process and its descendants; a signal from one not drawn
// comes from outside, named.
TEST(TimelineDrawing, DrawsOnlyWhatWasAskedFor)
{
    const auto trace = timeline::read_trace(
        "10  1.0 execve(\"/bin/sh\", [\"sh\"], 0x1 /* 1 var */) = 0\n"
        "10  1.1 clone(flags=SIGCHLD) = 11\n"
        "11  1.2 execve(\"/bin/worker\", [\"worker\"], 0x1 /* 1 var */) = 0\n"
        "11  1.3 clone(flags=SIGCHLD) = 12\n"
        "12  1.4 write(1</dev/pts/1>, \"hi\\n\", 3) = 3\n"
        "11  1.5 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
        "11  1.5 +++ killed by SIGTERM +++\n12  1.6 +++ exited with 0 +++\n10  1.7 +++ exited with 0 +++\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 72, .colour = false}, {.only = {"worker"}}).text,
        "   time worker (11)                     child (12)\n"
        "─────── ───────────                     ──────────\n"
        "  0.200 │ exec worker\n"
        "  0.300 ├──────────── fork ─────────────▶\n"
        "  0.400 │                               │ writes \"hi\" to the terminal\n"
        "  0.500 │ ◀ SIGTERM from sh, pid 10     │\n"
        "  0.500 │ SIGTERM ends it               │\n"
        "  0.500 │ killed by SIGTERM             │\n"
        "  0.600                                 │ exits 0\n");
}

class Fixture : public testing::TestWithParam<const char*> {
protected:
    std::string path(std::string_view ext) const
    {
        return std::string(FIXTURES_DIR "/") + GetParam() + "." + std::string(ext);
    }
};

// The drawings of each recorded trace, byte for byte; tests/timeline/redraw
// makes them again after a deliberate change.
TEST_P(Fixture, DrawsAsRecorded)
{
    const timeline::Trace trace = timeline::read_trace(read_file(path("trace")));
    EXPECT_EQ(trace.stats.unparsed, 0U);
    const auto drawn = timeline::draw(trace, {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text, read_file(path("txt")));
    EXPECT_EQ(drawn.svg, read_file(path("svg")));
    EXPECT_EQ(drawn.json, read_file(path("json")));
    // Every line within its width.
    std::istringstream lines(drawn.text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(timeline::visible(line).size(), 80U) << line;
}

// The command reads and draws a long trace on several threads, in batches
// of rows, and writes its JSON in batches too; it draws and writes what one
// thread does, in the same order.
TEST(TimelineDrawing, DrawsALongTraceAsOneThreadDoes)
{
    std::string trace = "10  1.000000 execve(\"/bin/sh\", [\"sh\"], 0x1 /* 1 var */) = 0\n"
                        "10  1.000100 clone(child_stack=NULL, flags=SIGCHLD) = 11\n";
    for (int i = 0; i < 20000; ++i) {
        const std::string t = "1." + std::to_string(100000 + i * 10);
        const std::string pid = i % 3 == 0 ? "10" : "11";
        trace.append(pid).append("  ").append(t).append(" write(1</dev/pts/0>, \"line ");
        trace.append(std::to_string(i)).append("\\n\", 9) = 9\n");
        if (i % 1000 == 999) {
            trace.append("11  ").append(t).append(" kill(10, SIGUSR1) = 0\n10  ").append(t);
            trace.append(" --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=11, si_uid=0} ---\n");
        }
        // Bytes through a pipe, read a few batches of events after they were written.
        if (i % 1500 == 0)
            trace.append("11  ").append(t).append(" write(3<pipe:[5]>, \"ok\\n\", 3) = 3\n");
        if (i % 1500 == 1400)
            trace.append("10  ").append(t).append(" read(4<pipe:[5]>, \"ok\\n\", 4096) = 3\n");
    }
    trace += "11  2.000000 +++ exited with 0 +++\n10  2.000100 +++ exited with 0 +++\n";
    TempDir dir;
    write_file(dir.file("trace"), trace);
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "--width", "80", "--read", dir.file("trace"), "-o", dir.file("txt"), "--svg",
             dir.file("svg"), "--json", dir.file("json")}});
    ASSERT_TRUE(s.wait_exit(30));
    EXPECT_EQ(s.output(), (Streams{"", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
    const auto drawn = timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false});
    EXPECT_EQ(read_file(dir.file("txt")), drawn.text);
    EXPECT_EQ(read_file(dir.file("svg")), drawn.svg);
    EXPECT_EQ(read_file(dir.file("json")), drawn.json);
}

// A file whose shortest name would read as what the drawings call a place
// that is no file is named with its folder, so that the two are told apart.
TEST(TimelinePlaces, NameNoFileAsAPlaceThatIsNone)
{
    std::string trace = "10  1.0 execve(\"/bin/sh\", [\"sh\"], 0x1 /* 1 var */) = 0\n";
    const std::vector<std::string> paths{
        "/tmp/pipe 1", "/tmp/socket 2", "/a/descriptor 5", "/b/the terminal", "/c/pipe 1a", "pipe:[7]"};
    for (const std::string& path : paths)
        trace += "10  1.1 write(3<" + path + ">, \"x\", 1) = 1\n";
    const timeline::Plan plan = timeline::plan(timeline::read_trace(trace), 3);
    std::vector<std::string> names;
    for (const std::string& path : paths)
        names.push_back(plan.places.name(path));
    EXPECT_EQ(names,
        (std::vector<std::string>{
            "tmp/pipe 1", "tmp/socket 2", "a/descriptor 5", "b/the terminal", "pipe 1a", "pipe 1"}));
}

// Lanes, in order, with their spans, how long each keeps its column for
// the bytes it wrote, and their columns, at a width that makes some
// share; and what the places of the traces below are called, and by whom used.
std::vector<std::string> planned(timeline::Planner& p)
{
    const timeline::Plan plan = p.finish(2);
    std::vector<std::string> out;
    for (const char* path :
        {"pipe:[7]", "pipe:[8]", "/tmp/f", "/tmp/a/f", "/etc/locale.alias", "/dev/null"}) {
        const timeline::Places::Pipe* pipe = plan.places.pipe(path);
        out.push_back(plan.places.name(path) +
            (pipe ? " " + std::to_string(pipe->writer.pid) + "→" + std::to_string(pipe->reader.pid) : ""));
    }
    for (std::size_t i = 0; i < plan.lanes.size(); ++i)
        out.push_back(plan.lanes[i].title() + " " + std::to_string(plan.spans[i].open) + "-" +
            std::to_string(plan.spans[i].close) + " kept " + std::to_string(plan.spans[i].kept) +
            (plan.spans[i].preferred ? " preferred" : "") + " column " + std::to_string(plan.columns.of[i]));
    return out;
}

// The lane pass leaves out the reads and writes of a process
// already seen, those split in two included, when both halves are in one
// piece.  Wherever a chunk cuts the trace, and so its pieces, it plans and
// counts lines as a reader that leaves out nothing: a half whose other half
// went to the reader is not left out, nor is one that another call, a
// thread's exec or a mismatched resumption takes the place of; nor is
// the first line of a process after a read too garbled to make an event,
// nor a wait that returned 0 without WNOHANG.
// A call that the halves left out replace can resume no more.
TEST(TraceReader, LanePassPlansAlikeWhereverAChunkCuts)
{
    const std::string trace =
        "100  1.000000 execve(\"/bin/sh\", [\"sh\"], 0x1 /* 1 var */) = 0\n"
        "100  1.000010 clone(child_stack=NULL, flags=SIGCHLD) = 101\n"
        "101  1.000020 write(1<pipe:[7]>, \"a\\n\", 2) = 2\n"
        "101  1.000025 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0},  <unfinished ...>\n"
        "101  1.000030 read(0<pipe:[8]>,  <unfinished ...>\n"
        "100  1.000040 write(1<pipe:[8]>, \"b\\n\", 2) = 2\n"
        "101  1.000050 <... read resumed>\"b\\n\", 4096) = 2\n"
        "101  1.000055 <... clock_nanosleep resumed>NULL) = 0\n"
        "101  1.000060 read(0<pipe:[8]>,  <unfinished ...>\n"
        "101  1.000070 <... write resumed>\"c\", 1) = 1\n"
        "101  1.000080 read(0<pipe:[8]>,  <unfinished ...>\n"
        "101  1.000090 wait4(-1,  <unfinished ...>\n"
        "101  1.000100 <... wait4 resumed>NULL, 0, NULL) = 102\n"
        "102  1.000102 read(3) = 1\n"
        "102  1.000104 write(1<pipe:[7]>, \"e\", 1) = 1\n"
        "103  1.000106 wait4(-1, 0x7ffc, 0, NULL) = 0\n"
        "103  1.000108 write(1<pipe:[7]>, \"f\", 1) = 1\n"
        "104  1.000109 <... execve resumed>) = 0\n"
        "104  1.000110 wait4(-1, 0x7ffc, WNOHANG, NULL) = 0\n"
        "104  1.000111 write(1<pipe:[7]>, \"g\", 1) = 1\n"
        "104  1.000112 waitid(P_ALL, 0, {}, WNOHANG|WEXITED, NULL) = 0\n"
        "100  1.000110 read(3</tmp/f>,  <unfinished ...>\n"
        "100  1.000120 +++ superseded by execve in pid 101 +++\n"
        "100  1.000130 <... read resumed>\"d\", 1) = 1\n"
        "100  1.000140 +++ exited with 0 +++\n";
    timeline::Planner whole_plan;
    timeline::TraceReader whole([&](const Event& e) { whole_plan.take(e); });
    whole.feed(trace);
    whole.finish();
    for (std::size_t cut = 1; cut < trace.size(); ++cut) {
        timeline::Planner plan;
        timeline::ParallelReader lanes([&](const Event& e) { plan.take(e); }, Detail::lanes, 2);
        lanes.take_chunk(std::string_view(trace).substr(0, cut));
        lanes.take_chunk(std::string_view(trace).substr(cut));
        lanes.finish();
        EXPECT_EQ(planned(plan), planned(whole_plan)) << "cut at " << cut;
        timeline::Planner plan_alone;
        timeline::TraceReader alone([&](const Event& e) { plan_alone.take(e); }, Detail::lanes);
        alone.feed(std::string_view(trace).substr(0, cut));
        alone.feed(std::string_view(trace).substr(cut));
        alone.finish();
        EXPECT_EQ(planned(plan_alone), planned(whole_plan)) << "cut at " << cut;
        EXPECT_EQ(lanes.stats().lines, whole.stats().lines) << "cut at " << cut;
        EXPECT_EQ(lanes.stats().unparsed, whole.stats().unparsed) << "cut at " << cut;
    }
}

// Inputs on which the fuzzer found the lane pass counting or planning
// otherwise than the reader: each, cut anywhere, with threads and without.
TEST(TraceReader, LanePassReadsTheFuzzersInputsAsTheReaderDoes)
{
    const std::vector<std::string> inputs{
        // An unfinished call on a line without a stamp takes the place of a
        // write split around it, whose resumption then resumes nothing.
        "6     1797930010.996283 read(3</etc/locale.alias>, \"\", 4096) = 0 <0.000017>\n"
        "6     1797930011.302081 write(1</dev/null>, \"hi\\n\", 3 <unfinished ...>\n"
        "6     17it_group(0 <unfinished ...>\n"
        "6     1797930011.302182 <... write resumed>) = 3 <0.000035>\n"
        "5     1797930011.302216 <... exit_group resumed>) = ?\n",
        // A pid first shown by a line of no event, an empty wait, is
        // alive: a clone that gives it out again starts its next holder.
        "6 .7wait4(,,WNOHANG) = 0\nclone() = 6\n",
        // A read or write whose result is not a number is no first use of
        // its place: the same call split in two after it is.
        "5 .9read(3</tmp/d/f>,4) = \n5 8.read(3</tmp/d/f>, <unfinished ...>\n\n5 12.+++ exited with 0\n"
        "5 7.<... read resumed>l+ ) = 4\n",
        "4 7. write(1</dev/null>,2) = >\n4 9.write(1</dev/null>,e <unfinished ...>\n\n4 +++ exited with >\n"
        "4 .8<... write resumed>) = 1\n",
        // A process first shown by a sleep, whose reads and writes then name
        // the places.
        "5  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=1}, NULL) = 0\n"
        "5  1.1 read(3</tmp/f>, \"x\", 4) = 1\n5  1.2 write(1<pipe:[7]>, \"x\", 1) = 1\n",
        // A pid that comes back after its holder ended is another process,
        // though the line that shows it adds nothing to the one before.
        "5  1.0 nanosleep({tv_sec=0, tv_nsec=1}, NULL) = 0\n5  1.1 +++ exited with 0 +++\n"
        "5  1.2 nanosleep({tv_sec=0, tv_nsec=1}, NULL) = 0\n",
        // A FIFO's bytes are followed, to keep each writer's column until
        // they are read: its writes go to the plan, though their process
        // wrote to the same descriptor before, even before the FIFO was made.
        "5  1.0 write(3</tmp/f>, \"a\", 1) = 1\n5  1.1 mknod(\"/tmp/f\", S_IFIFO|0644) = 0\n"
        "5  1.2 clone(child_stack=NULL, flags=SIGCHLD) = 6\n6  1.3 write(3</tmp/f>, \"bb\", 2) = 2\n"
        "5  1.4 write(3</tmp/f>, \"cc\", 2) = 2\n5  1.5 write(3</tmp/f>, \"dd\", 2 <unfinished ...>\n"
        "6  1.55 write(3</tmp/f>, \"ee\", 2) = 2\n5  1.6 <... write resumed>) = 2\n6  1.7 +++ exited with 0 "
        "+++\n"
        "5  1.8 read(4</tmp/f>, \"bbcc\", 4) = 4\n5  1.9 clone(child_stack=NULL, flags=SIGCHLD) = 7\n"
        "5  2.0 read(4</tmp/f>, \"ddee\", 4) = 4\n",
        // A read begun that never ends makes no event: the same read after
        // it is the first use of its place.
        "5  1.0 read(3</tmp/f>, \"x\", 4) = 1\n5  1.1 read(4</tmp/a/f>, \"y\", 4 <unfinished ...>\n"
        "5  1.2 read(4</tmp/a/f>, \"z\", 4) = 1\n",
    };
    for (const std::string& trace : inputs) {
        const timeline::Trace whole = timeline::read_trace(trace);
        timeline::Planner whole_plan;
        for (const Event& e : whole.events)
            whole_plan.take(e);
        const auto expected = planned(whole_plan);
        for (std::size_t cut = 0; cut <= trace.size(); ++cut) {
            timeline::Planner threaded_plan;
            timeline::ParallelReader threaded(
                [&](const Event& e) { threaded_plan.take(e); }, Detail::lanes, 2);
            timeline::Planner alone_plan;
            timeline::TraceReader alone([&](const Event& e) { alone_plan.take(e); }, Detail::lanes);
            threaded.take_chunk(std::string_view(trace).substr(0, cut));
            threaded.take_chunk(std::string_view(trace).substr(cut));
            threaded.finish();
            alone.feed(std::string_view(trace).substr(0, cut));
            alone.feed(std::string_view(trace).substr(cut));
            alone.finish();
            for (const timeline::TraceStats& s : {threaded.stats(), alone.stats()})
                EXPECT_EQ(
                    std::tuple(s.lines, s.unparsed), std::tuple(whole.stats.lines, whole.stats.unparsed))
                    << "cut at " << cut;
            EXPECT_EQ(planned(threaded_plan), expected) << "cut at " << cut;
            EXPECT_EQ(planned(alone_plan), expected) << "cut at " << cut;
        }
    }
}

// Which holder of its pid each event is of, as "pid.life", and of the
// process a fork, a collection or a signal names: a pid met again after its
// holder ended (by its end line, its exit call under -qq, or the wait that
// collected it) is another process, as is one that a clone gives out; but a
// child's own lines between the clone's two halves are the child's.
struct Lives {
    const char* name;
    std::string trace;
    std::vector<std::string> lives;
    std::size_t unparsed = 0;
};

void PrintTo(const Lives& c, std::ostream* os) { *os << c.name; }

class ReaderLives : public testing::TestWithParam<Lives> { };

TEST_P(ReaderLives, TellAPidsHoldersApart)
{
    const Lives& c = GetParam();
    const timeline::Trace trace = timeline::read_trace(c.trace);
    std::vector<std::string> lives;
    for (const Event& e : trace.events) {
        std::string life = std::to_string(e.pid) + "." + std::to_string(e.life);
        if (e.kind == Kind::fork || e.kind == Kind::child_collected || e.kind == Kind::signal_sent)
            life += ">" + std::to_string(e.other) + "." + std::to_string(e.other_life);
        lives.push_back(life);
    }
    EXPECT_EQ(lives, c.lives);
    EXPECT_EQ(trace.stats.unparsed, c.unparsed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderLives,
    testing::Values(Lives{"BackAfterItsEnd",
                        "10  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 11\n11  1.1 +++ exited with 0 +++\n"
                        "10  1.2 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 11\n"
                        "10  1.3 clone(child_stack=NULL, flags=SIGCHLD) = 11\n10  1.4 kill(11, SIGTERM) = 0\n"
                        "11  1.5 +++ exited with 0 +++\n",
                        {"10.0>11.0", "11.0", "10.0", "10.0>11.0", "10.0>11.1", "10.0>11.1", "11.1"}},
        // Under -qq no line says it ended: its collection does.
        Lives{"CollectedWithoutAnEndLine",
            "10  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 11\n11  1.1 write(1</dev/null>, \"a\", 1) = 1\n"
            "10  1.2 wait4(11, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 11\n"
            "11  1.3 write(1</dev/null>, \"b\", 1) = 1\n",
            {"10.0>11.0", "11.0", "10.0", "10.0>11.0", "11.1"}},
        Lives{"ChildBeforeItsCloneReturns",
            "11  1.0 +++ exited with 0 +++\n10  1.1 clone(child_stack=NULL, flags=SIGCHLD <unfinished ...>\n"
            "11  1.2 write(1</dev/null>, \"a\", 1) = 1\n10  1.3 <... clone resumed>) = 11\n",
            {"11.0", "10.0>11.1", "11.1"}},
        // A pid whose holder never said it ended, given out again.
        Lives{"GivenOutWhileSeen",
            "11  1.0 write(1</dev/null>, \"a\", 1) = 1\n10  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 11\n"
            "11  1.2 write(1</dev/null>, \"b\", 1) = 1\n",
            {"11.0", "10.0>11.1", "11.1"}},
        Lives{"CloneNamesItsCaller",
            "10  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 10\n10  1.1 write(1</dev/null>, \"a\", 1) = "
            "1\n",
            {"10.0"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// On the workers, a piece's runs of empty lines, and of lines that cannot
// be read, take one entry each, so that a piece of them costs no more
// than its text; they count, and the first unread line is found, as when
// the lines are taken one by one.
TEST(TraceReader, CountsRunsOfEmptyAndUnreadLinesAsOneByOne)
{
    std::string trace = "100  1.000000 execve(\"/bin/sh\", [\"sh\"], 0x1 /* 1 var */) = 0\n";
    trace += std::string(1000, '\n');
    for (int i = 0; i < 1000; ++i)
        trace += "x\n";
    trace += "100  1.000100 write(1</dev/pts/0>, \"a\", 1) = 1\n\n\nnot a line\n";
    trace += "100  1.000200 +++ exited with 0 +++\n";
    for (const Detail detail : {Detail::full, Detail::lanes}) {
        std::vector<std::string> alone;
        std::vector<std::string> parallel;
        timeline::TraceReader one(
            [&](const Event& e) { alone.push_back(std::to_string(e.line) + ": " + summary(e)); }, detail);
        timeline::ParallelReader three(
            [&](const Event& e) { parallel.push_back(std::to_string(e.line) + ": " + summary(e)); }, detail,
            3);
        one.feed(trace);
        one.finish();
        three.take_chunk(trace);
        three.finish();
        EXPECT_EQ(parallel, alone);
        const auto counts = [](const timeline::TraceStats& s) {
            return std::tuple(s.lines, s.unparsed, s.first_unparsed);
        };
        EXPECT_EQ(counts(three.stats()), counts(one.stats()));
        EXPECT_EQ(counts(one.stats()), std::tuple(std::size_t{1004}, std::size_t{1001}, std::size_t{1002}));
        ASSERT_FALSE(alone.empty());
        EXPECT_EQ(alone.back(), "2006: 100 exits 0");
    }
}

// A call open for longer than the reader's window of lines is let go:
// what came meanwhile is handed on, and the call, when it returns, comes as
// early as it still can.
TEST(TraceReader, LetsGoOfACallOpenPastItsWindow)
{
    std::string trace = "10  1.0 read(0<pipe:[5]>,  <unfinished ...>\n";
    for (int i = 0; i < 5000; ++i)
        trace += "11  2.0 write(1<pipe:[5]>, \"x\", 1) = 1\n";
    trace += "10  3.0 <... read resumed>\"x\", 4096) = 1\n";
    std::vector<std::string> events;
    for (const Event& e : timeline::read_trace(trace).events)
        events.push_back(summary(e));
    ASSERT_EQ(events.size(), 5002U);
    EXPECT_EQ(events.front(), "11 writes 1 pipe:[5] [x] 1");
    EXPECT_EQ(events[5000], "10 blocks in read 2.00");
    EXPECT_EQ(events[5001], "10 reads 0 pipe:[5] [x] 1");
}

// A trace that shrinks while it is mapped (strace -o over it again) faults
// on the pages past its new end: the reader is told, and nothing ends by
// SIGBUS.  Without worker threads, the window's lines are parsed after it
// is mapped, so the file shrinks under the mapping.
TEST(MappedInput, SaysATraceShrankWhileItWasRead)
{
    TempDir dir;
    std::string trace;
    while (trace.size() < (4U << 20))
        trace += "10  1.000000 write(1</dev/null>, \"x\", 1) = 1\n";
    write_file(dir.file("t"), trace);
    const int fd = open(dir.file("t").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::size_t events = 0;
    timeline::ParallelReader reader(
        [&](Event&&) {
            if (events++ == 0) {
                ASSERT_EQ(ftruncate(fd, 1000), 0);
            }
        },
        Detail::full, 0);
    off_t size = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(timeline::read_through(fd, reader, "t", size));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "timeline: t shrank while it was read\n");
    EXPECT_GT(events, 0U);
    close(fd);
}

// The reader keeps nothing of a chunk once it has been fed: a trace fed a
// few bytes at a time, each chunk overwritten after, reads as it does whole.
TEST_P(Fixture, ReadsAlikeInAnyChunks)
{
    const std::string text = read_file(path("trace"));
    std::vector<std::string> whole;
    for (const Event& e : timeline::read_trace(text).events)
        whole.push_back(summary(e));
    std::vector<std::string> chunked;
    timeline::TraceReader reader([&](const Event& e) { chunked.push_back(summary(e)); });
    std::string chunk;
    for (std::size_t at = 0; at < text.size(); at += 7) {
        chunk.assign(text, at, 7);
        reader.feed(chunk);
        chunk.assign(chunk.size(), 'x');
    }
    reader.finish();
    EXPECT_EQ(chunked, whole);
    // On worker threads, a chunk that lasts until the next feed returns is
    // parsed meanwhile: each is overwritten once the next has been fed.
    {
        std::vector<std::string> lasting;
        timeline::ParallelReader two([&](const Event& e) { lasting.push_back(summary(e)); }, Detail::full, 2);
        std::array<std::string, 2> chunks;
        for (std::size_t at = 0, i = 0; at < text.size(); at += 300, ++i) {
            chunks.at(i % 2).assign(text, at, 300);
            two.take_window(chunks.at(i % 2));
            std::string& before = chunks.at((i + 1) % 2);
            before.assign(before.size(), 'x');
        }
        two.finish();
        EXPECT_EQ(lasting, whole);
    }
    // Parsed on worker threads, in chunks that cut lines, it reads the
    // same, for the lanes too: the same pieces go through the same filter.
    for (const Detail detail : {Detail::full, Detail::lanes}) {
        std::vector<std::string> alone;
        std::vector<std::string> parallel;
        timeline::Planner plan_alone;
        timeline::Planner plan_parallel;
        timeline::TraceReader one(
            [&](const Event& e) {
                alone.push_back(summary(e));
                plan_alone.take(e);
            },
            detail);
        timeline::ParallelReader three(
            [&](const Event& e) {
                parallel.push_back(summary(e));
                plan_parallel.take(e);
            },
            detail, 3);
        for (std::size_t at = 0; at < text.size(); at += 1000) {
            one.feed(std::string_view(text).substr(at, 1000));
            three.take_chunk(std::string_view(text).substr(at, 1000));
        }
        one.finish();
        three.finish();
        EXPECT_EQ(parallel, alone);
        EXPECT_EQ(three.stats().lines, one.stats().lines);
        EXPECT_EQ(three.stats().unparsed, one.stats().unparsed);
        EXPECT_EQ(planned(plan_parallel), planned(plan_alone));
    }
    // Fed at once, so that its long lines too are parsed on the workers,
    // which unescape what reads and writes moved.
    {
        std::vector<std::string> at_once;
        timeline::ParallelReader three(
            [&](const Event& e) { at_once.push_back(summary(e)); }, Detail::full, 3);
        three.take_chunk(text);
        three.finish();
        EXPECT_EQ(at_once, whole);
    }
}

// Into a file, the SVG's start is written again once its height is known;
// into a pipe, which cannot seek, its rows wait in a scratch file.  Both
// give the same bytes.
// Events and rows go between threads packed into bytes, each batch written
// over the last: what comes out is what went in, field for field.
TEST_P(Fixture, PacksWhatGoesBetweenThreads)
{
    const timeline::Trace trace = timeline::read_trace(read_file(path("trace")));
    const auto fields = [](const Event& e) {
        return std::tie(e.kind, e.pid, e.time, e.line, e.other, e.signal, e.text, e.path, e.fd, e.result,
            e.error, e.seconds, e.asked, e.count, e.fate, e.woke, e.origin);
    };
    std::string bytes;
    for (const Event& e : trace.events)
        timeline::pack(e, bytes);
    // Over events that hold something else, as a batch that comes back does.
    std::vector<Event> events(trace.events.rbegin(), trace.events.rend());
    timeline::packed::unpack_all(bytes, trace.events.size(), events);
    ASSERT_EQ(events.size(), trace.events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(fields(events[i]), fields(trace.events[i])) << summary(trace.events[i]);

    const std::vector<timeline::Row> laid = timeline::lay_out(trace, timeline::plan(trace, 3));
    const auto row_fields = [](const timeline::Row& r) {
        std::string cells;
        for (const timeline::Cell& c : r.cells)
            cells += std::to_string(c.column) + " " + std::to_string(static_cast<int>(c.note.style)) + " " +
                c.note.text + "|";
        return std::tuple(r.shape, r.time, r.from, r.to, r.label.text, r.label.style, r.alive, cells);
    };
    bytes.clear();
    for (const timeline::Row& r : laid)
        timeline::pack(r, bytes);
    std::vector<timeline::Row> rows(laid.rbegin(), laid.rend());
    timeline::packed::unpack_all(bytes, laid.size(), rows);
    ASSERT_EQ(rows.size(), laid.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(row_fields(rows[i]), row_fields(laid[i])) << i;
}

// The command's passes, as it runs them on a trace: the summary, and the
// text drawing after it, with the first pass's events kept in `keep`, or
// in none.
std::string drawn_by_passes(const std::string& trace, timeline::EventFile* keep)
{
    const int fd = open(trace.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    timeline::Planner planner;
    off_t size = -1;
    EXPECT_TRUE(timeline::plan_pass(fd, trace, planner, size, keep));
    const timeline::Plan plan = planner.finish(timeline::columns_that_fit(80));
    timeline::Summary summary(plan);
    EXPECT_TRUE(timeline::summary_pass(fd, size, trace, summary, keep));
    const timeline::TextOptions options{80, false};
    std::string drawn;
    timeline::TextDrawing(plan, options).head(drawn);
    std::ostringstream rows;
    EXPECT_TRUE(timeline::draw_pass(fd, size, trace, plan, {}, {rows, options}, keep));
    close(fd);
    return drawn + rows.str() + summary.text(80);
}

// The passes after the first read the events that it kept, and draw what
// reading the trace again draws; so where they could not all be kept (the
// disk filled), and the trace is read again.
TEST_P(Fixture, DrawsTheSameFromTheEventsItKept)
{
    const std::string again = drawn_by_passes(path("trace"), nullptr);
    TempDir dir;
    timeline::EventFile kept(open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    EXPECT_EQ(drawn_by_passes(path("trace"), &kept), again);
    EXPECT_TRUE(kept.whole());
    timeline::EventFile full(open("/dev/full", O_RDWR | O_CLOEXEC));
    EXPECT_EQ(drawn_by_passes(path("trace"), &full), again);
    EXPECT_FALSE(full.whole());
}

TEST_P(Fixture, DrawsTheSameSvgIntoAPipe)
{
    TempDir dir;
    const std::string svg = dir.file("svg");
    Session s(Mode::pipe,
        {.argv = {"sh", "-c", "\"$@\" | cat >" + svg, "sh", PROGRAM_PATH, "--width", "80", "--read",
             path("trace"), "-o", "/dev/null", "--svg", "/dev/stdout"}});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(read_file(svg), read_file(path("svg")));
}

TEST_P(Fixture, SvgIsWellFormedXml)
{
    Session s(Mode::pipe, {.argv = {"xmllint", "--noout", path("svg")}});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
}

// The JSON as a viewer needs it, checked by jq: named tracks, each flow
// with one start and one end no earlier, and every slice ending after it
// starts.
TEST_P(Fixture, JsonIsWhatATraceViewerReads)
{
    constexpr const char* k_checks = R"(.traceEvents as $e
        | ([$e[] | select(.ph == "M")] | length) > 0
        and ([$e[] | select(.ph == "X" and (.dur > 0 | not))] | length) == 0
        and ([$e[] | select(.ph != "M" and (.ts >= 0 | not))] | length) == 0
        and ([$e[] | select(.ph == "s" or .ph == "f")] | group_by(.id)
             | all(length == 2 and .[0].ph == "s" and .[1].ph == "f" and .[1].bp == "e"
                   and .[1].ts >= .[0].ts)))";
    Session s(Mode::pipe, {.argv = {"jq", "-e", k_checks, path("json")}});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"true\n", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Traces, Fixture,
    testing::Values("savechain", "chunkshare", "pairlaunch", "selfsignal", "fork-fails", "pipe", "timeout",
        "group-kill", "quiet-exit", "yes-head", "pthread-kill", "thread-exec", "deadline-sleep",
        "interrupted-sleep", "xargs", "socketpair", "fifo", "kernel-copy", "yes-head-wc", "make-jobs",
        "make-fails", "pid-twice", "pid-loop", "make-recursive", "thread-join", "event-loop"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

// What each process of a trace did, in its own order, with neither times
// nor pids: processes are numbered as their parents forked them, from the
// first, and the numbers that a run makes afresh (inodes, scratch folders)
// are masked.  Waits and SIGCHLD's arrivals are left out: whether a
// process was already waiting when its signal or child came, or had ended
// before its child did, is timing.  Two recordings of one command then tell
// the same story where its processes do the same each run.
std::string story(const std::string& trace_path)
{
    const auto trace = timeline::read_trace(read_file(trace_path));
    std::map<pid_t, std::vector<std::string>> lines;
    std::map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> first;
    const auto mask = [](std::string text) {
        text = std::regex_replace(text, std::regex("/tmp/tmp\\.[A-Za-z0-9]+"), "/tmp/SCRATCH");
        text = std::regex_replace(text, std::regex("0x[0-9a-f]+"), "ADDRESS");
        return std::regex_replace(text, std::regex("[0-9]+"), "N");
    };
    constexpr std::array k_timing{Kind::blocked, Kind::wait_signal, Kind::wait_child, Kind::call_interrupted};
    for (const Event& e : trace.events) {
        if (std::find(k_timing.begin(), k_timing.end(), e.kind) != k_timing.end() ||
            (e.kind == Kind::signal_arrived && e.signal == "SIGCHLD"))
            continue;
        if (lines.find(e.pid) == lines.end())
            first.push_back(e.pid);
        std::ostringstream line;
        line << static_cast<int>(e.kind) << " " << e.signal << " " << mask(e.text) << " " << mask(e.path)
             << " fd " << e.fd << " = " << e.result << " " << e.error << " " << e.count << " fate "
             << static_cast<int>(e.fate) << " origin " << static_cast<int>(e.origin);
        if (e.kind == Kind::fork || e.kind == Kind::thread)
            children[e.pid].push_back(e.other);
        lines[e.pid].push_back(line.str() + " other {" + std::to_string(e.other) + "}");
    }
    // The numbers, from the first process down, in the order of each one's forks.
    std::map<pid_t, int> number;
    std::vector<pid_t> todo{first.empty() ? 0 : first.front()};
    while (!todo.empty()) {
        const pid_t pid = todo.front();
        todo.erase(todo.begin());
        number.emplace(pid, static_cast<int>(number.size()));
        const auto& kids = children[pid];
        todo.insert(todo.end(), kids.begin(), kids.end());
    }
    std::string out;
    std::vector<std::pair<int, pid_t>> order;
    order.reserve(first.size());
    for (const pid_t pid : first)
        order.emplace_back(number.count(pid) ? number[pid] : -1, pid);
    std::sort(order.begin(), order.end());
    for (const auto& [n, pid] : order) {
        out += "process " + std::to_string(n) + "\n";
        for (std::string line : lines[pid]) {
            const auto open = line.rfind('{');
            const pid_t other = std::stoi(line.substr(open + 1));
            line.replace(open, std::string::npos,
                other > 0 && number.count(other) ? "process " + std::to_string(number[other])
                                                 : std::to_string(other));
            out += "  " + line + "\n";
        }
    }
    return out;
}

// A trace recorded with --seccomp-bpf, as timeline records, holds what one
// recorded without it holds: strace stopped the processes at fewer calls,
// and none of the traced ones was lost.  (Not so under a seccomp filter of
// the command's own that fails a call, as tests/support/nofork fails fork:
// the kernel then fails it before strace's filter can stop it.)
class SeccompBpf : public testing::TestWithParam<const char*> { };

TEST_P(SeccompBpf, RecordsWhatATraceWithoutItHolds)
{
    const std::string base = FIXTURES_DIR "/seccomp-bpf/" + std::string(GetParam());
    EXPECT_EQ(story(base + ".with.trace"), story(base + ".without.trace"));
}

INSTANTIATE_TEST_SUITE_P(Traces, SeccompBpf,
    testing::Values("savechain", "chunkshare", "pairlaunch", "selfsignal", "pipe", "timeout", "group-kill",
        "quiet-exit", "pthread-kill", "thread-exec", "deadline-sleep", "interrupted-sleep", "xargs",
        "socketpair", "fifo", "kernel-copy", "make-jobs", "make-fails"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

// The four signals of the handshake, between the two lanes, in order.
// The strace that timeline finds: as installed, one older than 5.3 that
// has no --seccomp-bpf, and one on a kernel that refuses it (strace then
// warns and traces without).  Each draws the same, and says nothing more.
struct Strace {
    const char* name;
    const char* script; // a strace before the real one on PATH; none for the real one alone
};

void PrintTo(const Strace& s, std::ostream* os) { *os << s.name; }

class TimelineStrace : public testing::TestWithParam<Strace> { };

TEST_P(TimelineStrace, ShowsSavechainsHandshake)
{
    TempDir dir;
    std::vector<std::string> env{k_no_leak_check};
    if (GetParam().script != nullptr) {
        write_file(dir.file("strace"), GetParam().script, 0755);
        env.push_back("PATH=" + dir.path() + ":/usr/bin:/bin");
    }
    Session s(Mode::pipe, {.argv = {PROGRAM_PATH, "--", SAVECHAIN_PATH}, .env = env});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.err(), "");
    const std::string lines =
        "Le travail est terminé\nSauvegarde des données en cours...\nSauvegarde terminée...\n\n";
    ASSERT_EQ(s.out().substr(0, lines.size()), lines) << "the program's own output comes first, unchanged";

    std::vector<std::string> arrows;
    for (const TimedLine& l : s.timed_lines()) {
        for (const char* sig : {"SIGQUIT", "SIGUSR2", "SIGINT", "SIGKILL"}) {
            if (l.text.find(std::string("─ ") + sig + " ─") == std::string::npos)
                continue; // not an arrow
            const bool to_parent = l.text.find("◀") != std::string::npos;
            const bool to_child = l.text.find("▶") != std::string::npos;
            arrows.push_back(std::string(sig) +
                (to_parent         ? " to the parent"
                        : to_child ? " to the child"
                                   : " ?"));
        }
    }
    const std::vector<std::string> handshake{
        "SIGQUIT to the parent", "SIGUSR2 to the child", "SIGINT to the parent", "SIGKILL to the child"};
    EXPECT_EQ(arrows, handshake);
}

INSTANTIATE_TEST_SUITE_P(Straces, TimelineStrace,
    testing::Values(Strace{"Installed", nullptr},
        Strace{"WithoutSeccompBpf",
            "#!/bin/sh\n"
            "for a; do\n"
            "  [ \"$a\" != --seccomp-bpf ] && continue\n"
            "  echo \"strace: unrecognized option '--seccomp-bpf'\" >&2; exit 1\n"
            "done\n"
            "exec /usr/bin/strace \"$@\"\n"},
        Strace{"SeccompBpfRefused",
            "#!/bin/sh\n"
            "for a; do\n"
            "  shift\n"
            "  if [ \"$a\" = --seccomp-bpf ]; then\n"
            "    echo 'strace: seccomp filter is requested but unavailable' >&2; continue\n"
            "  fi\n"
            "  set -- \"$@\" \"$a\"\n"
            "done\n"
            "exec /usr/bin/strace \"$@\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The drawing follows the command's output after a blank line, whether or
// not that output ended its last line.
TEST(TimelineLive, BeginsTheDrawingOnALineOfItsOwn)
{
    for (const auto& [command, output] : {std::pair{"printf x", "x\n\n   time printf ("},
             std::pair{"printf 'x\\n'", "x\n\n   time printf ("}}) {
        Session s(Mode::pipe,
            {.argv = {PROGRAM_PATH, "--", "/bin/sh", "-c", std::string("exec ") + command},
                .env = {k_no_leak_check}});
        ASSERT_TRUE(s.wait_exit(20));
        EXPECT_EQ(s.out().substr(0, std::string_view(output).size()), output) << s.out();
    }
}

// The critical path against the truth: a build of two steps, one 0.3 s
// and one 0.1 s, goes through the longer; delay the shorter by 0.5 s, and
// the path goes through it instead, its sleep 0.5 s longer, and the run
// by the 0.3 s that it now outlasts the other.
TEST(TimelineLive, CriticalPathGoesThroughTheStepThatWasDelayed)
{
    TempDir dir;
    write_file(dir.file("Makefile"), "all: a b\na:\n\tsleep 0.3\nb:\n\tsleep $(B)\n");
    // What the summary says of the run, and of the sleep it names.
    const auto run = [&](const std::string& b, const std::string& sleep) {
        Session s(Mode::pipe,
            {.argv = {PROGRAM_PATH, "-o", dir.file("drawing"), "--width", "200", "--summary", "--", "make",
                 "-s", "-j2", "-C", dir.path(), "B=" + b},
                .env = {k_no_leak_check}});
        EXPECT_TRUE(s.wait_exit(30));
        const std::string summary = read_file(dir.file("drawing"));
        std::smatch total;
        std::smatch slept;
        EXPECT_TRUE(std::regex_search(summary, total, std::regex("Critical path: ([0-9.]+) s")));
        const bool on_path = std::regex_search(
            summary, slept, std::regex("\\n  [0-9.]+ sleep " + sleep + " \\([0-9]+\\) sleeps, ([0-9.]+) s"));
        EXPECT_TRUE(on_path) << summary;
        return std::pair(std::stod(total[1]), on_path ? std::stod(slept[1]) : 0.0);
    };
    const auto [before, long_step] = run("0.1", "0.3");
    const auto [after, delayed_step] = run("0.6", "0.6");
    EXPECT_NEAR(long_step, 0.3, 0.05);
    EXPECT_NEAR(delayed_step, 0.6, 0.05);
    EXPECT_NEAR(after - before, 0.3, 0.15);
}

// With -o and --json, stdout holds only the program's own lines; the JSON
// has the handshake as four flows between the right two processes, in
// order, and the child's 5-second sleep as a slice.
TEST(TimelineLive, WritesSavechainsRunForATraceViewer)
{
    TempDir dir;
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "-o", dir.file("drawing.txt"), "--json", dir.file("run.json"), "--",
             SAVECHAIN_PATH},
            .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.output(),
        (Streams{
            "Le travail est terminé\nSauvegarde des données en cours...\nSauvegarde terminée...\n", ""}));
    EXPECT_TRUE(read_file(dir.file("drawing.txt")).starts_with("   time savechain ("));

    constexpr const char* k_flows = R"jq(.traceEvents as $e
        | ($e | map(select(.name == "process_name")) | map({key: (.pid | tostring),
            value: (.args.name | split(" ")[0])}) | from_entries) as $names
        | ($e | map(select(.cat == "signal" and .id != null)) | group_by(.id) | sort_by(.[0].ts) | .[]
            | "\(.[0].name) from \($names[.[0].pid | tostring]) to \($names[.[1].pid | tostring])"),
          ($e | map(select(.name == "sleep")) | .[]
            | "\($names[.pid | tostring]) sleeps \(.dur / 1e6 | floor) s"))jq";
    Session jq(Mode::pipe, {.argv = {"jq", "-r", k_flows, dir.file("run.json")}});
    ASSERT_TRUE(jq.wait_exit(10));
    EXPECT_EQ(jq.output(),
        (Streams{"SIGQUIT from child to savechain\n"
                 "SIGUSR2 from savechain to child\n"
                 "SIGINT from child to savechain\n"
                 "SIGKILL from savechain to child\n"
                 "child sleeps 5 s\n",
            ""}));
}

// When the text drawing is coloured, as GNU ls and grep decide it: auto
// means a terminal, NO_COLOR unset or empty, and TERM not dumb.
struct Colouring {
    const char* name;
    Mode mode;
    std::vector<std::string> env; // for env(1): "-u NAME" or "NAME=value"
    const char* option; // or ""
    bool coloured;
};

void PrintTo(const Colouring& c, std::ostream* os) { *os << c.name; }

class Colours : public testing::TestWithParam<Colouring> { };

TEST_P(Colours, FollowTheConventions)
{
    const Colouring& c = GetParam();
    std::vector<std::string> argv{"env", "-u", "NO_COLOR", "TERM=xterm"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(PROGRAM_PATH);
    if (*c.option != '\0')
        argv.emplace_back(c.option);
    argv.insert(argv.end(), {"--width", "80", "--read", FIXTURES_DIR "/selfsignal.trace"});
    Session s(c.mode, {.argv = argv});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.out().find("\x1b[") != std::string::npos, c.coloured) << s.out();
}

INSTANTIATE_TEST_SUITE_P(Cases, Colours,
    testing::Values(Colouring{"AutoAtATerminal", Mode::terminal, {}, "", true},
        Colouring{"AutoThroughAPipe", Mode::pipe, {}, "", false},
        Colouring{"NoColorSet", Mode::terminal, {"NO_COLOR=1"}, "", false},
        Colouring{"NoColorEmpty", Mode::terminal, {"NO_COLOR="}, "", true},
        Colouring{"DumbTerminal", Mode::terminal, {"TERM=dumb"}, "", false},
        Colouring{"AutoAsked", Mode::terminal, {}, "--color=auto", true},
        Colouring{"AlwaysThroughAPipe", Mode::pipe, {}, "--color=always", true},
        Colouring{"AlwaysOverNoColor", Mode::pipe, {"NO_COLOR=1"}, "--color=always", true},
        Colouring{"BareColorIsAlways", Mode::pipe, {}, "--color", true},
        Colouring{"NeverAtATerminal", Mode::terminal, {}, "--color=never", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The recording command line that --help ends with, for "{record}" in a row.
std::string with_record_line(std::string text)
{
    static const std::string line = [] {
        Session s(Mode::pipe, {.argv = {PROGRAM_PATH, "--help"}});
        EXPECT_TRUE(s.wait_exit(10));
        std::string help = s.out();
        help.pop_back();
        help = help.substr(help.rfind('\n') + 1);
        return help.substr(help.find_first_not_of(' '));
    }();
    if (const auto at = text.find("{record}"); at != std::string::npos)
        text.replace(at, 8, line);
    return text;
}

// The man page gives the recording command line that --help prints, which
// is the one a live run uses.
TEST(TimelineManPage, GivesTheRecordingCommandLine)
{
    std::string page = read_file(MAN_PAGE);
    for (const auto& [escape, text] : {std::pair{"\\-", "-"}, std::pair{"\\(aq", "'"}})
        for (auto at = page.find(escape); at != std::string::npos; at = page.find(escape, at + 1))
            page.replace(at, std::string_view(escape).size(), text);
    EXPECT_NE(page.find("\n" + with_record_line("{record}") + "\n"), std::string::npos);
}

// Each option that --help lists has its entry in the man page, and the page
// has no entry for an option that timeline does not know.
TEST(TimelineManPage, DescribesEachOptionOfHelp)
{
    Session s(Mode::pipe, {.argv = {PROGRAM_PATH, "--help"}});
    ASSERT_TRUE(s.wait_exit(10));
    std::set<std::string> listed;
    const std::regex option("\n  (--?[a-z]+)");
    const std::string help = s.out();
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        listed.insert((*it)[1]);
    std::string page = read_file(MAN_PAGE);
    std::set<std::string> described;
    const std::regex entry("\n\\.TP\n\\.B[IR]? (\\\\-\\\\?-?[a-z]+)");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), entry); it != std::sregex_iterator(); ++it)
        described.insert(std::regex_replace((*it)[1].str(), std::regex("\\\\-"), "-"));
    EXPECT_EQ(described, listed);
}

struct Misuse {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    Streams output;
    const char* status;
};

void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

std::vector<Misuse> misuses()
{
    return {
        {"MissingTrace", {PROGRAM_PATH, "--read", "/nonexistent/trace"}, {},
            {"", "timeline: /nonexistent/trace: No such file or directory\n"}, "exited 2"},
        {"NoCommand", {PROGRAM_PATH}, {},
            {"", "timeline: give either -- COMMAND or --read TRACE (see --help)\n"}, "exited 2"},
        // Without strace the command still runs, and its status is still given,
        // with SIGINT and SIGQUIT as timeline found them.
        {"NoStrace",
            {PROGRAM_PATH, "--", "/bin/sh", "-c", "echo ran; /bin/grep SigIgn /proc/$$/status; exit 3"},
            {"PATH=/nonexistent"},
            {"ran\nSigIgn:\t0000000000000000\n",
                "timeline: strace is missing or cannot trace here; running /bin/sh without a timeline\n"},
            "exited 3"},
        // As a shell says it: 127 for no such command, 126 for one that cannot run.
        {"CommandNotFound", {PROGRAM_PATH, "--", "no-such-command"}, {},
            {"", "timeline: no-such-command: command not found\n"}, "exited 127"},
        // Without "--", the first word that is no option is the command, and
        // what follows it is its own: "-x" here is not timeline's.
        {"CommandWithoutDashes", {PROGRAM_PATH, "--width", "80", "no-such-command", "-x"}, {},
            {"", "timeline: no-such-command: command not found\n"}, "exited 127"},
        {"CommandNotAFile", {PROGRAM_PATH, "--", "/nonexistent/cmd"}, {},
            {"", "timeline: /nonexistent/cmd: No such file or directory\n"}, "exited 127"},
        {"CommandNotExecutable", {PROGRAM_PATH, "--", FIXTURES_DIR "/pipe.trace"}, {},
            {"", "timeline: " FIXTURES_DIR "/pipe.trace: Permission denied\n"}, "exited 126"},
        {"CommandIsAFolder", {PROGRAM_PATH, "--", "/tmp"}, {}, {"", "timeline: /tmp: Is a directory\n"},
            "exited 126"},
        // A script whose "#!" names no file fails as if it were not there.
        {"ScriptWithAMissingInterpreter", {PROGRAM_PATH, "--", FIXTURES_DIR "/../missing-interpreter"}, {},
            {"",
                "timeline: " FIXTURES_DIR
                "/../missing-interpreter: /nonexistent/sh: bad interpreter: No such file or directory\n"},
            "exited 127"},
        {"OnlyANameThatNoProcessHas",
            {PROGRAM_PATH, "--only", "nosuch", "--only", "42", "--read",
                std::string(FIXTURES_DIR) + "/selfsignal.trace"},
            {}, {"", "timeline: no process matches nosuch or 42\n"}, "exited 1"},
        // The SVG's folder is checked before the command runs: it prints nothing.
        {"SvgIntoAMissingFolder", {PROGRAM_PATH, "--svg", "/nonexistent/x.svg", "--", "echo", "ran"}, {},
            {"", "timeline: --svg /nonexistent/x.svg: No such file or directory\n"}, "exited 2"},
        {"ReadAFolder", {PROGRAM_PATH, "--read", "/tmp"}, {}, {"", "timeline: /tmp: Is a directory\n"},
            "exited 2"},
        {"ReadAnEmptyFile", {PROGRAM_PATH, "--read", "/dev/null"}, {},
            {"", "timeline: /dev/null: holds no strace line; record a trace with: {record}\n"}, "exited 2"},
        {"ReadSomethingElse", {PROGRAM_PATH, "--read", FIXTURES_DIR "/pipe.txt"}, {},
            {"",
                "timeline: " FIXTURES_DIR "/pipe.txt: holds no strace line; record a trace with: {record}\n"},
            "exited 2"},
        {"ReadATraceWithoutPidsOrTimes", {PROGRAM_PATH, "--read", FIXTURES_DIR "/../bare.trace"}, {},
            {"",
                "timeline: " FIXTURES_DIR
                "/../bare.trace: recorded without -f and -ttt; record it with: {record}\n"},
            "exited 2"},
        {"WidthWithTrailingText", {PROGRAM_PATH, "--width", "30abc", "--read", "/dev/null"}, {},
            {"", "timeline: --width: not a number: 30abc\n"}, "exited 2"},
        {"WidthTooLarge", {PROGRAM_PATH, "--width", "4294967316", "--read", "/dev/null"}, {},
            {"", "timeline: --width: 4294967316 is more than 10000 columns\n"}, "exited 2"},
        {"WidthNotANumber", {PROGRAM_PATH, "--width", "abc", "--read", "/dev/null"}, {},
            {"", "timeline: --width: not a number: abc\n"}, "exited 2"},
        {"WidthTooSmall", {PROGRAM_PATH, "--width", "19", "--read", "/dev/null"}, {},
            {"", "timeline: --width: 19 is less than 20 columns\n"}, "exited 2"},
        {"ReadATraceCutShort", {PROGRAM_PATH, "--read", FIXTURES_DIR "/../cut.trace"}, {},
            {"   time true (7)\n"
             "─────── ────────\n"
             "  0.000 │ exec true\n"
             "  0.000 │ still running\n",
                "timeline: " FIXTURES_DIR
                "/../cut.trace ends in the middle of a line: the trace is incomplete\n"
                "timeline: 1 line of " FIXTURES_DIR "/../cut.trace could not be read, the first at line 2\n"},
            "exited 0"},
        {"WidthWithoutAValue", {PROGRAM_PATH, "--read", "/dev/null", "--width"}, {},
            {"", "timeline: --width: needs a value (see --help)\n"}, "exited 2"},
        // "--" ends the options: it is no option's value.
        {"OnlyGivenTheEndOfOptions", {PROGRAM_PATH, "--only", "--", "true"}, {},
            {"", "timeline: --only: needs a value (see --help)\n"}, "exited 2"},
        // The first word that is no option starts the command, as for strace.
        {"CommandWithoutDashesBesideATrace", {PROGRAM_PATH, "--read", "/dev/null", "true", "--all"}, {},
            {"", "timeline: give either -- COMMAND or --read TRACE (see --help)\n"}, "exited 2"},
        {"ColorNeitherAutoAlwaysNorNever", {PROGRAM_PATH, "--color=sometimes", "--read", "/dev/null"}, {},
            {"", "timeline: --color: sometimes is not auto, always or never\n"}, "exited 2"},
        {"UnknownOption", {PROGRAM_PATH, "--bogus", "--read", "/dev/null"}, {},
            {"", "timeline: unknown option: --bogus (see --help)\n"}, "exited 2"},
        {"UnknownShortOption", {PROGRAM_PATH, "-x", "--", "true"}, {},
            {"", "timeline: unknown option: -x (see --help)\n"}, "exited 2"},
        {"WidthGivenTheEndOfOptions", {PROGRAM_PATH, "--width", "--", "true"}, {},
            {"", "timeline: --width: needs a value (see --help)\n"}, "exited 2"},
        {"AllWithAValue", {PROGRAM_PATH, "--all=yes", "--read", "/dev/null"}, {},
            {"", "timeline: --all: takes no value (see --help)\n"}, "exited 2"},
        // As for the SVG, the other drawings' files are opened before anything runs.
        {"JsonIntoAMissingFolder", {PROGRAM_PATH, "--json=/nonexistent/x.json", "--", "echo", "ran"}, {},
            {"", "timeline: --json /nonexistent/x.json: No such file or directory\n"}, "exited 2"},
        {"OutputIntoAMissingFolder", {PROGRAM_PATH, "-o", "/nonexistent/x.txt", "--", "echo", "ran"}, {},
            {"", "timeline: -o /nonexistent/x.txt: No such file or directory\n"}, "exited 2"},
        // Each drawing says the same of the same fault, wherever in it the write failed.
        {"OutputToAFullDevice",
            {PROGRAM_PATH, "-o", "/dev/full", "--read", std::string(FIXTURES_DIR) + "/selfsignal.trace"}, {},
            {"", "timeline: /dev/full: No space left on device\n"}, "exited 1"},
        {"SvgToAFullDevice",
            {PROGRAM_PATH, "-o", "/dev/null", "--svg", "/dev/full", "--read",
                std::string(FIXTURES_DIR) + "/selfsignal.trace"},
            {}, {"", "timeline: /dev/full: No space left on device\n"}, "exited 1"},
        {"JsonToAFullDevice",
            {PROGRAM_PATH, "-o", "/dev/null", "--json", "/dev/full", "--read",
                std::string(FIXTURES_DIR) + "/selfsignal.trace"},
            {}, {"", "timeline: /dev/full: No space left on device\n"}, "exited 1"},
        // What the user gave is shown as the drawings show text: no newline
        // or escape sequence of theirs reaches the terminal.
        {"OnlyANameWithControls",
            {PROGRAM_PATH, "--only", "a\nb\x1b[31m", "--read",
                std::string(FIXTURES_DIR) + "/selfsignal.trace"},
            {}, {"", "timeline: no process matches a↵b␛[31m\n"}, "exited 1"},
        {"Version", {PROGRAM_PATH, "--version"}, {},
            {std::string("timeline (procpair) ") + PROCPAIR_VERSION + "\n", ""}, "exited 0"},
    };
}

class TimelineMisuse : public testing::TestWithParam<Misuse> { };

TEST_P(TimelineMisuse, SaysWhatIsWrongInOneLine)
{
    const Misuse& m = GetParam();
    Session s(Mode::pipe, {.argv = m.argv, .env = m.env});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{m.output.out, with_record_line(m.output.err)}));
    EXPECT_EQ(describe(s.status()), m.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineMisuse, testing::ValuesIn(misuses()),
    [](const auto& info) { return std::string(info.param.name); });

// An output that would destroy a file is refused before any file is
// opened for writing, and before the command runs: the trace being read,
// one file named for two drawings, the file that stdout is, or a FIFO that
// no process reads (whose open would wait for ever).  Run in a folder with
// a trace `p.trace`, a file `kept.txt` and a FIFO `fifo`, all as they were
// after; `x` is never made.
struct Refusal {
    const char* name;
    std::string command; // for sh -c, in that folder
    const char* err;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

constexpr const char* k_timeline = PROGRAM_PATH " ";

class TimelineRefuses : public testing::TestWithParam<Refusal> { };

TEST_P(TimelineRefuses, ToDestroyAFile)
{
    const Refusal& r = GetParam();
    TempDir dir;
    const std::string trace = read_file(FIXTURES_DIR "/selfsignal.trace");
    write_file(dir.file("p.trace"), trace);
    write_file(dir.file("kept.txt"), "kept\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    Session s(Mode::pipe, {.argv = {"/bin/sh", "-c", r.command}, .cwd = dir.path()});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"", r.err}));
    EXPECT_EQ(describe(s.status()), "exited 2");
    EXPECT_EQ(read_file(dir.file("p.trace")), trace);
    EXPECT_EQ(read_file(dir.file("kept.txt")), "kept\n");
    EXPECT_NE(access(dir.file("x").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineRefuses,
    testing::Values(Refusal{"TextOverTheTrace", std::string(k_timeline) + "--read p.trace -o p.trace",
                        "timeline: -o p.trace: is the trace being read\n"},
        Refusal{"SvgOverTheTrace", std::string(k_timeline) + "--read p.trace --svg ./p.trace",
            "timeline: --svg ./p.trace: is the trace being read\n"},
        Refusal{"SvgAndJsonIntoOneFile", std::string(k_timeline) + "--read p.trace --svg x --json ./x",
            "timeline: --json ./x: is also the file of --svg\n"},
        Refusal{"TextAndSvgIntoOneFile",
            std::string(k_timeline) + "--read p.trace -o kept.txt --svg kept.txt",
            "timeline: --svg kept.txt: is also the file of -o\n"},
        // A symlink to a file not made yet names that file.
        Refusal{"SvgThroughALinkToTheText",
            "ln -s x x.link && exec " + std::string(k_timeline) + "--read p.trace -o x --svg x.link",
            "timeline: --svg x.link: is also the file of -o\n"},
        Refusal{"TextIntoTheFileOfStdout",
            "exec " + std::string(k_timeline) + "-o /dev/stdout -- touch x >>kept.txt",
            "timeline: -o /dev/stdout: is also timeline's standard output\n"},
        Refusal{"SvgIntoTheFileOfStdout",
            "exec " + std::string(k_timeline) + "--read p.trace --svg /dev/stdout >>kept.txt",
            "timeline: --svg /dev/stdout: is also timeline's standard output\n"},
        Refusal{"SvgIntoAFifoThatNoOneReads", std::string(k_timeline) + "--svg fifo -- touch x",
            "timeline: --svg fifo: no process reads this FIFO\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that signals its own group reaches its own job, not timeline,
// which draws it and gives the command's status.  In a PID namespace and a
// session of its own, so that the signal reaches nothing else.
TEST(TimelineLive, SurvivesACommandThatSignalsItsOwnGroup)
{
    if (const auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    const std::string command = std::string("setsid -w ") + PROGRAM_PATH +
        " -- sh -c 'trap \"\" TERM; sleep 0.3 & kill -TERM 0; wait'; echo \"status $?\"";
    Session s(Mode::pipe,
        {.argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c", command},
            .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.err(), "");
    EXPECT_NE(s.out().find("│ SIGTERM to its group"), std::string::npos) << s.out();
    EXPECT_NE(s.out().find("│ SIGTERM ignored"), std::string::npos) << s.out();
    EXPECT_TRUE(s.out().ends_with("│ exits 0\nstatus 0\n")) << s.out();
}

// What timeline does with the job it runs when timeline itself is cut
// short, or the command ends badly: each in a session of its own in a PID
// namespace, with a shell as its PID 1, in a scratch folder.  $T is
// timeline.  A script that exits 77 cannot run here (a tmpfs of its own).
struct Alone {
    const char* name;
    const char* script;
    const char* out;
    const char* err; // what stderr starts with
};

void PrintTo(const Alone& a, std::ostream* os) { *os << a.name; }

class TimelineAlone : public testing::TestWithParam<Alone> { };

TEST_P(TimelineAlone, EndsAsItsJobDid)
{
    if (const auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    const Alone& a = GetParam();
    TempDir dir;
    write_file(dir.file("script"), a.script);
    Session s(Mode::pipe,
        {.argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
             "setsid -w sh script"},
            .env = {k_no_leak_check, std::string("T=") + PROGRAM_PATH},
            .cwd = dir.path()});
    ASSERT_TRUE(s.wait_exit(30));
    if (WIFEXITED(s.status()) && WEXITSTATUS(s.status()) == 77)
        GTEST_SKIP() << "this machine does not permit a tmpfs of the test's own";
    EXPECT_EQ(s.out(), a.out);
    EXPECT_TRUE(s.err().starts_with(a.err)) << s.err();
    EXPECT_EQ(describe(s.status()), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineAlone,
    testing::Values(
        // A command that a signal ends ends timeline by the same signal,
        // whichever it is, as a shell's job would.
        Alone{"EndsBySegvAsTheCommandDid",
            R"sh(perl -e 'system @ARGV; print "signal ", $? & 127, "\n"' "$T" -o /dev/null -- sh -c 'kill -SEGV $$')sh",
            "signal 11\n", ""},
        // SIGKILL gives timeline no time to pass anything on: its watcher
        // ends the job, which would go on untraced.
        Alone{"KilledTakesItsJobAlong",
            R"sh("$T" -o /dev/null -- sh -c 'echo started; sleep 30; echo still' >out.txt & t=$!
until grep -q started out.txt; do sleep 0.05; done
kill -KILL $t
for i in $(seq 200); do ps -e -o comm= | grep -qx sleep || break; sleep 0.05; done
cat out.txt; echo "$(ps -e -o comm= | grep -cx sleep)")sh",
            "started\n0\n", ""},
        // A trace that does not fit in $TMPDIR cannot be drawn whole: exit 1.
        Alone{"SpoolThatFillsUp",
            R"sh(mkdir spool && mount -t tmpfs -o size=16k tmpfs spool || exit 77
TMPDIR=$PWD/spool "$T" -o /dev/null -- sh -c 'for i in $(seq 3000); do echo line; done' >/dev/null
echo "status $?")sh",
            "status 1\n", "timeline: the trace is incomplete: $TMPDIR: No space left on device\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Ctrl-C, or a SIGTERM from outside, ends the command; timeline draws what
// was traced, then ends by the same signal, as its job did.  Nothing stays.
struct Ending {
    const char* name;
    Mode mode;
    int signo; // 0: Ctrl-C, typed or sent to the group as a shell does
    const char* note; // the command's end, in the drawing
    const char* status;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class TimelineEnded : public testing::TestWithParam<Ending> { };

TEST_P(TimelineEnded, EndsTheCommandAndStillDraws)
{
    const Ending& e = GetParam();
    Session s(e.mode, {.argv = {PROGRAM_PATH, "--", "sleep", "30"}, .env = {k_no_leak_check, "NO_COLOR=1"}});
    ASSERT_TRUE(s.wait_child("sleep", 10));
    s.run_for(0.3); // past the exec, into the sleep
    if (e.signo == 0)
        s.interrupt();
    else
        kill(s.pid(), e.signo);
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(describe(s.status()), e.status);
    EXPECT_NE(s.out().find(e.note), std::string::npos) << s.out();
    EXPECT_TRUE(s.wait_all_gone(5));
}

// A Ctrl-C at once, while timeline checks that strace works or as the
// command starts, ends timeline by SIGINT; the command does not go on untraced.
TEST(TimelineLive, EndsAtACtrlCAtOnce)
{
    Session s(
        Mode::pipe, {.argv = {PROGRAM_PATH, "--", "sleep", "30"}, .env = {k_no_leak_check, "NO_COLOR=1"}});
    s.interrupt();
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(describe(s.status()), "killed by SIGINT");
    EXPECT_EQ(s.err(), "");
    EXPECT_TRUE(s.wait_all_gone(5));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineEnded,
    testing::Values(Ending{"CtrlCAtATerminal", Mode::terminal, 0, "│ killed by SIGINT", "killed by SIGINT"},
        Ending{"CtrlCThroughAPipe", Mode::pipe, 0, "│ killed by SIGINT", "killed by SIGINT"},
        Ending{"SigtermFromOutside", Mode::pipe, SIGTERM, "│ killed by SIGTERM", "killed by SIGTERM"},
        Ending{"SighupFromOutside", Mode::terminal, SIGHUP, "│ killed by SIGHUP", "killed by SIGHUP"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
