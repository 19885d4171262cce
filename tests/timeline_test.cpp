// timeline: the trace reader on the lines that are hard to read, the
// drawings of recorded traces byte for byte, and one live run.

#include "diagram.hpp"
#include "draw.hpp"
#include "scratch.hpp"
#include "session.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace harness;
using timeline::Event;
using timeline::Kind;

namespace {

// One event as a short line that a table can hold.
std::string summary(const Event& e)
{
    const std::string who = std::to_string(e.pid);
    switch (e.kind) {
    case Kind::exec:
        return who + " exec " + e.text;
    case Kind::exec_failed:
        return who + " exec " + e.text + " fails " + e.error;
    case Kind::fork:
        return who + " forks " + std::to_string(e.other);
    case Kind::fork_failed:
        return who + " fork fails " + e.error;
    case Kind::signal_sent:
        return who + " sends " + e.signal + " to " + std::to_string(e.other) +
            (e.error.empty() ? "" : " fails " + e.error);
    case Kind::signal_arrived:
        return who + " gets " + e.signal + " from " + std::to_string(e.other);
    case Kind::handler_returned:
        return who + " returns from a handler";
    case Kind::write:
        return who + " writes " + std::to_string(e.fd) + " " + e.path + " [" + e.text + "]" +
            (e.error.empty() ? "" : " fails " + e.error);
    case Kind::read:
        return who + " reads " + std::to_string(e.fd) + " " + e.path + " [" + e.text + "] " +
            std::to_string(e.result);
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
    case Kind::exited:
        return who + " exits " + std::to_string(e.result);
    case Kind::killed:
        return who + " killed by " + e.signal;
    }
    return "?";
}

struct Lines {
    const char* name;
    std::string_view trace;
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
        {"SignalWithASender",
            "11  --- SIGUSR2 {si_signo=SIGUSR2, si_code=SI_USER, si_pid=10, si_uid=0} ---\n",
            {"11 gets SIGUSR2 from 10"}, 0},
        {"SignalWithoutASender", "11  --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---\n",
            {"11 gets SIGINT from 0"}, 0},
        {"ChildsEndIsNotASignalToDraw",
            "10  --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_KILLED, si_pid=11, si_uid=0, si_status=SIGKILL} "
            "---\n",
            {}, 0},
        {"DeathsBySignal", "11  +++ killed by SIGKILL +++\n12  +++ killed by SIGSEGV (core dumped) +++\n",
            {"11 killed by SIGKILL", "12 killed by SIGSEGV"}, 0},
        {"ExitStatus", "10  +++ exited with 1 +++\n", {"10 exits 1"}, 0},
        {"Exec", "12  execve(\"/usr/local/bin/tovik\", [\"tovik\", \"1\"], 0x7ffd /* 3 vars */) = 0\n",
            {"12 exec tovik 1"}, 0},
        {"ExecFailing",
            "12  execve(\"/bad/tovik\", [\"tovik\", \"2\"], 0x7ffd /* 3 vars */) = -1 EACCES (Permission "
            "denied)\n",
            {"12 exec /bad/tovik fails EACCES"}, 0},
        {"WriteWithEscapes", "10  write(1</dev/pts/3>, \"termin\\303\\251\\n\\\"q\\\"\\0\", 13) = 13\n",
            {"10 writes 1 /dev/pts/3 [terminé\n\"q\"" + std::string(1, '\0') + "]"}, 0},
        {"WriteHoldingTheResultMarker", "10  write(1<pipe:[77]>, \"f(x) = 1\\n\", 9) = 9\n",
            {"10 writes 1 pipe:[77] [f(x) = 1\n]"}, 0},
        {"WriteFailing", "10  write(1<pipe:[77]>, \"Le travail\\n\", 11) = -1 EPIPE (Broken pipe)\n",
            {"10 writes 1 pipe:[77] [Le travail\n] fails EPIPE"}, 0},
        {"ReadWithoutAPid", "1700000000.500000 read(3</tmp/x/fichier>, \"AB\\0D\", 4) = 4\n",
            {"0 reads 3 /tmp/x/fichier [AB" + std::string(1, '\0') + "D] 4"}, 0},
        {"ForkFailing",
            "10  clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f) = -1 EAGAIN "
            "(Resource "
            "temporarily unavailable)\n",
            {"10 fork fails EAGAIN"}, 0},
        {"SleepInterrupted",
            "10  clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>\n"
            "10  <... clock_nanosleep resumed>0x7ffc) = ? ERESTART_RESTARTBLOCK (Interrupted by signal)\n",
            {"10 sleeps 5.00", "10 clock_nanosleep interrupted"}, 0},
        {"UnknownCallIsSkipped", "10  getpid() = 10\n", {}, 0},
        {"CallStraceCouldNotTell", "11  ?\?\?( <unfinished ...>\n11  <... ??? resumed>) = ?\n", {}, 0},
        {"NotATraceLine", "strace: Process 10 attached\n", {}, 1},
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
    EXPECT_EQ(trace.unparsed.size(), l.unparsed);
}

INSTANTIATE_TEST_SUITE_P(Lines, TraceLines, testing::ValuesIn(tricky_lines()),
    [](const auto& info) { return std::string(info.param.name); });

// A trace that stops while a process waits is drawn to its end, and the
// lane says so.
TEST(TimelineDrawing, MarksAProcessStillRunningWhenTheTraceStops)
{
    const auto trace =
        timeline::read_trace("20  1.000000 execve(\"/bin/selfsignal\", [\"selfsignal\"], 0x1) = 0\n"
                             "20  1.001000 clone(flags=SIGCHLD) = 21\n"
                             "20  1.002000 +++ exited with 0 +++\n"
                             "21  1.002500 rt_sigsuspend([], 8 <unfinished ...>\n");
    const timeline::Diagram diagram = timeline::lay_out(trace);
    ASSERT_EQ(diagram.lanes.size(), 2U);
    EXPECT_TRUE(diagram.lanes[1].still_running);
    EXPECT_EQ(timeline::draw_text(diagram, {.width = 60, .colour = false}),
        "   time selfsignal (20)           child (21)\n"
        "─────── ───────────────           ──────────\n"
        "  0.000 │ exec selfsignal\n"
        "  0.001 ├───────── fork ──────────▶\n"
        "  0.002 │ exits 0                 │ waits for a signal\n"
        "  0.002                           │ still running\n");
}

// A Ctrl-C comes from the kernel, outside the traced processes; it kills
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
    for (const timeline::Row& row : timeline::lay_out(trace).rows) {
        if (row.shape == timeline::Shape::arrow)
            notes.push_back(
                std::to_string(row.from) + " -> " + std::to_string(row.to) + " " + row.label.text);
        for (std::size_t lane = 0; lane < row.notes.size(); ++lane)
            if (!row.notes[lane].text.empty())
                notes.push_back(std::to_string(lane) + ": " + row.notes[lane].text);
    }
    // Row by row, and within a row lane by lane.
    const std::vector<std::string> expected{
        "0 -> 1 fork",
        "0: waits for a signal",
        "1: sleeps 5 s",
        "-1 -> 1 SIGINT from the kernel",
        "1: SIGINT ends it",
        "0: ◀ SIGINT from the kernel",
        "1: killed by SIGINT",
        "0: SIGINT caught, ends its wait",
        "0: exits 0",
    };
    EXPECT_EQ(notes, expected);
}

TEST(TimelineDrawing, ColoursOnlyWhenAsked)
{
    const auto diagram = timeline::lay_out(timeline::read_trace("20  1.0 +++ exited with 3 +++\n"));
    EXPECT_EQ(timeline::draw_text(diagram, {.width = 80, .colour = false}).find('\x1b'), std::string::npos);
    EXPECT_NE(
        timeline::draw_text(diagram, {.width = 80, .colour = true}).find("\x1b[35m"), std::string::npos);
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
    const timeline::Diagram diagram = timeline::lay_out(timeline::read_trace(read_file(path("trace"))));
    EXPECT_EQ(diagram.unparsed, 0U);
    EXPECT_EQ(timeline::draw_text(diagram, {.width = 80, .colour = false}), read_file(path("txt")));
    EXPECT_EQ(timeline::draw_svg(diagram), read_file(path("svg")));
}

TEST_P(Fixture, SvgIsWellFormedXml)
{
    Session s(Mode::pipe, {.argv = {"xmllint", "--noout", path("svg")}});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Traces, Fixture,
    testing::Values("savechain", "chunkshare", "pairlaunch", "selfsignal", "fork-fails"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

// The four signals of the handshake, between the two lanes, in order.
TEST(TimelineLive, ShowsSavechainsHandshake)
{
    Session s(Mode::pipe, {.argv = {PROGRAM_PATH, "--", SAVECHAIN_PATH}, .env = {k_no_leak_check}});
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
        // Without strace the command still runs, and its status is still given.
        {"NoStrace", {PROGRAM_PATH, "--", "/bin/sh", "-c", "echo ran; exit 3"}, {"PATH=/nonexistent"},
            {"ran\n",
                "timeline: strace is missing or cannot trace here; running /bin/sh without a timeline\n"},
            "exited 3"},
    };
}

class TimelineMisuse : public testing::TestWithParam<Misuse> { };

TEST_P(TimelineMisuse, SaysWhatIsWrongInOneLine)
{
    const Misuse& m = GetParam();
    Session s(Mode::pipe, {.argv = m.argv, .env = m.env});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), m.output);
    EXPECT_EQ(describe(s.status()), m.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineMisuse, testing::ValuesIn(misuses()),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
