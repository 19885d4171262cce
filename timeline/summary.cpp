#include "summary.hpp"

#include "format.hpp"
#include "glyphs.hpp"
#include "saturating.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <set>

namespace timeline {

namespace {

    // Times that differ by less are one moment: strace stamps microseconds.
    constexpr double k_moment = 1e-6;

    // Work or waits shorter than this are no link of their own.
    constexpr double k_moment_of_work = 5e-4;

    // So many links of the critical path are listed.
    constexpr std::size_t k_links = 40;

    // How long after a wait's end the delivery that ended it may be told.
    constexpr double k_delivery = 0.01;

    // So many processes are listed one by one; the rest are one line.
    constexpr std::size_t k_listed = 24;

    // Indexed by the value of `Cause`, so the order here must follow the enum's. The words also
    // serve as keys in the JSON, where a change of wording reaches whoever parses it.
    constexpr std::array<const char*, 4> k_causes{"children", "a pipe or socket", "sleep", "a signal"};

    const char* cause_name(Cause c) { return k_causes.at(static_cast<std::size_t>(c)); }

    std::string fixed(double value, int decimals)
    {
        std::string out;
        append_fixed(out, value, decimals);
        return out;
    }

    std::string seconds(double s) { return fixed(s, 3) + " s"; }

    std::string bytes(long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

    // `line`, cut to `width` columns.
    std::string fit(const std::string& line, int width)
    {
        // The cut is made on cells, in which a wide character also has a tail cell, so that
        // columns are counted rather than bytes. The tails are dropped only afterwards, before
        // encoding.
        std::u32string shown = cells(line);
        if (columns_of(shown) > static_cast<std::size_t>(width))
            shown = cut(shown, static_cast<std::size_t>(width));
        std::erase(shown, k_wide_tail);
        return utf8(shown);
    }

} // namespace

PathIndex::PathIndex(const std::vector<Step>& steps)
{
    for (const Step& s : steps)
        spans_[s.who].emplace_back(s.start, s.end);
    for (auto& [_, spans] : spans_)
        std::sort(spans.begin(), spans.end());
}

bool PathIndex::covers(Proc who, double t) const
{
    const auto it = spans_.find(who);
    if (it == spans_.end())
        return false;
    const auto& spans = it->second;
    // The last span that starts by `t`, or the one before it if that ends earlier.
    auto at = std::upper_bound(spans.begin(), spans.end(), std::pair(t + k_moment, 1e300));
    for (int back = 0; back < 2 && at != spans.begin(); ++back) {
        --at;
        if (at->first <= t + k_moment && t <= at->second + k_moment)
            return true;
    }
    return false;
}

Summary::Summary(const Plan& plan)
    : plan_(plan)
{
}

Summary::Process& Summary::process(Proc who, double t)
{
    const auto [it, added] = processes_.try_emplace(who);
    if (added)
        order_.push_back(who);
    if (it->second.start < 0 || (t < it->second.start && !it->second.ended))
        it->second.start = t;
    return it->second;
}

std::vector<std::pair<std::string, std::pair<long, long>>> Summary::places_of(const Process& p) const
{
    std::map<std::string, std::pair<long, long>> named;
    for (const auto& [key, io] : p.bytes) {
        auto& [out, in] = named[plan_.places.name(key)]; // "descriptor 5" names itself
        add_saturating(out, io.first);
        add_saturating(in, io.second);
    }
    return {named.begin(), named.end()};
}

std::string Summary::name(Proc who) const
{
    // A build's command lines are long: cut, a name keeps its pid.
    constexpr std::size_t k_name_columns = 40;
    const std::string role = plan_.role(who);
    std::u32string title =
        cut_title((role.empty() ? "process" : role) + " (" + pid_title(who) + ")", k_name_columns);
    std::erase(title, k_wide_tail);
    return utf8(title);
}

void Summary::add_wait(Process& p, Wait w)
{
    // A process's waits, the oldest let go past so many: the path goes
    // back through the last ones of each process.
    constexpr std::size_t k_waits = 4096;
    if (p.waits.size() >= k_waits)
        p.waits.erase(p.waits.begin(), p.waits.begin() + k_waits / 2);
    w.since = w.waker.pid > 0 ? p.before(w.woken_at) : w.start;
    p.waits.push_back(std::move(w));
}

// Its last event before `time`, or its start where none of those kept is.
double Summary::Process::before(double time) const
{
    // `recent` is a ring, so its slots are not in time order once it has wrapped, and the whole
    // filled part is scanned. The comparison is strict: with events at 1, 2 and 3, `before(2)`
    // gives 1.
    double latest = start;
    for (std::size_t i = 0; i < std::min(events, recent.size()); ++i)
        if (recent[i] < time)
            latest = std::max(latest, recent[i]);
    return latest;
}

void Summary::take(const Event& e)
{
    const double t = at(e.time);
    last_ = std::max(last_, t);
    Process& p = process(e.who(), t);
    // What it did last: a delivery is the kernel's doing, not the process's.
    struct Seen {
        Process& p;
        double t;
        bool counts;
        ~Seen()
        {
            if (counts)
                p.saw(t);
        }
    } seen{p, t, e.kind != Kind::signal_arrived};
    switch (e.kind) {
    case Kind::fork:
    case Kind::thread: {
        Process& child = process(e.whom(), t);
        child.parent = e.who();
        child.start = t;
        child.thread = e.kind == Kind::thread;
        break;
    }
    case Kind::exited:
    case Kind::killed:
        p.end = t;
        p.ended = true;
        p.killed = e.kind == Kind::killed;
        p.status = e.result;
        p.signal = e.signal;
        break;
    case Kind::signal_sent:
        break;
    case Kind::signal_arrived:
        if (e.fate == Fate::killed)
            p.killer = e.whom();
        // A signal caught during a wait for one ended it; strace may tell
        // the delivery just after the wait's end.
        if (e.woke || e.fate == Fate::caught)
            for (auto w = p.waits.rbegin(); w != p.waits.rend(); ++w)
                if (w->cause == Cause::signal && w->waker.pid == 0 && w->start <= t + k_moment &&
                    (w->end < 0 || t <= w->end + k_delivery)) {
                    const double sent = e.caused_at ? at(*e.caused_at) : t;
                    w->waker = e.other > 0 ? e.whom() : Proc();
                    w->woken_at = sent <= t ? sent : t;
                    break;
                }
        break;
    case Kind::wait_child:
    case Kind::wait_signal:
    case Kind::sleep: {
        const Cause cause = e.kind == Kind::wait_child ? Cause::children
            : e.kind == Kind::sleep                    ? Cause::sleep
                                                       : Cause::signal;
        // One that never returned lasts to the trace's end.
        p.blocked[cause] += std::max(e.seconds, 0.0);
        add_wait(p, {t, e.seconds >= 0 ? t + e.seconds : -1, cause, {}, 0, {}});
        break;
    }
    case Kind::blocked:
        if (is_stream(plan_.places.kind(e.path))) {
            p.blocked[Cause::stream] += std::max(e.seconds, 0.0);
            add_wait(
                p, {t, e.seconds >= 0 ? t + e.seconds : -1, Cause::stream, {}, 0, plan_.places.name(e.path)});
        }
        break;
    case Kind::child_collected: {
        Process& child = process(e.whom(), t);
        child.collector = e.who();
        child.collected = t;
        const double ended = child.ended ? std::min(child.end, t) : t;
        const auto wait = std::find_if(p.waits.rbegin(), p.waits.rend(), [&](const Wait& w) {
            return w.cause == Cause::children && w.waker.pid == 0 && w.start <= t + k_moment;
        });
        if (wait != p.waits.rend() &&
            (p.events == 0 || wait->start >= p.recent[(p.events - 1) % p.recent.size()])) {
            wait->end = std::max(wait->end, t);
            wait->waker = e.whom();
            wait->woken_at = ended;
            wait->since = p.before(ended);
        } else {
            // Collected without a wait that blocked (WNOHANG, after a poll
            // strace was not asked to trace): its end held the collector up
            // if it came after the collector's last event.
            add_wait(p, {t, t, Cause::children, e.whom(), ended, {}});
        }
        break;
    }
    case Kind::read:
    case Kind::write: {
        if (!shown(e, false) || !e.error.empty() || e.result <= 0)
            break;
        const bool writes = e.kind == Kind::write;
        // By path, named when written out: most calls go to a place already seen.
        std::string fd;
        if (e.path.empty())
            fd = "descriptor " + std::to_string(e.fd);
        const std::string_view key = e.path.empty() ? std::string_view(fd) : std::string_view(e.path);
        auto at = p.bytes.find(key);
        if (at == p.bytes.end())
            at = p.bytes.emplace(std::string(key), std::pair<long, long>{}).first;
        add_saturating(writes ? at->second.first : at->second.second, e.result);
        const auto& parts = e.sources;
        if (writes || parts.empty() || parts.back().writer == e.who())
            break;
        // The bytes that came last woke a blocked read; or, where the read
        // did not block, held the reader up if they came after its last event.
        const Proc writer = parts.back().writer;
        const double written = this->at(parts.back().time);
        const auto blocked = std::find_if(p.waits.rbegin(), p.waits.rend(),
            [&](const Wait& w) { return w.cause == Cause::stream && w.waker.pid == 0 && w.end <= t + 1e-3; });
        if (blocked != p.waits.rend() && blocked->end >= t - 1e-3) {
            blocked->waker = writer;
            blocked->woken_at = std::min(written, blocked->end);
            blocked->since = p.before(blocked->woken_at);
        } else if (written > p.before(written) + k_moment) {
            add_wait(p, {t, t, Cause::stream, writer, written, plan_.places.name(e.path)});
        }
        break;
    }
    default:
        break;
    }
}

std::vector<Step> Summary::critical_path() const
{
    std::vector<Step> steps;
    if (order_.empty())
        return steps;
    const Proc root = order_.front();
    const auto end_of = [&](const Process& p) { return p.ended ? p.end : last_; };
    const auto wait_end = [&](const Wait& w) { return w.end < 0 ? last_ : w.end; };
    // By process: how many of its waits are still to go back through; each
    // link goes back in time, and no wait is gone through twice.
    std::unordered_map<Proc, std::size_t> left;
    // A process's own work, joined to the step after it where that is its too.
    const auto run = [&](Proc who, double from, double to) {
        if (!steps.empty() && steps.back().who == who && steps.back().what == Step::What::runs) {
            steps.back().start = std::min(steps.back().start, from);
            return;
        }
        steps.push_back({who, from, to, Step::What::runs, Cause::children, {}, {}});
    };
    for (const auto& [who, p] : processes_)
        left[who] = p.waits.size();
    Proc who = root;
    double t = end_of(processes_.at(root));
    for (std::size_t budget = 4 * processes_.size() + 16; budget > 0; --budget) {
        const Process& p = processes_.at(who);
        std::size_t& before = left[who];
        while (before > 0 && wait_end(p.waits[before - 1]) > t + k_moment)
            --before;
        const Wait* w =
            before > 0 && wait_end(p.waits[before - 1]) > p.start ? &p.waits[before - 1] : nullptr;
        if (w == nullptr) {
            if (t > p.start)
                run(who, p.start, t);
            if (p.parent.pid == 0 || !processes_.contains(p.parent) || who == root)
                break;
            t = p.start;
            who = p.parent;
            continue;
        }
        --before;
        budget += 1;
        const double end = wait_end(*w);
        if (t > end + k_moment)
            run(who, end, t);
        // A waker that had done its part before the wait began did not hold it up.
        const bool woken = w->waker.pid > 0 && w->waker != who && processes_.contains(w->waker) &&
            w->woken_at > w->since + k_moment && w->woken_at <= t + k_moment;
        // A moment's wait on nobody (a poll, a child already ended) is part of the run.
        if (!woken && w->cause != Cause::sleep && end - w->start < k_moment_of_work)
            run(who, w->start, end);
        else
            steps.push_back(
                {who, w->start, end, w->cause == Cause::sleep ? Step::What::sleeps : Step::What::waits,
                    w->cause, woken ? w->waker : Proc(), w->place});
        if (woken && w->woken_at < w->start)
            run(who, w->woken_at, w->start); // what it did once the waker's part was done
        if (woken) {
            who = w->waker;
            t = std::max(w->woken_at, processes_.at(who).start);
        } else {
            t = w->start;
        }
    }
    return steps;
}

std::vector<Proc> Summary::failure_path() const
{
    std::vector<Proc> chain;
    if (order_.empty())
        return chain;
    const auto failed = [](const Process& p) { return p.ended && (p.killed || p.status != 0); };
    Proc who = order_.front();
    std::set<Proc> seen;
    while (processes_.contains(who) && failed(processes_.at(who)) && seen.insert(who).second) {
        chain.push_back(who);
        // The child it collected last before its end that had failed.
        Proc cause;
        double latest = -1;
        for (const Proc child : order_) {
            const Process& c = processes_.at(child);
            if (c.collector == who && failed(c) && c.collected > latest &&
                c.collected <= processes_.at(who).end) {
                cause = child;
                latest = c.collected;
            }
        }
        if (cause.pid == 0)
            break;
        who = cause;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::string Summary::text(int width) const
{
    std::string out;
    const auto line = [&](const std::string& text) { out += fit(text, width) + "\n"; };
    const auto ending = [&](const Process& p) -> std::string {
        if (!p.ended)
            return "still running";
        if (p.killed)
            return "killed by " + p.signal + (p.killer.pid > 0 ? " from " + name(p.killer) : "");
        return "exit " + std::to_string(p.status);
    };
    const auto describe = [&](Proc who, const Process& p) {
        const double end = p.ended ? p.end : last_;
        std::string text = name(who) + ": " + fixed(p.start, 3) + " to " + fixed(end, 3) + ", " +
            seconds(end - p.start) + "; " + ending(p);
        if (p.collector.pid != 0)
            text += ", collected by " + name(p.collector) + " at " + fixed(p.collected, 3);
        std::map<Cause, double> waited = p.blocked;
        for (const Wait& w : p.waits)
            if (w.end < 0)
                waited[w.cause] += last_ - w.start;
        std::string blocked;
        for (const auto& [cause, s] : waited)
            if (s > 0 && cause != Cause::sleep)
                blocked += (blocked.empty() ? "" : ", ") + std::string(cause_name(cause)) + " " + seconds(s);
        if (!blocked.empty())
            text += "; waited for " + blocked;
        if (const auto slept = waited.find(Cause::sleep); slept != waited.end() && slept->second > 0)
            text += "; slept " + seconds(slept->second);
        for (const auto& [place, io] : places_of(p)) {
            if (io.first > 0)
                text += "; sent " + bytes(io.first) + " to " + place;
            if (io.second > 0)
                text += "; received " + bytes(io.second) + " from " + place;
        }
        return text;
    };

    // Processes, not their threads, whose time is their process's.
    std::vector<Proc> order;
    std::copy_if(order_.begin(), order_.end(), std::back_inserter(order),
        [&](Proc who) { return !processes_.at(who).thread; });
    line("Summary: " + std::to_string(order.size()) + (order.size() == 1 ? " process" : " processes"));
    if (order_.empty())
        return out; // a trace of no process: no path, no failure
    // The first ones, those that failed, then the longest-lived.
    std::vector<Proc> listed;
    std::set<Proc> chosen;
    const auto choose = [&](Proc who) {
        if (listed.size() < k_listed && chosen.insert(who).second)
            listed.push_back(who);
    };
    for (std::size_t i = 0; i < order.size() && i < k_listed / 3; ++i)
        choose(order[i]);
    for (const Proc who : order)
        if (const Process& p = processes_.at(who); p.ended && (p.killed || p.status != 0))
            choose(who);
    std::vector<Proc> by_life(order);
    const auto life = [&](Proc who) {
        const Process& p = processes_.at(who);
        return (p.ended ? p.end : last_) - p.start;
    };
    std::stable_sort(by_life.begin(), by_life.end(), [&](Proc a, Proc b) { return life(a) > life(b); });
    for (const Proc who : by_life)
        choose(who);
    std::sort(listed.begin(), listed.end(), [&](Proc a, Proc b) {
        return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    });
    for (const Proc who : listed)
        line("  " + describe(who, processes_.at(who)));
    if (listed.size() < order.size()) {
        double lived = 0;
        long sent = 0;
        long received = 0;
        for (const Proc who : order) {
            if (chosen.contains(who))
                continue;
            lived += life(who);
            for (const auto& [place, io] : processes_.at(who).bytes) {
                add_saturating(sent, io.first);
                add_saturating(received, io.second);
            }
        }
        line("  " + std::to_string(order.size() - listed.size()) + " others: " + seconds(lived) +
            " lived in all; sent " + bytes(sent) + ", received " + bytes(received));
    }

    const std::vector<Step> path = critical_path();
    const Process& root = processes_.at(order_.front());
    const double run = (root.ended ? root.end : last_) - root.start;
    line("Critical path: " + seconds(run) + ", from " + name(order_.front()) +
        "'s end back to its start, each link with its share of the run");
    std::size_t shown = 0;
    for (const Step& s : path) {
        // A moment's work between two links says nothing; a wait on someone
        // is a link, however short.
        if (s.end - s.start < k_moment_of_work && (s.what != Step::What::waits || s.on.pid == 0))
            continue;
        if (++shown > k_links) {
            line("  … and more links, to " + fixed(path.back().start, 3));
            break;
        }
        std::string what = s.what == Step::What::runs     ? "runs"
            : s.what == Step::What::sleeps                ? "sleeps"
            : s.on.pid != 0 && s.cause == Cause::children ? "waits for " + name(s.on)
            : s.on.pid != 0 && s.cause == Cause::stream
            ? "reads from " + s.place + ", written by " + name(s.on)
            : s.on.pid != 0 ? "waits for a signal from " + name(s.on)
                            : "waits for " + std::string(cause_name(s.cause));
        const double share = run > 0 ? 100 * (s.end - s.start) / run : 0;
        line("  " + fixed(s.start, 3) + " " + name(s.who) + " " + what + ", " + seconds(s.end - s.start) +
            ", " + fixed(share, 0) + "%");
    }

    const std::vector<Proc> failure = failure_path();
    if (!failure.empty()) {
        line("Failure: " + name(failure.back()) + " " + ending(processes_.at(failure.back())) + ", from " +
            name(failure.front()));
        for (std::size_t i = 0; i < failure.size(); ++i) {
            const Process& p = processes_.at(failure[i]);
            line("  " + std::string(i == 0 ? "" : "→ ") + name(failure[i]) + " " + ending(p) +
                (p.collector.pid != 0 ? ", collected by " + name(p.collector) : ""));
        }
    }
    return out;
}

namespace {

    // A process's pid, and which life of it where the kernel gave it out again.
    std::string pid_field(Proc who)
    {
        return "\"pid\":" + std::to_string(who.pid) +
            (who.life > 0 ? ",\"life\":" + std::to_string(who.life) : std::string());
    }

} // namespace

std::string Summary::json() const
{
    std::string out = "{\"processes\":[";
    bool first = true;
    for (const Proc who : order_) {
        const Process& p = processes_.at(who);
        out += first ? "" : ",";
        first = false;
        out += "{" + pid_field(who) + ",\"name\":";
        append_json_string(out, plan_.role(who));
        out += ",\"start\":" + fixed(p.start, 6) + ",\"end\":" + fixed(p.ended ? p.end : last_, 6);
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
        for (const auto& [place, io] : places_of(p)) {
            out += any ? "," : "";
            any = true;
            out += "{\"place\":";
            append_json_string(out, place);
            out +=
                ",\"sent\":" + std::to_string(io.first) + ",\"received\":" + std::to_string(io.second) + "}";
        }
        out += "]}";
    }
    out += "],\"critical_path\":[";
    first = true;
    for (const Step& s : critical_path()) {
        out += first ? "" : ",";
        first = false;
        constexpr std::array<const char*, 3> k_whats{"runs", "sleeps", "waits"};
        out += "{" + pid_field(s.who) + ",\"start\":" + fixed(s.start, 6) + ",\"end\":" + fixed(s.end, 6) +
            ",\"what\":\"" + k_whats.at(static_cast<std::size_t>(s.what)) + "\"";
        if (s.what == Step::What::waits)
            out += ",\"for\":\"" + std::string(cause_name(s.cause)) + "\",\"on\":" + std::to_string(s.on.pid);
        out += "}";
    }
    out += "],\"failure\":[";
    first = true;
    for (const Proc who : failure_path()) {
        out += (first ? "" : ",") + std::to_string(who.pid);
        first = false;
    }
    return out + "]}\n";
}

} // namespace timeline
