// timeline's the engine: the passes on threads draw as one thread does, what goes
// between threads packs and unpacks whole, a trace that shrinks while read,
// and the spill that keeps a fast writer from waiting on a slow reader.

#include "helpers.hpp"

#include "engine/cores.hpp"
#include "engine/spill.hpp"

#include <sched.h>

namespace {

class EngineFixture : public RecordedTrace { };

// Batches put while nobody takes come out whole and in order: through a
// file, which never keeps the putter waiting; in memory, with none; and
// in memory after the file took no more, which /dev/full never does.
TEST(Spill, HandsOnAllThatWasPutInOrder)
{
    TempDir dir;
    const int file = open(dir.file("spill").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unlink(dir.file("spill").c_str());
    struct Case {
        const char* what;
        int fd;
        int batches; // in memory, no more than it holds and the queue to it
    };
    for (const Case& c : {Case{"a file", file, 40}, Case{"no file", -1, 12},
             Case{"a full file", open("/dev/full", O_RDWR | O_CLOEXEC), 12}}) {
        timeline::Spill spill(c.fd);
        std::string expected;
        for (int i = 0; i < c.batches; ++i) {
            std::string batch(100000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
            expected += batch;
            spill.put(batch);
            EXPECT_TRUE(batch.empty());
        }
        spill.close();
        std::string taken;
        while (spill.take(taken)) { }
        EXPECT_EQ(taken.size(), expected.size()) << c.what;
        EXPECT_TRUE(taken == expected) << c.what;
    }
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

// A trace that shrinks while it is mapped (strace -o over it again) faults
// on the pages past its new end: the reader is told, and nothing ends by
// SIGBUS.  Without worker threads, the window's lines are parsed after it
// is mapped, so the file shrinks under the mapping.
// The cores that a cgroup's cpu.max grants, rounded up, within those that
// the affinity allows.
TEST(Cores, FollowTheAffinityAndTheCgroupsLimit)
{
    const std::vector<std::tuple<unsigned, std::string_view, unsigned>> cases{{8, "", 8},
        {8, "max 100000\n", 8}, {8, "200000 100000\n", 2}, {8, "150000 100000", 2}, {2, "800000 100000", 2},
        {1, "50000 100000", 1}, {0, "", 1}, {8, "garbage", 8}, {8, "0 100000", 8}};
    for (const auto& [affinity, cpu_max, cores] : cases)
        EXPECT_EQ(timeline::cores_allowed(affinity, cpu_max), cores) << affinity << " " << cpu_max;
}

// On one core the reader parses alone, on two with one worker, and on all
// with as many as help: the text, the SVG and the JSON are the same, byte
// for byte.  The trace is one of over a mebibyte, which the passes give
// their threads.
TEST(Cores, OneOrTwoDrawAsMany)
{
    // The first two of the cores this test may use, whichever they are.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<std::string> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpus.empty() ? std::to_string(cpu) : cpus.back() + "," + std::to_string(cpu));
    const std::string trace = FIXTURES_DIR "/paths/tar-pipe.strace.trace";
    ASSERT_GT(read_file(trace).size(), 1U << 20);
    TempDir dir;
    const auto draw = [&](std::vector<std::string> argv) {
        const std::vector<std::string> options{"--color=never", "--width", "80", "--svg", dir.file("d.svg"),
            "--json", dir.file("d.json"), "--read", trace};
        argv.insert(argv.end(), options.begin(), options.end());
        Session s(Mode::pipe, {.argv = argv});
        EXPECT_TRUE(s.wait_exit(20));
        return std::array{
            s.output().out, s.output().err, read_file(dir.file("d.svg")), read_file(dir.file("d.json"))};
    };
    const auto all = draw({PROGRAM_PATH});
    EXPECT_EQ(all[1], "");
    for (const std::string& cpu_list : cpus)
        EXPECT_EQ(draw({"taskset", "-c", cpu_list, PROGRAM_PATH}), all) << cpu_list;
}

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
        0);
    off_t size = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(timeline::read_through(fd, reader, "t", size));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "timeline: t shrank while it was read\n");
    EXPECT_GT(events, 0U);
    close(fd);
}

// Into a file, the SVG's start is written again once its height is known;
// into a pipe, which cannot seek, its rows wait in a scratch file.  Both
// give the same bytes.
// Events and rows go between threads packed into bytes, each batch written
// over the last: what comes out is what went in, field for field.
TEST_P(EngineFixture, PacksWhatGoesBetweenThreads)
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
    return drawn + rows.str() + summary_text(summary, 80);
}

// The passes after the first read the events that it kept, and draw what
// reading the trace again draws; so where they could not all be kept (the
// disk filled), and the trace is read again.
TEST_P(EngineFixture, DrawsTheSameFromTheEventsItKept)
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

INSTANTIATE_TEST_SUITE_P(Traces, EngineFixture, testing::ValuesIn(recorded_traces()), fixture_name);

// The same of traces that a pass which left lines out once planned
// otherwise: stamps out of order, a place used again at an earlier stamp,
// a process first shown by a futex.
TEST(Passes, DrawTheSameFromKeptEventsOrNoneWhateverTheTrace)
{
    for (const char* trace : {
             "5  1.3 rt_sigaction(SIGINT, NULL, {sa_handler=SIG_DFL, sa_mask=[], sa_flags=0}, 8) = 0 "
             "<0.000004>\n"
             "5  1.1 read(3</tmp/f>, \"a\", 4) = 1 <0.000010>\n"
             "5  1.2 read(3</tmp/f>, \"b\", 4) = 1 <0.000010>\n"
             "5  1.0 read(3</tmp/f>, \"c\", 4) = 1 <0.000010>\n",
             "11  1.2 futex(0x7f0, FUTEX_WAKE_PRIVATE, 1) = 1 <0.00001>\n"
             "10  1.0 execve(\"/bin/a\", [\"a\"], 0x1) = 0 <0.001>\n"
             "11  1.3 futex(0x7f0, FUTEX_WAIT_PRIVATE, 0, NULL) = 0 <0.1>\n"
             "11  1.1 write(1<pipe:[5]>, \"x\", 1) = 1 <0.00001>\n"
             "10  1.4 read(0<pipe:[5]>, \"x\", 1) = 1 <0.00001>\n",
         }) {
        TempDir dir;
        write_file(dir.file("trace"), trace);
        timeline::EventFile kept(open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        EXPECT_EQ(drawn_by_passes(dir.file("trace"), &kept), drawn_by_passes(dir.file("trace"), nullptr))
            << trace;
    }
}

} // namespace
