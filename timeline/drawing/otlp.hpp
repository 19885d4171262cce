// The run as OpenTelemetry's spans, in OTLP/JSON: a span for each process
// from its start to its end, under the span of the process that forked it;
// a thread's under its process's.  Execs, signals and the waits of the
// critical path are its events; the bytes that reached it from another
// process, through a pipe, a socket or a file, are its links.  Spans go
// out as their processes end, in requests of a bounded size; what is kept
// meanwhile is what the processes still running have gathered.
#pragma once

#include "analysis/summary.hpp"
#include "drawing/plan.hpp"
#include "drawing/writer.hpp"
#include "trace.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace timeline {

// A span elsewhere that the run's first span is the child of: W3C's trace
// context, as TRACEPARENT gives it.
struct TraceParent {
    std::array<std::uint8_t, 16> trace{};
    std::array<std::uint8_t, 8> span{};
};

// "00-<32 hex>-<16 hex>-<2 hex>", neither ID all zeros; none otherwise.
std::optional<TraceParent> parse_traceparent(std::string_view text);

// OTEL_RESOURCE_ATTRIBUTES's "key=value,key=value", values percent-encoded;
// none, having said nothing, for a list that is not one.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_key_values(std::string_view text);

struct OtlpOptions {
    std::string service; // service.name; empty: the first process's program
    std::vector<std::pair<std::string, std::string>> resource; // more of the resource's attributes
    std::optional<TraceParent> parent;
    std::size_t batch_spans = 512; // the most spans in one request
    std::size_t batch_bytes = 1 << 20; // a request is sent once it holds this much
};

class OtlpWriter : public Writer {
public:
    // Takes one whole request and the spans it holds; false once the
    // requests cannot go where they are sent, and none is made after.
    using Send = std::function<bool(std::string_view request, std::size_t spans)>;

    // `lives` and `path` as the summary worked them out.
    OtlpWriter(const Plan& plan, const std::vector<Life>& lives, const std::vector<PathLink>& path,
        OtlpOptions options, Send send);
    ~OtlpWriter();
    OtlpWriter(const OtlpWriter&) = delete;
    OtlpWriter& operator=(const OtlpWriter&) = delete;

    void event(const Event& e) override;
    // The spans still open end where the trace does, and the last request
    // goes; false if a span was not sent.
    bool finish(const Recorded& recorded) override;

    std::size_t spans() const; // made
    std::size_t unsent() const; // made, but in no request that went

private:
    struct Maker; // the spans as they are made, and the requests that carry them
    std::unique_ptr<Maker> maker_;
};

// A whole trace's OTLP requests, a line each, for the tests.
std::string otlp_of(const Trace& trace, OtlpOptions options = {});

} // namespace timeline
