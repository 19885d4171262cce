// timeline's the plan: which lanes a trace has, their columns, and that the
// reader plans them alike wherever a chunk cuts the trace, on threads or not.

#include "helpers.hpp"

namespace {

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
    names.reserve(paths.size());
    for (const std::string& path : paths)
        names.push_back(plan.places.name(path));
    EXPECT_EQ(names,
        (std::vector<std::string>{
            "tmp/pipe 1", "tmp/socket 2", "a/descriptor 5", "b/the terminal", "pipe 1a", "pipe 1"}));
}

// Wherever a chunk cuts the trace, and so its pieces, the reader on threads
// plans and counts lines as one that reads it whole: calls split in two
// across the cut, one that another call, a thread's exec or a mismatched
// resumption takes the place of, a read too garbled to make an event, a
// wait that returned 0 without WNOHANG.
TEST(TraceReader, PlansAlikeWhereverAChunkCuts)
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
        timeline::ParallelReader threaded([&](const Event& e) { plan.take(e); }, 2);
        threaded.take_chunk(std::string_view(trace).substr(0, cut));
        threaded.take_chunk(std::string_view(trace).substr(cut));
        threaded.finish();
        EXPECT_EQ(planned(plan), planned(whole_plan)) << "cut at " << cut;
        timeline::Planner plan_alone;
        timeline::TraceReader alone([&](const Event& e) { plan_alone.take(e); });
        alone.feed(std::string_view(trace).substr(0, cut));
        alone.feed(std::string_view(trace).substr(cut));
        alone.finish();
        EXPECT_EQ(planned(plan_alone), planned(whole_plan)) << "cut at " << cut;
        EXPECT_EQ(threaded.stats().lines, whole.stats().lines) << "cut at " << cut;
        EXPECT_EQ(threaded.stats().unparsed, whole.stats().unparsed) << "cut at " << cut;
    }
}

// Inputs on which the fuzzer once found a pass that left lines out counting
// or planning otherwise than the reader: each, cut anywhere, with threads
// and without.
TEST(TraceReader, ReadsTheFuzzersInputsAlikeWhereverAChunkCuts)
{
    // Each input is a trace of a few lines, written as one literal a line.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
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
        "5 .9read(3</tmp/d/f>,4) = \n5 8.read(3</tmp/d/f>, <unfinished ...>\n\n"
        "5 12.+++ exited with 0\n5 7.<... read resumed>l+ ) = 4\n",
        "4 7. write(1</dev/null>,2) = >\n4 9.write(1</dev/null>,e <unfinished ...>\n\n"
        "4 +++ exited with >\n4 .8<... write resumed>) = 1\n",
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
    // NOLINTEND(bugprone-suspicious-missing-comma)
    for (const std::string& trace : inputs) {
        const timeline::Trace whole = timeline::read_trace(trace);
        timeline::Planner whole_plan;
        for (const Event& e : whole.events)
            whole_plan.take(e);
        const auto expected = planned(whole_plan);
        for (std::size_t cut = 0; cut <= trace.size(); ++cut) {
            timeline::Planner threaded_plan;
            timeline::ParallelReader threaded([&](const Event& e) { threaded_plan.take(e); }, 2);
            timeline::Planner alone_plan;
            timeline::TraceReader alone([&](const Event& e) { alone_plan.take(e); });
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

} // namespace
