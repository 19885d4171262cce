// timeline's the summary: how each process fared, and the critical path.

#include "helpers.hpp"

namespace {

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
        // Under --bpf the scheduler tells what no call does: a stretch off
        // the CPU in no call that waits (a page fault, a lock), its waker,
        // and then the time that the process waited for a CPU.
        {"WokenAsTheSchedulerSays",
            "1  1.0 clone(flags=SIGCHLD) = 2\n"
            "2  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=500000000}, NULL) = 0 <0.500000>\n"
            "2  1.5 write(4<pipe:[7]>, \"x\", 1) = 1 <0.000010>\n"
            "2  1.5 ~~~ off 1.0 woken 1.5 ~~~\n"
            "1  1.6 ~~~ off 1.0 woken 1.5 by 2 in write ~~~\n"
            "1  1.7 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.000", "2 sleeps 0.500", "1 woken by 2 runs 0.000", "1 waits 0.100",
                "1 runs 0.100"}},
        // A sleep's call the scheduler agrees with; a wait for a child whose
        // waker the scheduler names, and which then waited for a CPU.
        {"TheSchedulerNamesTheWaker",
            "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.0 wait4(-1,  <unfinished ...>\n"
            "2  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=500000000}, NULL) = 0 <0.500000>\n"
            "2  1.5 ~~~ off 1.0 woken 1.5 ~~~\n"
            "2  1.5 +++ exited with 0 +++\n"
            "1  1.8 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2\n"
            "1  1.8 ~~~ off 1.0 woken 1.5 by 2 in exit_group ~~~\n"
            "1  1.9 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.000", "2 sleeps 0.500", "1 woken by 2 runs 0.000", "1 waits 0.300",
                "1 runs 0.100"}},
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
        // timeout's wait for a signal is ended by its own timer; the SIGCHLD
        // of the child it then kills, a moment later, woke nothing.
        {"AWaitEndedByATimer",
            "1  1.0 rt_sigaction(SIGALRM, {sa_handler=0x55, sa_mask=[], sa_flags=SA_RESTORER, "
            "sa_restorer=0x7f}, NULL, 8) = 0\n"
            "1  1.0 rt_sigaction(SIGCHLD, {sa_handler=0x55, sa_mask=[], sa_flags=SA_RESTORER, "
            "sa_restorer=0x7f}, NULL, 8) = 0\n"
            "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n1  1.0 rt_sigsuspend([], 8 <unfinished ...>\n"
            "2  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=3, tv_nsec=0},  <unfinished ...>\n"
            "1  1.5 --- SIGALRM {si_signo=SIGALRM, si_code=SI_TIMER, si_timerid=0, si_overrun=0} ---\n"
            "1  1.5 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)\n"
            "1  1.5 kill(2, SIGTERM) = 0\n"
            "2  1.5 <... clock_nanosleep resumed>{tv_sec=2, tv_nsec=500000000}) = ? ERESTART_RESTARTBLOCK "
            "(Interrupted by signal) <0.500000>\n"
            "2  1.5 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=1, si_uid=0} ---\n"
            "2  1.5 +++ killed by SIGTERM +++\n"
            "1  1.5 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_KILLED, si_pid=2, si_uid=0, "
            "si_status=SIGTERM} ---\n"
            "1  1.6 +++ exited with 124 +++\n",
            {"1 waits 0.500", "1 runs 0.100"}},
        // A vfork holds its caller until the child's exec: the child's time
        // before it is on the path, and the caller goes on from the exec to
        // start the job that ends last.
        {"ThroughAVfork",
            "1  1.0 vfork( <unfinished ...>\n"
            "2  1.3 execve(\"/bin/cc\", [\"cc\"], 0x1) = 0 <0.000100>\n"
            "1  1.3 <... vfork resumed>) = 2 <0.300000>\n"
            "1  1.4 clone(child_stack=NULL, flags=SIGCHLD) = 3 <0.000100>\n"
            "1  1.5 wait4(-1,  <unfinished ...>\n"
            "2  1.6 +++ exited with 0 +++\n"
            "3  2.4 +++ exited with 0 +++\n"
            "1  2.4 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 3 <0.900000>\n"
            "1  2.5 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.300", "1 woken by 2 runs 0.100", "3 forked by 1 runs 1.000",
                "1 woken by 3 runs 0.100"}},
        // A write into a full pipe waited for room, which the reader's
        // read made once it had slept: the path goes through that sleep.
        {"ThroughAFullPipe",
            "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.0 clone(flags=SIGCHLD) = 3\n1  1.1 wait4(2,  <unfinished "
            "...>\n"
            "2  1.1 write(1<pipe:[9]>, \"xx\"..., 131072 <unfinished ...>\n"
            "3  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=500000000}, NULL) = 0 <0.500000>\n"
            "3  1.6 read(0<pipe:[9]>, \"xx\"..., 65536) = 65536 <0.000010>\n"
            "2  1.6 <... write resumed>) = 131072 <0.500000>\n"
            "3  1.6 +++ exited with 0 +++\n2  1.7 +++ exited with 0 +++\n"
            "1  1.7 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2 <0.600000>\n"
            "1  1.8 +++ exited with 0 +++\n",
            {"3 forked by 1 runs 0.100", "3 sleeps 0.500", "2 woken by 3 runs 0.100",
                "1 woken by 2 runs 0.100"}},
        // An epoll waits on what epoll_ctl gave it: the write into one of
        // those woke it; one taken out again wakes it no more.
        {"ThroughAnEpoll",
            "1  1.0 clone(flags=SIGCHLD) = 2\n"
            "1  1.0 epoll_ctl(3<anon_inode:[eventpoll]>, EPOLL_CTL_ADD, 4<pipe:[9]>, {events=EPOLLIN, "
            "data={u32=4, u64=4}}) = 0\n"
            "1  1.0 epoll_ctl(3<anon_inode:[eventpoll]>, EPOLL_CTL_ADD, 6<pipe:[8]>, {events=EPOLLIN, "
            "data={u32=6, u64=6}}) = 0\n"
            "1  1.0 epoll_ctl(3<anon_inode:[eventpoll]>, EPOLL_CTL_DEL, 6<pipe:[8]>, 0x7ffc) = 0\n"
            "1  1.0 clone(flags=SIGCHLD) = 3\n"
            "1  1.1 epoll_wait(3<anon_inode:[eventpoll]>,  <unfinished ...>\n"
            "2  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=400000000}, NULL) = 0 <0.400000>\n"
            "2  1.5 write(5<pipe:[9]>, \"x\", 1) = 1\n"
            "3  1.55 write(7<pipe:[8]>, \"y\", 1) = 1\n"
            "1  1.6 <... epoll_wait resumed>[{events=EPOLLIN, data={u32=4, u64=4}}], 1, -1) = 1 <0.500000>\n"
            "1  1.7 +++ exited with 0 +++\n",
            {"2 forked by 1 runs 0.100", "2 sleeps 0.400", "1 woken by 2 runs 0.200"}},
        // A process killed by another ended when that one chose: timeout's
        // timer, not the sleep it cut short, decided the run, however the
        // kill and the waits around it interleave.
        {"ThroughAKill",
            "1  1.0 rt_sigaction(SIGALRM, {sa_handler=0x55, sa_mask=[], sa_flags=SA_RESTORER, "
            "sa_restorer=0x7f}, "
            "NULL, 8) = 0\n"
            "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.0 rt_sigsuspend([], 8 <unfinished ...>\n"
            "2  1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>\n"
            "1  2.0 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler) "
            "<1.000000>\n"
            "1  2.0 --- SIGALRM {si_signo=SIGALRM, si_code=SI_TIMER, si_timerid=0, si_overrun=0} ---\n"
            "1  2.0 kill(2, SIGTERM) = 0\n1  2.0 rt_sigsuspend([], 8 <unfinished ...>\n"
            "2  2.002 <... clock_nanosleep resumed> <unfinished ...>) = ?\n"
            "2  2.002 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=1, si_uid=0} ---\n"
            "2  2.002 +++ killed by SIGTERM +++\n"
            "1  2.003 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler) "
            "<0.003000>\n"
            "1  2.003 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_KILLED, si_pid=2, si_uid=0, "
            "si_status=SIGTERM} ---\n"
            "1  2.004 wait4(2, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM}], WNOHANG, NULL) = 2\n"
            "1  2.005 +++ exited with 124 +++\n",
            {"1 waits 1.000", "1 runs 0.002", "2 woken by 1 runs 0.001", "1 woken by 2 runs 0.002"}},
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
    for (const timeline::PathLink& s : summary.critical_path()) {
        using timeline::PathLink;
        const std::string what = s.what == PathLink::What::runs ? "runs"
            : s.what == PathLink::What::sleeps                  ? "sleeps"
            : s.cause == timeline::Cause::children              ? "waits for children"
                                                                : "waits";
        const std::string from = std::to_string(s.from.pid);
        const std::string after = s.after == PathLink::After::forked ? " forked by " + from
            : s.after == PathLink::After::woken                      ? " woken by " + from
                                                                     : "";
        std::string seconds;
        timeline::append_fixed(seconds, s.end - s.start, 3);
        std::string link = std::to_string(s.who.pid);
        link += after;
        link += " ";
        link += what;
        link += " ";
        link += seconds;
        path.push_back(link);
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
    EXPECT_EQ(summary_text(summary, 80), read_file(base + ".summary"));
    // The links own the run between them, end to end, from its start.
    const std::vector<timeline::PathLink> path = summary.critical_path();
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.front().start, 0, 1e-6);
    for (std::size_t i = 1; i < path.size(); ++i)
        EXPECT_NEAR(path[i].start, path[i - 1].end, 1e-6) << "link " << i;
}

INSTANTIATE_TEST_SUITE_P(Traces, Summaries,
    testing::Values("savechain", "chunkshare", "pairlaunch", "selfsignal", "make-fails", "make-recursive",
        "thread-join", "event-loop", "concurrency"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

// The summary's text of a trace, `width` columns wide.
std::string summary_text(const timeline::Trace& trace, int width)
{
    const timeline::Plan plan = timeline::plan(trace, timeline::columns_that_fit(width));
    timeline::Summary summary(plan);
    for (const Event& e : trace.events)
        summary.take(e);
    return timeline_test::summary_text(summary, width);
}

// A futex that two processes share (a semaphore in shared memory) is named
// so, not as a thread's, in the process's line and on the path.
TEST(TimelineSummary, NamesAFutexSharedWithAnotherProcess)
{
    const timeline::Trace trace = timeline::read_trace(
        "1  1.0 execve(\"/bin/pool\", [\"pool\"], 0x1) = 0\n"
        "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n"
        "1  1.1 futex(0x7f10, FUTEX_WAIT_BITSET, 0, NULL, FUTEX_BITSET_MATCH_ANY <unfinished ...>\n"
        "2  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=400000000}, NULL) = 0 <0.400000>\n"
        "2  1.5 futex(0x7f10, FUTEX_WAKE, 1) = 1\n"
        "1  1.5 <... futex resumed>) = 0 <0.400000>\n"
        "2  1.6 +++ exited with 0 +++\n1  1.6 +++ exited with 0 +++\n");
    const std::string text = summary_text(trace, 200);
    EXPECT_NE(text.find("pool (1): 0.000 to 0.600, 0.600 s; exit 0; waited for a futex shared with another "
                        "process 0.400 s\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("  0.500 pool (1), woken by child (2) through a futex they share, runs, 0.100 s"),
        std::string::npos)
        << text;
}

// A write into a full pipe waits for the pipe, whichever came first: the
// scheduler's word that the reader woke the writer, or the reader's read,
// which returned after the writer ran again, as on a loaded machine.
TEST(TimelineSummary, AFullPipeIsWaitedForWhateverTheSchedulerToldFirst)
{
    const timeline::Trace trace = timeline::read_trace(
        "1  1.0 clone(flags=SIGCHLD) = 2\n1  1.0 clone(flags=SIGCHLD) = 3\n1  1.1 wait4(2,  <unfinished "
        "...>\n"
        "2  1.1 write(1<pipe:[9]>, \"xx\"..., 131072 <unfinished ...>\n"
        "3  1.1 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=500000000}, NULL) = 0 <0.500000>\n"
        "2  1.6 <... write resumed>) = 131072 <0.500000>\n"
        "2  1.6 ~~~ off 1.1 woken 1.6 by 3 in read ~~~\n"
        "3  1.61 read(0<pipe:[9]>, \"xx\"..., 65536) = 65536 <0.010000>\n"
        "3  1.62 +++ exited with 0 +++\n2  1.7 +++ exited with 0 +++\n"
        "1  1.7 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2 <0.600000>\n"
        "1  1.8 +++ exited with 0 +++\n");
    const std::string text = summary_text(trace, 400);
    EXPECT_NE(text.find("child 1 (2): 0.000 to 0.700, 0.700 s; exit 0, collected by process (1) at 0.700; "
                        "waited for a pipe or socket 0.500 s; sent"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("  0.600 child 1 (2), woken by child 2 (3) through pipe 1, runs"), std::string::npos)
        << text;
}

// A make of C files hands its steps' files on: cc1 makes the .s that as
// reads, as the .o that the linker reads.  The summary says what each
// needed and from whom, and what the last step made that nobody read;
// the drawing's note names each file's maker where its lane is not drawn,
// and where it is, the file is an arrow from it.
TEST(TimelineSummary, SaysWhatEachStepNeededFromWhom)
{
    const timeline::Trace trace = timeline::read_trace(read_file(FIXTURES_DIR "/paths/make-cc.strace.trace"));
    const std::string text = summary_text(trace, 400);
    EXPECT_TRUE(std::regex_search(text,
        std::regex(
            R"(\n  as --64 -o a\.o /tmp/(cc\w+)\.s \(12\): [^\n]*; needed \1\.s from cc1 [^\n]*\(7\)\n)")))
        << text;
    EXPECT_TRUE(std::regex_search(text,
        std::regex(
            R"(\n  ld [^\n]*; needed a\.o from as --64 -o a\.o /tmp/\w+\.s \(12\), b\.o from [^\n]* and 2 more; made prog, which nobody read\n)")))
        << text;
    const std::string drawing = timeline::draw(trace, {.width = 200, .colour = false}, {.only = {"ld"}}).text;
    EXPECT_TRUE(std::regex_search(drawing,
        std::regex(
            R"(reads 5 files, [0-9.]+ kB: a\.o \(made by as \(12\)\) … main\.o \(made by as \(19\)\))")))
        << drawing;
    const std::string arrows =
        timeline::draw(trace, {.width = 200, .colour = false}, {.only = {"as", "ld"}}).text;
    EXPECT_TRUE(std::regex_search(arrows, std::regex("├(─)+ a\\.o: [0-9.]+ kB in [0-9]+ reads (─)+▶")))
        << arrows;
}

// make -j1 with two recipes that need nothing of each other: the second
// waited for the one job slot, which the first held, and the critical
// path, which goes through its start, says so.
TEST(TimelineSummary, SaysWhenAStepWaitedForAJobSlot)
{
    const timeline::Trace trace = timeline::read_trace(
        "1  1.000 execve(\"/usr/bin/make\", [\"make\", \"-j1\"], 0x1) = 0\n"
        "1  1.001 clone(flags=SIGCHLD) = 2\n"
        "2  1.002 execve(\"/bin/sleep\", [\"sleep\", \"0.3\"], 0x1) = 0\n"
        "1  1.002 wait4(-1,  <unfinished ...>\n"
        "2  1.002 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=300000000}, NULL) = 0 <0.300000>\n"
        "2  1.303 +++ exited with 0 +++\n"
        "1  1.303 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 2\n"
        "1  1.304 clone(flags=SIGCHLD) = 3\n"
        "3  1.305 execve(\"/bin/sleep\", [\"sleep\", \"0.2\"], 0x1) = 0\n"
        "1  1.305 wait4(-1,  <unfinished ...>\n"
        "3  1.305 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=200000000}, NULL) = 0 <0.200000>\n"
        "3  1.506 +++ exited with 0 +++\n"
        "1  1.506 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 3\n"
        "1  1.507 +++ exited with 0 +++\n");
    const std::string text = summary_text(trace, 200);
    EXPECT_NE(
        text.find(
            "sleep 0.2 (3): 0.304 to 0.506, 0.202 s; exit 0, collected by make (1) at 0.506; slept 0.200 "
            "s; ready at 0.000, started at 0.304: waited 0.304 s for a job slot, held by sleep 0.3 (2)\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("  0.304 sleep 0.2 (3), forked by make (1) after 0.304 s waiting for a job slot, runs"),
        std::string::npos)
        << text;
}

// The replay against the truth: a make whose slowest step the what-if
// says would save so much at half its time, then run with that step
// halved.  The saving it predicted is the one the second run shows.
TEST(TimelineSummary, WhatAChangeWouldBuyIsWhatItBuys)
{
    TempDir dir;
    write_file(dir.file("Makefile"),
        "all: link\nlink: a b c d\n\tsleep 0.1\na:\n\tsleep $(A)\nb:\n\tsleep 0.3\nc d:\n\tsleep 0.2\n");
    const auto run = [&](const char* a) {
        Session s(Mode::pipe,
            {.argv = {PROGRAM_PATH, "--summary=json", "-o", dir.file("summary.json"), "--", "make", "-s",
                 "-j2", std::string("A=") + a},
                .env = {k_no_leak_check},
                .cwd = dir.path()});
        EXPECT_TRUE(s.wait_exit(30));
        const std::string json = read_file(dir.file("summary.json"));
        std::smatch end;
        EXPECT_TRUE(std::regex_search(
            json, end, std::regex(R"(\{"pid":[0-9]+,"name":"make","start":[0-9.]+,"end":([0-9.]+))")))
            << json;
        std::smatch best;
        EXPECT_TRUE(std::regex_search(json, best,
            std::regex(
                R"("what_if":\{[^}]*"error":([0-9.]+),"best":\[\{"pid":[0-9]+,"saved_if_none":[0-9.]+,"ends_if_none":[0-9.]+,"saved_if_half":([0-9.]+))")))
            << json;
        return std::tuple(std::stod(end[1]), std::stod(best[1]), std::stod(best[2]));
    };
    const auto [slow_end, error, predicted] = run("0.8");
    EXPECT_LT(error, 0.05);
    EXPECT_NEAR(predicted, 0.2, 0.05); // then the other slot's 0.7 s decides
    const auto [fast_end, fast_error, fast_predicted] = run("0.4");
    EXPECT_NEAR(slow_end - fast_end, predicted, 0.05);
}

// How parallel a run was, on a make whose answer is known: four jobs at
// work for 0.3 s under -j4, then one alone for 0.3 s.  make forks its
// fourth job while three run, for a moment: no peak of five.
TEST(TimelineSummary, SaysHowParallelARunWas)
{
    const timeline::Trace trace = timeline::read_trace(read_file(FIXTURES_DIR "/concurrency.trace"));
    const timeline::Plan plan = timeline::plan(trace, timeline::columns_that_fit(80));
    timeline::Summary summary(plan);
    for (const Event& e : trace.events)
        summary.take(e);
    const timeline::Concurrency c = summary.concurrency();
    EXPECT_EQ(c.peak, 4);
    EXPECT_NEAR(c.average, (4 * 0.3 + 0.3) / (c.end - c.start), 0.15);
    ASSERT_EQ(c.alone.size(), 1U);
    EXPECT_EQ(plan.role(c.alone[0].who), "busy 0.3");
    EXPECT_NEAR(c.alone[0].end - c.alone[0].start, 0.3, 0.01);
    // The strip: the four at the peak's height for the first half, then a quarter of it.
    const std::u32string strip = c.strip(20);
    EXPECT_EQ(strip.substr(1, 8), std::u32string(8, U'█'));
    EXPECT_EQ(strip.substr(11, 9), std::u32string(9, U'▂'));
}

// The failure's chain begins at the child that failed first, whichever its
// parent collected last, and says how many others failed beside it.
TEST(TimelineSummary, FailureBeginsAtTheFirstToFail)
{
    const timeline::Trace trace = timeline::read_trace(
        "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = "
        "3\n"
        "1  1.0 clone(child_stack=NULL, flags=SIGCHLD) = 4\n3  1.1 +++ exited with 1 +++\n"
        "2  1.2 +++ exited with 1 +++\n4  1.3 +++ exited with 1 +++\n"
        "1  1.31 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 1}], 0, NULL) = 4\n"
        "1  1.32 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 1}], 0, NULL) = 2\n"
        "1  1.33 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 1}], 0, NULL) = 3\n"
        "1  1.4 +++ exited with 123 +++\n");
    const timeline::Plan plan = timeline::plan(trace, 8);
    timeline::Summary summary(plan);
    for (const Event& e : trace.events)
        summary.take(e);
    const std::vector<timeline::Proc> chain = timeline::failure_path(summary);
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_EQ(chain[0].pid, 3);
    const std::string text = timeline_test::summary_text(summary, 200);
    EXPECT_NE(text.find("\nFailure: process (1) exit 123, from child 2 (3)\n"
                        "  child 2 (3) exit 1, collected by process (1); 2 others also exited 1\n"
                        "  → process (1) exit 123\n"),
        std::string::npos)
        << text;
}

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
    EXPECT_NE(marked.find("\n* 0.080 │                 │ sleeps 0.501 s"), std::string::npos);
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

} // namespace
