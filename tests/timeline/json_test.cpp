// timeline's the JSON drawing: what a trace viewer reads.

#include "helpers.hpp"

namespace {

class JsonFixture : public RecordedTrace { };

// The JSON as a viewer needs it, checked by jq: named tracks, each flow
// with one start and one end no earlier, and every slice ending after it
// starts.
TEST_P(JsonFixture, JsonIsWhatATraceViewerReads)
{
    constexpr const char* k_checks = R"(.traceEvents as $e
        | ([$e[] | select(.ph == "M")] | length) > 0
        and ([$e[] | select(.ph == "X" and (.dur > 0 | not))] | length) == 0
        and ([$e[] | select(.ph != "M" and (.ts >= 0 | not))] | length) == 0
        and ([$e[] | select(.ph == "s" or .ph == "f")] | group_by(.id)
             | all(length == 2 and .[0].ph == "s" and .[1].ph == "f" and .[1].bp == "e"
                   and .[1].ts >= .[0].ts)))";
    Session s(Mode::pipe, {.argv = {"jq", "-e", k_checks, path("json")}});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"true\n", ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Traces, JsonFixture, testing::ValuesIn(recorded_traces()), fixture_name);

} // namespace
