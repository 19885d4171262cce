// The BPF recorder: what the kernel gave, written as strace's lines, and
// those lines read as strace's own are; and `timeline --bpf` as a user runs it.
#include "bpf/strace_lines.hpp"
#include "helpers.hpp"
#include "reading/calls.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>

namespace {

// Records as the ring holds them, built field by field.
class Record {
public:
    Record(tl_kind kind, int tid, std::uint64_t ms, int nr = 0)
    {
        tl_head h{};
        h.kind = kind;
        h.time = ms * 1000000 + k_monotonic;
        h.tid = tid;
        h.nr = nr;
        add(&h, sizeof h);
    }
    Record& args(std::array<std::uint64_t, 6> a) { return add(a.data(), sizeof a); }
    Record& result(std::int64_t r) { return add(&r, sizeof r); }
    template <typename T> Record& body(const T& value) { return add(&value, sizeof value); }
    // A piece of `what` for argument `arg`, holding `bytes`.
    Record& piece(tl_u16 what, tl_u16 arg, std::string_view bytes)
    {
        const tl_piece p{what, arg, static_cast<tl_u32>(bytes.size())};
        add(&p, sizeof p);
        add(bytes.data(), bytes.size());
        ++head().pieces;
        return *this;
    }
    Record& fd(tl_u16 arg, int fd, tl_fd_kind kind, std::uint64_t ino, std::string_view name = {})
    {
        tl_fd d{};
        d.fd = fd;
        d.kind = kind;
        d.ino = ino;
        d.name_len = static_cast<tl_u16>(name.size());
        std::string bytes(reinterpret_cast<const char*>(&d), sizeof d);
        return piece(TL_FD, arg, bytes + std::string(name));
    }
    std::span<const unsigned char> bytes()
    {
        head().size = static_cast<tl_u32>(bytes_.size());
        return {reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()};
    }

    static constexpr std::int64_t k_monotonic = 5000000000;
    static constexpr std::int64_t k_realtime = 1700000000000000000;

private:
    Record& add(const void* from, std::size_t n)
    {
        bytes_.append(static_cast<const char*>(from), n);
        bytes_.resize((bytes_.size() + 7) & ~std::size_t{7});
        return *this;
    }
    tl_head& head() { return *reinterpret_cast<tl_head*>(bytes_.data()); }
    std::string bytes_;
};

std::string lines_of(std::vector<Record> records)
{
    timeline::StraceLines lines(Record::k_realtime, Record::k_monotonic);
    std::string out;
    for (Record& r : records)
        lines.add(r.bytes(), out);
    lines.finish(out);
    return out;
}

// The lines read as strace's, each event in a few words; none unread.
std::vector<std::string> read_back(const std::string& lines)
{
    const auto trace = timeline::read_trace(lines);
    EXPECT_EQ(trace.stats.unparsed, 0U);
    std::vector<std::string> read;
    for (const Event& e : trace.events)
        read.push_back(summary(e));
    return read;
}

tl_signal signal_of(int signo, int code, int pid, int handler)
{
    return tl_signal{signo, code, pid, 0, 0, handler};
}

// A pipe's write and read by two processes, the write's page read at its
// exit, a sleep that another's lines split, an exit, and signals.
std::vector<Record> pipe_and_signals()
{
    constexpr std::uint64_t k_address = 0x1000;
    std::vector<Record> records;
    records.emplace_back(TL_ENTER, 10, 1, SYS_write);
    records.back().args({4, k_address, 3, 0, 0, 0}).fd(0, 4, TL_FD_PIPE, 77).piece(TL_BUF, 1, "hi\n");
    records.emplace_back(TL_EXIT, 10, 2, SYS_write);
    records.back().result(3);
    // The entry could not read the bytes; the exit did.
    records.emplace_back(TL_ENTER, 10, 3, SYS_write);
    records.back().args({1, k_address, 2, 0, 0, 0}).fd(0, 1, TL_FD_PATH, 5, "/dev/null").piece(TL_BUF, 1, "");
    records.emplace_back(TL_EXIT, 10, 4, SYS_write);
    records.back().result(2).piece(TL_BUF, 1, "ok");
    records.emplace_back(TL_ENTER, 11, 5, SYS_nanosleep);
    records.back()
        .args({k_address, 0, 0, 0, 0, 0})
        .piece(TL_STRUCT, 0, std::string("\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    records.emplace_back(TL_ENTER, 10, 6, SYS_read);
    records.back().args({3, k_address, 4096, 0, 0, 0}).fd(0, 3, TL_FD_PIPE, 77);
    records.emplace_back(TL_EXIT, 10, 7, SYS_read);
    records.back().result(3).piece(TL_BUF, 1, "hi\n");
    // Ignored when sent: given when the thread next runs its code, here never.
    records.emplace_back(TL_SIGNAL, 11, 8);
    records.back().body(signal_of(SIGCHLD, 1, 10, -1));
    records.emplace_back(TL_EXIT, 11, 1005, SYS_nanosleep);
    records.back().result(0);
    records.emplace_back(TL_SIGNAL, 10, 1006);
    records.back().body(signal_of(SIGUSR1, 0, 11, 2));
    records.emplace_back(TL_ENTER, 10, 1007, SYS_exit_group);
    records.back().args({3, 0, 0, 0, 0, 0});
    records.emplace_back(TL_END, 10, 1008);
    records.back().body(tl_end{3 << 8, 0});
    // Sent, and its default ends the process at once: strace sees it given.
    records.emplace_back(TL_SIGNAL, 11, 1009);
    records.back().body(signal_of(SIGTERM, 0, 10, -2));
    records.emplace_back(TL_END, 11, 1010);
    records.back().body(tl_end{SIGTERM, 0});
    return records;
}

// strace's lines, byte for byte, which the reader reads as strace's.
TEST(StraceLines, WritesWhatStraceWouldHaveWritten)
{
    const std::string lines = lines_of(pipe_and_signals());
    EXPECT_EQ(lines,
        "10    1700000000.001000 write(4<pipe:[77]>, \"hi\\n\", 3) = 3 <0.001000>\n"
        "10    1700000000.003000 write(1</dev/null>, \"ok\", 2) = 2 <0.001000>\n"
        "11    1700000000.005000 nanosleep({tv_sec=1, tv_nsec=0},  <unfinished ...>\n"
        "10    1700000000.006000 read(3<pipe:[77]>, \"hi\\n\", 4096) = 3 <0.001000>\n"
        "11    1700000001.005000 <... nanosleep resumed>NULL) = 0 <1.000000>\n"
        "10    1700000001.006000 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=11, si_uid=0} ---\n"
        "10    1700000001.007000 exit_group(3) = ?\n"
        "10    1700000001.008000 +++ exited with 3 +++\n"
        "11    1700000001.010000 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
        "11    1700000001.010000 +++ killed by SIGTERM +++\n");
    EXPECT_EQ(read_back(lines),
        (std::vector<std::string>{"10 writes 4 pipe:[77] [hi\n] 3", "10 writes 1 /dev/null [ok] 2",
            "11 sleeps 1.00", "10 reads 3 pipe:[77] [hi\n] 3", "10 gets SIGUSR1 from 11, arrives",
            "10 exits 3", "11 gets SIGTERM from 10, killed", "11 killed by SIGTERM"}));
}

// The records as the ring hands them on, one after another, and read in
// pieces cut anywhere: a record cut short waits for its rest.
TEST(StraceLines, WritesTheSameFromRecordsCutAnywhere)
{
    std::string all;
    for (Record& r : pipe_and_signals()) {
        const auto bytes = r.bytes();
        all.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const std::string whole = lines_of(pipe_and_signals());
    for (const std::size_t cut :
        {std::size_t{1}, std::size_t{7}, std::size_t{24}, std::size_t{100}, all.size()}) {
        timeline::StraceLines lines(Record::k_realtime, Record::k_monotonic);
        std::string out;
        std::string waiting;
        for (std::size_t at = 0; at < all.size(); at += cut) {
            waiting += all.substr(at, cut);
            waiting.erase(0,
                lines.add_all({reinterpret_cast<const unsigned char*>(waiting.data()), waiting.size()}, out));
        }
        lines.finish(out);
        EXPECT_EQ(out, whole) << cut;
        EXPECT_EQ(waiting, "") << cut;
    }
}

// A folder's descriptor of an *at call, AT_FDCWD as the working folder, is
// named as -yy names it: the reader then has the whole path.
TEST(StraceLines, NamesTheFolderOfAnAtCall)
{
    constexpr std::uint64_t k_address = 0x1000;
    constexpr std::uint64_t k_cwd = static_cast<std::uint64_t>(-100);
    std::vector<Record> records;
    records.emplace_back(TL_ENTER, 10, 1, SYS_unlinkat);
    records.back()
        .args({k_cwd, k_address, 0, 0, 0, 0})
        .fd(0, -100, TL_FD_PATH, 0, "/w")
        .piece(TL_STR, 1, "f");
    records.emplace_back(TL_EXIT, 10, 2, SYS_unlinkat);
    records.back().result(0);
    records.emplace_back(TL_ENTER, 10, 3, SYS_renameat);
    records.back()
        .args({k_cwd, k_address, 3, k_address, 0, 0})
        .fd(0, -100, TL_FD_PATH, 0, "/w")
        .piece(TL_STR, 1, "a")
        .fd(2, 3, TL_FD_PATH, 9, "/d")
        .piece(TL_STR, 3, "b");
    records.emplace_back(TL_EXIT, 10, 4, SYS_renameat);
    records.back().result(0);
    const std::string lines = lines_of(std::move(records));
    EXPECT_EQ(lines,
        "10    1700000000.001000 unlinkat(AT_FDCWD</w>, \"f\", 0) = 0 <0.001000>\n"
        "10    1700000000.003000 renameat(AT_FDCWD</w>, \"a\", 3</d>, \"b\") = 0 <0.001000>\n");
    EXPECT_EQ(read_back(lines), (std::vector<std::string>{"10 unlinks /w/f", "10 renames /w/a to /d/b"}));
}

// The calls that send a signal, as strace writes each: to a process, to a
// thread after its group, with a value, and through a pidfd.
TEST(StraceLines, WritesEachWayOfSendingASignal)
{
    constexpr std::uint64_t k_address = 0x1000;
    std::vector<Record> records;
    std::uint64_t at = 1;
    const auto call = [&](long nr, std::array<std::uint64_t, 6> args) {
        records.emplace_back(TL_ENTER, 10, at++, nr);
        records.back().args(args);
        records.emplace_back(TL_EXIT, 10, at++, nr);
        records.back().result(0);
    };
    call(SYS_kill, {5, SIGTERM, 0, 0, 0, 0});
    call(SYS_tgkill, {5, 6, SIGUSR1, 0, 0, 0});
    call(SYS_rt_sigqueueinfo, {5, SIGUSR1, k_address, 0, 0, 0});
    call(SYS_rt_tgsigqueueinfo, {5, 6, SIGUSR2, k_address, 0, 0});
    call(SYS_pidfd_send_signal, {3, SIGTERM, 0, 0, 0, 0});
    EXPECT_EQ(lines_of(std::move(records)),
        "10    1700000000.001000 kill(5, SIGTERM) = 0 <0.001000>\n"
        "10    1700000000.003000 tgkill(5, 6, SIGUSR1) = 0 <0.001000>\n"
        "10    1700000000.005000 rt_sigqueueinfo(5, SIGUSR1, 0x1000) = 0 <0.001000>\n"
        "10    1700000000.007000 rt_tgsigqueueinfo(5, 6, SIGUSR2, 0x1000) = 0 <0.001000>\n"
        "10    1700000000.009000 pidfd_send_signal(3, SIGTERM, NULL, 0) = 0 <0.001000>\n");
}

// The scheduler's stretches: one that lay in a call is written after the
// call's line, which tells what it waited in; the reader reads them back.
TEST(StraceLines, TellsTheStretchesOffTheCpu)
{
    const auto sched = [](int tid, std::uint64_t ms, std::uint64_t off, std::uint64_t woken, int waker,
                           bool preempted) {
        Record r(TL_SCHED, tid, ms);
        const auto ns = [](std::uint64_t t) { return t * 1000000 + Record::k_monotonic; };
        r.body(tl_sched{ns(off), ns(woken), waker, SYS_write, preempted ? 1U : 0U, 0});
        return r;
    };
    std::vector<Record> records;
    records.emplace_back(TL_ENTER, 10, 1, SYS_read);
    records.back().args({3, 0x1000, 4096, 0, 0, 0}).fd(0, 3, TL_FD_PIPE, 77);
    records.push_back(sched(10, 500, 2, 499, 11, false));
    records.emplace_back(TL_EXIT, 10, 501, SYS_read);
    records.back().result(2).piece(TL_BUF, 1, "hi");
    records.push_back(sched(11, 600, 510, 510, 0, true));
    records.push_back(sched(11, 700, 650, 690, 0, false));
    // A thread that execs waits off the CPU for its leader to end, and its
    // call returns under the leader's pid: so is its stretch told.
    records.emplace_back(TL_ENTER, 13, 800, SYS_execve);
    records.back()
        .args({0x1000, 0x2000, 0x3000, 0, 0, 0})
        .piece(TL_STR, 0, "/bin/echo")
        .piece(TL_STR, 1, "echo");
    records.push_back(sched(13, 802, 800, 801, 12, false));
    records.emplace_back(TL_END, 12, 801);
    records.back().body(tl_end{SIGKILL, 13});
    records.emplace_back(TL_EXEC, 12, 803);
    records.back().body(tl_s32{13});
    records.emplace_back(TL_EXIT, 12, 803, SYS_execve);
    records.back().result(0);
    const std::string lines = lines_of(std::move(records));
    EXPECT_EQ(lines,
        "10    1700000000.001000 read(3<pipe:[77]>, \"hi\", 4096) = 2 <0.500000>\n"
        "10    1700000000.500000 ~~~ off 1700000000.002000 woken 1700000000.499000 by 11 in write ~~~\n"
        "11    1700000000.600000 ~~~ off 1700000000.510000 preempted ~~~\n"
        "11    1700000000.700000 ~~~ off 1700000000.650000 woken 1700000000.690000 ~~~\n"
        "13    1700000000.800000 execve(\"/bin/echo\", [\"echo\"], 0x3000 <unfinished ...>\n"
        "12    1700000000.801000 +++ superseded by execve in pid 13 +++\n"
        "12    1700000000.803000 <... execve resumed>) = 0 <0.003000>\n"
        "12    1700000000.802000 ~~~ off 1700000000.800000 woken 1700000000.801000 by 12 in write ~~~\n");
    EXPECT_EQ(read_back(lines),
        (std::vector<std::string>{"10 blocks in read 0.50", "10 reads 3 pipe:[77] [hi] 2",
            "10 off the CPU 0.498 woken by 11 in write", "11 off the CPU 0.090 preempted",
            "11 off the CPU 0.050", "13 execs as 12", "12 exec echo",
            "12 off the CPU 0.002 woken by 12 in write"}));
}

// Every call that the reader asks strace to trace, the recorder traces,
// but the two that this machine has none of.
TEST(StraceLines, RecordsEveryCallOfTheCallTable)
{
    const auto command = timeline::strace_command("TRACE");
    const auto list = std::find_if(
        command.begin(), command.end(), [](const std::string& w) { return w.starts_with("trace="); });
    ASSERT_NE(list, command.end());
    std::set<std::string> recorded;
    for (const timeline::BpfCall& call : timeline::bpf_calls())
        recorded.emplace(call.name);
    std::vector<std::string> missing;
    std::stringstream names(list->substr(6));
    for (std::string name; std::getline(names, name, ',');) {
        if (name.starts_with('?'))
            name.erase(0, 1);
        if (!recorded.contains(name))
            missing.push_back(name);
    }
    EXPECT_EQ(missing, (std::vector<std::string>{"sigsuspend", "sigreturn"}));
}

// A command recorded with `timeline --bpf` tells, once read, what the same
// command recorded with strace tells.
class BpfRecording : public testing::TestWithParam<const char*> { };

TEST_P(BpfRecording, TellsWhatStracesRecordingTells)
{
    const std::string name = GetParam();
    EXPECT_EQ(story(FIXTURES_DIR "/bpf/" + name + ".trace"),
        story(FIXTURES_DIR "/seccomp-bpf/" + name + ".without.trace"));
}

INSTANTIATE_TEST_SUITE_P(Traces, BpfRecording,
    testing::Values("savechain", "chunkshare", "pairlaunch", "selfsignal", "pipe", "timeout", "group-kill",
        "quiet-exit", "pthread-kill", "thread-exec", "deadline-sleep", "interrupted-sleep", "socketpair",
        "fifo", "kernel-copy", "make-jobs", "make-fails"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

// Why `timeline --bpf` cannot record here, or nothing if it can.
std::optional<std::string> bpf_unavailable()
{
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "--bpf", "-o", "/dev/null", "--", "true"}, .env = {k_no_leak_check}});
    if (!s.wait_exit(30))
        return "timeline --bpf -- true did not end";
    if (describe(s.status()) == "exited 0")
        return std::nullopt;
    return "timeline --bpf cannot record here: " + s.err();
}

// Skipped, with the reason shown, where timeline cannot record with BPF
// in a PID namespace of its own.
class WithBpf : public testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = pid_namespace_unavailable())
            GTEST_SKIP() << *why;
        if (const auto why = bpf_unavailable())
            GTEST_SKIP() << *why;
    }
};

class TimelineBpf : public WithBpf { };

// timeline run in a PID namespace and a session of its own, in `dir`.
struct AloneRun {
    Streams output;
    std::string status;
    long peak_kib = 0; // the most that timeline, or any process it waited for, held
};

AloneRun run_alone(const std::string& script, const TempDir& dir, std::vector<std::string> env = {})
{
    env.push_back(k_no_leak_check);
    env.push_back(std::string("T=") + PROGRAM_PATH);
    Session s(Mode::pipe,
        {.argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
             "setsid -w sh -c '" + script + "'"},
            .env = env,
            .cwd = dir.path()});
    AloneRun run;
    if (!s.wait_exit(120))
        return run;
    run.output = s.output();
    run.status = describe(s.status());
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    run.peak_kib = usage.ru_maxrss;
    return run;
}

// The fixture commands, recorded here with strace and with --bpf, tell the
// same story, whatever this machine's programs and libraries are.
struct Live {
    const char* name;
    const char* command; // for sh -c, in a scratch folder
};

void PrintTo(const Live& l, std::ostream* os) { *os << l.name; }

class BpfLive : public WithBpf, public testing::WithParamInterface<Live> { };

TEST_P(BpfLive, TellsWhatStraceTells)
{
    TempDir dir;
    write_file(dir.file("blob.bin"), std::string(50000, 'x'));
    write_file(dir.file("command"), GetParam().command);
    for (const char* how : {"--strace", "--bpf"}) {
        const AloneRun run = run_alone(std::string("$T ") + how + " -o /dev/null --save " + (how + 2) +
                ".trace -- sh command >/dev/null",
            dir);
        ASSERT_EQ(run.status, "exited 0") << how << run.output.err;
    }
    EXPECT_EQ(story(dir.file("bpf.trace")), story(dir.file("strace.trace")));
}

INSTANTIATE_TEST_SUITE_P(Commands, BpfLive,
    testing::Values(Live{"Pipe", "(sleep 0.3; echo hi) | cat"},
        Live{"Fifo", "mkfifo f; (echo hi >f &); cat f; rm f"}, Live{"KernelCopy", "cat blob.bin >copy.bin"},
        // One descriptor's number, and often its file's memory, given to
        // another file in turn: each read names the file it read.
        Live{"Reopened", "echo a >a; echo b >b; for f in a b a b b a; do read x <$f; echo $x; done"}),
    [](const auto& info) { return std::string(info.param.name); });

// The critical path of a trace: each link of a tenth of the run or more,
// as "ROLE what", and by whom it was woken; pids left out, which differ.
// The critical path of the trace at `path`, handed with its plan to `use`.
template <typename Use> auto with_path(const std::string& path, Use&& use)
{
    const timeline::Trace trace = timeline::read_trace(read_file(path));
    const timeline::Plan plan = timeline::plan(trace, 8);
    timeline::Summary summary(plan);
    for (const Event& e : trace.events)
        summary.take(e);
    return use(plan, summary.critical_path());
}

std::vector<std::string> path_shape(const std::string& path)
{
    return with_path(path, [](const timeline::Plan& plan, const std::vector<timeline::PathLink>& steps) {
        std::vector<std::string> shape;
        if (steps.empty())
            return shape;
        const double run = steps.back().end - steps.front().start;
        for (const timeline::PathLink& s : steps) {
            if (s.end - s.start < run / 10)
                continue;
            using timeline::PathLink;
            std::string link = plan.role(s.who);
            link += s.what == PathLink::What::runs ? " runs"
                : s.what == PathLink::What::sleeps ? " sleeps"
                                                   : " waits";
            if (s.after == PathLink::After::woken) {
                link += ", woken by ";
                link += plan.role(s.from);
            }
            shape.push_back(link);
        }
        return shape;
    });
}

// Runs whose waits are hidden in calls that are not waits: recorded here
// with strace and with --bpf, their critical paths go through the same links.
class BpfPaths : public WithBpf, public testing::WithParamInterface<Live> { };

TEST_P(BpfPaths, AgreeWithStracesPaths)
{
    TempDir dir;
    write_file(dir.file("command"), GetParam().command);
    for (const char* how : {"--strace", "--bpf"}) {
        const AloneRun run = run_alone(std::string("$T ") + how + " -o /dev/null --save " + (how + 2) +
                ".trace -- sh command >/dev/null",
            dir);
        ASSERT_TRUE(run.status == "exited 0" || run.status == "exited 124") << how << run.output.err;
    }
    const auto bpf = path_shape(dir.file("bpf.trace"));
    EXPECT_FALSE(bpf.empty());
    EXPECT_EQ(bpf, path_shape(dir.file("strace.trace")));
}

INSTANTIATE_TEST_SUITE_P(Commands, BpfPaths,
    testing::Values(Live{"FullPipe", "head -c 200000 /dev/zero | (sleep 0.4; cat >/dev/null)"},
        Live{"Timeout", "timeout 0.4 sleep 5"}),
    [](const auto& info) { return std::string(info.param.name); });

// What decided a critical path: its waits and sleeps of a tenth of the run
// or more, by program and cause.  Which of a make's siblings came last, and
// how long each ran, the recorder's own cost shifts; what the run waited
// for does not.
struct Decided {
    std::vector<std::string> waits;
    double run = 0; // the path's length
    double owned = 0; // the stretches of its links, added up
};

Decided decided(const std::string& path)
{
    return with_path(path, [](const timeline::Plan& plan, const std::vector<timeline::PathLink>& steps) {
        Decided out;
        if (steps.empty())
            return out;
        out.run = steps.back().end - steps.front().start;
        using timeline::PathLink;
        for (const PathLink& s : steps) {
            out.owned += s.end - s.start;
            if (s.what == PathLink::What::runs || s.end - s.start < out.run / 10)
                continue;
            const std::string role = plan.role(s.who);
            out.waits.push_back(role.substr(0, role.find(' ')) +
                (s.what == PathLink::What::sleeps ? " sleeps" : " waits") + " " +
                std::to_string(static_cast<int>(s.cause)));
        }
        return out;
    });
}

class RecordedPaths : public testing::TestWithParam<const char*> { };

// Real programs whose waits hide in calls that are not waits, recorded by
// both recorders: their paths wait on the same, and their links own the run.
// full-pipe was recorded on a loaded machine, where a write into the full
// pipe wakes its reader just before it returns, and the reads that the
// scheduler says woke each write end after it.
TEST_P(RecordedPaths, AgreeBetweenTheRecorders)
{
    const std::string base = FIXTURES_DIR "/paths/" + std::string(GetParam());
    const Decided bpf = decided(base + ".bpf.trace");
    const Decided strace = decided(base + ".strace.trace");
    for (const Decided* d : {&bpf, &strace}) {
        EXPECT_GT(d->run, 0);
        EXPECT_NEAR(d->owned, d->run, 1e-6);
    }
    EXPECT_EQ(bpf.waits, strace.waits);
}

INSTANTIATE_TEST_SUITE_P(Traces, RecordedPaths,
    testing::Values("make-cc", "tar-pipe", "asyncio", "socket-server", "full-pipe"), [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

// Where BPF cannot record, --bpf says why and exits 2, and the command never runs.
struct BpfRefusal {
    const char* name;
    std::string script; // for sh -c, with $T as timeline
    std::vector<std::string> env;
    const char* err;
};

void PrintTo(const BpfRefusal& r, std::ostream* os) { *os << r.name; }

class BpfRefuses : public WithBpf, public testing::WithParamInterface<BpfRefusal> { };

TEST_P(BpfRefuses, SaysWhyBeforeTheCommandRuns)
{
    const BpfRefusal& r = GetParam();
    TempDir dir;
    const AloneRun run = run_alone(r.script, dir, r.env);
    EXPECT_EQ(run.output, (Streams{"", r.err}));
    EXPECT_EQ(run.status, "exited 2");
    EXPECT_NE(access(dir.file("ran").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BpfRefuses,
    testing::Values(BpfRefusal{"Unprivileged",
                        "chmod 777 .; setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all "
                        "$T --bpf -- touch ran",
                        {}, "timeline: --bpf: needs root, or CAP_BPF and CAP_PERFMON\n"},
        BpfRefusal{"NoBtf", "$T --bpf -- touch ran", {"TIMELINE_BPF_BTF=/nonexistent/vmlinux"},
            "timeline: --bpf: the kernel's types (BTF) are not there: /nonexistent/vmlinux: No such file or "
            "directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where BPF can record, it does by default: the command has no tracer.
// Where it cannot, as nobody without capabilities, strace records, and
// nothing is said but the drawing's heading.
TEST_F(TimelineBpf, RecordsByDefaultAndFallsBackToStrace)
{
    TempDir dir;
    const AloneRun root = run_alone("$T -o root.txt -- grep TracerPid /proc/self/status", dir);
    EXPECT_EQ(root.status, "exited 0");
    EXPECT_EQ(root.output, (Streams{"TracerPid:\t0\n", ""}));
    EXPECT_TRUE(read_file(dir.file("root.txt")).starts_with("Recorded with BPF\n"));
    const AloneRun nobody = run_alone("chmod 777 .; setpriv --reuid=nobody --regid=nogroup --clear-groups "
                                      "--inh-caps=-all $T -o nobody.txt -- grep TracerPid /proc/self/status",
        dir);
    EXPECT_EQ(nobody.status, "exited 0");
    EXPECT_TRUE(std::regex_match(nobody.output.out, std::regex("TracerPid:\t[1-9][0-9]*\n")))
        << nobody.output.out;
    EXPECT_EQ(nobody.output.err, "");
    EXPECT_TRUE(read_file(dir.file("nobody.txt")).starts_with("Recorded with strace\n"));
}

// `command`, as sh runs it, beside a busy loop on every core, which end
// with it; its status is the command's.
std::string beside_busy_loops(const std::string& command)
{
    return "n=$(nproc); while [ $n -gt 0 ]; do (while :; do :; done) & busy=\"$busy $!\"; n=$((n-1)); "
           "done; " +
        command + "; s=$?; kill $busy; exit $s";
}

// A make of C files beside busy loops on every core, whose vfork children
// may end before their parents' clones return: BPF finds the processes
// that strace finds, and none still running.
TEST_F(TimelineBpf, FindsABuildsProcessesOnALoadedMachine)
{
    TempDir dir;
    for (const char* f : {"a", "b", "c", "d", "e", "f"})
        write_file(dir.file(std::string(f) + ".c"), std::string("int ") + f + "(int x) { return x * 3; }\n");
    write_file(dir.file("Makefile"), "all: a.o b.o c.o d.o e.o f.o\n%.o: %.c\n\tcc -c $<\n");
    std::map<std::string, std::string> summaries;
    for (const char* how : {"--strace", "--bpf"}) {
        const AloneRun run = run_alone(beside_busy_loops(std::string("rm -f *.o; $T ") + how +
                                           " --summary -o " + (how + 2) + ".txt -- make -s -j8"),
            dir);
        EXPECT_EQ(run.status, "exited 0") << how << run.output.err;
        summaries[how] = read_file(dir.file(std::string(how + 2) + ".txt"));
    }
    const std::regex count("\nSummary: ([0-9]+) processes");
    std::smatch strace;
    std::smatch bpf;
    ASSERT_TRUE(std::regex_search(summaries["--strace"], strace, count));
    ASSERT_TRUE(std::regex_search(summaries["--bpf"], bpf, count));
    EXPECT_EQ(bpf[1], strace[1]);
    EXPECT_EQ(summaries["--bpf"].find("still running"), std::string::npos);
}

// A copy in 4 kB blocks, saved whole: its lines take ten times as long to
// write as the kernel takes to record them, and they come from the spill,
// read back a MiB at a time, every record whole and in its place.  (As
// many blocks as the ring holds: a loaded machine of two cores cannot
// drain a longer one as fast as dd fills it.)
TEST_F(TimelineBpf, SavesAFastCopyWhole)
{
    TempDir dir;
    const AloneRun run = run_alone("$T --bpf --save copy.trace -o /dev/null -- dd if=/dev/zero of=/dev/null "
                                   "bs=4k count=2500 status=none",
        dir);
    EXPECT_EQ(run.status, "exited 0");
    EXPECT_EQ(run.output, (Streams{"", ""}));
    std::map<std::string, int> blocks;
    std::istringstream lines(read_file(dir.file("copy.trace")));
    for (std::string line; std::getline(lines, line);)
        for (const char* call : {"read(0", "write(1"})
            if (line.find(std::string(" ") + call + "<") != std::string::npos &&
                line.rfind(", 4096) = 4096 <") != std::string::npos)
                ++blocks[call];
    EXPECT_EQ(blocks, (std::map<std::string, int>{{"read(0", 2500}, {"write(1", 2500}}));
}

// A ring too small for the run: what it lost is said, on stderr and in the
// drawing's last row, and the status says so.
TEST_F(TimelineBpf, SaysWhatTheRingDropped)
{
    TempDir dir;
    const AloneRun run = run_alone(
        "$T --bpf -o drawing.txt --json run.json --summary=json -- sh -c \"seq 20000 | cat >/dev/null\"", dir,
        {"TIMELINE_BPF_RING_BYTES=4096"});
    EXPECT_EQ(run.status, "exited 1");
    EXPECT_TRUE(std::regex_match(
        run.output.err, std::regex("timeline: BPF dropped [0-9]+ events, the first at [0-9.]+ s\n")))
        << run.output.err;
    const std::string drawing = read_file(dir.file("drawing.txt"));
    EXPECT_TRUE(std::regex_search(drawing,
        std::regex("BPF dropped [0-9]+ events, the first at [0-9.]+ s: the drawing misses them\n\\{")))
        << drawing.substr(drawing.size() > 400 ? drawing.size() - 400 : 0);
    // And both JSON outputs, where a reader of them looks.
    const std::string json = read_file(dir.file("run.json"));
    EXPECT_TRUE(std::regex_search(json,
        std::regex(
            R"(\],"otherData":\{"recorder":"BPF","dropped_events":[1-9][0-9]*,"first_drop":"[0-9.]+ s"\}\}\n$)")))
        << json.substr(json.size() > 200 ? json.size() - 200 : 0);
    // The summary follows the drawing's last row.
    EXPECT_TRUE(
        std::regex_search(drawing, std::regex(R"(,"dropped":\{"events":[1-9][0-9]*,"first":[0-9.]+\}\}\n$)")))
        << drawing.substr(drawing.size() > 200 ? drawing.size() - 200 : 0);
}

// An exec of more words than the recorder keeps marks its cut, as strace's
// "..." does, in the drawing and in the JSON's argv.
TEST_F(TimelineBpf, MarksTheCutOfALongArgv)
{
    TempDir dir;
    const AloneRun run =
        run_alone("$T --bpf --json run.json -o /dev/null -- /bin/echo $(seq 100) >/dev/null", dir);
    EXPECT_EQ(run.status, "exited 0");
    const std::string json = read_file(dir.file("run.json"));
    EXPECT_NE(json.find(R"("argv":"echo 1 2 3 )"), std::string::npos) << json.substr(0, 600);
    EXPECT_NE(json.find(R"( 62 63 …")"), std::string::npos) << json.substr(0, 600);
}

// Runs that ptrace would take long over lose nothing, and timeline holds
// no more than its ring and a batch or two of lines.  The gigabyte goes in
// writes of a MiB: how many calls a second the recorder keeps up with is
// the bench's to measure, and on a loaded machine 8 KiB writes can outrun it.
TEST_F(TimelineBpf, KeepsUpWithManyForksAndAGigabyteThroughAPipe)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "a timeline built with sanitizers drains the ring slower than the kernel fills it";
#endif
    TempDir dir;
    const AloneRun run = run_alone("$T --bpf --summary -o summary.txt -- sh -c \"i=0; while [ \\$i -lt 10000 "
                                   "]; do /bin/true & i=\\$((i+1)); done; wait; "
                                   "dd if=/dev/zero bs=1M count=1024 status=none | cat >/dev/null\"",
        dir);
    EXPECT_EQ(run.status, "exited 0");
    EXPECT_EQ(run.output, (Streams{"", ""}));
    const std::string summary = read_file(dir.file("summary.txt"));
    EXPECT_NE(summary.find("Summary: 10003 processes, recorded with BPF\n"), std::string::npos)
        << summary.substr(0, 600);
    EXPECT_LT(run.peak_kib, 256 * 1024);
}

} // namespace
