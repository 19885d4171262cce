// The layout's parts, each by itself: the lanes in their columns, the rows
// held before they are handed on, and the runs of calls folded into one note.

#include "helpers.hpp"

#include "drawing/folds.hpp"
#include "drawing/lanes.hpp"
#include "drawing/messages.hpp"
#include "drawing/place_names.hpp"
#include "drawing/sheet.hpp"
#include "drawing/signal_arrows.hpp"

namespace {

using timeline::Proc;
using timeline::Row;
using timeline::Shape;
using timeline::Style;

// Three processes: 2 ends before 3 begins, so 3 may take 2's column.
constexpr const char* k_three = "1  1.00 clone(flags=SIGCHLD) = 2\n2  1.10 exit_group(0) = ?\n"
                                "2  1.10 +++ exited with 0 +++\n1  1.20 clone(flags=SIGCHLD) = 3\n"
                                "3  1.30 exit_group(0) = ?\n3  1.30 +++ exited with 0 +++\n";

// A row as a line: "notes 1.000: [0] a | [1] b", "gap: 0.8 s pass".
std::string told(const Row& row)
{
    if (row.shape == Shape::gap)
        return "gap: " + row.label.text;
    if (row.shape == Shape::arrow)
        return "arrow " + std::to_string(row.from) + "→" + std::to_string(row.to) + ": " + row.label.text;
    std::string out =
        std::string(row.shape == Shape::heads ? "heads " : "notes ") + timeline::fixed(row.time, 3) + ":";
    for (std::size_t i = 0; i < row.cells.size(); ++i)
        out += std::string(i == 0 ? " " : " | ") + "[" + std::to_string(row.cells[i].column) + "] " +
            row.cells[i].note.text;
    return out;
}

// The parts that a layout composes, over one trace's plan, and the rows handed on.
struct Parts {
    timeline::Trace trace;
    timeline::Plan plan;
    timeline::LayoutOptions options;
    std::vector<std::string> rows;
    timeline::Lanes lanes;
    timeline::Sheet sheet;
    timeline::PlaceNames names;
    timeline::Folds folds;

    explicit Parts(const std::string& text, int width = 8)
        : trace(timeline::read_trace(text))
        , plan(timeline::plan(trace, width))
        , lanes(plan)
        , sheet(lanes, options, [this](Row&& row) { rows.push_back(told(row)); })
        , names(plan)
        , folds(plan, lanes, sheet, names)
    {
    }
};

TEST(Lanes, AColumnChangesHandsOnceItsLaneHasEnded)
{
    Parts p(k_three, 2);
    const Proc first{1, 0};
    const Proc second{2, 0};
    const Proc third{3, 0};
    ASSERT_EQ(p.lanes.column(second), p.lanes.column(third));
    EXPECT_FALSE(p.lanes.takes_over(first));
    EXPECT_FALSE(p.lanes.takes_over(second)); // it heads the column
    p.lanes.open(second);
    EXPECT_EQ(p.lanes.state(second), timeline::Lanes::State::open);
    EXPECT_TRUE(p.lanes.alive()[static_cast<std::size_t>(p.lanes.column(second))]);
    EXPECT_TRUE(p.lanes.close(second));
    EXPECT_FALSE(p.lanes.close(second));
    EXPECT_EQ(p.lanes.state(second), timeline::Lanes::State::ended);
    EXPECT_FALSE(p.lanes.alive()[static_cast<std::size_t>(p.lanes.column(second))]);
    EXPECT_TRUE(p.lanes.takes_over(third));
    p.lanes.open(third);
    EXPECT_EQ(p.lanes.owner(p.lanes.column(third)), third);
    EXPECT_EQ(p.lanes.state(Proc{9, 0}), timeline::Lanes::State::unopened);
    EXPECT_EQ(p.lanes.column(Proc{9, 0}), -1);
}

// Notes of one moment share a row, left to right only; a stretch of half
// a second or more with nothing new is one row; a late event's notes say
// its own times; rows go on only once nothing can join them.
TEST(Sheet, HoldsRowsUntilNothingCanJoinThem)
{
    Parts p(k_three);
    const Proc first{1, 0};
    const Proc second{2, 0};
    p.lanes.open(first);
    p.lanes.open(second);
    p.sheet.note(first, 1.0001, {"a"}, Style::plain);
    p.sheet.note(second, 1.0002, {"b"}, Style::plain);
    p.sheet.note(first, 1.0003, {"c"}, Style::plain); // left of b: a row of its own
    p.sheet.note(second, 1.8, {"d"}, Style::plain);
    p.sheet.late(1.2, 1.3);
    p.sheet.note(first, 1.8, {"e"}, Style::plain);
    p.sheet.settled();
    p.sheet.arrow_row(first, second, 1.9, "fork", Style::fork);
    EXPECT_TRUE(p.rows.empty());
    EXPECT_EQ(p.sheet.rows_made(), 6U); // the gap's row too
    p.sheet.finish();
    EXPECT_EQ(p.rows,
        (std::vector<std::string>{"notes 1.000: [0] a | [1] b", "notes 1.000: [0] c", "gap: 0.8 s pass",
            "notes 1.800: [1] d", "notes 1.800: [0] 1.200–1.300 e", "arrow 0→1: fork"}));
}

TEST(Sheet, HandsOnAllButTheRowsThatARunMayStillChange)
{
    Parts p(k_three);
    const Proc first{1, 0};
    p.lanes.open(first);
    const std::size_t made = timeline::k_held_rows + 10;
    for (std::size_t i = 0; i < made; ++i)
        p.sheet.new_row(Shape::notes, 1.0 + 0.01 * static_cast<double>(i));
    EXPECT_EQ(p.rows.size(), 10U);
    EXPECT_FALSE(p.sheet.holds(9));
    EXPECT_TRUE(p.sheet.holds(10));
    p.sheet.finish();
    EXPECT_EQ(p.rows.size(), made);
}

// A run of writes to one file is one note, rewritten as each joins; a
// write elsewhere ends it.
TEST(Folds, ARunOfWritesIsOneNote)
{
    Parts p("1  1.00 write(3</tmp/out>, \"ab\", 2) = 2\n1  1.01 write(3</tmp/out>, \"cd\", 2) = 2\n"
            "1  1.02 write(3</tmp/out>, \"ef\", 2) = 2\n1  1.03 write(4</tmp/log>, \"gh\", 2) = 2\n");
    const Proc first{1, 0};
    p.lanes.open(first);
    const auto where = [&](const Event& e) { return p.plan.places.kind(e.path); };
    const auto& events = p.trace.events;
    ASSERT_EQ(events.size(), 4U);
    p.sheet.note(first, 1.0, {"writes 2 bytes to out"}, Style::output);
    ASSERT_TRUE(p.folds.start_run(events[0], where(events[0]), "out"));
    EXPECT_TRUE(p.folds.extend_run(first, events[1], 1.01, where(events[1])));
    EXPECT_TRUE(p.folds.extend_run(first, events[2], 1.02, where(events[2])));
    EXPECT_EQ(p.folds.run_row(first), std::optional<std::size_t>(0));
    p.sheet.finish();
    EXPECT_EQ(p.rows, (std::vector<std::string>{"notes 1.000: [0] writes 6 bytes to out in 3 calls"}));
}

// Reads of files, each followed by a write of its bytes into one pipe:
// one note, "copies …"; the reads held until a write shows they were
// copied, and let go as they were where none does.
TEST(Folds, ACopyLoopIsOneNote)
{
    const std::string block(100, 'x');
    const auto read = [&](const char* file, double t) {
        return "1  " + timeline::fixed(t, 2) + " read(3<" + file + ">, \"" + block + "\", 4096) = 100\n";
    };
    const auto write = [&](double t) {
        return "1  " + timeline::fixed(t, 2) + " write(1<pipe:[9]>, \"" + block + "\", 100) = 100\n";
    };
    Parts p(read("/d/a", 1.00) + write(1.01) + read("/d/b", 1.02) + write(1.03) + read("/d/c", 1.04));
    const Proc first{1, 0};
    p.lanes.open(first);
    const auto& events = p.trace.events;
    ASSERT_EQ(events.size(), 5U);
    const auto where = [&](const Event& e) { return p.plan.places.kind(e.path); };
    p.sheet.note(first, 1.0, {"reads 100 bytes from a"}, Style::input);
    ASSERT_TRUE(p.folds.start_run(events[0], where(events[0]), "a"));
    for (std::size_t i = 1; i < events.size(); ++i) {
        // The first write makes the run a copy loop; what follows goes on with it.
        EXPECT_EQ(p.folds.goes_on_copying(events[i]), i > 1);
        EXPECT_TRUE(
            p.folds.extend_run(first, events[i], 1.0 + 0.01 * static_cast<double>(i), where(events[i])));
    }
    const auto held = p.folds.let_go(first);
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held.front().first.path, "/d/c");
    p.sheet.finish();
    ASSERT_EQ(p.rows.size(), 1U);
    EXPECT_EQ(p.rows.front(),
        "notes 1.000: [0] copies 200 bytes from 2 files into pipe 1 (from process), in 4 calls");
}

// A read of what another drawn lane wrote is an arrow from the writer's
// column, its bytes quoted; the row of the write is how far back it points.
TEST(Messages, AReadOfAnotherLanesBytesIsAnArrowFromIt)
{
    Parts p("1  1.00 clone(flags=SIGCHLD) = 2\n2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n"
            "1  1.20 read(3<pipe:[9]>, \"ab\", 9) = 2\n");
    timeline::Messages messages(p.plan, p.lanes, p.sheet, p.folds, p.names);
    const auto& events = p.trace.events;
    ASSERT_EQ(events.size(), 3U);
    p.lanes.open(Proc{1, 0});
    p.lanes.open(Proc{2, 0});
    p.sheet.note(Proc{2, 0}, 0.1, {"writes \"ab\" into pipe 1"}, Style::output);
    messages.wrote(events[1], 0);
    p.sheet.note(Proc{1, 0}, 0.15, {"waits"}, Style::plain);
    ASSERT_TRUE(messages.place_received(events[2], 0.2));
    p.sheet.finish();
    ASSERT_EQ(p.rows.size(), 3U);
    EXPECT_EQ(p.rows.back(), "arrow 1→0: pipe 1 (child → process): \"ab\"");
}

// A signal between drawn lanes waits for its delivery, and is drawn no
// later than its sender's next event; one sent to a lane that has ended
// says so, and waits for nothing.
TEST(SignalArrows, ASignalIsDrawnAtItsSendersNextEventOrItsDelivery)
{
    Parts p("1  1.00 clone(flags=SIGCHLD) = 2\n1  1.10 kill(2, SIGTERM) = 0\n"
            "1  1.20 kill(2, SIGUSR1) = 0\n2  1.30 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=1} "
            "---\n");
    timeline::SignalArrows signals(p.plan, p.options, p.lanes, p.sheet, p.folds);
    const auto& events = p.trace.events;
    const auto kind = [&](Kind k, std::size_t nth) {
        for (const Event& e : events)
            if (e.kind == k && nth-- == 0)
                return e;
        ADD_FAILURE() << "no such event";
        return Event{};
    };
    p.lanes.open(Proc{1, 0});
    p.lanes.open(Proc{2, 0});
    signals.place_sent(kind(Kind::signal_sent, 0), 0.1); // SIGTERM: never delivered in the trace
    signals.draw_sent(Proc{1, 0}, 0.2); // the sender's next event draws it
    signals.place_sent(kind(Kind::signal_sent, 1), 0.2);
    signals.place_arrived(kind(Kind::signal_arrived, 0), 0.3);
    p.lanes.close(Proc{2, 0});
    signals.close(Proc{2, 0});
    signals.place_sent(kind(Kind::signal_sent, 0), 0.4);
    p.sheet.finish();
    EXPECT_EQ(p.rows,
        (std::vector<std::string>{"arrow 0→1: SIGTERM", "arrow 0→1: SIGUSR1",
            "notes 0.300: [1] SIGUSR1 arrives", "notes 0.400: [0] SIGTERM to 2, which has ended"}));
}

} // namespace
