// pairlaunch, with a recording tovik on PATH: what the instances were given,
// when they started, and what the launcher says when they cannot start.

#include "modes.hpp"
#include "recorder.hpp"
#include "scratch.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace harness;

namespace {

// The launcher takes its 5 s whether or not its instances start, so both suites below hold its
// exit time to these bounds: an end at 4.9 s or at 6.1 s fails.
constexpr double k_launcher_min = 4.95;
constexpr double k_launcher_max = 6.0;

// Puts `dirs`, in their order, ahead of the inherited PATH, so a tovik in them is found before one
// elsewhere: {"/a", "/b"} with PATH=/bin gives "PATH=/a:/b:/bin". An unset PATH falls back to
// /usr/bin:/bin.
std::string path_with(std::initializer_list<std::string> dirs)
{
    std::string path;
    for (const std::string& d : dirs)
        path += d + ":";
    const char* rest = std::getenv("PATH");
    return "PATH=" + path + (rest ? rest : "/usr/bin:/bin");
}

class Pairlaunch : public testing::TestWithParam<Mode> {
protected:
    Mode mode() const { return GetParam(); }
    TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    std::string log = dir.file("log");
};

// A non-executable tovik earlier on PATH does not stop the search.
TEST_P(Pairlaunch, BothInstancesStartAtOnceAndOutliveTheLauncher)
{
    const std::string bad = dir.file("bad");
    mkdir(bad.c_str(), 0755);
    // Mode 0644 makes exec fail with "Permission denied"; were the script run all the same, its
    // words would spoil the output compared below.
    write_file(bad + "/tovik", "#!/bin/sh\necho wrong tovik\n", 0644);
    // A descriptor for the launcher to inherit and hand on. It must be 3 or more, or it would take
    // the place of a standard stream and the "0,1,2,N" list below would not hold.
    const int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 3);

    // Instance 1 ends well before the launcher's 5 s are up and instance 2 well after, so one run
    // covers both an instance that ends first and one that is left behind.
    Session s(mode(),
        {.argv = {PROGRAM_PATH},
            .env = {path_with({bad, RECORDER_DIR}), "TOVIK_LOG=" + log, "TOVIK_SECONDS_1=1",
                "TOVIK_SECONDS_2=7", "MARK=launcher-env"},
            .cwd = dir.path(),
            .inherit_fds = {extra}});
    // The start of the session on the clock of now(), to compare with the times in the recording:
    // if now() is 100.2 and 0.2 s have elapsed, this is 100.0.
    const double launched = now() - s.elapsed();
    ASSERT_TRUE(s.wait_exit(10));
    close(extra);
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_GE(s.exit_at(), k_launcher_min);
    EXPECT_LE(s.exit_at(), k_launcher_max);

    // The instances' words, and nothing of the launcher's own.
    const bool one_first = s.output() == expected(mode(), {on_stdout("tovik 1\ntovik 2\n")});
    // The two instances race to print, so either order will do, but each line must come whole and
    // once.
    EXPECT_TRUE(one_first || s.output() == expected(mode(), {on_stdout("tovik 2\ntovik 1\n")}))
        << testing::PrintToString(s.output());

    // Read while instance 2 still runs, so it holds both starts; the end of instance 2 needs the
    // second reading, after the reap.
    const Recording early = read_recording(log);
    ASSERT_EQ(early.started.size(), 2U);
    ASSERT_TRUE(early.started.count("tovik|1") && early.started.count("tovik|2"));
    const InstanceStart& first = early.started.at("tovik|1");
    const InstanceStart& second = early.started.at("tovik|2");
    // Looked up before the reap below, while the pid still stands for this instance.
    const auto running = read_proc(second.pid);
    ASSERT_TRUE(running.has_value());
    EXPECT_NE(running->state, 'Z') << "tovik 2 ended with the launcher";
    for (const pid_t pid : {first.pid, second.pid}) {
        // Instance 2 lasts 7 s and the launcher has been gone since about 5 s, so some 2 s remain;
        // 4 s leaves a margin.
        const auto status = s.reap(pid, 4);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(describe(*status), "exited 0");
    }
    // With `extra` at 3 this is "0,1,2,3"; a pipe end that the launcher let through to an instance
    // would add a number and fail the comparison.
    const std::string fds = "0,1,2," + std::to_string(extra);
    for (const InstanceStart* start : {&first, &second}) {
        SCOPED_TRACE(start->argv);
        EXPECT_EQ(start->ppid, s.pid());
        EXPECT_EQ(start->fds, fds);
        EXPECT_EQ(start->cwd, dir.path());
        EXPECT_EQ(start->mark, "launcher-env");
        EXPECT_LT(start->at - launched, 0.5);
    }
    // Were the second started only after the first had ended, the gap would be about the first's 1
    // s.
    EXPECT_LT(std::abs(first.at - second.at), 0.2);
    const Recording late = read_recording(log);
    ASSERT_TRUE(late.ended.count(second.pid));
    // Both sides count from the launch: about 7 s for the instance against about 5 s for the
    // launcher.
    EXPECT_GT(late.ended.at(second.pid) - launched, s.exit_at());
    EXPECT_TRUE(s.wait_all_gone(1));
}

// The status pipe only serves the report: with five descriptors allowed,
// the launcher has room for one pipe, and both instances start.
TEST_P(Pairlaunch, BothInstancesStartWithFewDescriptorsFree)
{
    // A limit of 5 allows descriptors 0 to 4. The standard streams take three, which leaves 3 and
    // 4, just one pipe; a second pipe open at the same time would fail.
    Session s(mode(),
        {.argv = {"prlimit", "--nofile=5:5", PROGRAM_PATH},
            .env = {path_with({RECORDER_DIR}), "TOVIK_LOG=" + log, "TOVIK_SECONDS_1=0", "TOVIK_SECONDS_2=0"},
            .cwd = dir.path()});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.err(), "");
    const Recording recording = read_recording(log);
    EXPECT_EQ(recording.started.size(), 2U);
    EXPECT_TRUE(recording.started.count("tovik|1") && recording.started.count("tovik|2"));
    EXPECT_TRUE(s.wait_all_gone(2));
}

PROCPAIR_IN_BOTH_MODES(Pairlaunch);

// How the start is made to fail; the switch in IsReportedNotHidden turns each value into files,
// arguments or closed descriptors.
enum class Setup {
    not_on_path,
    not_executable,
    fork_fails,
    // stdin and stderr closed: a pipe made then would be (0, 2), and the
    // report written to stderr would be read back as an exec result.
    not_on_path_std_closed,
    // stdout and stderr closed where /dev/null cannot be opened to fill them.
    not_on_path_std_closed_no_dev_null,
};

struct Failure {
    const char* name;
    Setup setup;
    std::string_view errors; // both instances' reports
    const char* status;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// The statuses follow the shell's custom, 127 for a command not found and 126 for one that cannot
// be executed; a failed fork gives 1. Where stderr is closed no report can appear, and the status
// alone tells the reason.
const Failure k_failures[] = {
    {"NotOnPath", Setup::not_on_path,
        "pairlaunch: tovik: No such file or directory\npairlaunch: tovik: No such file or directory\n",
        "exited 127"},
    {"NotExecutable", Setup::not_executable,
        "pairlaunch: tovik: Permission denied\npairlaunch: tovik: Permission denied\n", "exited 126"},
    {"ForkFails", Setup::fork_fails,
        "pairlaunch: fork: Resource temporarily unavailable\npairlaunch: fork: Resource temporarily "
        "unavailable\n",
        "exited 1"},
    {"NotOnPathWithStdinAndStderrClosed", Setup::not_on_path_std_closed, "", "exited 127"},
    {"NotOnPathWithStdoutAndStderrClosedWithoutDevNull", Setup::not_on_path_std_closed_no_dev_null, "",
        "exited 127"},
};

class PairlaunchFailure : public testing::TestWithParam<std::tuple<Failure, Mode>> { };

// Each instance that cannot start is reported; the launcher still takes its
// 5 s and ends with a status that says why.
TEST_P(PairlaunchFailure, IsReportedNotHidden)
{
    const auto& [failure, mode] = GetParam();
    TempDir dir;
    const std::string log = dir.file("log");
    // `dir` holds no tovik unless a case below writes one. The PATH entry must stay first in
    // `env`, since the fork case replaces env[0].
    Options options{.argv = {PROGRAM_PATH},
        .env = {path_with({dir.path()}), "TOVIK_LOG=" + log, k_no_leak_check},
        .cwd = dir.path()};
    switch (failure.setup) {
    case Setup::not_on_path:
        break;
    case Setup::not_executable:
        write_file(dir.file("tovik"), "#!/bin/sh\necho wrong tovik\n", 0644);
        break;
    case Setup::fork_fails:
        if (auto why = pid_namespace_unavailable())
            GTEST_SKIP() << *why;
        options.argv = without_fork(NOFORK_PATH, options.argv);
        // A working tovik is put within reach, so that fork is the only thing left to fail.
        options.env[0] = path_with({RECORDER_DIR});
        break;
    case Setup::not_on_path_std_closed:
        options.closed_fds = {STDIN_FILENO, STDERR_FILENO};
        break;
    case Setup::not_on_path_std_closed_no_dev_null:
        if (auto why = dev_null_cannot_be_hidden())
            GTEST_SKIP() << *why;
        options.argv = without_dev_null(options.argv);
        options.closed_fds = {STDOUT_FILENO, STDERR_FILENO};
        break;
    }
    Session s(mode, options);
    ASSERT_TRUE(s.wait_exit(10));

    EXPECT_EQ(s.output(), expected(mode, {on_stderr(failure.errors)}));
    EXPECT_EQ(describe(s.status()), failure.status);
    EXPECT_GE(s.exit_at(), k_launcher_min);
    EXPECT_LE(s.exit_at(), k_launcher_max);
    // A recorder that ran would have written its start here, which matters most in the fork case,
    // where one is on PATH.
    EXPECT_EQ(read_file(log), "") << "an instance started";
    EXPECT_TRUE(s.wait_all_gone(1));
}

PROCPAIR_CASES_IN_BOTH_MODES(PairlaunchFailure, k_failures);

} // namespace
