// Where --otlp sends the run: a file of OTLP/JSON requests, or a collector
// that takes them over OTLP/HTTP, as OpenTelemetry's environment
// describes it.  Sending is libcurl's; a collector that fails is said once,
// and never fails the command.
#pragma once

#include "drawing/otlp.hpp"
#include "front/options.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace timeline {

struct OtlpTarget {
    std::string url; // empty: --otlp names a file
    std::vector<std::string> headers; // "Name: value"
    long timeout_ms = 10000;
    bool gzip = false; // each request compressed
    OtlpOptions options; // the resource, and the trace the run's spans join
};

// The target that `args` asks for, from OpenTelemetry's variables where
// --otlp names none; what in them cannot be used is said, and left out.
OtlpTarget otlp_target(const Args& args);

// Posts each request to the target's URL, until one fails.
class Collector {
public:
    explicit Collector(const OtlpTarget& target);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // False once a request has failed; what failed is then `failure()`.
    bool post(std::string_view request);
    const std::string& failure() const { return failure_; }

private:
    struct Session;
    std::unique_ptr<Session> session_;
    std::string failure_;
};

} // namespace timeline
