#include "drawing/summary_text.hpp"

#include "format.hpp"
#include "glyphs.hpp"

#include <array>

namespace timeline {

bool SummaryJson::finish(const Recorded& recorded)
{
    const std::string text = json(recorded);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    return true;
}

namespace {

    // A process's pid, and which life of it where the kernel gave it out again.
    std::string pid_field(Proc who)
    {
        return "\"pid\":" + std::to_string(who.pid) +
            (who.life > 0 ? ",\"life\":" + std::to_string(who.life) : std::string());
    }

} // namespace

std::string SummaryJson::json(const Recorded& recorded) const
{
    std::string out = "{\"processes\":[";
    bool first = true;
    for (const Proc who : summary_.order()) {
        const Summary::Process& p = summary_.facts(who);
        out += first ? "" : ",";
        first = false;
        out.append("{").append(pid_field(who)).append(",\"name\":");
        append_json_string(out, summary_.plan().role(who));
        out += ",\"start\":" + fixed(p.start, 6) + ",\"end\":" + fixed(summary_.end_of(p), 6);
        out += ",\"ended\":" + std::string(p.ended ? "true" : "false");
        if (p.ended && p.killed) {
            out += ",\"signal\":";
            append_json_string(out, p.signal);
            out += ",\"killer\":" + std::to_string(p.killer.pid);
        } else if (p.ended) {
            out += ",\"status\":" + std::to_string(p.status);
        }
        out +=
            ",\"collector\":" + std::to_string(p.collector.pid) + ",\"collected\":" + fixed(p.collected, 6);
        out += ",\"waited\":{";
        bool any = false;
        for (const auto& [cause, s] : p.blocked) {
            out += std::string(any ? "," : "") + "\"" + cause_name(cause) + "\":" + fixed(s, 6);
            any = true;
        }
        out += "},\"bytes\":[";
        any = false;
        for (const PlaceIo& io : places_of(p, summary_.plan())) {
            out += any ? "," : "";
            any = true;
            out += "{\"place\":";
            append_json_string(out, io.name);
            out +=
                ",\"sent\":" + std::to_string(io.sent) + ",\"received\":" + std::to_string(io.received) + "}";
        }
        out += "]}";
    }
    out += "],";
    concurrency_json(out);
    out += ",\"critical_path\":[";
    first = true;
    for (const PathLink& s : summary_.critical_path()) {
        out += first ? "" : ",";
        first = false;
        constexpr std::array<const char*, 3> k_whats{"runs", "sleeps", "waits"};
        constexpr std::array<const char*, 3> k_afters{"goes on", "forked", "woken"};
        out.append("{").append(pid_field(s.who)).append(",\"start\":").append(fixed(s.start, 6));
        out.append(",\"end\":").append(fixed(s.end, 6)).append(",\"what\":\"");
        out.append(k_whats.at(static_cast<std::size_t>(s.what))).append("\"");
        if (s.what == PathLink::What::waits)
            out += ",\"for\":\"" + std::string(cause_name(s.cause)) + "\"";
        out += ",\"after\":\"" + std::string(k_afters.at(static_cast<std::size_t>(s.after))) + "\"";
        if (s.after != PathLink::After::goes_on)
            out += ",\"from\":" + std::to_string(s.from.pid);
        if (s.after == PathLink::After::woken)
            out += ",\"by\":\"" + std::string(cause_name(s.cause)) + "\",\"since\":" + fixed(s.since, 6);
        out += "}";
    }
    out += "],\"failure\":[";
    first = true;
    for (const Proc who : failure_path(summary_)) {
        out.append(first ? "" : ",").append(std::to_string(who.pid));
        first = false;
    }
    out += "]";
    if (const Summary::Replayed& r = summary_.what_if(); !r.schedule.steps.empty()) {
        out += ",\"what_if\":{\"driver\":" + std::to_string(r.schedule.driver.pid) +
            ",\"steps\":" + std::to_string(r.schedule.steps.size()) +
            ",\"slots\":" + std::to_string(r.schedule.slots) +
            ",\"inner_steps\":" + std::to_string(r.what_ifs.inner_steps) +
            ",\"replayed\":" + fixed(r.what_ifs.replayed, 6) + ",\"error\":" + fixed(r.what_ifs.error, 6) +
            ",\"best\":[";
        for (std::size_t i = 0; i < r.what_ifs.best.size(); ++i) {
            const WhatIf& w = r.what_ifs.best[i];
            out += std::string(i == 0 ? "" : ",") + "{\"pid\":" + std::to_string(w.who.pid) +
                ",\"saved_if_none\":" + fixed(w.saved_if_none, 6) +
                ",\"ends_if_none\":" + fixed(w.ends_if_none, 6) +
                ",\"saved_if_half\":" + fixed(w.saved_if_half, 6) + "}";
        }
        out += "]}";
    }
    if (!recorded.recorder.empty())
        out += ",\"recorder\":\"" + recorded.recorder + "\"";
    // Facts of a recording that lost records are short of them: said.
    if (recorded.dropped > 0)
        out += ",\"dropped\":{\"events\":" + std::to_string(recorded.dropped) +
            ",\"first\":" + fixed(recorded.first_drop, 6) + "}";
    return out + "}\n";
}

void SummaryJson::concurrency_json(std::string& out) const
{
    const Concurrency& c = summary_.concurrency();
    out += "\"concurrency\":{\"average\":" + fixed(c.average, 3) + ",\"peak\":" + std::to_string(c.peak) +
        ",\"alone\":[";
    for (std::size_t i = 0; i < c.alone.size(); ++i)
        out += std::string(i == 0 ? "" : ",") + "{\"pid\":" + std::to_string(c.alone[i].who.pid) +
            ",\"start\":" + fixed(c.alone[i].start, 6) + ",\"end\":" + fixed(c.alone[i].end, 6) + "}";
    out += "]}";
}

} // namespace timeline
