#include "drawing/plan.hpp"

#include <algorithm>
#include <set>

namespace timeline {

namespace {

    // Whether an event's note wants room: a lane that only forks, execs,
    // waits, sleeps and ends says little, and more than that says more.
    bool says_more(const Event& e, bool all)
    {
        switch (traits(e.kind).room) {
        case Room::none:
            return false;
        case Room::some:
            return true;
        case Room::if_shown:
            return shown(e, all);
        case Room::unless_sigchld:
            return e.signal != "SIGCHLD";
        }
        return true;
    }

} // namespace

Columns assign_columns(const std::vector<Span>& spans, int fit)
{
    Columns out;
    out.of.assign(spans.size(), -1);
    // How many are open at once, at the most: a lane's column is free again
    // on the line after its end.
    std::vector<std::pair<std::size_t, int>> edges;
    edges.reserve(spans.size() * 2);
    for (const Span& s : spans) {
        edges.emplace_back(s.open, 1);
        if (s.freed() != Span{}.close)
            edges.emplace_back(s.freed() + 1, -1);
    }
    std::sort(edges.begin(), edges.end());
    int open = 0;
    int most = 0;
    for (const auto& [line, step] : edges) {
        open += step;
        most = std::max(most, open);
    }
    fit = std::max(fit, 1);
    const int own = most <= fit ? most : fit - 1;
    out.count = most <= fit ? most : fit;
    out.shared = most <= fit ? -1 : fit - 1;

    // Preferred lanes by where they open, to leave them the last free column.
    std::multiset<std::size_t> preferred_opens;
    for (const Span& s : spans)
        if (s.preferred)
            preferred_opens.insert(s.open);
    std::vector<std::size_t> owner(static_cast<std::size_t>(std::max(own, 0)), spans.size()); // by column
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        if (const auto it = preferred_opens.find(s.open); s.preferred && it != preferred_opens.end())
            preferred_opens.erase(it);
        std::vector<int> free;
        int rightmost = -1;
        for (std::size_t c = 0; c < owner.size(); ++c) {
            const bool taken = owner[c] < spans.size() && spans[owner[c]].freed() >= s.open;
            if (taken)
                rightmost = static_cast<int>(c);
            else
                free.push_back(static_cast<int>(c));
        }
        const auto next_preferred = preferred_opens.upper_bound(s.open);
        const bool leave_last = !s.preferred && free.size() == 1 && next_preferred != preferred_opens.end() &&
            *next_preferred <= s.close;
        if (free.empty() || leave_last) {
            out.of[i] = out.shared;
            continue;
        }
        // Right of every open lane if it can, so that fork order reads left to right.
        const auto right = std::find_if(free.begin(), free.end(), [&](int c) { return c > rightmost; });
        const int column = right != free.end() ? *right : free.front();
        out.of[i] = column;
        owner[static_cast<std::size_t>(column)] = i;
    }
    return out;
}

std::vector<const Lane*> Plan::heads() const
{
    std::vector<const Lane*> out(static_cast<std::size_t>(columns.count), nullptr);
    for (std::size_t i = lanes.size(); i-- > 0;) {
        const int c = columns.of[i];
        if (c >= 0 && c != columns.shared)
            out[static_cast<std::size_t>(c)] = &lanes[i];
    }
    return out;
}

std::string Plan::role(Proc who) const
{
    if (const Lane* l = lane(who))
        return l->role;
    const auto it = hidden.find(who);
    return it == hidden.end() ? "" : it->second;
}

int Plan::sharing() const
{
    return static_cast<int>(std::count(columns.of.begin(), columns.of.end(), columns.shared));
}

Planner::Process& Planner::process(Proc who, std::size_t line)
{
    const auto [it, added] = processes_.try_emplace(who);
    if (added) {
        order_.push_back(who);
        it->second.span.open = line;
    }
    return it->second;
}

void Planner::take(const Event& e)
{
    // The earliest stamp, which need not be the first event's: a call with
    // -T's time is drawn where it returned, after the next line's stamp.
    if (e.time > 0 && (start_ == 0 || e.time < start_))
        start_ = e.time;
    Process& p = process(e.who(), e.line);
    if (says_more(e, selection_.all))
        p.span.notes = true;
    switch (e.kind) {
    case Kind::fork:
    case Kind::thread: {
        Process& child = process(e.whom(), e.line);
        child.span.open = std::min(child.span.open, e.line);
        if (e.kind == Kind::thread) {
            child.leader = p.leader.pid != 0 ? p.leader : e.who();
        } else {
            child.parent = e.who();
            child.number = ++p.children;
        }
        break;
    }
    case Kind::exec: {
        p.role = order_.front() == e.who() ? e.text.substr(0, e.text.find(' ')) : e.text;
        p.program = e.text.substr(0, e.text.find(' '));
        p.programs.push_back(p.program);
        break;
    }
    case Kind::signal_arrived:
        // Both ends of an arrow; a sender outside the trace is not a lane.
        if (const auto sender = processes_.find(e.whom());
            sender != processes_.end() && e.whom() != e.who() && e.signal != "SIGCHLD") {
            p.span.preferred = true;
            sender->second.span.preferred = true;
        }
        break;
    case Kind::exited:
    case Kind::killed:
    case Kind::superseded:
        p.span.close = e.line;
        break;
    case Kind::read:
    case Kind::write: {
        if (!shown(e, selection_.all))
            break;
        const bool writes = e.kind == Kind::write;
        places_.saw(e.path, e.who(), writes);
        for (const Source& part : e.sources)
            if (const auto it = processes_.find(part.writer);
                it != processes_.end() && part.writer != e.who())
                it->second.span.kept = std::max(it->second.span.kept, e.line);
        break;
    }
    case Kind::copy:
        places_.saw(e.path, e.who(), true);
        places_.saw(e.text, e.who(), false);
        break;
    case Kind::fifo_made:
        places_.made_fifo(e.text);
        break;
    case Kind::exec_failed:
    case Kind::fork_failed:
    case Kind::signal_sent:
    case Kind::blocked:
    case Kind::sleep:
    case Kind::wait_signal:
    case Kind::wait_child:
    case Kind::child_collected:
    case Kind::call_interrupted:
    case Kind::futex_wait:
    case Kind::poll_wait:
    case Kind::connect_wait:
    case Kind::futex_wake:
    case Kind::renamed:
    case Kind::off_cpu:
        break; // a process's own; its lane is made above
    }
}

bool Planner::selected(Proc who) const
{
    if (selection_.only.empty())
        return true;
    // No longer than there are processes, should a garbled trace make the
    // ancestry loop.
    std::size_t steps = processes_.size();
    for (Proc at = who; at.pid != 0 && steps-- > 0;) {
        const auto it = processes_.find(at);
        if (it == processes_.end())
            return false;
        const Process& p = it->second;
        for (const std::string& name : selection_.only) {
            if (name == std::to_string(at.pid) ||
                std::find(p.programs.begin(), p.programs.end(), name) != p.programs.end())
                return true;
        }
        at = p.leader.pid != 0 ? p.leader : p.parent;
    }
    return false;
}

Plan Planner::finish(int fit)
{
    Plan out;
    out.start = start_;
    // A child is "child", or "child N" where its parent had several; an exec
    // names it by its program, and a thread by its process.
    for (const Proc who : order_) {
        Process& p = processes_[who];
        if (p.role.empty() && p.number > 0) {
            const Process& parent = processes_[p.parent];
            p.role = parent.children > 1 ? "child " + std::to_string(p.number) : "child";
        }
        if (p.role.empty())
            p.role = "process";
    }
    for (const Proc who : order_) {
        Process& p = processes_[who];
        if (p.leader.pid != 0)
            p.role = "thread of " + processes_[p.leader].role;
    }
    if (!order_.empty())
        processes_[order_.front()].span.preferred = true;
    for (const Proc who : order_) {
        const Process& p = processes_[who];
        if (!selected(who)) {
            out.hidden[who] = p.role;
            continue;
        }
        out.lane_of[who] = out.lanes.size();
        out.lanes.push_back({who, p.role, p.leader.pid != 0, p.leader.pid != 0 ? p.leader : who});
        out.spans.push_back(p.span);
    }
    out.places = places_;
    out.places.finish([&](Proc who) { return out.lane_of.contains(who); });
    // Spans in the order their lanes open.
    std::vector<std::size_t> by_open(out.spans.size());
    for (std::size_t i = 0; i < by_open.size(); ++i)
        by_open[i] = i;
    std::stable_sort(by_open.begin(), by_open.end(),
        [&](std::size_t a, std::size_t b) { return out.spans[a].open < out.spans[b].open; });
    std::vector<Span> ordered;
    ordered.reserve(by_open.size());
    for (const std::size_t i : by_open)
        ordered.push_back(out.spans[i]);
    const Columns assigned = assign_columns(ordered, fit);
    out.columns = assigned;
    for (std::size_t k = 0; k < by_open.size(); ++k)
        out.columns.of[by_open[k]] = assigned.of[k];
    return out;
}

Plan plan(const Trace& trace, int fit, Selection selection)
{
    Planner planner(std::move(selection));
    for (const Event& e : trace.events)
        planner.take(e);
    return planner.finish(fit);
}

} // namespace timeline
