// timeline's comparison of two runs: steps matched by their command line
// and their place in the tree, never by pid, and ranked by what their
// change cost through the critical path.

#include "helpers.hpp"

#include "analysis/compare.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

namespace {

// A run of `make` whose children each run a command for a time: "NAME
// SECONDS" each, forked in that order, all at once, the first `pid` on;
// make waits for each in the order they end.
std::string build(const std::vector<std::pair<std::string, double>>& jobs, int pid)
{
    std::string trace;
    const auto line = [&trace](int who, double t, std::string_view rest) {
        std::array<char, 32> at{};
        (void)std::snprintf(at.data(), at.size(), "%d  %.6f ", who, t);
        trace.append(at.data()).append(rest).append("\n");
    };
    const auto seconds = [](double s) {
        std::array<char, 32> text{};
        (void)std::snprintf(text.data(), text.size(), "<%.6f>", s);
        return std::string(text.data());
    };
    line(pid, 1, "execve(\"/usr/bin/make\", [\"make\"], 0x1) = 0");
    std::vector<std::pair<double, int>> ends;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const int child = pid + 1 + static_cast<int>(i);
        line(pid, 1.01, "clone(flags=SIGCHLD) = " + std::to_string(child));
        std::string argv;
        std::string word;
        for (std::istringstream words(jobs[i].first); words >> word;)
            argv.append(argv.empty() ? "\"" : ", \"").append(word).append("\"");
        line(child, 1.02, "execve(\"/bin/x\", [" + argv + "], 0x1) = 0");
        line(child, 1.02,
            "clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=0}, NULL) = 0 " + seconds(jobs[i].second));
        ends.emplace_back(1.02 + jobs[i].second, child);
        line(child, ends.back().first, "+++ exited with 0 +++");
    }
    std::sort(ends.begin(), ends.end());
    double waiting = 1.011;
    for (const auto& [end, child] : ends) {
        line(pid, waiting,
            "wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = " + std::to_string(child) + " " +
                seconds(end + 0.0001 - waiting));
        waiting = end + 0.0002;
    }
    line(pid, waiting + 0.001, "+++ exited with 0 +++");
    return trace;
}

timeline::RunSteps steps_of(const std::string& text)
{
    const timeline::Trace trace = timeline::read_trace(text);
    const timeline::Plan plan = timeline::plan(trace, 8);
    timeline::Summary summary(plan);
    for (const timeline::Event& e : trace.events)
        summary.take(e);
    return timeline::run_steps(plan, summary);
}

// Each change as "STEP COST", and the steps only in one run.
struct Matching {
    const char* name;
    std::string then;
    std::string now;
    std::vector<std::string> costs;
    std::vector<std::string> only_now;
    std::vector<std::string> only_then;
    std::vector<std::string> off_path{}; // slower, but neither they nor what they ran on the path
};

void PrintTo(const Matching& m, std::ostream* os) { *os << m.name; }

class Matchings : public testing::TestWithParam<Matching> { };

TEST_P(Matchings, MatchEachStepByItsCommandAndPlace)
{
    const Matching& m = GetParam();
    const timeline::Comparison c = timeline::compare(steps_of(m.then), steps_of(m.now));
    std::vector<std::string> costs;
    for (const auto& change : c.costs)
        costs.push_back(change.shown + " " + timeline::fixed(change.cost(), 3));
    EXPECT_EQ(costs, m.costs);
    const auto shown = [](const std::vector<timeline::Comparison::Change>& changes) {
        std::vector<std::string> out;
        out.reserve(changes.size());
        for (const auto& change : changes)
            out.push_back(change.shown);
        return out;
    };
    EXPECT_EQ(shown(c.only_now), m.only_now);
    EXPECT_EQ(shown(c.only_then), m.only_then);
    EXPECT_EQ(shown(c.off_path), m.off_path);
}

INSTANTIATE_TEST_SUITE_P(Cases, Matchings,
    testing::Values(
        // Whatever the pids: no change, nothing new, nothing gone.
        Matching{"PidsAllDifferent", build({{"cc a.c", 0.2}, {"cc b.c", 0.1}}, 10),
            build({{"cc a.c", 0.2}, {"cc b.c", 0.1}}, 500), {}, {}, {}},
        Matching{"ForksInAnotherOrder", build({{"cc a.c", 0.2}, {"cc b.c", 0.1}}, 10),
            build({{"cc b.c", 0.1}, {"cc a.c", 0.5}}, 20), {"cc a.c, under make 0.300"}, {}, {}},
        Matching{"AStepOnlyInTheNewRun", build({{"cc a.c", 0.2}}, 10),
            build({{"cc a.c", 0.2}, {"cc b.c", 0.4}}, 20), {"cc a.c, under make -0.210"},
            {"cc b.c, under make"}, {}},
        // The same command twice: the first with the first, the second with the second.
        Matching{"TheSameCommandTwice", build({{"touch x", 0.1}, {"touch x", 0.3}}, 10),
            build({{"touch x", 0.1}, {"touch x", 0.6}}, 20), {"touch x [2], under make 0.300"}, {}, {}},
        // A job slower but still shorter than its sibling cost nothing; make,
        // which waited on the sibling, is on the path, not off it.
        Matching{"SlowerButOffThePath", build({{"cc a.c", 0.5}, {"cc b.c", 0.1}}, 10),
            build({{"cc a.c", 0.7}, {"cc b.c", 0.3}}, 20), {"cc a.c, under make 0.200"}, {}, {},
            {"cc b.c, under make"}},
        // An exec that runs the same program with other arguments is the same step.
        Matching{"AStepRenamedByItsExec", build({{"sleep 0.1", 0.1}, {"cc a.c", 0.2}}, 10),
            build({{"sleep 0.6", 0.6}, {"cc a.c", 0.2}}, 20),
            {"sleep 0.6, under make (then sleep 0.1) 0.610", "cc a.c, under make -0.210"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two runs of one make that differ only by chance: each compile a few
// milliseconds either way, the total by 2%.  Nothing is ranked.
TEST(TimelineCompare, SaysNoChangeBeyondTheNoise)
{
    const std::vector<std::pair<std::string, double>> then{
        {"cc a.c", 0.100}, {"cc b.c", 0.120}, {"cc c.c", 0.090}, {"cc d.c", 0.110}, {"cc e.c", 0.150}};
    std::vector<std::pair<std::string, double>> now = then;
    const std::array jitter{0.002, -0.003, 0.001, 0.004, 0.003};
    for (std::size_t i = 0; i < now.size(); ++i)
        now[i].second += jitter.at(i);
    const timeline::Comparison c = timeline::compare(steps_of(build(then, 10)), steps_of(build(now, 20)));
    EXPECT_TRUE(c.within_noise()) << c.noise;
    const std::string text = timeline::comparison_text(c, "old", 80);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nNo change beyond the noise \(±[0-9]+ ms, )")))
        << text;
    EXPECT_EQ(text.find("What cost the time"), std::string::npos) << text;
    // A real change stands out of the same noise.
    now.back().second += 0.3;
    EXPECT_FALSE(timeline::compare(steps_of(build(then, 10)), steps_of(build(now, 20))).within_noise());
}

// Two recorded runs of one make, the second with a recipe that sleeps
// 0.4 s longer: the comparison ranks it first, with what it cost, and
// takes the drawing's place; as JSON with --summary=json.
TEST(TimelineCompare, RanksTheStepThatCostTheTime)
{
    Session text(Mode::pipe,
        {.argv = {PROGRAM_PATH, "--color=never", "--width", "80", "--read", "compare-new.trace", "--compare",
             "compare-old.trace"},
            .cwd = FIXTURES_DIR});
    ASSERT_TRUE(text.wait_exit(10));
    EXPECT_EQ(text.output(), (Streams{read_file(FIXTURES_DIR "/compare.txt"), ""}));
    EXPECT_EQ(describe(text.status()), "exited 0");
    const std::string first = text.out().substr(text.out().find("\n  +") + 3);
    EXPECT_TRUE(first.starts_with("+0.402 s sleep 0.5, under make (then sleep 0.1): ")) << text.out();
    // Its sibling, unchanged, left the path: no minus for it.
    EXPECT_NE(
        text.out().find("\n  left the path: sleep 0.2, under make: its own 0.208 → 0.208 s; on the path"),
        std::string::npos)
        << text.out();

    Session json(Mode::pipe,
        {.argv = {"sh", "-c",
             "\"$@\" | jq -r '.costs[0] | \"\\(.step) \\((.own_now - .own_then) * 1000 | round) ms\"'", "sh",
             PROGRAM_PATH, "--read", std::string(FIXTURES_DIR) + "/compare-new.trace", "--compare",
             std::string(FIXTURES_DIR) + "/compare-old.trace", "--summary=json"}});
    ASSERT_TRUE(json.wait_exit(10));
    EXPECT_EQ(json.output(), (Streams{"sleep 0.5, under make (then sleep 0.1) 402 ms\n", ""}));
}

} // namespace
