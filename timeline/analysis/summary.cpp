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

namespace {

    // Work or waits shorter than this are no link of their own.
    constexpr double k_moment_of_work = 5e-4;

    // So many links of the critical path are listed.
    constexpr std::size_t k_links = 40;

    // So many processes are listed one by one; the rest are one line.
    constexpr std::size_t k_listed = 24;

    std::string bytes(long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

} // namespace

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

std::vector<Summary::PlaceIo> Summary::places_of(const Process& p) const
{
    std::map<std::string, PlaceIo> named;
    for (const auto& [key, io] : p.bytes) {
        const std::string name = plan_.places.name(key); // "descriptor 5" names itself
        PlaceIo& place =
            named.try_emplace(name, PlaceIo{name, plan_.places.kind(key) == PlaceKind::file}).first->second;
        add_saturating(place.sent, io.first);
        add_saturating(place.received, io.second);
    }
    std::vector<PlaceIo> places;
    places.reserve(named.size());
    for (auto& [name, place] : named)
        places.push_back(std::move(place));
    return places;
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

void Summary::Process::insert_wait(Wait w)
{
    const auto at = std::upper_bound(waits.begin(), waits.end(), w.start,
        [](double start, const Wait& other) { return start < other.start; });
    waits.insert(at, std::move(w));
}

Wait* Summary::Process::wait_of(std::size_t line)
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
    if (writes && e.seconds > k_moment_of_work && is_stream(plan_.places.kind(e.path))) {
        // A few at once at most: a place that nobody traced reads keeps no more.
        constexpr std::size_t k_writing = 64;
        auto& writes_here = writing_.try_emplace(std::string(key)).first->second;
        if (writes_here.size() >= k_writing)
            writes_here.erase(writes_here.begin());
        writes_here.push_back({e.who(), t, t + e.seconds});
    }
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

// A read from a place that a write into it outlasted, by another process:
// the write waited for room, which this read made.  The last such read
// before the write returned is the one that let it go.
void Summary::waited_for_room(Process& writer, Writing& w, Wait wait)
{
    writer.blocked[Cause::stream] += wait.end - wait.start;
    writer.insert_wait(std::move(wait));
    w.waited = true;
}

std::pair<Summary::Writing*, const std::string*> Summary::blocked_write(Proc who, double off, double woken)
{
    for (auto& [place, writes] : writing_)
        for (Writing& w : writes)
            if (w.writer == who && !w.waited && w.start <= off + k_moment && w.end >= woken - k_moment)
                return {&w, &place};
    return {nullptr, nullptr};
}

void Summary::made_room(const Event& read, double t)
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
    for (Writing& w : writes) {
        if (w.writer == read.who() || t < w.start)
            continue;
        std::vector<Wait>& waits = processes_.at(w.writer).waits;
        if (!w.waited) {
            waited_for_room(processes_.at(w.writer), w,
                {w.start, w.end, Cause::stream, read.who(), t, plan_.places.name(read.path)});
            continue;
        }
        for (auto it = waits.rbegin(); it != waits.rend(); ++it)
            if (it->start == w.start && it->cause == Cause::stream) {
                it->waker = read.who();
                it->woken_at = t;
                break;
            }
    }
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
        } else if (const auto writing = blocked_write(e.who(), off, woken); writing.first != nullptr) {
            // A write into a full pipe, told by the scheduler before the
            // read that made room returned: the wait is the pipe's.
            Writing& w = *writing.first;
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

    // Its last wait that ended by `t`, and after its start.
    const Wait* last_wait(Proc who, const Process& p, double t)
    {
        std::size_t& left = left_[who];
        while (left > 0 && end_of(p, p.waits[left - 1]) > t + k_moment)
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
        concurrency_ = find_concurrency();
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
        // Of the children it collected before its end that had failed, the
        // first to fail: where the failure began.
        Proc cause;
        double first = 0;
        for (const Proc child : order_) {
            const Process& c = processes_.at(child);
            if (c.collector == who && failed(c) && c.collected <= processes_.at(who).end &&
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

// How many other children of its collector failed before it ended: "; 3
// others also exited 1", or "also failed" where their endings differ.
std::string Summary::others_failed(Proc who) const
{
    const Process& p = processes_.at(who);
    const Process& collector = processes_.at(p.collector);
    std::size_t others = 0;
    bool alike = true;
    for (const auto& [child, c] : processes_)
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

std::string Summary::ending(const Process& p) const
{
    if (!p.ended)
        return "still running";
    if (p.killed)
        return "killed by " + p.signal + (p.killer.pid > 0 ? " from " + name(p.killer) : "");
    return "exit " + std::to_string(p.status);
}

std::string Summary::describe(Proc who, const Process& p) const
{
    const double end = end_of(p);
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
    const std::vector<PlaceIo> places = places_of(p);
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
        if (io.first > 0 && is_regular_file(key, plan_.places.kind(key)) && !read_files_.contains({who, key}))
            unread.push_back(plan_.places.name(key));
    if (!unread.empty() && !p.needed.empty())
        text += "; made " + listing(unread) + ", which nobody read";
    return text;
}

// The processes listed one by one: the first ones, those that failed,
// then the longest-lived, in the trace's order.
std::vector<Proc> Summary::listed(const std::vector<Proc>& order) const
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
        if (const Process& p = processes_.at(who); p.ended && (p.killed || p.status != 0))
            choose(who);
    std::vector<Proc> by_life(order);
    const auto life = [&](Proc who) {
        const Process& p = processes_.at(who);
        return end_of(p) - p.start;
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
std::string Summary::after(const PathLink& s) const
{
    if (s.after == PathLink::After::forked) {
        const auto it = processes_.find(s.who);
        return (it != processes_.end() && it->second.thread ? ", started by " : ", forked by ") +
            name(s.from) + ",";
    }
    if (s.after == PathLink::After::goes_on)
        return "";
    const std::string from = name(s.from);
    switch (s.cause) {
    case Cause::children:
        return ", woken by the end of " + from + ",";
    case Cause::stream:
        return ", woken by " + from + " through " + s.place + ",";
    case Cause::signal:
    case Cause::sleep:
        return ", woken by " + from + "'s signal,";
    case Cause::thread:
    case Cause::cpu:
        return ", woken by " + from + ",";
    case Cause::descriptors:
        return ", woken by " + from + " through its descriptors,";
    case Cause::connection:
        return ", woken by " + from + "'s connection,";
    case Cause::vfork:
        return ", let go by the exec or end of " + from + ",";
    case Cause::shared:
        return ", woken by " + from + " through a futex they share,";
    case Cause::kill:
        return ", killed by " + from + ",";
    case Cause::kernel:
        return ", woken by " + from + (s.place.empty() ? "" : " in " + s.place) + ",";
    }
    return "";
}

void Summary::path_text(std::string& out, int width, const std::unordered_map<Proc, double>& slots) const
{
    const auto columns = static_cast<std::size_t>(std::max(width, 1));
    const std::vector<PathLink>& path = critical_path();
    const Process& root = processes_.at(order_.front());
    const double run = end_of(root) - root.start;
    const auto share = [&](double s) { return fixed(run > 0 ? 100 * s / run : 0, 0) + "%"; };
    const auto line = [&](const std::string& text) {
        out += "  " + wrap(cells(text), columns > 2 ? columns - 2 : 1, 4);
    };
    out +=
        wrap(cells("Critical path: " + seconds(run) + ", " + name(order_.front()) +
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

Summary::Replayed Summary::replay() const
{
    const std::vector<Life> all_lives = lives();
    std::vector<std::pair<Proc, Proc>> needs;
    for (const Proc who : order_)
        for (const auto& [_, maker] : processes_.at(who).needed)
            needs.emplace_back(who, maker);
    Replayed out;
    const double end = order_.empty() ? 0 : end_of(processes_.at(order_.front()));
    for (const Proc driver : drivers(all_lives))
        for (Started& why : why_started(schedule_of(all_lives, needs, end, driver)))
            out.started.push_back(std::move(why));
    out.schedule = schedule_of(all_lives, needs, end);
    out.what_ifs = what_ifs(out.schedule);
    return out;
}

// "If cc -c slow.c (14) took no time, the run would end 0.49 s sooner, at
// 0.33 s; at half its time, 0.40 s sooner", the replay's own error first.
// "ready at 0.100, started at 0.410: waited 0.310 s for a job slot, held by
// cc -c b.c (22) and cc -c c.c (23)", or "for make (4) itself".
std::string Summary::started_text(const Started& why) const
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

void Summary::what_if_text(std::string& out, int width, const Replayed& r) const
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
        const std::string role = plan_.role(w.who);
        line("If " + cut_middle(role.empty() ? "process" : role, k_step_columns) + " (" + pid_title(w.who) +
                ") took no time, the run would end " + seconds(w.saved_if_none) + " sooner, at " +
                seconds(w.ends_if_none) + "; at half its time, " + seconds(w.saved_if_half) + " sooner",
            2);
    }
    if (!any)
        line("(no one step's change would end the run sooner)", 2);
}

std::string Summary::text(int width, const Recorded& recorded) const
{
    std::string out;
    const auto columns = static_cast<std::size_t>(std::max(width, 1));
    const auto line = [&](const std::string& text, std::size_t indent) {
        out += std::string(indent, ' ') + wrap(cells(text), columns > indent ? columns - indent : 1, 4);
    };
    // Processes, not their threads, whose time is their process's.
    std::vector<Proc> order;
    std::copy_if(order_.begin(), order_.end(), std::back_inserter(order),
        [&](Proc who) { return !processes_.at(who).thread; });
    line("Summary: " + std::to_string(order.size()) + (order.size() == 1 ? " process" : " processes") +
            (recorded.recorder.empty() ? "" : ", recorded with " + recorded.recorder),
        0);
    if (order_.empty())
        return out; // a trace of no process: no path, no failure
    const std::vector<Proc> chosen = listed(order);
    // Why each of a build's steps started when it did.
    const Replayed& replayed = what_if();
    std::unordered_map<Proc, std::string> started;
    std::unordered_map<Proc, double> slot_bound;
    for (const Started& why : replayed.started) {
        started[why.who] = started_text(why);
        if (!why.held_by.empty() && !started[why.who].empty())
            slot_bound[why.who] = why.start - why.ready;
    }
    for (const Proc who : chosen) {
        const auto why = started.find(who);
        line(describe(who, processes_.at(who)) + (why != started.end() ? why->second : ""), 2);
    }
    if (chosen.size() < order.size()) {
        double lived = 0;
        long sent = 0;
        long received = 0;
        for (const Proc who : order) {
            if (std::find(chosen.begin(), chosen.end(), who) != chosen.end())
                continue;
            const Process& p = processes_.at(who);
            lived += end_of(p) - p.start;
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
    const std::vector<Proc> failure = failure_path();
    if (!failure.empty()) {
        line("Failure: " + name(failure.back()) + " " + ending(processes_.at(failure.back())) + ", from " +
                name(failure.front()),
            0);
        for (std::size_t i = 0; i < failure.size(); ++i) {
            const Process& p = processes_.at(failure[i]);
            line(std::string(i == 0 ? "" : "→ ") + name(failure[i]) + " " + ending(p) +
                    (p.collector.pid != 0 ? ", collected by " + name(p.collector) : "") +
                    (i + 1 < failure.size() ? others_failed(failure[i]) : ""),
                2);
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

std::string Summary::json(const Recorded& recorded) const
{
    std::string out = "{\"processes\":[";
    bool first = true;
    for (const Proc who : order_) {
        const Process& p = processes_.at(who);
        out += first ? "" : ",";
        first = false;
        out += "{" + pid_field(who) + ",\"name\":";
        append_json_string(out, plan_.role(who));
        out += ",\"start\":" + fixed(p.start, 6) + ",\"end\":" + fixed(end_of(p), 6);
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
        for (const PlaceIo& io : places_of(p)) {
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
    for (const PathLink& s : critical_path()) {
        out += first ? "" : ",";
        first = false;
        constexpr std::array<const char*, 3> k_whats{"runs", "sleeps", "waits"};
        constexpr std::array<const char*, 3> k_afters{"goes on", "forked", "woken"};
        out += "{" + pid_field(s.who) + ",\"start\":" + fixed(s.start, 6) + ",\"end\":" + fixed(s.end, 6) +
            ",\"what\":\"" + k_whats.at(static_cast<std::size_t>(s.what)) + "\"";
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
    for (const Proc who : failure_path()) {
        out += (first ? "" : ",") + std::to_string(who.pid);
        first = false;
    }
    out += "]";
    if (const Replayed& r = what_if(); !r.schedule.steps.empty()) {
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

} // namespace timeline
