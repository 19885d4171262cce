#include "analysis/summary.hpp"

#include "format.hpp"
#include "glyphs.hpp"
#include "links/links.hpp"
#include "reading/calls.hpp"
#include "saturating.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <set>

namespace timeline {

const char* cause_name(Cause c)
{
    constexpr std::array<const char*, 12> k_causes{"children", "a pipe or socket", "sleep", "a signal",
        "a thread", "descriptors", "a connection", "its vfork child", "a futex shared with another process",
        "its killer", "a CPU", "the kernel"};
    return k_causes.at(static_cast<std::size_t>(c));
}

PathIndex::PathIndex(const std::vector<PathLink>& steps)
{
    for (const PathLink& s : steps)
        spans_[s.who].emplace_back(std::min(s.since, s.start), s.end);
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

std::vector<PlaceIo> places_of(const ProcessFacts& p, const Plan& plan)
{
    std::map<std::string, PlaceIo> named;
    for (const auto& [key, io] : p.bytes) {
        const std::string name = plan.places.name(key); // "descriptor 5" names itself
        PlaceIo& place =
            named.try_emplace(name, PlaceIo{name, plan.places.kind(key) == PlaceKind::file}).first->second;
        add_saturating(place.sent, io.first);
        add_saturating(place.received, io.second);
    }
    std::vector<PlaceIo> places;
    places.reserve(named.size());
    for (auto& [name, place] : named)
        places.push_back(std::move(place));
    return places;
}

Proc Summary::owner(Proc who) const
{
    for (int hops = 0; hops < 64; ++hops) {
        const auto it = processes_.find(who);
        if (it == processes_.end() || !it->second.thread || it->second.parent.pid == 0)
            return who;
        who = it->second.parent;
    }
    return who;
}

void Summary::add_wait(Process& p, Wait w)
{
    // A process's waits, the oldest let go past so many: the path goes
    // back through the last ones of each process.
    constexpr std::size_t k_waits = 4096;
    if (p.waits.size() >= k_waits)
        p.waits.erase(p.waits.begin(), p.waits.begin() + k_waits / 2);
    p.waits.push_back(std::move(w));
}

void ProcessFacts::insert_wait(Wait w)
{
    const auto at = std::upper_bound(waits.begin(), waits.end(), w.start,
        [](double start, const Wait& other) { return start < other.start; });
    waits.insert(at, std::move(w));
}

Wait* ProcessFacts::wait_of(std::size_t line)
{
    if (line == 0)
        return nullptr;
    const auto w = std::find_if(waits.rbegin(), waits.rend(), [&](const Wait& w) { return w.line == line; });
    return w == waits.rend() ? nullptr : &*w;
}

// A signal that ended a wait: its sender woke it, when it sent it.
void Summary::on_delivery(Process& p, const Event& e, double t)
{
    if (e.fate == Fate::killed)
        p.killer = e.whom();
    Wait* w = p.wait_of(e.ends_wait);
    if (w == nullptr || w->told)
        return;
    // A timer's signal ended it as surely as a sender's: the SIGCHLD that
    // comes a moment after is not what woke it.
    const double sent = e.caused_at ? at(*e.caused_at) : t;
    w->waker = e.other > 0 ? e.whom() : Proc();
    w->woken_at = std::min(sent, t);
    w->told = true;
}

// The wait that returned a child woke when the child ended.
void Summary::on_collected(Process& p, const Event& e, double t)
{
    Process& child = process(e.whom(), t);
    child.collector = e.who();
    child.collected = t;
    const double ended = e.caused_at ? at(*e.caused_at) : child.ended ? std::min(child.end, t) : t;
    if (Wait* w = p.wait_of(e.ends_wait); w != nullptr && !w->told) {
        w->waker = e.whom();
        w->woken_at = ended;
    }
}

// What it sent and received, by place; and a read that blocked until a
// write came is a wait on its writer.  One whose bytes were there when it
// began held nobody up.
void Summary::on_bytes(Process& p, const Event& e, double t)
{
    if (!shown(e, false) || !e.error.empty() || e.result < 0 || (e.result == 0 && e.sources.empty()))
        return;
    const bool writes = e.kind == Kind::write;
    // By path, named when written out: most calls go to a place already seen.
    std::string fd;
    if (e.path.empty())
        fd = "descriptor " + std::to_string(e.fd);
    const std::string_view key = e.path.empty() ? std::string_view(fd) : std::string_view(e.path);
    if (e.result > 0) {
        auto place = p.bytes.find(key);
        if (place == p.bytes.end())
            place = p.bytes.emplace(std::string(key), std::pair<long, long>{}).first;
        add_saturating(writes ? place->second.first : place->second.second, e.result);
    }
    if (writes && e.seconds > k_moment_of_work && is_stream(plan_.places.kind(e.path)))
        full_.wrote(e.who(), key, t, e.seconds);
    if (!writes && e.result > 0)
        made_room(e, t);
    // A file that another process made here: what this one needed of it.
    // Reading a file never waits for its writer.
    if (takes_a_made_file(e, plan_.places)) {
        p.needed.try_emplace(plan_.places.name(e.path), e.sources.back().writer);
        read_files_.emplace(e.sources.back().writer, e.path);
    }
    if (!writes && !is_stream(plan_.places.kind(e.path)))
        return;
    if (writes || e.sources.empty() || e.sources.back().writer == e.who())
        return;
    // The bytes that came last ended the wait.  Without -T, a line gives
    // only the read's start: it lasted till they came, at least.
    const Source& last = e.sources.back();
    const double written = at(last.latest);
    const double began = e.seconds >= 0 ? t - e.seconds : t;
    if (written > began + k_moment)
        add_wait(p,
            {began, e.seconds >= 0 ? t : std::max(t, written), Cause::stream, last.writer, written,
                plan_.places.name(e.path)});
}

void FullPipes::wrote(Proc writer, std::string_view place, double t, double seconds)
{
    // A few at once at most: a place that nobody traced reads keeps no more.
    constexpr std::size_t k_writing = 64;
    auto& writes_here = writing_.try_emplace(std::string(place)).first->second;
    if (writes_here.size() >= k_writing)
        writes_here.erase(writes_here.begin());
    writes_here.push_back({writer, t, t + seconds});
}

void FullPipes::room_made(const Event& read, double t, const std::function<void(Writing&)>& each)
{
    if (writing_.empty())
        return;
    const auto here = writing_.find(read.path);
    if (here == writing_.end())
        return;
    // The read began before the write returned, and ended after it began.
    const double began = read.seconds >= 0 ? t - read.seconds : t;
    auto& writes = here->second;
    std::erase_if(writes, [&](const Writing& w) { return w.end < began - k_moment; });
    for (Writing& w : writes)
        if (w.writer != read.who() && t >= w.start)
            each(w);
}

std::pair<FullPipes::Writing*, const std::string*> FullPipes::blocked(Proc who, double off, double woken)
{
    for (auto& [place, writes] : writing_)
        for (Writing& w : writes)
            if (w.writer == who && !w.waited && w.start <= off + k_moment && w.end >= woken - k_moment)
                return {&w, &place};
    return {nullptr, nullptr};
}

// A read from a place that a write into it outlasted, by another process:
// the write waited for room, which this read made.  The last such read
// before the write returned is the one that let it go.
void Summary::waited_for_room(Process& writer, FullPipes::Writing& w, Wait wait)
{
    writer.blocked[Cause::stream] += wait.end - wait.start;
    writer.insert_wait(std::move(wait));
    w.waited = true;
}

void Summary::made_room(const Event& read, double t)
{
    full_.room_made(read, t, [&](FullPipes::Writing& w) {
        if (!w.waited) {
            waited_for_room(processes_.at(w.writer), w,
                {w.start, w.end, Cause::stream, read.who(), t, plan_.places.name(read.path)});
            return;
        }
        std::vector<Wait>& waits = processes_.at(w.writer).waits;
        for (auto it = waits.rbegin(); it != waits.rend(); ++it)
            if (it->start == w.start && it->cause == Cause::stream) {
                // The scheduler's word on who woke it stands: a later read,
                // that began before the write returned, made room for the next.
                if (!it->told) {
                    it->waker = read.who();
                    it->woken_at = t;
                }
                break;
            }
    });
}

// A wait told where it returned (a futex's, a poll's, an accept's): what
// its link names ended it, if that came after it began.
void Summary::on_returned_wait(Process& p, const Event& e, double t, Cause cause)
{
    if (e.seconds < 0) {
        add_wait(p, {t, -1, cause, {}, 0, {}, false, e.line}); // it never returned
        return;
    }
    Wait w{t - e.seconds, t, cause, {}, 0, {}, false, e.line};
    if (!e.sources.empty() && e.sources.back().writer != e.who()) {
        w.waker = e.sources.back().writer;
        w.woken_at = at(e.sources.back().latest);
        // A futex in memory that another process shares: a semaphore, a pool's queue.
        if (cause == Cause::thread && owner(w.waker) != owner(e.who()))
            w.cause = Cause::shared;
    }
    p.blocked[w.cause] += e.seconds;
    add_wait(p, std::move(w));
}

// A stretch off the CPU, as the scheduler told it.  Its waker decides what
// ended the wait of the call it lay in; a stretch in no such call is a wait
// of its own, in the kernel; and the time from its wake till it ran again
// it waited for a CPU.
void Summary::on_off_cpu(Process& p, const Event& e, double t)
{
    const double off = t - e.seconds;
    const double woken = e.caused_at ? std::clamp(at(*e.caused_at), off, t) : t;
    const bool delayed = t - woken >= k_moment_of_work;
    if (e.count == 0) {
        // The call it lay in: among the latest waits, the one that holds it.
        constexpr std::size_t k_looked = 8;
        Wait* in = nullptr;
        for (std::size_t back = 0; back < std::min(k_looked, p.waits.size()) && in == nullptr; ++back) {
            Wait& w = p.waits[p.waits.size() - 1 - back];
            if (w.cause != Cause::cpu && w.start <= off + k_moment &&
                (w.end < 0 || w.end >= woken - k_moment))
                in = &w;
        }
        const auto waker = processes_.find(e.whom());
        const bool known = e.other > 0 && waker != processes_.end() && e.whom() != e.who();
        if (in != nullptr) {
            // The kernel's own wake (a timer, a device) leaves a waker that the calls told.
            if (known) {
                in->waker = e.whom();
                in->woken_at = woken;
                in->told = true;
            }
            if (delayed && in->end >= 0)
                in->end = woken;
        } else if (const auto writing = full_.blocked(e.who(), off, woken); writing.first != nullptr) {
            // A write into a full pipe, told by the scheduler before the
            // read that made room returned: the wait is the pipe's.
            FullPipes::Writing& w = *writing.first;
            waited_for_room(p, w,
                {w.start, delayed ? woken : w.end, Cause::stream, known ? e.whom() : Proc(), woken,
                    plan_.places.name(*writing.second), known});
        } else if (woken - off >= k_moment_of_work) {
            p.blocked[Cause::kernel] += woken - off;
            p.insert_wait(
                {off, woken, Cause::kernel, known ? e.whom() : Proc(), woken, e.text, true, e.line});
        }
    }
    if (delayed) {
        p.blocked[Cause::cpu] += t - woken;
        p.insert_wait({woken, t, Cause::cpu, {}, 0, {}, true, e.line});
    }
}

void Summary::take(const Event& e)
{
    path_.reset();
    concurrency_.reset();
    replayed_.reset();
    const double t = at(e.time);
    last_ = std::max(last_, t);
    Process& p = process(e.who(), t);
    const auto waited = [&](Cause cause) {
        // One that never returned lasts to the trace's end.
        p.blocked[cause] += std::max(e.seconds, 0.0);
        add_wait(p, {t, e.seconds >= 0 ? t + e.seconds : -1, cause, {}, 0, {}, false, e.line});
    };
    switch (e.kind) {
    case Kind::fork:
    case Kind::thread: {
        Process& child = process(e.whom(), t);
        child.parent = e.who();
        child.start = t;
        child.thread = e.kind == Kind::thread;
        // Held until the child's exec or end, which is what goes on.
        if (e.text == "vfork" && e.seconds > 0) {
            p.blocked[Cause::vfork] += e.seconds;
            add_wait(p, {t, t + e.seconds, Cause::vfork, e.whom(), t + e.seconds, {}, true});
        }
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
    case Kind::signal_arrived:
        on_delivery(p, e, t);
        break;
    case Kind::wait_child:
        waited(Cause::children);
        break;
    case Kind::wait_signal:
        waited(Cause::signal);
        break;
    case Kind::sleep:
        waited(Cause::sleep);
        break;
    case Kind::blocked:
        // A write's, only where a read made room meanwhile: then it waited.
        if (const CallInfo* call = call_info(e.text);
            is_stream(plan_.places.kind(e.path)) && (call == nullptr || !call->writes))
            p.blocked[Cause::stream] += std::max(e.seconds, 0.0);
        break;
    case Kind::child_collected:
        on_collected(p, e, t);
        break;
    case Kind::read:
    case Kind::write:
        on_bytes(p, e, t);
        break;
    case Kind::futex_wait:
        on_returned_wait(p, e, t, Cause::thread);
        break;
    case Kind::poll_wait:
        on_returned_wait(p, e, t, Cause::descriptors);
        break;
    case Kind::connect_wait:
        on_returned_wait(p, e, t, Cause::connection);
        break;
    case Kind::off_cpu:
        on_off_cpu(p, e, t);
        break;
    case Kind::renamed:
    case Kind::futex_wake:
    case Kind::exec:
    case Kind::exec_failed:
    case Kind::fork_failed:
    case Kind::signal_sent:
    case Kind::copy:
    case Kind::fifo_made:
    case Kind::call_interrupted:
    case Kind::superseded:
        break;
    }
}

// The walk back from the first process's end to its start: in each
// process, from a moment, back to the last wait that blocked before it;
// through a wait's waker to what the waker did till then; and through a
// process's start to its parent, which forked it.
class Summary::Walk {
public:
    explicit Walk(const Summary& s)
        : s_(s)
    {
        for (const auto& [who, p] : s.processes_) {
            left_[who] = p.waits.size();
            budget_ += 2 * p.waits.size() + 2;
        }
    }

    std::vector<PathLink> run()
    {
        const Proc root = s_.order_.front();
        Proc who = root;
        double t = s_.end_of(s_.processes_.at(root));
        for (; budget_ > 0; --budget_) {
            const Process& p = s_.processes_.at(who);
            // Killed by another: its end was that one's deed, whatever it waited on.
            if (const auto killer = s_.processes_.find(p.killer); p.ended && p.killed && p.killer != who &&
                killer != s_.processes_.end() && t >= p.end - k_moment && p.end > killer->second.start &&
                killed_.insert(who).second) {
                PathLink& killed = hand_over(who, p.end, t);
                killed.after = PathLink::After::woken;
                killed.from = p.killer;
                killed.cause = Cause::kill;
                killed.since = p.end;
                who = p.killer;
                t = p.end;
                continue;
            }
            if (const Wait* w = last_wait(who, p, t)) {
                t = through(who, p, *w, t);
                continue;
            }
            if (p.parent.pid == 0 || !s_.processes_.contains(p.parent) || who == root) {
                own(who, p.start, t, PathLink::What::runs);
                break;
            }
            PathLink& forked = hand_over(who, p.start, t);
            forked.after = PathLink::After::forked;
            forked.from = p.parent;
            t = p.start;
            who = p.parent;
        }
        std::reverse(steps_.begin(), steps_.end());
        return std::move(steps_);
    }

private:
    double end_of(const Process& p, const Wait& w) const
    {
        return std::min(w.end < 0 ? s_.end_of(p) : w.end, s_.end_of(p));
    }

    // Its last wait that ended by `t`, or whose waker had woken it by
    // then: a write into a full pipe wakes its reader just before it
    // returns.  And after its start.
    const Wait* last_wait(Proc who, const Process& p, double t)
    {
        std::size_t& left = left_[who];
        const auto woken_by_then = [&](const Wait& w) {
            return w.waker.pid > 0 && w.woken_at > w.start && w.woken_at <= t + k_moment;
        };
        while (left > 0 && end_of(p, p.waits[left - 1]) > t + k_moment && !woken_by_then(p.waits[left - 1]))
            --left;
        if (left == 0 || end_of(p, p.waits[left - 1]) <= p.start)
            return nullptr;
        return &p.waits[--left];
    }

    // Back through a wait of `who` that ended by `t`; the moment to go on from.
    double through(Proc& who, const Process& p, const Wait& w, double t)
    {
        const double start = std::max(w.start, p.start);
        const double end = std::min(end_of(p, w), t);
        const double woken = std::min(w.woken_at, end);
        const auto waker = s_.processes_.find(w.waker);
        if (w.waker.pid > 0 && w.waker != who && waker != s_.processes_.end() && woken > start + k_moment &&
            woken >= waker->second.start - k_moment) {
            // Its wake-up is its own: from the waker's deed to its next.
            PathLink& woke = hand_over(who, woken, t);
            woke.after = PathLink::After::woken;
            woke.from = w.waker;
            woke.cause = w.cause;
            woke.place = w.place;
            woke.since = start;
            who = w.waker;
            return std::max(woken, waker->second.start);
        }
        // A waker done before the wait began did not hold it up, nor does a
        // moment's wait on nobody (a poll, a child already ended).
        if (w.waker.pid > 0 || (w.cause != Cause::sleep && end - start < k_moment_of_work))
            return t;
        own(who, end, t, PathLink::What::runs);
        own(who, start, end, w.cause == Cause::sleep ? PathLink::What::sleeps : PathLink::What::waits,
            w.cause);
        return start;
    }

    // Where the path came to `who`, from another, at `from`: its run to
    // `to`, however short, begins with the hand-over.
    PathLink& hand_over(Proc who, double from, double to)
    {
        own(who, from, to, PathLink::What::runs);
        if (steps_.empty() || steps_.back().who != who || steps_.back().what != PathLink::What::runs ||
            steps_.back().after != PathLink::After::goes_on || steps_.back().start > from + k_moment)
            steps_.push_back({who, from, std::max(from, to), PathLink::What::runs, {}, {}, {}, {}, from});
        return steps_.back();
    }

    // A stretch of the run that `who` owns; its own work joins the one after it.
    void own(Proc who, double from, double to, PathLink::What what, Cause cause = Cause::children)
    {
        if (to - from <= 0)
            return;
        if (what == PathLink::What::runs && !steps_.empty() && steps_.back().who == who &&
            steps_.back().what == PathLink::What::runs && steps_.back().after == PathLink::After::goes_on) {
            steps_.back().start = std::min(steps_.back().start, from);
            steps_.back().since = steps_.back().start;
            return;
        }
        steps_.push_back({who, from, to, what, cause, {}, {}, {}, from});
    }

    const Summary& s_;
    std::unordered_map<Proc, std::size_t> left_; // by process: its waits still to go back through
    std::vector<PathLink> steps_; // from the end back
    std::set<Proc> killed_; // those whose end was handed to their killer
    std::size_t budget_ = 16;
};

const std::vector<PathLink>& Summary::critical_path() const
{
    if (!path_)
        path_ = find_critical_path();
    return *path_;
}

const Concurrency& Summary::concurrency() const
{
    if (!concurrency_)
        concurrency_ = concurrency_of(*this);
    return *concurrency_;
}

const Summary::Replayed& Summary::what_if() const
{
    if (!replayed_)
        replayed_ = replay();
    return *replayed_;
}

std::vector<PathLink> Summary::find_critical_path() const
{
    if (order_.empty())
        return {};
    return Walk(*this).run();
}

std::vector<Life> Summary::lives() const
{
    std::vector<Life> out;
    out.reserve(order_.size());
    for (const Proc who : order_) {
        const Process& p = processes_.at(who);
        out.push_back({who, p.parent, p.thread, p.start, end_of(p)});
    }
    return out;
}

Summary::Replayed Summary::replay() const
{
    const std::vector<Life> all_lives = lives();
    std::vector<std::pair<Proc, Proc>> needs;
    for (const Proc who : order_)
        for (const auto& [_, maker] : processes_.at(who).needed)
            needs.emplace_back(who, maker);
    Replayed out;
    const double end = order_.empty() ? 0 : end_of(processes_.at(order_.front()));
    out.schedule = schedule_of(all_lives, needs, end);
    // Each driver's schedule, to say why each step began: the outermost's
    // is the one already made.
    for (const Proc driver : drivers(all_lives)) {
        const bool outermost = driver == out.schedule.driver && !out.schedule.steps.empty();
        const Schedule own = outermost ? Schedule{} : schedule_of(all_lives, needs, end, driver);
        for (Started& why : why_started(outermost ? out.schedule : own))
            out.started.push_back(std::move(why));
    }
    out.what_ifs = what_ifs(out.schedule);
    return out;
}

std::vector<Proc> failure_path(const Summary& summary)
{
    std::vector<Proc> chain;
    if (summary.order().empty())
        return chain;
    const auto failed = [](const ProcessFacts& p) { return p.ended && (p.killed || p.status != 0); };
    Proc who = summary.order().front();
    std::set<Proc> seen;
    while (summary.processes().contains(who) && failed(summary.facts(who)) && seen.insert(who).second) {
        chain.push_back(who);
        // Of the children it collected before its end that had failed, the
        // first to fail: where the failure began.
        Proc cause;
        double first = 0;
        for (const Proc child : summary.order()) {
            const ProcessFacts& c = summary.facts(child);
            if (c.collector == who && failed(c) && c.collected <= summary.facts(who).end &&
                (cause.pid == 0 || c.end < first)) {
                cause = child;
                first = c.end;
            }
        }
        if (cause.pid == 0)
            break;
        who = cause;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

} // namespace timeline
