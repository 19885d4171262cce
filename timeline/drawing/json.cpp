// The run in the Trace Event Format, the JSON that Perfetto's UI and
// chrome://tracing open: a track for each drawn process and thread,
// slices for what took time, instants for the rest, and flows for forks
// and signals.  Written as the events come; times in microseconds since
// the trace began.

#include "drawing/blocks.hpp"
#include "drawing/draw.hpp"
#include "format.hpp"
#include "glyphs.hpp"
#include "links/links.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>

namespace timeline {

namespace {

    // A send or a delivery is an instant to the kernel; a viewer binds a
    // flow only to a slice, so each gets a slice this long.  Chrome's
    // viewer binds a flow to the slice of its category, track and time.
    constexpr double k_mark_us = 1;

    void append_number(std::string& out, double value) { out += shortest(value, 3); }

    // The args of one event: "key": value pairs, strings or numbers.
    class Args {
    public:
        Args& text(std::string_view key, std::string_view value)
        {
            if (value.empty())
                return *this;
            start(key);
            append_json_string(body_, value);
            return *this;
        }
        Args& number(std::string_view key, double value)
        {
            start(key);
            append_number(body_, value);
            return *this;
        }
        const std::string& str() const { return body_; }

    private:
        void start(std::string_view key)
        {
            body_ += body_.empty() ? "" : ",";
            append_json_string(body_, key);
            body_ += ':';
        }
        std::string body_;
    };

} // namespace

namespace {

    // Whole microseconds since the trace began, as strace stamps them.
    double micros(const Plan& plan, double time) { return std::round((time - plan.start) * 1e6); }

    // A track's number: the pid, or for a later life of a pid a number past
    // every pid, so that two lives never share a track.
    std::string track(Proc p)
    {
        return std::to_string(p.life == 0 ? p.pid : p.pid + (static_cast<long long>(p.life) << 32));
    }

    // Writes events, each after ",\n", into `line`: what one event says
    // needs nothing but the event, its links and the plan.
    struct Block {
        const Plan& plan;
        bool all; // the system's own files too
        std::string& line;
        long flow = 0; // the next flow's id

        double at(double time) const { return micros(plan, time); }

        void metadata(const char* name, const Lane& lane, const std::string& value)
        {
            line += ",\n{\"name\":\"";
            line += name;
            line += "\",\"ph\":\"M\",\"pid\":" + track(lane.process) + ",\"tid\":" + track(lane.who) +
                ",\"args\":{\"name\":";
            append_json_string(line, value);
            line += "}}";
        }

        // The start of an event on `lane`'s track: name, phase, track, time.
        void begin(const Lane& lane, std::string_view name, std::string_view phase, double ts)
        {
            line += ",\n{\"name\":";
            append_json_string(line, name);
            line += ",\"ph\":\"";
            line += phase;
            line += "\",\"pid\":" + track(lane.process) + ",\"tid\":" + track(lane.who) + ",\"ts\":";
            append_number(line, ts);
        }

        void end(const Args& args)
        {
            if (!args.str().empty())
                line.append(",\"args\":{").append(args.str()).append("}");
            line += "}";
        }

        void slice(const Lane& lane, std::string_view name, double ts, double dur, const Args& args = {},
            std::string_view category = {})
        {
            begin(lane, name, "X", ts);
            if (!category.empty())
                line += ",\"cat\":\"" + std::string(category) + "\"";
            // A call the trace saw take no time still took some: at least 1 µs.
            line += ",\"dur\":";
            append_number(line, std::max(dur, k_mark_us));
            end(args);
        }

        void instant(const Lane& lane, std::string_view name, double ts, const Args& args = {})
        {
            begin(lane, name, "i", ts);
            line += ",\"s\":\"t\"";
            end(args);
        }

        // A flow from `from` at `from_ts` to `to` at `to_ts`, each end inside
        // a slice of its own.
        void flow_of(const Lane& from, double from_ts, const Lane& to, double to_ts, std::string_view name,
            std::string_view category, const Args& args = {})
        {
            const std::string id = std::to_string(flow++);
            begin(from, name, "s", from_ts);
            line += ",\"cat\":\"" + std::string(category) + "\",\"id\":" + id;
            end(args);
            begin(to, name, "f", to_ts);
            line += ",\"cat\":\"" + std::string(category) + "\",\"id\":" + id + ",\"bp\":\"e\"";
            end(args);
        }

        // A read or write on a pipe, FIFO or socket is a slice, for the flow
        // of its message, from each write whose bytes a read took to the read.
        bool message(const Lane& lane, const Event& e, double ts, const Args& args)
        {
            const bool file = takes_a_made_file(e, plan.places);
            if (!file && !is_message(e, plan.places))
                return false;
            const char* kind = file ? "file" : "message";
            slice(lane, e.kind == Kind::write ? "write" : "read", ts, k_mark_us, args, kind);
            // A file's flow comes from its maker's last write.
            for (const Source& part : e.sources)
                if (const Lane* writer = plan.lane(part.writer))
                    flow_of(*writer, at(file ? part.latest : part.time), lane, ts, kind, kind,
                        Args()
                            .text("place", plan.places.name(e.path))
                            .number("bytes", static_cast<double>(part.bytes)));
            return true;
        }

        // A slice where the event took time, or else an instant.
        void lasting(const Lane& lane, std::string_view name, const Event& e, const Args& args = {})
        {
            if (e.seconds >= 0)
                slice(lane, name, at(e.time), std::round(e.seconds * 1e6), args);
            else
                instant(lane, std::string(name) + ", unfinished", at(e.time), args);
        }

        void take(const Event& e, const JsonDrawing::Links& links)
        {
            const Lane* lane = plan.lane(e.who());
            if (lane == nullptr)
                return; // not drawn
            if (!shown(e, all))
                return;
            flow = links.flow;
            const double ts = at(e.time);
            switch (e.kind) {
            case Kind::exec:
                return instant(*lane, "exec", ts, Args().text("argv", e.text).number("misses", e.count));
            case Kind::exec_failed:
                return instant(*lane, "exec fails", ts, Args().text("path", e.text).text("error", e.error));
            case Kind::fork:
            case Kind::thread: {
                const char* name = e.kind == Kind::fork ? "fork" : "thread";
                slice(*lane, name, ts, k_mark_us, Args().number("child", e.other), name);
                if (const Lane* child = plan.lane(e.whom())) {
                    slice(*child, e.kind == Kind::fork ? "forked" : "started", ts, k_mark_us, {}, name);
                    flow_of(*lane, ts, *child, ts, name, name);
                }
                return;
            }
            case Kind::fork_failed:
                return instant(*lane, "fork fails", ts, Args().text("error", e.error));
            case Kind::signal_sent:
                return slice(*lane, "sends " + e.signal, ts, k_mark_us,
                    Args().text("signal", e.signal).number("to", e.other).text("error", e.error), "signal");
            case Kind::signal_arrived: {
                slice(*lane, e.signal, ts, k_mark_us,
                    Args()
                        .text("fate", fate_name(e.fate))
                        .number("from", e.other)
                        .number("woke", e.woke ? 1 : 0),
                    "signal");
                if (const Lane* sender = plan.lane(e.whom()); sender != nullptr && e.caused_at)
                    flow_of(*sender, at(*e.caused_at), *lane, ts, e.signal, "signal");
                return;
            }
            case Kind::write:
            case Kind::read: {
                const Args args = Args()
                                      .number("fd", e.fd)
                                      .text("path", e.path)
                                      .text("place", plan.places.name(e.path))
                                      .number("bytes", static_cast<double>(e.result))
                                      .text("text", e.text)
                                      .text("error", e.error);
                if (!message(*lane, e, ts, args))
                    instant(*lane, e.kind == Kind::write ? "write" : "read", ts, args);
                return;
            }
            case Kind::copy:
                return instant(*lane, "copy", ts,
                    Args()
                        .number("fd", e.fd)
                        .text("path", e.path)
                        .number("from fd", e.other)
                        .text("from path", e.text)
                        .number("bytes", static_cast<double>(e.result))
                        .text("error", e.error));
            case Kind::fifo_made:
                return instant(*lane, "makes a FIFO", ts, Args().text("path", e.text));
            case Kind::blocked:
                return lasting(*lane, "blocks in " + e.text, e, Args().text("path", e.path));
            case Kind::sleep:
                // One that a signal ended early: what it asked (< 0 for a deadline), and the signal.
                return lasting(*lane, "sleep", e,
                    e.error.empty() ? Args() : Args().number("asked", e.asked).text("ended by", e.signal));
            case Kind::wait_signal:
                return lasting(*lane, "waits for a signal", e);
            case Kind::wait_child:
                return lasting(*lane, "waits for a child", e, Args().number("child", e.other));
            case Kind::child_collected:
                return instant(*lane, "collects a child", ts, Args().number("child", e.other));
            case Kind::call_interrupted:
                return instant(*lane, "interrupted", ts, Args().text("call", e.text));
            case Kind::superseded:
                return instant(*lane, "exec from a thread", ts, Args().number("as", e.other));
            case Kind::exited:
                return instant(*lane, "exits", ts, Args().number("status", static_cast<double>(e.result)));
            case Kind::killed:
                return instant(*lane, "killed", ts, Args().text("signal", e.signal));
            case Kind::futex_wait:
                return returned(*lane, "futex wait", e, Args().text("futex", e.text).text("error", e.error));
            case Kind::poll_wait:
                return returned(*lane, "poll", e,
                    Args().number("descriptors", e.count).number("ready", static_cast<double>(e.result)));
            case Kind::connect_wait:
                return returned(*lane, e.text, e, Args().text("place", plan.places.name(e.path)));
            case Kind::futex_wake:
            case Kind::renamed:
            case Kind::off_cpu:
                return;
            }
        }

        // A wait told where it returned: its slice begins where the wait did.
        void returned(const Lane& lane, std::string_view name, const Event& e, const Args& args = {})
        {
            if (e.seconds >= 0)
                slice(
                    lane, name, at(e.time) - std::round(e.seconds * 1e6), std::round(e.seconds * 1e6), args);
            else
                instant(lane, std::string(name) + ", unfinished", at(e.time), args);
        }
    };

} // namespace

struct JsonDrawing::Writer {
    std::ostream& out;
    const Plan& plan;
    bool all;
    bool first = true;
    long flows = 0;
    // Events go out a megabyte at a time: through the stream one by one,
    // they cost more than making them.
    std::string pending;

    Writer(std::ostream& o, const Plan& p, bool a)
        : out(o)
        , plan(p)
        , all(a)
    {
        out << "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
        std::string head;
        Block block{plan, all, head};
        for (const Lane& lane : plan.lanes) {
            // A process's track is named for it; a thread's, on its process's track.
            if (!lane.thread)
                block.metadata("process_name", lane, lane.title());
            block.metadata("thread_name", lane, lane.title());
        }
        write(head);
    }

    Links link(const Event& e)
    {
        Links links{flows + 1};
        if (plan.lane(e.who()) != nullptr && shown(e, all))
            flows += flows_of(e);
        return links;
    }

    // How many flows Block draws for `e`: one for each link to a drawn lane.
    long flows_of(const Event& e) const
    {
        switch (traits(e.kind).ties) {
        case Ties::none:
            return 0;
        case Ties::other: // a signal's only where its sending is known
            return plan.lane(e.whom()) != nullptr && (e.kind != Kind::signal_arrived || e.caused_at) ? 1 : 0;
        case Ties::writers:
            return is_message(e, plan.places) || takes_a_made_file(e, plan.places)
                ? std::count_if(e.sources.begin(), e.sources.end(),
                      [&](const Source& s) { return plan.lane(s.writer) != nullptr; })
                : 0;
        }
        return 0;
    }

    // Events as Block wrote them; the first without the ",\n" before it.
    void write(std::string_view block)
    {
        if (block.empty())
            return;
        if (first)
            block.remove_prefix(2);
        first = false;
        pending.append(block);
        constexpr std::size_t k_flush = 1 << 20;
        if (pending.size() >= k_flush)
            flush();
    }

    void flush()
    {
        out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
        pending.clear();
    }

    bool finish(const Recorded& recorded)
    {
        flush();
        out << "\n]";
        // The format's own place for what is no event.
        std::string other;
        if (!recorded.recorder.empty())
            other += "\"recorder\":\"" + recorded.recorder + "\"";
        if (recorded.dropped > 0)
            other += std::string(other.empty() ? "" : ",") +
                "\"dropped_events\":" + std::to_string(recorded.dropped) + ",\"first_drop\":\"" +
                fixed(recorded.first_drop, 6) + " s\"";
        if (!other.empty())
            out << ",\"otherData\":{" << other << "}";
        out << "}\n";
        out.flush();
        return static_cast<bool>(out);
    }
};

JsonDrawing::JsonDrawing(std::ostream& out, const Plan& plan, bool all)
    : writer_(std::make_unique<Writer>(out, plan, all))
{
}

JsonDrawing::~JsonDrawing() = default;

void JsonDrawing::event(const Event& e)
{
    const Links links = writer_->link(e);
    thread_local std::string block;
    block.clear();
    Block{writer_->plan, writer_->all, block}.take(e, links);
    writer_->write(block);
}

void JsonDrawing::Blocks::link(std::span<const Event> events, std::vector<Links>& links)
{
    links.resize(events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        links[i] = drawing_.writer_->link(events[i]);
}

void JsonDrawing::Blocks::format(
    std::span<const Event> events, std::span<const Links> links, std::string& block) const
{
    Block writing{drawing_.writer_->plan, drawing_.writer_->all, block};
    for (std::size_t i = 0; i < events.size() && i < links.size(); ++i)
        writing.take(events[i], links[i]);
}

void JsonDrawing::Blocks::write(std::string_view block) { drawing_.writer_->write(block); }

bool JsonDrawing::finish(const Recorded& recorded) { return writer_->finish(recorded); }

} // namespace timeline
