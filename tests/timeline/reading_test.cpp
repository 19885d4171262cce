// timeline's the reader: the lines that are hard to read, the lives of a pid, what a
// recording and a recording without seccomp tell alike, in any chunks.

#include "helpers.hpp"

namespace {

class ReadingFixture : public RecordedTrace { };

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
        // A connect not yet connected is named by where it connects to, as
        // the socket listening there is; an epoll by what epoll_ctl gave it.
        {"ConnectsAndEpolls",
            "5  1.0 connect(3<TCP:[742294]>, {sa_family=AF_INET, sin_port=htons(8000), "
            "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 0 <0.000100>\n"
            "5  1.1 connect(4<TCPv6:[742295]>, {sa_family=AF_INET6, sin6_port=htons(8001), "
            "sin6_flowinfo=htonl(0), "
            "inet_pton(AF_INET6, \"::1\", &sin6_addr), sin6_scope_id=0}, 28) = 0 <0.000100>\n"
            "5  1.2 epoll_ctl(6<anon_inode:[eventpoll]>, EPOLL_CTL_ADD, 3<TCP:[1.2.3.4:5->6.7.8.9:8000]>, "
            "{events=EPOLLIN, data={u32=3, u64=3}}) = 0 <0.000010>\n"
            "5  1.3 epoll_wait(6<anon_inode:[eventpoll]>, [{events=EPOLLIN, data={u32=3, u64=3}}], 8, -1) = "
            "1 "
            "<0.100000>\n",
            {"5 connect TCP:[127.0.0.1:8000] 0.00", "5 connect TCPv6:[[::1]:8001] 0.00", "5 polls 1 1 0.10"},
            0},
        {"GarbledPid", "1x0  1.0 kill(11, SIGQUIT) = 0\n", {}, 1},
        // A shell as PID 1 of a namespace of its own, as `unshare --pid --fork`
        // runs it: strace translates a clone's result and a kill's target,
        // but not a resumed wait's result, nor si_pid.
        {"InAPidNamespaceOfItsOwn",
            "20  1.0 vfork() = 2 /* 21 in strace's PID NS */ <0.01>\n"
            "20  1.1 wait4(-1,  <unfinished ...>\n"
            "21  1.2 +++ exited with 0 +++\n"
            "20  1.3 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2 <0.2>\n"
            "20  1.4 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=2, si_uid=0, si_status=0} "
            "---\n"
            "20  1.5 kill(1 /* 20 in strace's PID NS */, SIGUSR1) = 0 <0.01>\n",
            {"20 forks 21", "20 waits for -1", "21 exits 0", "20 collects 21",
                "20 gets SIGCHLD from 21, ignored", "20 sends SIGUSR1 to 20"},
            0},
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
        // A file leaves its path: whole where -y names the folder; not a
        // folder's removal, nor a rename that failed.
        {"RenamesAndUnlinks",
            "5  1.0 renameat2(AT_FDCWD</tmp>, \"a.tmp\", AT_FDCWD</tmp>, \"a.o\", RENAME_NOREPLACE) = 0\n"
            "5  1.1 rename(\"b.tmp\", \"/out/b.o\") = 0\n"
            "5  1.2 unlinkat(AT_FDCWD</tmp>, \"a.o\", 0) = 0\n"
            "5  1.3 unlink(\"/tmp/ccX.s\") = 0\n"
            "5  1.4 unlinkat(AT_FDCWD</tmp>, \"d\", AT_REMOVEDIR) = 0\n"
            "5  1.5 rename(\"c\", \"d\") = -1 ENOENT (No such file or directory)\n"
            "5  1.6 renameat(3</src>, \"e\", 4</dst>, \"f\") = 0\n",
            {"5 renames /tmp/a.tmp to /tmp/a.o", "5 renames b.tmp to /out/b.o", "5 unlinks /tmp/a.o",
                "5 unlinks /tmp/ccX.s", "5 renames /src/e to /dst/f"},
            0},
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
        // A vfork child whose whole life came before its parent's call
        // returned, as on a loaded machine: one process, not its pid twice.
        Lives{"ChildEndedBeforeItsVforkReturns",
            "10  1.0 vfork( <unfinished ...>\n11  1.1 write(1</dev/null>, \"a\", 1) = 1\n"
            "11  1.2 +++ exited with 0 +++\n10  1.3 <... vfork resumed>) = 11 <0.300000>\n"
            "10  1.4 wait4(11, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 11\n",
            {"10.0>11.0", "11.0", "11.0", "10.0", "10.0>11.0"}},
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
    {
        std::vector<std::string> alone;
        std::vector<std::string> parallel;
        timeline::TraceReader one(
            [&](const Event& e) { alone.push_back(std::to_string(e.line) + ": " + summary(e)); });
        timeline::ParallelReader three(
            [&](const Event& e) { parallel.push_back(std::to_string(e.line) + ": " + summary(e)); }, 3);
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

// The reader keeps nothing of a chunk once it has been fed: a trace fed a
// few bytes at a time, each chunk overwritten after, reads as it does whole.
TEST_P(ReadingFixture, ReadsAlikeInAnyChunks)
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
        timeline::ParallelReader two([&](const Event& e) { lasting.push_back(summary(e)); }, 2);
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
    // same, and plans the same lanes.
    {
        std::vector<std::string> alone;
        std::vector<std::string> parallel;
        timeline::Planner plan_alone;
        timeline::Planner plan_parallel;
        timeline::TraceReader one([&](const Event& e) {
            alone.push_back(summary(e));
            plan_alone.take(e);
        });
        timeline::ParallelReader three(
            [&](const Event& e) {
                parallel.push_back(summary(e));
                plan_parallel.take(e);
            },
            3);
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
        timeline::ParallelReader three([&](const Event& e) { at_once.push_back(summary(e)); }, 3);
        three.take_chunk(text);
        three.finish();
        EXPECT_EQ(at_once, whole);
    }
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

INSTANTIATE_TEST_SUITE_P(Traces, ReadingFixture, testing::ValuesIn(recorded_traces()), fixture_name);

} // namespace
