// timeline's the SVG drawing: its own lanes, well-formed, the same into a pipe.

#include "helpers.hpp"

#include <cmath>
#include <regex>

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

// Every arrow's label sits clear of its line and of its head, measured with
// the glyphs of the monospace font the SVG asks for: 12px, whose advance is
// 0.602 em, whose ascent and descent are 0.93 em and 0.24 em at the most.
TEST_P(SvgFixture, LabelsClearTheirArrows)
{
    const std::string svg = read_file(path("svg"));
    const std::regex arrow(
        R"re(<line class="(\w+)([^"]*)" x1="(-?\d+)" y1="(-?\d+)" x2="(-?\d+)" y2="(-?\d+)" )re"
        R"re(marker-end="[^"]*"/>\n<text class="\w+" x="(-?\d+)" y="(-?\d+)">([^<]*)</text>)re");
    int arrows = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), arrow); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const auto number = [&](std::size_t i) { return std::stod(m[i].str()); };
        std::string label = m[9].str();
        for (const auto& [entity, text] : {std::pair{"&amp;", "&"}, std::pair{"&lt;", "<"},
                 std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""}})
            for (std::size_t at; (at = label.find(entity)) != std::string::npos;)
                label.replace(at, std::string_view(entity).size(), text);
        const double left = number(7);
        const double right = left + static_cast<double>(timeline::columns_of(timeline::cells(label))) * 7.23;
        const double top = number(8) - 0.93 * 12;
        const double bottom = number(8) + 0.24 * 12;
        const bool critical = m[2].str().find("critical") != std::string::npos;
        const double stroke = critical ? 1 : 0.5;
        const double x1 = number(3);
        const double y1 = number(4);
        const double x2 = number(5);
        const double y2 = number(6);
        // The line, a point a pixel along it, and the head, as far as its length from the tip.
        const double length = std::hypot(x2 - x1, y2 - y1);
        for (int step = 0; step <= static_cast<int>(length); ++step) {
            const double x = x1 + (x2 - x1) * step / length;
            const double y = y1 + (y2 - y1) * step / length;
            EXPECT_FALSE(x >= left && x <= right && y + stroke >= top && y - stroke <= bottom)
                << "the line crosses \"" << label << "\" at " << x << "," << y;
        }
        const double head = critical ? 16 : 8;
        const double dx = std::max({left - x2, 0.0, x2 - right});
        const double dy = std::max({top - y2, 0.0, y2 - bottom});
        EXPECT_GT(std::hypot(dx, dy), head) << "\"" << label << "\" runs into its head";
        ++arrows;
    }
    EXPECT_EQ(arrows > 0, svg.find("marker-end") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Traces, SvgFixture, testing::ValuesIn(recorded_traces()), fixture_name);

} // namespace
