// savechain, run as a user runs it: at a terminal and through a pipe.

#include "modes.hpp"
#include "scratch.hpp"
#include "session.hpp"
#include "traces.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <memory>

using namespace harness;

namespace {

constexpr std::string_view k_work_done = "Le travail est terminé\n";
constexpr std::string_view k_saving = "Sauvegarde des données en cours...\n";
constexpr std::string_view k_saved = "Sauvegarde terminée...\n";

// The work lasts 5 s; a missing or an extra sleep falls outside.
constexpr double k_work_min = 4.95;
constexpr double k_work_max = 7.0;
// The lines of one burst, and the parent's end after the last of them.
constexpr double k_burst = 0.5;
constexpr double k_any_spread = 1e9;

// What is done to the pair, one second into the child's work.
enum class Action { none, ctrl_c_twice, quit_and_int_at_once, kill_parent };

struct Case {
    const char* name;
    Action action;
    // The lines; where the system chooses their order, the other order too.
    std::array<std::string_view, 3> lines;
    std::array<std::string_view, 3> or_lines;
    const char* parent_ends;
    const char* child_ends;
    double first_line_after;
    double lines_within; // from the first line to the last
    double parent_ends_after;
    double parent_ends_before;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case k_cases[] = {
    {"Handshake", Action::none, {k_work_done, k_saving, k_saved}, {}, "exited 0", "killed by SIGKILL",
        k_work_min, k_burst, k_work_min, k_work_max},
    // The child has no handler for SIGINT; the parent ends at its second.
    {"CtrlCTwice", Action::ctrl_c_twice, {k_saved, k_saved}, {}, "exited 0", "killed by SIGINT", 0.95,
        k_any_spread, 1.45, 3.5},
    // Both arrive before the parent runs again; a wait that is not counted
    // by caught signals would hang here.
    {"TwoSignalsAtOnce", Action::quit_and_int_at_once, {k_work_done, k_saved}, {k_saved, k_work_done},
        "exited 0", "killed by SIGKILL", 0.95, k_burst, 0.95, 2.5},
    // The child ends with its parent and signals nobody.
    {"ParentKilled", Action::kill_parent, {}, {}, "killed by SIGKILL", "killed by SIGKILL", 0, 0, 0.95, 2.0},
};

template <class Lines> std::string joined(const Lines& lines)
{
    std::string all;
    for (std::string_view l : lines)
        all += l;
    return all;
}

void act(Action action, Session& s, pid_t child)
{
    if (action == Action::none)
        return;
    s.run_until(1.0);
    switch (action) {
    case Action::none:
        break;
    case Action::ctrl_c_twice: {
        s.interrupt();
        ASSERT_TRUE(s.wait_stdout("Sauvegarde terminée", 2));
        s.run_for(0.5);
        EXPECT_FALSE(s.exited()) << "one caught signal must not end the parent";
        const auto zombie = read_proc(child);
        ASSERT_TRUE(zombie.has_value());
        EXPECT_EQ(zombie->state, 'Z') << "the child outlived a Ctrl-C";
        s.interrupt();
        break;
    }
    case Action::quit_and_int_at_once:
        kill(s.pid(), SIGQUIT);
        kill(s.pid(), SIGINT);
        break;
    case Action::kill_parent:
        kill(s.pid(), SIGKILL);
        break;
    }
}

class Savechain : public testing::TestWithParam<std::tuple<Case, Mode>> { };

TEST_P(Savechain, EndsAsTheSignalsItCatchesSay)
{
    const auto& [c, mode] = GetParam();
    Session s(mode, {.argv = {PROGRAM_PATH}});
    const auto child = s.wait_child("savechain", 2);
    ASSERT_TRUE(child.has_value()) << "no child appeared";
    act(c.action, s, *child);
    ASSERT_TRUE(s.wait_exit(15));

    const bool in_order = s.output() == expected(mode, {on_stdout(joined(c.lines))});
    const bool in_other_order =
        !c.or_lines[0].empty() && s.output() == expected(mode, {on_stdout(joined(c.or_lines))});
    EXPECT_TRUE(in_order || in_other_order) << testing::PrintToString(s.output());
    EXPECT_EQ(describe(s.status()), c.parent_ends);
    EXPECT_GE(s.exit_at(), c.parent_ends_after);
    EXPECT_LE(s.exit_at(), c.parent_ends_before);
    if (const auto timed = s.timed_lines(); !timed.empty()) {
        EXPECT_GE(timed.front().at, c.first_line_after);
        EXPECT_LE(timed.back().at - timed.front().at, c.lines_within);
        EXPECT_LE(s.exit_at() - timed.back().at, k_burst);
    }

    const auto child_status = s.reap(*child, 2);
    ASSERT_TRUE(child_status.has_value()) << "the child lingers";
    EXPECT_EQ(describe(*child_status), c.child_ends);
    EXPECT_TRUE(s.wait_all_gone(1));
}

PROCPAIR_CASES_IN_BOTH_MODES(Savechain, k_cases);

class SavechainStarted : public testing::TestWithParam<Mode> {
protected:
    Mode mode() const { return GetParam(); }
};

// As a container's entry program, its parent is pid 1, and still real.
TEST_P(SavechainStarted, AsFirstProcessOfAPidNamespace)
{
    if (auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    Session s(mode(), {.argv = as_namespace_init({PROGRAM_PATH})});
    ASSERT_TRUE(s.wait_exit(15));
    EXPECT_EQ(s.output(), expected(mode(), {on_stdout(joined(std::array{k_work_done, k_saving, k_saved}))}));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_GE(s.exit_at(), k_work_min);
    EXPECT_LE(s.exit_at(), k_work_max);
    EXPECT_TRUE(s.wait_all_gone(1));
}

// The reader leaves after the first line; if the child died of SIGPIPE
// before it reported back, the parent would wait for ever.  The race is
// lost more often side by side, so several pipelines run at once.
TEST_P(SavechainStarted, IntoAReaderThatLeavesAfterOneLine)
{
    constexpr int k_runs = 4;
    std::vector<std::unique_ptr<Session>> runs;
    runs.reserve(k_runs);
    for (int i = 0; i < k_runs; ++i)
        runs.push_back(std::make_unique<Session>(
            mode(), Options{.argv = {"sh", "-c", "\"$0\" | head -n 1", PROGRAM_PATH}}));
    for (auto& s : runs) {
        ASSERT_TRUE(s->wait_exit(k_work_max - s->elapsed())) << "the pipeline hangs";
        EXPECT_EQ(s->output(), expected(mode(), {on_stdout(k_work_done)}));
        EXPECT_EQ(describe(s->status()), "exited 0");
        EXPECT_GE(s->exit_at(), k_work_min);
        EXPECT_TRUE(s->wait_all_gone(1));
    }
}

TEST_P(SavechainStarted, WithForkFailingReportsItAndSignalsNothing)
{
    if (auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    Session s(mode(), {.argv = without_fork(NOFORK_PATH, {PROGRAM_PATH}), .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(3));
    EXPECT_EQ(
        s.output(), expected(mode(), {on_stderr("savechain: fork: Resource temporarily unavailable\n")}));
    EXPECT_EQ(describe(s.status()), "exited 1");
    EXPECT_LT(s.exit_at(), 1.0);
    EXPECT_TRUE(s.wait_all_gone(1));
}

PROCPAIR_IN_BOTH_MODES(SavechainStarted);

struct Traced {
    const char* name;
    Mode mode;
    bool reader_leaves; // before the first line
    std::string_view out;
    const char* parent_ends;
};

void PrintTo(const Traced& t, std::ostream* os) { *os << t.name; }

const Traced k_traced[] = {
    {"Terminal", Mode::terminal, false,
        "Le travail est terminé\r\nSauvegarde des données en cours...\r\n"
        "Sauvegarde terminée...\r\n",
        "exited 0"},
    {"Pipe", Mode::pipe, false,
        "Le travail est terminé\nSauvegarde des données en cours...\nSauvegarde terminée...\n", "exited 0"},
    // Every write fails, yet the handshake runs to its end; only then does
    // the parent, alone, end by SIGPIPE.
    {"ReaderGone", Mode::pipe, true, "", "killed by SIGPIPE"},
};

class SavechainSignals : public testing::TestWithParam<Traced> { };

TEST_P(SavechainSignals, EveryKillGoesFromOneOfThePairToTheOther)
{
    const Traced& t = GetParam();
    TempDir dir;
    const std::string log = dir.file("kills");
    Session s(t.mode,
        {.argv = {"strace", "-f", "-qq", "-e", "trace=kill", "-e", "signal=none", "-o", log, PROGRAM_PATH},
            .env = {k_no_leak_check}});
    if (t.reader_leaves)
        s.stop_reading();
    pid_t parent = -1;
    pid_t child = -1;
    const auto both_seen = [&] {
        for (const Proc& p : s.descendants())
            if (p.comm == "savechain")
                (p.ppid == s.pid() ? parent : child) = p.pid;
        return parent > 0 && child > 0;
    };
    ASSERT_TRUE(s.pump_until(both_seen, 3));
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(s.out(), t.out);
    EXPECT_EQ(describe(s.status()), t.parent_ends);

    std::vector<std::string> seen;
    for (const Kill& k : read_kills(log)) {
        const auto who = [&](pid_t pid) {
            return pid == parent ? "parent" : pid == child ? "child" : "stranger";
        };
        seen.push_back(std::string(who(k.from)) + " -> " + who(k.to) + " " + k.sig);
    }
    const std::vector<std::string> handshake{
        "child -> parent SIGQUIT",
        "parent -> child SIGUSR2",
        "child -> parent SIGINT",
        "parent -> child SIGKILL",
    };
    EXPECT_EQ(seen, handshake);
    EXPECT_TRUE(s.wait_all_gone(1));
}

INSTANTIATE_TEST_SUITE_P(Runs, SavechainSignals, testing::ValuesIn(k_traced),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
