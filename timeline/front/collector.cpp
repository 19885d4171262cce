#include "front/collector.hpp"

#include "engine/compressed.hpp"
#include "front/features.hpp"
#include "say.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#if TIMELINE_HAS_CURL
#include <curl/curl.h>
#include <dlfcn.h>

#include <type_traits>
#endif

namespace timeline {

namespace {

    // A variable's value; empty where it is unset.
    std::string setting(const char* name)
    {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }

    // Which of the two variables is read: the traces' own, where it is set,
    // before the one for every signal.
    const char* set_one(const char* traces, const char* all)
    {
        return setting(traces).empty() ? all : traces;
    }

} // namespace

OtlpTarget otlp_target(const Args& args)
{
    OtlpTarget t;
    const std::string asked = args.otlp.value_or("");
    if (is_url(asked)) {
        t.url = asked;
    } else if (asked.empty()) {
        // As OpenTelemetry's exporters find it: the traces' endpoint as it
        // is, or the base endpoint with the traces' path added.
        t.url = setting("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
        if (t.url.empty()) {
            std::string base = setting("OTEL_EXPORTER_OTLP_ENDPOINT");
            if (base.empty())
                base = "http://localhost:4318";
            t.url = base + (base.ends_with('/') ? "" : "/") + "v1/traces";
        }
    }
    if (!t.url.empty()) {
        const char* headers_name = set_one("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS");
        if (const std::string headers = setting(headers_name); !headers.empty()) {
            if (const auto pairs = parse_key_values(headers))
                for (const auto& [name, value] : *pairs)
                    t.headers.push_back(name + ": " += value);
            else
                say(std::string(headers_name) + ": not a list of key=value: no header sent");
        }
        const char* protocol_name =
            set_one("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL");
        if (const std::string protocol = setting(protocol_name); !protocol.empty() && protocol != "http/json")
            say(std::string(protocol_name) + ": " + protocol + " is not built in: sending http/json");
        const char* compression_name =
            set_one("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION");
        if (const std::string compression = setting(compression_name); compression == "gzip" && k_zlib.built)
            t.gzip = true;
        else if (compression == "gzip")
            say(std::string(compression_name) + ": " + built_without(k_zlib, "compress with gzip") +
                ": sending uncompressed");
        else if (!compression.empty() && compression != "none")
            say(std::string(compression_name) + ": " + compression +
                " is not built in: sending uncompressed");
        const char* timeout_name = set_one("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT");
        if (const std::string timeout = setting(timeout_name); !timeout.empty()) {
            long ms = 0;
            const auto [end, error] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), ms);
            if (error == std::errc() && end == timeout.data() + timeout.size() && ms > 0)
                t.timeout_ms = ms;
            else
                say(std::string(timeout_name) + ": not a number of milliseconds: " + timeout);
        }
    }
    t.options.service = setting("OTEL_SERVICE_NAME");
    if (const std::string resource = setting("OTEL_RESOURCE_ATTRIBUTES"); !resource.empty()) {
        if (const auto pairs = parse_key_values(resource))
            t.options.resource = *pairs;
        else
            say("OTEL_RESOURCE_ATTRIBUTES: not a list of key=value: left out");
    }
    // A CI job's trace context: the run joins that trace, under that span.
    if (const std::string parent = setting("TRACEPARENT"); !parent.empty()) {
        t.options.parent = parse_traceparent(parent);
        if (!t.options.parent)
            say("TRACEPARENT: not a W3C trace context: the run is a trace of its own");
    }
    return t;
}

#if TIMELINE_HAS_CURL

namespace {

    // libcurl, loaded once a run is sent: linked, its libraries (TLS,
    // HTTP/2, Kerberos, LDAP, thirty of them) would slow every start of
    // timeline by milliseconds.
    struct Curl {
        decltype(&curl_global_init) global_init = nullptr;
        decltype(&curl_global_cleanup) global_cleanup = nullptr;
        decltype(&curl_easy_init) easy_init = nullptr;
        decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
        decltype(&curl_easy_setopt) easy_setopt = nullptr;
        decltype(&curl_easy_perform) easy_perform = nullptr;
        decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
        decltype(&curl_easy_strerror) easy_strerror = nullptr;
        decltype(&curl_slist_append) slist_append = nullptr;
        decltype(&curl_slist_free_all) slist_free_all = nullptr;
        std::string error; // why it could not be loaded

        Curl()
        {
            void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) {
                const char* why = dlerror();
                error = why != nullptr ? why : "libcurl.so.4 could not be loaded";
                return;
            }
            const auto find = [&](auto& fn, const char* name) {
                fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
                if (fn == nullptr && error.empty())
                    error = std::string("libcurl.so.4 has no ") + name;
            };
            find(global_init, "curl_global_init");
            find(global_cleanup, "curl_global_cleanup");
            find(easy_init, "curl_easy_init");
            find(easy_cleanup, "curl_easy_cleanup");
            find(easy_setopt, "curl_easy_setopt");
            find(easy_perform, "curl_easy_perform");
            find(easy_getinfo, "curl_easy_getinfo");
            find(easy_strerror, "curl_easy_strerror");
            find(slist_append, "curl_slist_append");
            find(slist_free_all, "curl_slist_free_all");
        }
    };

    const Curl& curl()
    {
        static const Curl loaded;
        return loaded;
    }

    std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

} // namespace

struct Collector::Session {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    long timeout_ms = 0;
    bool gzip = false;
    std::string packed; // a request, compressed
};

Collector::Collector(const OtlpTarget& target)
    : session_(std::make_unique<Session>())
{
    const Curl& c = curl();
    if (!c.error.empty()) {
        failure_ = c.error;
        return;
    }
    c.global_init(CURL_GLOBAL_DEFAULT);
    session_->url = target.url;
    session_->timeout_ms = target.timeout_ms;
    session_->gzip = target.gzip;
    session_->headers = c.slist_append(nullptr, "Content-Type: application/json");
    if (target.gzip)
        session_->headers = c.slist_append(session_->headers, "Content-Encoding: gzip");
    for (const std::string& h : target.headers)
        session_->headers = c.slist_append(session_->headers, h.c_str());
    session_->curl = c.easy_init();
    if (session_->curl == nullptr)
        failure_ = "libcurl could not start";
}

Collector::~Collector()
{
    const Curl& c = curl();
    if (!c.error.empty())
        return;
    if (session_->curl != nullptr)
        c.easy_cleanup(session_->curl);
    c.slist_free_all(session_->headers);
    c.global_cleanup();
}

bool Collector::post(std::string_view request)
{
    if (!failure_.empty())
        return false;
    if (session_->gzip) {
        std::string& packed = session_->packed;
        packed.clear();
        Encoder gzip(Compression::gzip, [&packed](std::string_view bytes) {
            packed.append(bytes);
            return true;
        });
        (void)gzip.write(request);
        (void)gzip.finish();
        request = packed;
    }
    const Curl& lib = curl();
    CURL* c = session_->curl;
    lib.easy_setopt(c, CURLOPT_URL, session_->url.c_str());
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, session_->headers);
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, session_->timeout_ms);
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L); // off the main thread: no SIGALRM for its timeouts
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, ignore_body);
    lib.easy_setopt(c, CURLOPT_USERAGENT, "timeline");
    if (const CURLcode sent = lib.easy_perform(c); sent != CURLE_OK) {
        failure_ = lib.easy_strerror(sent);
        return false;
    }
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        failure_ = "HTTP " + std::to_string(status);
        return false;
    }
    return true;
}

#else

struct Collector::Session { };

Collector::Collector(const OtlpTarget&)
    : session_(std::make_unique<Session>())
    , failure_("this timeline was built without libcurl")
{
}

Collector::~Collector() = default;

bool Collector::post(std::string_view) { return false; }

#endif

} // namespace timeline
