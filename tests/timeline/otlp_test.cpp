// timeline's OpenTelemetry writer: the run's spans as OTLP/JSON, read back
// with OpenTelemetry's own protocol definitions.

#include "drawing/otlp.hpp"
#include "helpers.hpp"

namespace {

using namespace timeline_test;

// What OpenTelemetry's definitions make of the requests in `path`, a line
// each: "N spans in M requests", or what is wrong.
std::string decoded(const std::string& path, const std::string& parent = "")
{
    std::vector<std::string> argv{"node", OTLP_CHECK, OTLP_ROOT_JS};
    if (!parent.empty())
        argv.insert(argv.end(), {"--parent", parent});
    argv.push_back(path);
    Session s(Mode::pipe, {.argv = argv});
    if (!s.wait_exit(20))
        return "node did not end";
    return s.output().out + s.output().err;
}

std::string requests_of(const char* name, timeline::OtlpOptions options = {})
{
    return timeline::otlp_of(
        timeline::read_trace(read_file(std::string(FIXTURES_DIR) + "/" + name + ".trace")),
        std::move(options));
}

class OtlpFixture : public RecordedTrace { };

// Every fixture's spans parse, each of one trace, each parent and link a
// span of it.
TEST_P(OtlpFixture, IsWhatOpenTelemetryReads)
{
    TempDir dir;
    const std::string requests = requests_of(GetParam());
    write_file(dir.file("run.json"), requests);
    const std::string said = decoded(dir.file("run.json"));
    EXPECT_TRUE(std::regex_match(said, std::regex("[0-9]+ spans in 1 requests\n"))) << said;
}

INSTANTIATE_TEST_SUITE_P(Traces, OtlpFixture, testing::ValuesIn(recorded_traces()), fixture_name);

// Byte for byte, as tests/timeline/redraw wrote them: exporting a trace
// twice gives the same IDs.
TEST(Otlp, WritesAsRecorded)
{
    for (const char* name : {"make-jobs", "timeout", "thread-join"})
        EXPECT_EQ(requests_of(name), read_file(std::string(FIXTURES_DIR) + "/" + name + ".otlp.json"))
            << name;
}

// A CI job's span is the parent of the run's first: its trace, and below it.
TEST(Otlp, JoinsTheTraceOfItsParent)
{
    const auto parent =
        timeline::parse_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    ASSERT_TRUE(parent);
    TempDir dir;
    timeline::OtlpOptions options;
    options.parent = parent;
    const std::string requests = requests_of("make-jobs", options);
    write_file(dir.file("run.json"), requests);
    EXPECT_EQ(decoded(dir.file("run.json"), "b7ad6b7169203331"), "8 spans in 1 requests\n");
    const std::string alone = decoded(dir.file("run.json"));
    EXPECT_TRUE(
        std::regex_match(alone, std::regex("span [0-9a-f]{16}'s parent b7ad6b7169203331 is no span\n")))
        << alone;
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = requests.find(what, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(count("\"traceId\":\"0af7651916cd43dd8448eb211c80319c\""), count("\"traceId\""));
}

// A large run goes in requests of a bounded size, whose parents and links
// name spans of other requests.
TEST(Otlp, SendsALargeRunInBoundedRequests)
{
    TempDir dir;
    timeline::OtlpOptions options;
    options.batch_spans = 3;
    const std::string requests = requests_of("make-jobs", options);
    write_file(dir.file("run.json"), requests);
    // 3, 3 and 2.
    EXPECT_EQ(decoded(dir.file("run.json")), "8 spans in 3 requests\n");
}

struct Parent {
    const char* text;
    bool valid;
};

TEST(Otlp, ReadsOnlyAW3CTraceContext)
{
    for (const auto& [text, valid] : std::vector<Parent>{
             {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true},
             {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true},
             // A later version may add fields.
             {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-more", true},
             {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-more", false},
             {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
             {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
             {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
             {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},
             {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333-01", false},
             {"", false},
         })
        EXPECT_EQ(timeline::parse_traceparent(text).has_value(), valid) << text;
}

TEST(Otlp, ReadsTheEnvironmentsKeyValueLists)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(timeline::parse_key_values("a=1, team = build ,x-token=abc%20d%2C"),
        (Pairs{{"a", "1"}, {"team", "build"}, {"x-token", "abc d,"}}));
    EXPECT_EQ(timeline::parse_key_values(""), Pairs{});
    for (const char* bad : {"a", "=1", "a=%2", "a=%zz", "a=1,b"})
        EXPECT_EQ(timeline::parse_key_values(bad), std::nullopt) << bad;
}

} // namespace
