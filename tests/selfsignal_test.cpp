// selfsignal, at a terminal and through a pipe: the parent's message, and
// the child it leaves waiting.

#include "modes.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace harness;

namespace {

// It has no newline, so when parent and child both print it, the two copies stand end to end.
constexpr std::string_view k_message = "Je recois le signal 5/5";

class Selfsignal : public testing::TestWithParam<Mode> {
protected:
    Mode mode() const { return GetParam(); }
};

TEST_P(Selfsignal, ParentPrintsOnceAndLeavesAChildWaiting)
{
    Session s(mode(), {.argv = {PROGRAM_PATH}});
    ASSERT_TRUE(s.wait_exit(3));
    EXPECT_EQ(describe(s.status()), "exited 0");
    // The parent must not wait for its child, which is still there below.
    EXPECT_LT(s.exit_at(), 0.5);
    // Reading goes on after the parent's end, so that a second copy, printed late by the child,
    // would be caught.
    s.run_for(0.3);
    EXPECT_EQ(s.output(), expected(mode(), {on_stdout(k_message)})) << "once, with no newline";

    const auto left = s.descendants();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_NE(left[0].pid, s.pid());
    // State S is an interruptible sleep: the child is neither spinning nor a zombie.
    EXPECT_EQ(left[0].state, 'S');
    EXPECT_TRUE(catches(left[0], SIGUSR2));
}

// A SIGUSR2 sent the moment the child exists, before it can have reached its
// wait, still ends that wait.
TEST_P(Selfsignal, ChildCatchesASignalSentAtOnce)
{
    Session s(mode(), {.argv = {PROGRAM_PATH}});
    const auto child = s.wait_child("selfsignal", 3);
    ASSERT_TRUE(child.has_value());
    // Sent with no pause after the child is seen. The default action of SIGUSR2 is to kill, so
    // "exited 0" shows that the handler was already in place.
    kill(*child, SIGUSR2);
    const auto status = s.reap(*child, 3);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe(*status), "exited 0");
    s.run_for(0.2);
    EXPECT_EQ(s.out(), std::string(k_message) + std::string(k_message));
}

TEST_P(Selfsignal, ForkFailureStillSignalsItselfAndIsReported)
{
    if (auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    // With no child to print, the single message must come from the parent's own signal.
    Session s(mode(), {.argv = without_fork(NOFORK_PATH, {PROGRAM_PATH}), .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(3));
    s.run_for(0.2);
    EXPECT_EQ(s.output(),
        expected(mode(),
            {on_stdout(k_message), on_stderr("selfsignal: fork: Resource temporarily unavailable\n")}));
    EXPECT_EQ(describe(s.status()), "exited 1");
    EXPECT_TRUE(s.wait_all_gone(1));
}

PROCPAIR_IN_BOTH_MODES(Selfsignal);

struct ToChild {
    const char* name;
    int sig;
    std::string_view says; // what the child prints
    const char* ends; // its wait status, or nullptr if it keeps waiting
};

void PrintTo(const ToChild& c, std::ostream* os) { *os << c.name; }

// One signal that is caught, one whose default action kills, and one whose default action does
// nothing and so must not end the wait.
const ToChild k_signals[] = {
    {"Usr2", SIGUSR2, k_message, "exited 0"},
    {"Term", SIGTERM, "", "killed by SIGTERM"},
    {"WinchIsIgnored", SIGWINCH, "", nullptr},
};

class SelfsignalChild : public testing::TestWithParam<std::tuple<ToChild, Mode>> { };

TEST_P(SelfsignalChild, ActsOnTheSignalItIsSent)
{
    const auto& [to_child, mode] = GetParam();
    Session s(mode, {.argv = {PROGRAM_PATH}});
    // The parent's end and its message come first, so that whatever is printed after the kill is
    // the child's.
    ASSERT_TRUE(s.wait_exit(3));
    const auto child = s.wait_child("selfsignal", 1);
    ASSERT_TRUE(child.has_value());
    s.run_for(0.2);
    ASSERT_EQ(s.out(), k_message);

    kill(*child, to_child.sig);
    // Where no end is expected, the full 0.5 s passes before the child counts as still waiting.
    const auto status = s.reap(*child, to_child.ends ? 2 : 0.5);
    if (to_child.ends) {
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(describe(*status), to_child.ends);
    } else {
        // GoogleTest evaluates the streamed text only when the check fails, so `status` is
        // dereferenced only when it holds a value.
        EXPECT_FALSE(status.has_value()) << describe(*status);
        const auto waiting = read_proc(*child);
        ASSERT_TRUE(waiting.has_value());
        EXPECT_EQ(waiting->state, 'S');
    }
    s.run_for(0.2);
    EXPECT_EQ(s.out(), std::string(k_message) + std::string(to_child.says));
}

PROCPAIR_CASES_IN_BOTH_MODES(SelfsignalChild, k_signals);

} // namespace
