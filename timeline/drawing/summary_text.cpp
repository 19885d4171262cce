#include "drawing/summary_text.hpp"

#include "format.hpp"
#include "glyphs.hpp"
#include "links/links.hpp"
#include "saturating.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <map>
#include <set>

namespace timeline {

namespace {

    // So many links of the critical path are listed.
    constexpr std::size_t k_links = 40;

    // So many processes are listed one by one; the rest are one line.
    constexpr std::size_t k_listed = 24;

    // So many of the stretches in which one process ran alone are named.
    constexpr std::size_t k_alone_told = 3;

    std::string bytes(long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

    // How much sooner a change ends the run: on a schedule's slots, a
    // shorter step can even end it later.
    std::string sooner(double s)
    {
        if (std::abs(s) < k_moment_of_work)
            return "no sooner";
        return s > 0 ? seconds(s) + " sooner" : seconds(-s) + " later";
    }

} // namespace

bool ComparisonWriter::finish(const Recorded& /*recorded*/)
{
    const std::string text =
        json_ ? comparison_json(comparison_) : comparison_text(comparison_, old_name_, width_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    return true;
}

bool SummaryText::finish(const Recorded& recorded)
{
    const std::string text = this->text(width_, recorded);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    return true;
}

std::string SummaryText::name(Proc who) const
{
    // A build's command lines are long: cut, a name keeps its pid.
    constexpr std::size_t k_name_columns = 40;
    const std::string role = summary_.plan().role(who);
    std::u32string title =
        cut_title((role.empty() ? "process" : role) + " (" + pid_title(who) + ")", k_name_columns);
    std::erase(title, k_wide_tail);
    return utf8(title);
}

// How many other children of its collector failed before it ended: "; 3
// others also exited 1", or "also failed" where their endings differ.
std::string SummaryText::others_failed(Proc who) const
{
    const Summary::Process& p = summary_.facts(who);
    const Summary::Process& collector = summary_.facts(p.collector);
    std::size_t others = 0;
    bool alike = true;
    for (const auto& [child, c] : summary_.processes())
        if (child != who && c.collector == p.collector && c.ended && (c.killed || c.status != 0) &&
            c.collected <= collector.end) {
            ++others;
            alike = alike && ending(c) == ending(p);
        }
    if (others == 0)
        return {};
    const std::string same = p.killed ? "killed by " + p.signal : "exited " + std::to_string(p.status);
    return "; " + std::to_string(others) + (others == 1 ? " other" : " others") + " also " +
        (alike ? same : std::string("failed"));
}

std::string SummaryText::ending(const Summary::Process& p) const
{
    if (!p.ended)
        return "still running";
    if (p.killed)
        return "killed by " + p.signal + (p.killer.pid > 0 ? " from " + name(p.killer) : "");
    return "exit " + std::to_string(p.status);
}

std::string SummaryText::describe(Proc who, const Summary::Process& p) const
{
    const double end = summary_.end_of(p);
    std::string text = name(who) + ": " + fixed(p.start, 3) + " to " + fixed(end, 3) + ", " +
        seconds(end - p.start) + "; " + ending(p);
    if (p.collector.pid != 0)
        text += ", collected by " + name(p.collector) + " at " + fixed(p.collected, 3);
    std::map<Cause, double> waited = p.blocked;
    // One that never returned lasted till the process ended, or the trace did.
    for (const Wait& w : p.waits)
        if (w.end < 0 && w.cause != Cause::stream)
            waited[w.cause] += std::max(end - w.start, 0.0);
    std::string blocked;
    for (const auto& [cause, s] : waited)
        if (s > 0 && cause != Cause::sleep)
            blocked += (blocked.empty() ? "" : ", ") + std::string(cause_name(cause)) + " " + seconds(s);
    if (!blocked.empty())
        text += "; waited for " + blocked;
    if (const auto slept = waited.find(Cause::sleep); slept != waited.end() && slept->second > 0)
        text += "; slept " + seconds(slept->second);
    // Files, where they are many, are one sum: a program's modules and
    // headers would bury its pipes.
    constexpr std::size_t k_files_named = 3;
    const std::vector<PlaceIo> places = places_of(p, summary_.plan());
    const auto file_count =
        std::count_if(places.begin(), places.end(), [](const PlaceIo& io) { return io.file; });
    const bool summed = static_cast<std::size_t>(file_count) > k_files_named;
    PlaceIo files; // their sums
    long written_files = 0;
    long read_files = 0;
    for (const PlaceIo& io : places) {
        if (summed && io.file) {
            add_saturating(files.sent, io.sent);
            add_saturating(files.received, io.received);
            written_files += io.sent > 0 ? 1 : 0;
            read_files += io.received > 0 ? 1 : 0;
            continue;
        }
        if (io.sent > 0)
            text += "; sent " + bytes(io.sent) + " to " + io.name;
        if (io.received > 0)
            text += "; received " + bytes(io.received) + " from " + io.name;
    }
    const auto of_files = [](long n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
    if (written_files > 0)
        text += "; wrote " + bytes(files.sent) + " to " + of_files(written_files);
    if (read_files > 0)
        text += "; read " + bytes(files.received) + " from " + of_files(read_files);
    // The files it needed from the processes that made them, and those it
    // made that nobody read.
    const auto listing = [&](const std::vector<std::string>& names) {
        std::string list;
        for (std::size_t i = 0; i < names.size() && i < k_files_named; ++i)
            list += (i == 0 ? "" : ", ") + names[i];
        if (names.size() > k_files_named)
            list += " and " + std::to_string(names.size() - k_files_named) + " more";
        return list;
    };
    std::vector<std::string> needed;
    for (const auto& [file, maker] : p.needed)
        needed.push_back(file + " from " + name(maker));
    if (!needed.empty())
        text += "; needed " + listing(needed);
    std::vector<std::string> unread;
    for (const auto& [key, io] : p.bytes)
        if (io.first > 0 && is_regular_file(key, summary_.plan().places.kind(key)) &&
            !summary_.was_read(who, key))
            unread.push_back(summary_.plan().places.name(key));
    if (!unread.empty() && !p.needed.empty())
        text += "; made " + listing(unread) + ", which nobody read";
    return text;
}

// The processes listed one by one: the first ones, those that failed,
// then the longest-lived, in the trace's order.
std::vector<Proc> SummaryText::listed(const std::vector<Proc>& order) const
{
    std::vector<Proc> listed;
    std::set<Proc> chosen;
    const auto choose = [&](Proc who) {
        if (listed.size() < k_listed && chosen.insert(who).second)
            listed.push_back(who);
    };
    for (std::size_t i = 0; i < order.size() && i < k_listed / 3; ++i)
        choose(order[i]);
    for (const Proc who : order)
        if (const Summary::Process& p = summary_.facts(who); p.ended && (p.killed || p.status != 0))
            choose(who);
    std::vector<Proc> by_life(order);
    const auto life = [&](Proc who) {
        const Summary::Process& p = summary_.facts(who);
        return summary_.end_of(p) - p.start;
    };
    std::stable_sort(by_life.begin(), by_life.end(), [&](Proc a, Proc b) { return life(a) > life(b); });
    for (const Proc who : by_life)
        choose(who);
    std::sort(listed.begin(), listed.end(), [&](Proc a, Proc b) {
        return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    });
    return listed;
}

namespace {

    // Which links of a path are told: all, where they are few, but a
    // moment's work that no hand-over begins; else the longest.
    std::vector<bool> told(const std::vector<PathLink>& path)
    {
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < path.size(); ++i)
            if (path[i].end - path[i].start >= k_moment_of_work || path[i].after != PathLink::After::goes_on)
                chosen.push_back(i);
        if (chosen.size() > k_links) {
            std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
                return path[a].end - path[a].start > path[b].end - path[b].start;
            });
            chosen.resize(k_links);
        }
        std::vector<bool> shown(path.size(), false);
        for (const std::size_t i : chosen)
            shown[i] = true;
        return shown;
    }

} // namespace

// How the path came to a link: "forked by make (4)", "woken by the end of
// cc (9)".
std::string SummaryText::after(const PathLink& s) const
{
    if (s.after == PathLink::After::forked) {
        const auto it = summary_.processes().find(s.who);
        return (it != summary_.processes().end() && it->second.thread ? ", started by " : ", forked by ") +
            name(s.from) + ",";
    }
    if (s.after == PathLink::After::goes_on)
        return "";
    // By cause: the words before the waker, after it, and before the place, if it names one.
    struct Told {
        const char* before;
        const char* after;
        const char* place = nullptr;
    };
    constexpr std::array<Told, 12> k_told{{
        {", woken by the end of ", ","}, // children
        {", woken by ", ",", " through "}, // stream
        {", woken by ", "'s signal,"}, // sleep
        {", woken by ", "'s signal,"}, // signal
        {", woken by ", ","}, // thread
        {", woken by ", " through its descriptors,"}, {", woken by ", "'s connection,"},
        {", let go by the exec or end of ", ","}, // vfork
        {", woken by ", " through a futex they share,"}, // shared
        {", killed by ", ","}, // kill
        {", woken by ", ","}, // cpu
        {", woken by ", ",", " in "}, // kernel
    }};
    static_assert(static_cast<std::size_t>(Cause::kernel) + 1 == k_told.size(), "a row for every cause");
    const Told& told = k_told.at(static_cast<std::size_t>(s.cause));
    const std::string place = told.place != nullptr && !s.place.empty() ? told.place + s.place : "";
    return told.before + name(s.from) + place + told.after;
}

void SummaryText::path_text(std::string& out, int width, const std::unordered_map<Proc, double>& slots) const
{
    const auto columns = static_cast<std::size_t>(std::max(width, 1));
    const std::vector<PathLink>& path = summary_.critical_path();
    const Summary::Process& root = summary_.facts(summary_.order().front());
    const double run = summary_.end_of(root) - root.start;
    const auto share = [&](double s) { return fixed(run > 0 ? 100 * s / run : 0, 0) + "%"; };
    const auto line = [&](const std::string& text) {
        out += "  " + wrap(cells(text), columns > 2 ? columns - 2 : 1, 4);
    };
    out +=
        wrap(cells("Critical path: " + seconds(run) + ", " + name(summary_.order().front()) +
                 " from its start to its end, in order: each link's own stretch, and its share of the run"),
            columns, 4);
    const std::vector<bool> shown = told(path);
    double untold = 0;
    std::size_t left_out = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const PathLink& s = path[i];
        if (!shown[i]) {
            untold += s.end - s.start;
            left_out += s.end > s.start ? 1 : 0;
            continue;
        }
        const std::string what = s.what == PathLink::What::runs ? "runs"
            : s.what == PathLink::What::sleeps                  ? "sleeps"
                                               : "waits for " + std::string(cause_name(s.cause));
        // A step forked late for want of a job slot: the run was bound by its slots there.
        std::string text = fixed(s.start, 3) + " " + name(s.who) + after(s);
        if (const auto slot = slots.find(s.who); slot != slots.end() && s.after == PathLink::After::forked)
            text.insert(text.size() - 1, " after " + seconds(slot->second) + " waiting for a job slot");
        text.append(" ").append(what).append(", ").append(seconds(s.end - s.start)).append(", ");
        line(text.append(share(s.end - s.start)));
    }
    if (left_out > 0)
        line("… and " + std::to_string(left_out) + (left_out == 1 ? " shorter link, " : " shorter links, ") +
            seconds(untold) + ", " + share(untold));
}

// "If cc -c slow.c (14) took no time, the run would end 0.49 s sooner, at
// 0.33 s; at half its time, 0.40 s sooner", the replay's own error first.
// "ready at 0.100, started at 0.410: waited 0.310 s for a job slot, held by
// cc -c b.c (22) and cc -c c.c (23)", or "for make (4) itself".
std::string SummaryText::started_text(const Started& why) const
{
    // A gap shorter is the driver's fork.
    constexpr double k_gap_told = 0.005;
    const double gap = why.start - why.ready;
    if (gap < k_gap_told)
        return {};
    std::string text = "; ready at " + fixed(why.ready, 3) + ", started at " + fixed(why.start, 3) +
        ": waited " + seconds(gap) + " for ";
    if (why.held_by.empty())
        return text + "its driver itself";
    text += "a job slot, held by ";
    for (std::size_t i = 0; i < why.held_by.size(); ++i)
        text += (i == 0 ? "" : i + 1 == why.held_by.size() ? " and " : ", ") + name(why.held_by[i]);
    return text;
}

void SummaryText::what_if_text(std::string& out, int width, const Summary::Replayed& r) const
{
    if (r.schedule.steps.empty())
        return;
    const auto columns = static_cast<std::size_t>(std::max(width, 1));
    const auto line = [&](const std::string& text, std::size_t indent) {
        out += std::string(indent, ' ') + wrap(cells(text), columns > indent ? columns - indent : 1, 4);
    };
    // Past so much of the run, the replay's estimates are not to be trusted.
    constexpr double k_trusted = 0.05;
    const std::size_t n = r.schedule.steps.size();
    line("What a change would buy: the " + std::to_string(n) + " steps of " + name(r.schedule.driver) +
            " replayed on " + std::to_string(r.schedule.slots) +
            (r.schedule.slots == 1 ? " job slot" : " job slots") +
            (r.what_ifs.inner_steps == 0 ? std::string()
                                         : ", and " + std::to_string(r.what_ifs.inner_steps) +
                        " steps within them on their own drivers' slots") +
            ", with what each needed of the others' files; "
            "unchanged, the replay ends " +
            seconds(std::abs(r.what_ifs.replayed - r.schedule.end)) + " (" +
            fixed(100 * r.what_ifs.error, 0) + "%) from the recorded end" +
            (r.what_ifs.error > k_trusted ? ", so its estimates cannot be trusted" : ""),
        0);
    bool any = false;
    // A step by its command line's two ends: a compile's file is at its end.
    constexpr std::size_t k_step_columns = 60;
    for (const WhatIf& w : r.what_ifs.best) {
        if (w.saved_if_none < k_moment_of_work)
            continue;
        any = true;
        const std::string role = summary_.plan().role(w.who);
        line("If " + cut_middle(role.empty() ? "process" : role, k_step_columns) + " (" + pid_title(w.who) +
                ") took no time, the run would end " + seconds(w.saved_if_none) + " sooner, at " +
                seconds(w.ends_if_none) + "; at half its time, " + sooner(w.saved_if_half),
            2);
    }
    if (!any)
        line("(no one step's change would end the run sooner)", 2);
}

std::string SummaryText::text(int width, const Recorded& recorded) const
{
    std::string out;
    const auto columns = static_cast<std::size_t>(std::max(width, 1));
    const auto line = [&](const std::string& text, std::size_t indent) {
        out += std::string(indent, ' ') + wrap(cells(text), columns > indent ? columns - indent : 1, 4);
    };
    // Processes, not their threads, whose time is their process's.
    std::vector<Proc> order;
    std::copy_if(summary_.order().begin(), summary_.order().end(), std::back_inserter(order),
        [&](Proc who) { return !summary_.facts(who).thread; });
    line("Summary: " + std::to_string(order.size()) + (order.size() == 1 ? " process" : " processes") +
            (recorded.recorder.empty() ? "" : ", recorded with " + recorded.recorder),
        0);
    if (summary_.order().empty())
        return out; // a trace of no process: no path, no failure
    const std::vector<Proc> chosen = listed(order);
    // Why each of a build's steps started when it did.
    const Summary::Replayed& replayed = summary_.what_if();
    std::unordered_map<Proc, std::string> started;
    std::unordered_map<Proc, double> slot_bound;
    for (const Started& why : replayed.started) {
        started[why.who] = started_text(why);
        if (!why.held_by.empty() && !started[why.who].empty())
            slot_bound[why.who] = why.start - why.ready;
    }
    for (const Proc who : chosen) {
        const auto why = started.find(who);
        line(describe(who, summary_.facts(who)) + (why != started.end() ? why->second : ""), 2);
    }
    if (chosen.size() < order.size()) {
        double lived = 0;
        long sent = 0;
        long received = 0;
        for (const Proc who : order) {
            if (std::find(chosen.begin(), chosen.end(), who) != chosen.end())
                continue;
            const Summary::Process& p = summary_.facts(who);
            lived += summary_.end_of(p) - p.start;
            for (const auto& [place, io] : p.bytes) {
                add_saturating(sent, io.first);
                add_saturating(received, io.second);
            }
        }
        line(std::to_string(order.size() - chosen.size()) + " others: " + seconds(lived) +
                " lived in all; sent " + bytes(sent) + ", received " + bytes(received),
            2);
    }
    concurrency_text(out, width);
    path_text(out, width, slot_bound);
    what_if_text(out, width, replayed);
    const std::vector<Proc> failure = failure_path(summary_);
    if (!failure.empty()) {
        line("Failure: " + name(failure.back()) + " " + ending(summary_.facts(failure.back())) + ", from " +
                name(failure.front()),
            0);
        for (std::size_t i = 0; i < failure.size(); ++i) {
            const Summary::Process& p = summary_.facts(failure[i]);
            line(std::string(i == 0 ? "" : "→ ") + name(failure[i]) + " " + ending(p) +
                    (p.collector.pid != 0 ? ", collected by " + name(p.collector) : "") +
                    (i + 1 < failure.size() ? others_failed(failure[i]) : ""),
                2);
        }
    }
    return out;
}

void SummaryText::concurrency_text(std::string& out, int width) const
{
    const Concurrency& c = summary_.concurrency();
    const auto columns = static_cast<std::size_t>(std::max(width, 3));
    const double length = c.end - c.start;
    out += wrap(cells("At work: " + fixed(c.average, 2) + " on average, " + std::to_string(c.peak) +
                    " at the peak, of the processes and threads running rather than blocked"),
        columns, 4);
    out += "  " + utf8(c.strip(columns - 2)) + "\n";
    if (c.alone.empty())
        return;
    std::vector<Concurrency::Alone> longest = c.alone;
    std::stable_sort(longest.begin(), longest.end(),
        [](const auto& a, const auto& b) { return a.end - a.start > b.end - b.start; });
    longest.resize(std::min(longest.size(), k_alone_told));
    std::string text = "Alone, where the run is serial: " + fixed(c.alone_seconds(), 3) + " s, " +
        fixed(length > 0 ? 100 * c.alone_seconds() / length : 0, 0) + "%; the longest:";
    for (std::size_t i = 0; i < longest.size(); ++i)
        text += std::string(i == 0 ? " " : "; ") + name(longest[i].who) + " from " +
            fixed(longest[i].start, 3) + ", " + fixed(longest[i].end - longest[i].start, 3) + " s";
    out += "  " + wrap(cells(text), columns - 2, 4);
}

} // namespace timeline
