// pairlaunch, with a recording tovik on PATH: what the instances were given,
// when they started, and what the launcher says when they cannot start.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

using namespace harness;

namespace {

constexpr double k_launcher_min = 4.95;
constexpr double k_launcher_max = 6.0;

using Fields = std::map<std::string, std::string>;

// The recorder's log, one map of fields per line, with "event" for the first word.
std::vector<Fields> read_log(const std::string& path)
{
    std::vector<Fields> entries;
    std::istringstream log(read_file(path));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        Fields f;
        words >> f["event"];
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        entries.push_back(f);
    }
    return entries;
}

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
    std::string log = dir.file("log");
};

// A non-executable tovik earlier on PATH does not stop the search.
TEST_P(Pairlaunch, BothInstancesStartAtOnceAndOutliveTheLauncher)
{
    const std::string bad = dir.file("bad");
    mkdir(bad.c_str(), 0755);
    write_file(bad + "/tovik", "#!/bin/sh\necho wrong tovik\n", 0644);
    const int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 3);

    Session s(mode(),
        {.argv = {PROGRAM_PATH},
            .env = {path_with({bad, RECORDER_DIR}), "TOVIK_LOG=" + log, "TOVIK_SECONDS_1=1",
                "TOVIK_SECONDS_2=7", "MARK=launcher-env"},
            .cwd = dir.path(),
            .inherit_fds = {extra}});
    const double launched = now() - s.elapsed();
    ASSERT_TRUE(s.wait_exit(10));
    close(extra);
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_GE(s.exit_at(), k_launcher_min);
    EXPECT_LE(s.exit_at(), k_launcher_max);
    EXPECT_EQ(s.err(), "");

    // The instances' words, and nothing of the launcher's own.
    const bool one_first = s.out() == lines(mode(), {"tovik 1", "tovik 2"});
    EXPECT_TRUE(one_first || s.out() == lines(mode(), {"tovik 2", "tovik 1"})) << s.out();

    std::map<std::string, Fields> started;
    for (const Fields& f : read_log(log))
        if (f.at("event") == "start")
            started[f.at("argv")] = f;
    ASSERT_EQ(started.size(), 2U);
    ASSERT_TRUE(started.count("tovik|1") && started.count("tovik|2"));
    const pid_t first = std::stoi(started["tovik|1"].at("pid"));
    const pid_t second = std::stoi(started["tovik|2"].at("pid"));
    const auto running = read_proc(second);
    ASSERT_TRUE(running.has_value());
    EXPECT_NE(running->state, 'Z') << "tovik 2 ended with the launcher";
    for (const pid_t pid : {first, second}) {
        const auto status = s.reap(pid, 4);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(describe(*status), "exited 0");
    }
    std::map<pid_t, double> ended;
    for (const Fields& f : read_log(log))
        if (f.at("event") == "end")
            ended[std::stoi(f.at("pid"))] = std::stod(f.at("at"));
    const std::string fds = "0,1,2," + std::to_string(extra);
    for (const char* argv : {"tovik|1", "tovik|2"}) {
        const Fields& f = started[argv];
        EXPECT_EQ(f.at("ppid"), std::to_string(s.pid())) << argv;
        EXPECT_EQ(f.at("fds"), fds) << argv;
        EXPECT_EQ(f.at("cwd"), dir.path()) << argv;
        EXPECT_EQ(f.at("mark"), "launcher-env") << argv;
        EXPECT_LT(std::stod(f.at("at")) - launched, 0.5) << argv;
    }
    const double start1 = std::stod(started["tovik|1"].at("at"));
    const double start2 = std::stod(started["tovik|2"].at("at"));
    EXPECT_LT(std::abs(start1 - start2), 0.2);
    ASSERT_TRUE(ended.count(second));
    EXPECT_GT(ended[second] - launched, s.exit_at());
    EXPECT_TRUE(s.wait_all_gone(1));
}

struct Failure {
    const char* name;
    std::string_view setup; // "absent", "unrunnable", or "nofork" for failing forks
    std::string_view error;
    const char* status;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

const Failure k_failures[] = {
    {"NotOnPath", "absent", "pairlaunch: tovik: No such file or directory", "exited 127"},
    {"NotExecutable", "unrunnable", "pairlaunch: tovik: Permission denied", "exited 126"},
    {"ForkFails", "nofork", "pairlaunch: fork: Resource temporarily unavailable", "exited 1"},
};

class PairlaunchFailure : public testing::TestWithParam<std::tuple<Failure, Mode>> { };

// Each instance that cannot start is reported; the launcher still takes its
// 5 s and ends with a status that says why.
TEST_P(PairlaunchFailure, IsReportedNotHidden)
{
    const auto& [failure, mode] = GetParam();
    TempDir dir;
    const std::string log = dir.file("log");
    std::vector<std::string> argv{PROGRAM_PATH};
    std::string path = path_with({dir.path()});
    if (failure.setup == "nofork") {
        if (auto why = pid_namespace_unavailable())
            GTEST_SKIP() << *why;
        argv = without_fork(NOFORK_PATH, argv);
        path = path_with({RECORDER_DIR});
    } else if (failure.setup == "unrunnable") {
        write_file(dir.file("tovik"), "#!/bin/sh\necho wrong tovik\n", 0644);
    }
    Session s(mode, {.argv = argv, .env = {path, "TOVIK_LOG=" + log, k_no_leak_check}, .cwd = dir.path()});
    ASSERT_TRUE(s.wait_exit(10));

    const std::string errors = lines(mode, {failure.error, failure.error});
    EXPECT_EQ(mode == Mode::terminal ? s.out() : s.err(), errors);
    if (mode == Mode::pipe) {
        EXPECT_EQ(s.out(), "");
    }
    EXPECT_EQ(describe(s.status()), failure.status);
    EXPECT_GE(s.exit_at(), k_launcher_min);
    EXPECT_LE(s.exit_at(), k_launcher_max);
    EXPECT_EQ(read_file(log), "") << "an instance started";
    EXPECT_TRUE(s.wait_all_gone(1));
}

INSTANTIATE_TEST_SUITE_P(Modes, Pairlaunch, testing::Values(Mode::terminal, Mode::pipe),
    [](const auto& info) { return mode_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Cases, PairlaunchFailure,
    testing::Combine(testing::ValuesIn(k_failures), testing::Values(Mode::terminal, Mode::pipe)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + mode_name(std::get<1>(info.param));
    });

} // namespace
