// What a change would buy: a build's steps replayed as a schedule, on
// step graphs made by hand, whose answers are known.

#include "helpers.hpp"

#include "analysis/whatif.hpp"

namespace {

using timeline::Life;
using timeline::Proc;

// A driver (1) and its steps (2 on), each "START END", with the files each
// read of another's: (reader, maker) by step number.
struct Graph {
    const char* name;
    std::vector<std::pair<double, double>> steps;
    std::vector<std::pair<int, int>> needs;
    double end; // the run's recorded end
    int slots; // as the schedule should find them
    // The best what-if: the step whose taking no time buys most, and how
    // much; 0 where no one step's change buys anything.
    int best;
    double saved_if_none;
    double saved_if_half;
};

void PrintTo(const Graph& g, std::ostream* os) { *os << g.name; }

class Schedules : public testing::TestWithParam<Graph> { };

TEST_P(Schedules, ReplayTheRunAndWhatAChangeWouldBuy)
{
    const Graph& g = GetParam();
    std::vector<Life> lives{{Proc{1, 0}, {}, false, 0, g.end}};
    for (std::size_t i = 0; i < g.steps.size(); ++i)
        lives.push_back(
            {Proc{static_cast<pid_t>(i + 2), 0}, Proc{1, 0}, false, g.steps[i].first, g.steps[i].second});
    std::vector<std::pair<Proc, Proc>> needs;
    for (const auto& [reader, maker] : g.needs)
        needs.emplace_back(Proc{reader, 0}, Proc{maker, 0});
    const timeline::Schedule s = timeline::schedule_of(lives, needs, g.end);
    ASSERT_EQ(s.steps.size(), g.steps.size());
    EXPECT_EQ(s.slots, g.slots);
    const timeline::WhatIfs w = timeline::what_ifs(s);
    // Unchanged, the replay lands on the recorded end.
    EXPECT_NEAR(w.replayed, g.end, 0.002);
    EXPECT_LT(w.error, 0.01);
    if (g.best == 0) {
        EXPECT_TRUE(w.best.empty());
        return;
    }
    ASSERT_FALSE(w.best.empty());
    EXPECT_EQ(w.best.front().who.pid, g.best);
    EXPECT_NEAR(w.best.front().saved_if_none, g.saved_if_none, 0.002);
    EXPECT_NEAR(w.best.front().saved_if_half, g.saved_if_half, 0.002);
}

// Why each step started when it did: the third of six like steps under
// -j2 waited for a job slot, which the first two held, and the fifth for
// one that those four held in turn; the last of a chain
// started as soon as what it needed was made.
TEST(Schedules, SayWhyEachStepStartedWhenItDid)
{
    std::vector<Life> lives{{Proc{1, 0}, {}, false, 0, 0.3}};
    for (int i = 0; i < 6; ++i) {
        const int round = i / 2; // two at a time
        lives.push_back({Proc{i + 2, 0}, Proc{1, 0}, false, 0.1 * round, 0.1 * (round + 1)});
    }
    const auto why = timeline::why_started(timeline::schedule_of(lives, {}, 0.3));
    ASSERT_EQ(why.size(), 6U);
    EXPECT_EQ(why[2].held_by, (std::vector<Proc>{Proc{2, 0}, Proc{3, 0}}));
    EXPECT_NEAR(why[2].start - why[2].ready, 0.1, 1e-9);
    EXPECT_EQ(why[4].held_by, (std::vector<Proc>{Proc{2, 0}, Proc{3, 0}, Proc{4, 0}, Proc{5, 0}}));
    EXPECT_TRUE(why[0].held_by.empty());
    const std::vector<Life> chain{{Proc{1, 0}, {}, false, 0, 0.5}, {Proc{2, 0}, Proc{1, 0}, false, 0, 0.1},
        {Proc{3, 0}, Proc{1, 0}, false, 0.1, 0.5}};
    const auto after = timeline::why_started(timeline::schedule_of(chain, {{Proc{3, 0}, Proc{2, 0}}}, 0.5));
    EXPECT_NEAR(after[1].ready, 0.1, 1e-9);
    EXPECT_TRUE(after[1].held_by.empty());
}

// A make whose two recipes are makes of their own, at work at once: the
// slow step of one buys only as far as the other make's end, and a step
// that is no driver's of its own (2, its two children one after the
// other, like a compiler's) is replayed whole.
TEST(Schedules, ReplayADriverWithinAStep)
{
    const std::vector<Life> lives{{Proc{1, 0}, {}, false, 0, 0.5}, {Proc{2, 0}, Proc{1, 0}, false, 0, 0.5},
        {Proc{3, 0}, Proc{1, 0}, false, 0, 0.3}, {Proc{4, 0}, Proc{2, 0}, false, 0, 0.1},
        {Proc{5, 0}, Proc{2, 0}, false, 0.1, 0.2}, {Proc{6, 0}, Proc{2, 0}, false, 0.2, 0.5},
        {Proc{7, 0}, Proc{3, 0}, false, 0, 0.1}, {Proc{8, 0}, Proc{7, 0}, false, 0, 0.05},
        {Proc{9, 0}, Proc{7, 0}, false, 0.05, 0.1}, {Proc{10, 0}, Proc{3, 0}, false, 0.1, 0.2},
        {Proc{11, 0}, Proc{3, 0}, false, 0.2, 0.3}};
    const timeline::Schedule s = timeline::schedule_of(lives, {}, 0.5);
    EXPECT_EQ(s.driver, (Proc{1, 0}));
    ASSERT_EQ(s.inner.size(), 2U);
    EXPECT_EQ(s.inner[0].driver, (Proc{2, 0}));
    EXPECT_TRUE(std::all_of(
        s.inner[1].steps.begin(), s.inner[1].steps.end(), [](const auto& step) { return step.inner < 0; }));
    const timeline::WhatIfs w = timeline::what_ifs(s);
    EXPECT_EQ(w.inner_steps, 6U);
    EXPECT_LT(w.error, 0.01);
    ASSERT_FALSE(w.best.empty());
    EXPECT_EQ(w.best.front().who, (Proc{6, 0}));
    EXPECT_NEAR(w.best.front().saved_if_none, 0.2, 0.002);
    EXPECT_NEAR(w.best.front().saved_if_half, 0.15, 0.002);
}

// On two slots, a step made half as long can buy nothing where leaving it
// out buys much: the next step waits for the other slot all the same.
// Nothing is 0, and no less.
TEST(Schedules, AChangeThatBuysNothingIsNothing)
{
    std::vector<Life> lives{{Proc{1, 0}, {}, false, 0, 0.6}, {Proc{2, 0}, Proc{1, 0}, false, 0, 0.4},
        {Proc{3, 0}, Proc{1, 0}, false, 0, 0.1}, {Proc{4, 0}, Proc{1, 0}, false, 0.1, 0.6}};
    const timeline::WhatIfs w = timeline::what_ifs(timeline::schedule_of(lives, {}, 0.6));
    const auto first =
        std::find_if(w.best.begin(), w.best.end(), [](const auto& b) { return b.who.pid == 2; });
    ASSERT_NE(first, w.best.end());
    EXPECT_NEAR(first->saved_if_none, 0.1, 0.002);
    EXPECT_EQ(first->saved_if_half, 0.0);
    EXPECT_FALSE(std::signbit(first->saved_if_half));
}

// The drivers: each process that started two children or more, the most
// first; a thread is no child.  The schedule is the outermost's.
TEST(Schedules, FindTheDrivers)
{
    const std::vector<Life> lives{{Proc{1, 0}, {}, false, 0, 1}, {Proc{2, 0}, Proc{1, 0}, false, 0, 1},
        {Proc{3, 0}, Proc{1, 0}, false, 0, 1}, {Proc{4, 0}, Proc{2, 0}, false, 0, 1},
        {Proc{5, 0}, Proc{2, 0}, false, 0, 1}, {Proc{6, 0}, Proc{2, 0}, false, 0, 1},
        {Proc{7, 0}, Proc{3, 0}, true, 0, 1}, {Proc{8, 0}, Proc{3, 0}, false, 0, 1}};
    EXPECT_EQ(timeline::drivers(lives), (std::vector<Proc>{Proc{2, 0}, Proc{1, 0}}));
    EXPECT_EQ(timeline::schedule_of(lives, {}, 1).driver, (Proc{1, 0}));
    EXPECT_EQ(timeline::schedule_of(lives, {}, 1, Proc{2, 0}).steps.size(), 3U);
}

INSTANTIATE_TEST_SUITE_P(Cases, Schedules,
    testing::Values(
        // One after another, each reading the one before's file: the longest
        // step buys its whole time.
        Graph{"AChain", {{0.0, 0.1}, {0.1, 0.4}, {0.4, 0.5}}, {{3, 2}, {4, 3}}, 0.5, 1, 3, 0.3, 0.15},
        // Four steps under -j2, the last reading all three before it: with
        // the slow one gone, the two short ones share the slots.
        Graph{"AFanOutUnderTwoSlots", {{0.0, 0.3}, {0.0, 0.1}, {0.1, 0.2}, {0.3, 0.4}},
            {{5, 2}, {5, 3}, {5, 4}}, 0.4, 2, 2, 0.2, 0.1},
        // Six like steps under -j2, bound by their slots: none reads another's
        // file, and without any one of them the other five still take three
        // rounds.
        Graph{"BoundByItsSlots", {{0.0, 0.1}, {0.0, 0.1}, {0.1, 0.2}, {0.1, 0.2}, {0.2, 0.3}, {0.2, 0.3}}, {},
            0.3, 2, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
