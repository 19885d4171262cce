#include "drawing/otlp.hpp"

#include "format.hpp"
#include "glyphs.hpp"
#include "links/links.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace timeline {

namespace {

    // As OpenTelemetry's SDKs limit a span by default.
    constexpr std::size_t k_most_events = 128;
    constexpr std::size_t k_most_links = 128;

    // FNV-1a, then mixed: IDs from the trace's own content, the same each
    // time it is exported.
    std::uint64_t digest(std::string_view bytes, std::uint64_t seed)
    {
        std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
        for (const char c : bytes)
            h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h != 0 ? h : 1;
    }

    template <std::size_t N> std::string hex(const std::array<std::uint8_t, N>& id)
    {
        constexpr std::string_view k_digits = "0123456789abcdef";
        std::string out;
        for (const std::uint8_t b : id) {
            out += k_digits[b >> 4U];
            out += k_digits[b & 15U];
        }
        return out;
    }

    template <std::size_t N> void put(std::array<std::uint8_t, N>& id, std::size_t at, std::uint64_t v)
    {
        for (std::size_t i = 0; i < 8 && at + i < N; ++i)
            id[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    }

    std::optional<std::uint8_t> byte_of(std::string_view two)
    {
        std::uint8_t out = 0;
        for (const char c : two.substr(0, 2)) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return std::nullopt;
            out = static_cast<std::uint8_t>(out * 16 + digit);
        }
        if (two.size() < 2)
            return std::nullopt;
        return out;
    }

    // An ID in lowercase hex, not all zeros.
    template <std::size_t N> bool parse_id(std::string_view text, std::array<std::uint8_t, N>& id)
    {
        if (text.size() != 2 * N)
            return false;
        bool any = false;
        for (std::size_t i = 0; i < N; ++i) {
            const auto b = byte_of(text.substr(2 * i, 2));
            if (!b)
                return false;
            id[i] = *b;
            any = any || *b != 0;
        }
        return any;
    }

    // Seconds since the epoch, as strace stamps them, to whole microseconds.
    std::string nanos(double t) { return std::to_string(std::llround(std::max(t, 0.0) * 1e6) * 1000); }

    std::string basename_of(std::string_view path)
    {
        const std::size_t slash = path.rfind('/');
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }

    // An attribute list, as OTLP/JSON writes one: its ints as strings.
    class Attributes {
    public:
        Attributes& text(std::string_view key, std::string_view value)
        {
            std::string quoted;
            append_json_string(quoted, value);
            return add(key, "stringValue", quoted);
        }
        Attributes& number(std::string_view key, long long value)
        {
            std::string quoted = std::to_string(value);
            quoted.insert(quoted.begin(), '"');
            return add(key, "intValue", quoted.append("\""));
        }
        Attributes& real(std::string_view key, double value)
        {
            return add(key, "doubleValue", shortest(value, 6));
        }
        Attributes& flag(std::string_view key, bool value)
        {
            return add(key, "boolValue", value ? "true" : "false");
        }
        // ,"attributes":[...], or nothing for none.
        std::string field() const { return body_.empty() ? "" : ",\"attributes\":[" + body_ + "]"; }

    private:
        // {"key":KEY,"value":{"TYPE":VALUE}}
        Attributes& add(std::string_view key, std::string_view type, std::string_view value)
        {
            body_ += body_.empty() ? "{\"key\":" : ",{\"key\":";
            append_json_string(body_, key);
            body_.append(",\"value\":{\"").append(type).append("\":").append(value).append("}}");
            return *this;
        }
        std::string body_;
    };

} // namespace

std::optional<TraceParent> parse_traceparent(std::string_view text)
{
    // version-trace-span-flags; a version after 00 may add fields after them.
    const auto version = byte_of(text.substr(0, 2));
    if (!version || *version == 0xff || text.size() < 55 || text[2] != '-' || text[35] != '-' ||
        text[52] != '-' || (text.size() > 55 && (*version == 0 || text[55] != '-')))
        return std::nullopt;
    TraceParent out;
    if (!parse_id(text.substr(3, 32), out.trace) || !parse_id(text.substr(36, 16), out.span) ||
        !byte_of(text.substr(53, 2)))
        return std::nullopt;
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_key_values(std::string_view text)
{
    const auto trimmed = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    const auto decoded = [](std::string_view s) -> std::optional<std::string> {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '%') {
                out += s[i];
                continue;
            }
            std::string two(s.substr(i + 1, 2));
            std::transform(two.begin(), two.end(), two.begin(), [](char c) { return c | 0x20; });
            const auto byte = byte_of(two);
            if (!byte)
                return std::nullopt;
            out += static_cast<char>(*byte);
            i += 2;
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> out;
    while (!trimmed(text).empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = trimmed(item.substr(0, equals));
        const auto value = decoded(trimmed(item.substr(equals + 1)));
        if (key.empty() || !value)
            return std::nullopt;
        out.emplace_back(std::string(key), *value);
    }
    return out;
}

struct OtlpWriter::Maker {
    const Plan& plan;
    OtlpOptions options;
    Send send;
    std::array<std::uint8_t, 16> trace{};
    std::string trace_hex;
    std::string seed; // what each span's ID is made from, beside its process

    std::unordered_map<Proc, Life> lives;
    std::unordered_map<Proc, std::vector<PathLink>> on_path; // each process's links of the path
    double path_seconds = 0;
    double last = 0; // the trace's last time
    Proc first;
    std::string service; // the first process's program

    struct Link {
        long bytes = 0;
        long calls = 0;
        bool file = false;
    };
    // What a span gathers while its process runs.
    struct Gathered {
        std::string program; // its executable's name
        std::string command_line;
        std::vector<std::pair<double, std::string>> events; // when, and the event's JSON after its time
        std::size_t dropped_events = 0;
        std::map<std::pair<Proc, std::string>, Link> links; // by writer and place
        std::size_t dropped_links = 0;
    };
    std::unordered_map<Proc, Gathered> open;
    std::unordered_set<Proc> closed;

    std::string pending; // spans, each after a comma
    std::size_t pending_spans = 0;
    std::size_t made = 0;
    std::size_t unsent = 0;
    bool failed = false;

    Maker(
        const Plan& p, const std::vector<Life>& all, const std::vector<PathLink>& path, OtlpOptions o, Send s)
        : plan(p)
        , options(std::move(o))
        , send(std::move(s))
    {
        // The summary's times count from the trace's start; the events' and the spans', from the epoch.
        for (Life l : all) {
            l.start += plan.start;
            l.end += plan.start;
            last = std::max(last, l.end);
            lives.emplace(l.who, l);
        }
        if (!all.empty())
            first = all.front().who;
        service = plan.role(first);
        for (PathLink s : path) {
            s.start += plan.start;
            s.end += plan.start;
            path_seconds += s.end - s.start;
            on_path[s.who].push_back(s);
        }
        // One trace: the parent's, or one of the run's own, from its first
        // process and its start.
        const std::string run =
            std::to_string(first.pid) + " " + fixed(plan.start, 6) + " " + plan.role(first);
        if (options.parent) {
            trace = options.parent->trace;
        } else {
            put(trace, 0, digest(run, 1));
            put(trace, 8, digest(run, 2));
        }
        trace_hex = hex(trace);
        seed = trace_hex + " " + run;
    }

    std::string span_id(Proc who) const
    {
        std::array<std::uint8_t, 8> id{};
        put(id, 0, digest(seed + " " + std::to_string(who.pid) + "." + std::to_string(who.life), 3));
        return hex(id);
    }

    // A thread's process: up through the threads that made it.
    Proc process_of(Proc who) const
    {
        for (int hops = 0; hops < 1 << 16; ++hops) {
            const auto it = lives.find(who);
            if (it == lives.end() || !it->second.thread)
                return who;
            who = it->second.parent;
        }
        return who;
    }

    Gathered& opened(Proc who)
    {
        auto [it, made_now] = open.try_emplace(who);
        if (made_now) {
            // A fork runs its parent's program until it execs.
            const auto life = lives.find(who);
            if (life != lives.end())
                if (const auto parent = open.find(life->second.parent); parent != open.end()) {
                    it->second.program = parent->second.program;
                    it->second.command_line = parent->second.command_line;
                }
            if (it->second.program.empty())
                it->second.program = plan.role(who);
        }
        return it->second;
    }

    // The critical path's waits are kept past the limit: they are why the span lasted.
    void event(Gathered& o, double t, std::string_view name, const Attributes& a, bool on_path = false)
    {
        if (!on_path && o.events.size() >= k_most_events) {
            ++o.dropped_events;
            return;
        }
        std::string json = ",\"name\":";
        append_json_string(json, name);
        json += a.field() + "}";
        o.events.emplace_back(t, std::move(json));
    }

    void take(const Event& e)
    {
        if (closed.contains(e.who()))
            return; // its span has gone
        Gathered& o = opened(e.who());
        switch (e.kind) {
        case Kind::fork:
        case Kind::thread:
            if (!closed.contains(e.whom()))
                (void)opened(e.whom());
            return;
        case Kind::exec:
            o.command_line = e.text;
            o.program = basename_of(e.text.substr(0, e.text.find(' ')));
            if (e.who() == first)
                service = o.program;
            return event(o, e.time, "exec", Attributes().text("process.command_line", e.text));
        case Kind::exec_failed:
            return event(o, e.time, "exec fails", Attributes().text("path", e.text).text("error", e.error));
        case Kind::signal_sent:
            return event(o, e.time, "sends " + e.signal,
                Attributes().text("signal", e.signal).number("to", e.other).text("error", e.error));
        case Kind::signal_arrived:
            return event(o, e.time, e.signal,
                Attributes().text("fate", fate_name(e.fate)).number("from", e.other).flag("woke", e.woke));
        case Kind::read:
        case Kind::copy:
            return linked(o, e);
        case Kind::exited:
        case Kind::killed:
            return close(e.who(), e.time, &e);
        // The rest are in the summary's facts, or no span's.
        case Kind::fork_failed:
        case Kind::write:
        case Kind::fifo_made:
        case Kind::blocked:
        case Kind::sleep:
        case Kind::wait_signal:
        case Kind::wait_child:
        case Kind::child_collected:
        case Kind::futex_wait:
        case Kind::poll_wait:
        case Kind::connect_wait:
        case Kind::futex_wake:
        case Kind::call_interrupted:
        case Kind::superseded:
        case Kind::renamed:
        case Kind::off_cpu:
            return;
        }
    }

    // Bytes from other processes, read or copied by the kernel: a link to
    // each writer's span, by place.
    void linked(Gathered& o, const Event& e)
    {
        const bool copy = e.kind == Kind::copy;
        const std::string& from = copy ? e.text : e.path;
        const bool file =
            copy ? is_regular_file(from, plan.places.kind(from)) : takes_a_made_file(e, plan.places);
        if (!copy && !file && !is_message(e, plan.places))
            return;
        const std::string place = plan.places.name(from);
        for (const Source& part : e.sources) {
            if (part.writer == e.who())
                continue;
            const auto key = std::make_pair(part.writer, place);
            if (!o.links.contains(key) && o.links.size() >= k_most_links) {
                ++o.dropped_links;
                continue;
            }
            Link& l = o.links[key];
            l.bytes += part.bytes;
            ++l.calls;
            l.file = file;
        }
    }

    // The critical path's waits and sleeps in `who`, as its events; its time on the path.
    double path_events(Gathered& o, Proc who)
    {
        double own = 0;
        if (const auto path = on_path.find(who); path != on_path.end())
            for (const PathLink& s : path->second) {
                own += s.end - s.start;
                if (s.what == PathLink::What::runs)
                    continue;
                Attributes a;
                a.real("timeline.seconds", s.end - s.start);
                if (s.after == PathLink::After::woken)
                    a.number("timeline.woken_by", s.from.pid);
                event(o, s.start,
                    s.what == PathLink::What::sleeps ? std::string("sleeps")
                                                     : "waits for " + std::string(cause_name(s.cause)),
                    a, true);
            }
        return own;
    }

    // A span's events and its links, with what their limits left out.
    void events_and_links(std::string& span, const Gathered& o) const
    {
        if (!o.events.empty()) {
            span += ",\"events\":[";
            for (std::size_t i = 0; i < o.events.size(); ++i)
                span += std::string(i == 0 ? "" : ",") + "{\"timeUnixNano\":\"" + nanos(o.events[i].first) +
                    "\"" + o.events[i].second;
            span += "]";
        }
        if (o.dropped_events > 0)
            span += ",\"droppedEventsCount\":" + std::to_string(o.dropped_events);
        if (!o.links.empty()) {
            span += ",\"links\":[";
            bool any = false;
            for (const auto& [key, l] : o.links) {
                span += std::string(any ? "," : "") + "{\"traceId\":\"" + trace_hex + "\",\"spanId\":\"" +
                    span_id(key.first) + "\"" +
                    Attributes()
                        .text("timeline.place", key.second)
                        .text("timeline.through", l.file ? "file" : "message")
                        .number("timeline.bytes", l.bytes)
                        .number("timeline.calls", l.calls)
                        .field() +
                    "}";
                any = true;
            }
            span += "]";
        }
        if (o.dropped_links > 0)
            span += ",\"droppedLinksCount\":" + std::to_string(o.dropped_links);
    }

    void close(Proc who, double end, const Event* ending)
    {
        const auto it = open.find(who);
        Gathered o = it != open.end() ? std::move(it->second) : Gathered{};
        if (it != open.end())
            open.erase(it);
        closed.insert(who);
        if (o.program.empty())
            o.program = plan.role(who);
        const auto life = lives.find(who);
        const bool thread = life != lives.end() && life->second.thread;
        const Proc parent = life == lives.end() ? Proc{} : thread ? process_of(who) : life->second.parent;
        const double start = life != lives.end() && life->second.start > 0 ? life->second.start : end;

        const double own = path_events(o, who);
        std::stable_sort(
            o.events.begin(), o.events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

        std::string span = ",{\"traceId\":\"" + trace_hex + "\",\"spanId\":\"" + span_id(who) + "\"";
        if (lives.contains(parent))
            span += ",\"parentSpanId\":\"" + span_id(parent) + "\"";
        else if (who == first && options.parent)
            span += ",\"parentSpanId\":\"" + hex(options.parent->span) + "\"";
        span += ",\"name\":";
        append_json_string(span, thread ? "thread of " + o.program : o.program);
        span += ",\"kind\":1,\"startTimeUnixNano\":\"" + nanos(start) + "\",\"endTimeUnixNano\":\"" +
            nanos(std::max(end, start)) + "\"";

        Attributes a;
        if (thread) {
            a.number("thread.id", who.pid);
            a.number("process.pid", parent.pid);
        } else {
            a.number("process.pid", who.pid);
            if (parent.pid > 0)
                a.number("process.parent_pid", parent.pid);
            a.text("process.executable.name", o.program);
            if (!o.command_line.empty())
                a.text("process.command_line", o.command_line);
            if (ending != nullptr && ending->kind == Kind::exited)
                a.number("process.exit.code", ending->result);
        }
        if (ending == nullptr)
            a.flag("timeline.still_running", true);
        if (own > 0)
            a.real("timeline.critical_path.seconds", own)
                .real("timeline.critical_path.share", path_seconds > 0 ? own / path_seconds : 0);
        span += a.field();

        events_and_links(span, o);
        if (ending != nullptr && ending->kind == Kind::killed)
            span += ",\"status\":{\"message\":\"killed by " + ending->signal + "\",\"code\":2}";
        span += "}";

        pending += span;
        ++pending_spans;
        ++made;
        if (pending_spans >= options.batch_spans || pending.size() >= options.batch_bytes)
            flush();
    }

    void flush()
    {
        if (pending_spans == 0)
            return;
        if (failed) {
            unsent += pending_spans;
        } else {
            std::string request = "{\"resourceSpans\":[{\"resource\":{";
            Attributes resource;
            resource.text("service.name", !options.service.empty() ? options.service : service);
            for (const auto& [key, value] : options.resource)
                if (key != "service.name" || !options.service.empty())
                    resource.text(key, value);
            request += resource.field().substr(1);
            request += "},\"scopeSpans\":[{\"scope\":{\"name\":\"timeline\"},\"spans\":[";
            request += std::string_view(pending).substr(1); // the first span without its comma
            request += "]}]}]}";
            if (!send(request, pending_spans)) {
                failed = true;
                unsent += pending_spans;
            }
        }
        pending.clear();
        pending_spans = 0;
    }

    void finish()
    {
        // Those the trace never saw end, by their start.
        std::vector<Proc> left;
        for (const auto& [who, o] : open)
            left.push_back(who);
        std::sort(left.begin(), left.end(), [&](Proc a, Proc b) {
            const auto la = lives.find(a);
            const auto lb = lives.find(b);
            const double sa = la != lives.end() ? la->second.start : 0;
            const double sb = lb != lives.end() ? lb->second.start : 0;
            return sa != sb ? sa < sb : a < b;
        });
        for (const Proc who : left) {
            const auto life = lives.find(who);
            close(who, life != lives.end() ? life->second.end : last, nullptr);
        }
        flush();
    }
};

OtlpWriter::OtlpWriter(const Plan& plan, const std::vector<Life>& lives, const std::vector<PathLink>& path,
    OtlpOptions options, Send send)
    : maker_(std::make_unique<Maker>(plan, lives, path, std::move(options), std::move(send)))
{
}

OtlpWriter::~OtlpWriter() = default;

void OtlpWriter::event(const Event& e) { maker_->take(e); }

bool OtlpWriter::finish(const Recorded& /*recorded*/)
{
    maker_->finish();
    return unsent() == 0;
}

std::size_t OtlpWriter::spans() const { return maker_->made; }

std::size_t OtlpWriter::unsent() const { return maker_->unsent; }

std::string otlp_of(const Trace& trace, OtlpOptions options)
{
    const Plan plan = timeline::plan(trace, 1 << 20);
    Summary summary(plan);
    for (const Event& e : trace.events)
        summary.take(e);
    std::string out;
    OtlpWriter writer(plan, summary.lives(), summary.critical_path(), std::move(options),
        [&out](std::string_view request, std::size_t) {
            out.append(request).append("\n");
            return true;
        });
    write_run(trace.events, {{writer}});
    return out;
}

} // namespace timeline
