// timeline --otlp against a stand-in for an OpenTelemetry collector: an
// HTTP server on a loopback port that keeps what it receives, and answers
// as a test asks, or not at all.

#include "engine/compressed.hpp"
#include "helpers.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace timeline_test;

class StandIn {
public:
    enum class Answer { ok, error, none };

    explicit StandIn(Answer answer)
        : answer_(answer)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            ADD_FAILURE() << "no loopback port";
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandIn()
    {
        done_ = true;
        thread_.join();
        close(listener_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    struct Request {
        std::string head; // the request line and headers
        std::string body;
    };
    std::vector<Request> received()
    {
        const std::lock_guard lock(mutex_);
        return received_;
    }

    // A port that nothing listens on.
    static std::string closed_url()
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (bind(s, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            ADD_FAILURE() << "no loopback port";
        close(s);
        return "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    }

private:
    bool ready(int fd) const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) > 0;
    }

    void serve()
    {
        std::vector<int> held; // the connections never answered
        while (!done_) {
            if (!ready(listener_))
                continue;
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            Request r;
            std::string got;
            std::size_t length = 0;
            std::size_t body_at = std::string::npos;
            while (!done_ && (body_at == std::string::npos || got.size() < body_at + length)) {
                if (!ready(c))
                    continue;
                char chunk[65536];
                const ssize_t n = read(c, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                got.append(chunk, static_cast<std::size_t>(n));
                if (body_at == std::string::npos && (body_at = got.find("\r\n\r\n")) != std::string::npos) {
                    body_at += 4;
                    std::string lower = got.substr(0, body_at);
                    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                    if (const auto at = lower.find("content-length:"); at != std::string::npos)
                        length = std::stoul(lower.substr(at + 15));
                }
            }
            r.head = got.substr(0, body_at);
            r.body = body_at == std::string::npos ? "" : got.substr(body_at);
            {
                const std::lock_guard lock(mutex_);
                received_.push_back(r);
            }
            if (answer_ == Answer::none) {
                held.push_back(c);
                continue;
            }
            const std::string reply = answer_ == Answer::ok
                ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
                : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
            (void)write(c, reply.data(), reply.size());
            close(c);
        }
        for (const int c : held)
            close(c);
    }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_ = false;
    std::mutex mutex_;
    std::vector<Request> received_;
    std::thread thread_;
};

constexpr const char* k_trace = FIXTURES_DIR "/make-jobs.trace";

// The endpoint, its path and the headers from OpenTelemetry's variables;
// the body OTLP/JSON that OpenTelemetry reads, and the drawing as without.
TEST(TimelineOtlp, SendsToTheEndpointThatTheEnvironmentNames)
{
    StandIn collector(StandIn::Answer::ok);
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "--width", "80", "--color=never", "--otlp", "--read", k_trace},
            .env = {"OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.url() + "/",
                "OTEL_EXPORTER_OTLP_HEADERS=x-honeycomb-team=abc%20d, team=build", "OTEL_SERVICE_NAME=ci",
                "OTEL_RESOURCE_ATTRIBUTES=host.name=worker-7"}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(s.output(), (Streams{read_file(std::string(FIXTURES_DIR) + "/make-jobs.txt"), ""}));
    EXPECT_EQ(describe(s.status()), "exited 0");
    const auto got = collector.received();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_TRUE(got[0].head.starts_with("POST /v1/traces HTTP/1.1\r\n")) << got[0].head;
    for (const char* header :
        {"\r\nContent-Type: application/json\r\n", "\r\nx-honeycomb-team: abc d\r\n", "\r\nteam: build\r\n"})
        EXPECT_NE(got[0].head.find(header), std::string::npos) << header << " in " << got[0].head;
    EXPECT_TRUE(got[0].body.starts_with(R"({"resourceSpans":[{"resource":{"attributes":[)"
                                        R"({"key":"service.name","value":{"stringValue":"ci"}},)"
                                        R"({"key":"host.name","value":{"stringValue":"worker-7"}}]})"))
        << got[0].body.substr(0, 200);
    TempDir dir;
    write_file(dir.file("body.json"), got[0].body + "\n");
    Session check(Mode::pipe, {.argv = {"node", OTLP_CHECK, OTLP_ROOT_JS, dir.file("body.json")}});
    ASSERT_TRUE(check.wait_exit(20));
    EXPECT_EQ(check.output(), (Streams{"8 spans in 1 requests\n", ""}));
}

// Compressed where the environment asks: the same request, gzipped.
TEST(TimelineOtlp, CompressesAsTheEnvironmentAsks)
{
    std::vector<StandIn::Request> got;
    for (const char* compression : {"none", "gzip"}) {
        StandIn collector(StandIn::Answer::ok);
        Session s(Mode::pipe,
            {.argv = {PROGRAM_PATH, "-o", "/dev/null", "--otlp", collector.url() + "/v1/traces", "--read",
                 k_trace},
                .env = {std::string("OTEL_EXPORTER_OTLP_COMPRESSION=") + compression}});
        ASSERT_TRUE(s.wait_exit(20));
        EXPECT_EQ(s.output(), (Streams{"", ""}));
        ASSERT_EQ(collector.received().size(), 1U);
        got.push_back(collector.received()[0]);
    }
    EXPECT_EQ(got[0].head.find("Content-Encoding"), std::string::npos);
    EXPECT_NE(got[1].head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << got[1].head;
    timeline::Decoder gunzip(timeline::Compression::gzip);
    std::string_view packed = got[1].body;
    std::string body(got[0].body.size() + 1, '\0');
    body.resize(gunzip.into(packed, body.data(), body.size()));
    EXPECT_TRUE(gunzip.whole());
    EXPECT_EQ(body, got[0].body);
}

// A CI job's trace context: the run is a child of its span, in its trace.
TEST(TimelineOtlp, JoinsTheTraceOfTraceparent)
{
    StandIn collector(StandIn::Answer::ok);
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "-o", "/dev/null", "--otlp", collector.url() + "/v1/traces", "--read",
             k_trace},
            .env = {"TRACEPARENT=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(s.output(), (Streams{"", ""}));
    const auto got = collector.received();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_NE(got[0].body.find(R"("parentSpanId":"00f067aa0ba902b7")"), std::string::npos);
    TempDir dir;
    write_file(dir.file("body.json"), got[0].body + "\n");
    Session check(Mode::pipe,
        {.argv = {"node", OTLP_CHECK, OTLP_ROOT_JS, "--parent", "00f067aa0ba902b7", dir.file("body.json")}});
    ASSERT_TRUE(check.wait_exit(20));
    EXPECT_EQ(check.output(), (Streams{"8 spans in 1 requests\n", ""}));
    EXPECT_NE(got[0].body.find(R"("traceId":"4bf92f3577b34da6a3ce929d0e0e4736")"), std::string::npos);
}

// A collector that refuses, is not there, or never answers is said once,
// within the timeout, and the status is the command's own.
struct Failure {
    const char* name;
    std::optional<StandIn::Answer> answer; // none: a closed port
    const char* said;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class TimelineOtlpFails : public testing::TestWithParam<Failure> { };

TEST_P(TimelineOtlpFails, SaysSoOnceAndKeepsTheStatus)
{
    const Failure& f = GetParam();
    std::optional<StandIn> collector;
    if (f.answer)
        collector.emplace(*f.answer);
    const std::string url = (collector ? collector->url() : StandIn::closed_url()) + "/v1/traces";
    // Live, so that the status is a command's; its spans in requests of one.
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "-o", "/dev/null", "--otlp=" + url, "--", "sh", "-c", "(exit 0); exit 3"},
            .env = {"OTEL_EXPORTER_OTLP_TIMEOUT=1000", k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(s.output().err, "timeline: --otlp " + url + ": " + f.said + ": 2 of 2 spans not sent\n");
    EXPECT_EQ(describe(s.status()), "exited 3");
    EXPECT_LT(s.elapsed(), 8.0);
    if (collector) {
        EXPECT_EQ(collector->received().size(), 1U);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineOtlpFails,
    testing::Values(Failure{"Refused", StandIn::Answer::error, "HTTP 500"},
        Failure{"NotThere", std::nullopt, "Couldn't connect to server"},
        Failure{"Hung", StandIn::Answer::none, "Timeout was reached"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
