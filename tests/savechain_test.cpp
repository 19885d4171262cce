// savechain, run as a user runs it: at a terminal and through a pipe.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace harness;

namespace {

constexpr std::string_view k_work_done = "Le travail est terminé";
constexpr std::string_view k_saving = "Sauvegarde des données en cours...";
constexpr std::string_view k_saved = "Sauvegarde terminée...";

// The work lasts 5 s; a missing or an extra sleep falls outside.
constexpr double k_work_min = 4.95;
constexpr double k_work_max = 7.0;

class Savechain : public testing::TestWithParam<Mode> {
protected:
    Mode mode() const { return GetParam(); }

    // The child, once the pair has forked.
    static pid_t child_of(Session& s)
    {
        for (int tries = 0; tries < 200; ++tries) {
            if (const pid_t child = s.child_named("savechain"); child > 0)
                return child;
            s.run_for(0.01);
        }
        ADD_FAILURE() << "no child appeared";
        return -1;
    }
};

TEST_P(Savechain, HandshakePrintsThreeLinesAfterTheWork)
{
    Session s(mode(), {.argv = {PROGRAM_PATH}});
    const pid_t child = child_of(s);
    ASSERT_TRUE(s.wait_exit(15));

    EXPECT_EQ(s.out(), lines(mode(), {k_work_done, k_saving, k_saved}));
    EXPECT_EQ(s.err(), "");
    EXPECT_EQ(describe(s.status()), "exited 0");
    const auto timed = s.timed_lines();
    ASSERT_EQ(timed.size(), 3U);
    EXPECT_GE(timed[0].at, k_work_min);
    EXPECT_LE(timed[2].at, k_work_max);
    EXPECT_LT(timed[2].at - timed[0].at, 0.5);
    EXPECT_LT(s.exit_at() - timed[2].at, 0.5);

    const auto child_status = s.reap(child, 2);
    ASSERT_TRUE(child_status.has_value());
    EXPECT_EQ(describe(*child_status), "killed by SIGKILL");
    EXPECT_TRUE(s.wait_all_gone(1));
}

TEST_P(Savechain, CtrlCEndsTheChildAndTwoEndTheParent)
{
    Session s(mode(), {.argv = {PROGRAM_PATH}});
    const pid_t child = child_of(s);
    s.run_until(1.0);

    s.interrupt();
    ASSERT_TRUE(s.wait_stdout(k_saved, 2));
    s.run_for(0.5);
    EXPECT_FALSE(s.exited()) << "one caught signal must not end the parent";
    const auto zombie = read_proc(child);
    ASSERT_TRUE(zombie.has_value());
    EXPECT_EQ(zombie->state, 'Z') << "the child has no handler for SIGINT";

    s.interrupt();
    ASSERT_TRUE(s.wait_exit(2));
    EXPECT_EQ(s.out(), lines(mode(), {k_saved, k_saved}));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_LT(s.exit_at(), 3.5);
    const auto child_status = s.reap(child, 2);
    ASSERT_TRUE(child_status.has_value());
    EXPECT_EQ(describe(*child_status), "killed by SIGINT");
    EXPECT_TRUE(s.wait_all_gone(1));
}

// Both arrive before the parent runs again; a wait that is not counted by
// caught signals would hang here.
TEST_P(Savechain, TwoSignalsAtOnceEndTheParent)
{
    Session s(mode(), {.argv = {PROGRAM_PATH}});
    const pid_t child = child_of(s);
    s.run_until(1.0);
    kill(s.pid(), SIGQUIT);
    kill(s.pid(), SIGINT);
    ASSERT_TRUE(s.wait_exit(2));

    EXPECT_TRUE(
        s.out() == lines(mode(), {k_work_done, k_saved}) || s.out() == lines(mode(), {k_saved, k_work_done}))
        << s.out();
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_LT(s.exit_at(), 2.5);
    const auto child_status = s.reap(child, 2);
    ASSERT_TRUE(child_status.has_value());
    EXPECT_EQ(describe(*child_status), "killed by SIGKILL");
    EXPECT_TRUE(s.wait_all_gone(1));
}

TEST_P(Savechain, ChildEndsWithItsParentAndSignalsNobody)
{
    Session s(mode(), {.argv = {PROGRAM_PATH}});
    const pid_t child = child_of(s);
    s.run_until(1.0);
    kill(s.pid(), SIGKILL);
    ASSERT_TRUE(s.wait_exit(2));
    EXPECT_EQ(describe(s.status()), "killed by SIGKILL");

    const auto child_status = s.reap(child, 1);
    ASSERT_TRUE(child_status.has_value()) << "the child lingers after its parent";
    EXPECT_EQ(describe(*child_status), "killed by SIGKILL");
    s.run_until(k_work_max);
    EXPECT_EQ(s.out(), "");
    EXPECT_TRUE(s.wait_all_gone(1));
}

TEST_P(Savechain, ForkFailureIsReportedAndNothingIsSignalled)
{
    if (auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    Session s(mode(), {.argv = without_fork(NOFORK_PATH, {PROGRAM_PATH}), .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(3));

    constexpr std::string_view message = "savechain: fork: Resource temporarily unavailable";
    if (mode() == Mode::terminal) {
        EXPECT_EQ(s.out(), lines(mode(), {message}));
    } else {
        EXPECT_EQ(s.out(), "");
        EXPECT_EQ(s.err(), lines(mode(), {message}));
    }
    EXPECT_EQ(describe(s.status()), "exited 1");
    EXPECT_LT(s.exit_at(), 1.0);
    EXPECT_TRUE(s.wait_all_gone(1));
}

TEST_P(Savechain, EveryKillGoesFromOneOfThePairToTheOther)
{
    TempDir dir;
    const std::string log = dir.file("kills");
    Session s(mode(),
        {.argv = {"strace", "-f", "-qq", "-e", "trace=kill", "-e", "signal=none", "-o", log, PROGRAM_PATH},
            .env = {k_no_leak_check}});
    pid_t parent = -1;
    pid_t child = -1;
    for (int tries = 0; tries < 300 && child < 0; ++tries) {
        for (const Proc& p : s.descendants()) {
            if (p.comm == "savechain" && p.ppid == s.pid())
                parent = p.pid;
            else if (p.comm == "savechain")
                child = p.pid;
        }
        s.run_for(0.01);
    }
    ASSERT_GT(parent, 0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(s.out(), lines(mode(), {k_work_done, k_saving, k_saved}));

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
}

INSTANTIATE_TEST_SUITE_P(Modes, Savechain, testing::Values(Mode::terminal, Mode::pipe),
    [](const auto& info) { return mode_name(info.param); });

} // namespace
