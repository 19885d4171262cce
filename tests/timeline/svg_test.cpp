// timeline's the SVG drawing: its own lanes, well-formed, the same into a pipe.

#include "helpers.hpp"

namespace {

class SvgFixture : public RecordedTrace { };

// The SVG shows a lane's head whole, on as many lines as it takes, where
// the text cuts it to its column; and it has a column of its own for each
// of 20 processes alive at once, which the text's 80 columns fold into
// "others".
TEST(TimelineDrawing, GivesTheSvgItsOwnLanes)
{
    std::string trace = "10  1.000 execve(\"/bin/sh\", [\"sh\"], 0x1) = 0\n"
                        "10  1.001 clone(flags=SIGCHLD) = 11\n"
                        "11  1.002 execve(\"/bin/sleep\", [\"sleep\", \"0.1\"], 0x1) = 0\n"
                        "11  1.102 +++ exited with 0 +++\n"
                        "10  1.103 clone(flags=SIGCHLD) = 12\n"
                        "12  1.104 execve(\"/bin/sh\", [\"sh\", \"-c\", \"echo failing build step number one "
                        ">&2; exit 3\"], 0x1) = 0\n"
                        "12  1.105 +++ exited with 3 +++\n";
    for (int pid = 20; pid < 40; ++pid)
        trace += "10  2.0 clone(flags=SIGCHLD) = " + std::to_string(pid) + "\n";
    for (int pid = 20; pid < 40; ++pid)
        trace += std::to_string(pid) + "  3.0 +++ exited with 0 +++\n";
    trace += "10  4.0 +++ exited with 3 +++\n";
    const auto drawn = timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false});
    EXPECT_NE(drawn.text.find("sh -c 'echo… (12)"), std::string::npos) << drawn.text;
    EXPECT_NE(
        drawn.svg.find(">sh -c 'echo failing build step<tspan x=\"338\" dy=\"15\">number one &gt;&amp;2; "
                       "exit 3' (12)</tspan></text>"),
        std::string::npos)
        << drawn.svg;
    EXPECT_NE(drawn.text.find(" others"), std::string::npos);
    EXPECT_EQ(drawn.svg.find(" others"), std::string::npos);
    EXPECT_NE(drawn.svg.find(">child 22 (39)</text>"), std::string::npos);
}

TEST_P(SvgFixture, DrawsTheSameSvgIntoAPipe)
{
    TempDir dir;
    const std::string svg = dir.file("svg");
    Session s(Mode::pipe,
        {.argv = {"sh", "-c", "\"$@\" | cat >" + svg, "sh", PROGRAM_PATH, "--width", "80", "--read",
             path("trace"), "-o", "/dev/null", "--svg", "/dev/stdout"}});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(read_file(svg), read_file(path("svg")));
}

TEST_P(SvgFixture, SvgIsWellFormedXml)
{
    Session s(Mode::pipe, {.argv = {"xmllint", "--noout", path("svg")}});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Traces, SvgFixture, testing::ValuesIn(recorded_traces()), fixture_name);

} // namespace
