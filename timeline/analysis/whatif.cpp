#include "analysis/whatif.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace timeline {

namespace {

    // Past so many steps, only the longest are tried: each try replays them all.
    constexpr std::size_t k_tried = 512;

    // How fast the driver forks: the tenth shortest of the gaps between its
    // starts, most of which are waits for a slot or a step.
    double pace_of(const std::vector<Schedule::Step>& steps)
    {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < steps.size(); ++i)
            gaps.push_back(std::max(steps[i].start - steps[i - 1].start, 0.0));
        if (gaps.empty())
            return 0;
        const auto tenth = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 10);
        std::nth_element(gaps.begin(), tenth, gaps.end());
        return *tenth;
    }

    // The most steps at work at once.
    int slots_of(const std::vector<Schedule::Step>& steps)
    {
        std::vector<std::pair<double, int>> changes; // ends before starts at one moment
        for (const Schedule::Step& s : steps) {
            changes.emplace_back(s.start, 1);
            changes.emplace_back(s.end, -1);
        }
        std::sort(changes.begin(), changes.end());
        int at_work = 0;
        int most = 1;
        for (const auto& [_, change] : changes)
            most = std::max(most, at_work += change);
        return most;
    }

    // A step that the driver left unstarted, though a slot was free, for
    // longer than it takes to fork one, waited for the steps that ended
    // meanwhile: make's prerequisites that are no file, a shell's `wait`.
    void waited_for(Schedule& s, double pace)
    {
        const double fork = std::max(2 * pace, 0.002);
        std::vector<std::tuple<double, int, std::size_t>> changes; // ends before starts at one moment
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            changes.emplace_back(s.steps[i].start, 1, i);
            changes.emplace_back(s.steps[i].end, -1, i);
        }
        std::sort(changes.begin(), changes.end());
        int at_work = 0;
        double free_since = s.begin;
        for (const auto& [t, change, i] : changes) {
            if (change < 0) {
                if (at_work-- == s.slots)
                    free_since = t;
                continue;
            }
            if (t - free_since > fork)
                for (std::size_t m = 0; m < s.steps.size(); ++m)
                    if (m != i && s.steps[m].end >= free_since && s.steps[m].end <= t) {
                        auto& needs = s.steps[i].needs;
                        if (std::find(needs.begin(), needs.end(), m) == needs.end())
                            needs.push_back(m);
                    }
            ++at_work;
            if (at_work < s.slots)
                free_since = t;
        }
    }

} // namespace

std::vector<Proc> drivers(const std::vector<Life>& lives)
{
    std::unordered_map<Proc, std::size_t> children;
    for (const Life& l : lives)
        if (!l.thread && l.parent.pid != 0)
            ++children[l.parent];
    std::vector<std::pair<std::size_t, Proc>> ranked;
    for (const auto& [who, count] : children)
        if (count >= 2)
            ranked.emplace_back(count, who);
    // Most children first; of as many, the first pid.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<Proc> out;
    out.reserve(ranked.size());
    for (const auto& [_, who] : ranked)
        out.push_back(who);
    return out;
}

namespace {

    // Each process's life and its children, not its threads, as started.
    struct Family {
        std::unordered_map<Proc, const Life*> life_of;
        std::unordered_map<Proc, std::vector<Proc>> children;

        explicit Family(const std::vector<Life>& lives)
        {
            for (const Life& l : lives)
                life_of[l.who] = &l;
            for (const Life& l : lives)
                if (!l.thread && l.parent.pid != 0)
                    children[l.parent].push_back(l.who);
        }

        const std::vector<Proc>& of(Proc who) const
        {
            static const std::vector<Proc> none;
            const auto at = children.find(who);
            return at == children.end() ? none : at->second;
        }

        // A driver of its own within a step: three children or more, or two
        // at once.  A compiler's two, one after the other, make no schedule.
        bool drives(Proc who) const
        {
            const std::vector<Proc>& kids = of(who);
            if (kids.size() >= 3)
                return true;
            if (kids.size() < 2)
                return false;
            const Life& a = *life_of.at(kids[0]);
            const Life& b = *life_of.at(kids[1]);
            return a.start < b.end - k_moment && b.start < a.end - k_moment;
        }

        // The outermost driver of its own in `step`'s tree, itself included:
        // of several as deep, the one with the most children.
        std::optional<Proc> driver_within(Proc step) const
        {
            std::vector<Proc> level{step};
            for (int depth = 0; depth < 64 && !level.empty(); ++depth) {
                std::optional<Proc> best;
                std::vector<Proc> next;
                for (const Proc who : level) {
                    if (drives(who) && (!best || of(who).size() > of(*best).size()))
                        best = who;
                    const std::vector<Proc>& kids = of(who);
                    next.insert(next.end(), kids.begin(), kids.end());
                }
                if (best)
                    return best;
                level = std::move(next);
            }
            return std::nullopt;
        }
    };

    // Past so many drivers within drivers, a step is replayed as recorded.
    constexpr int k_deepest = 8;

    Schedule schedule(const Family& f, const std::vector<std::pair<Proc, Proc>>& needs, Proc driver,
        double begin, double end, int depth)
    {
        Schedule s;
        s.driver = driver;
        s.begin = begin;
        s.end = end;
        for (const Proc who : f.of(driver)) {
            const Life& l = *f.life_of.at(who);
            s.steps.push_back({l.who, l.start, std::max(l.end, l.start), {}, 0});
        }
        std::stable_sort(
            s.steps.begin(), s.steps.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        std::unordered_map<Proc, std::size_t> index;
        for (std::size_t i = 0; i < s.steps.size(); ++i)
            index[s.steps[i].who] = i;
        // Each process's step: the driver's child it descends from, if any.
        std::unordered_map<Proc, std::size_t> step_of;
        const std::function<std::size_t(Proc, int)> find = [&](Proc who, int up) -> std::size_t {
            constexpr std::size_t k_none = static_cast<std::size_t>(-1);
            if (const auto known = step_of.find(who); known != step_of.end())
                return known->second;
            std::size_t found = k_none;
            if (const auto at = index.find(who); at != index.end())
                found = at->second;
            else if (const auto life = f.life_of.find(who);
                     life != f.life_of.end() && up < 256 && life->second->parent.pid != 0)
                found = find(life->second->parent, up + 1);
            step_of[who] = found;
            return found;
        };
        for (const auto& [reader, maker] : needs) {
            const std::size_t r = find(reader, 0);
            const std::size_t m = find(maker, 0);
            if (r < s.steps.size() && m < s.steps.size() && r != m) {
                auto& list = s.steps[r].needs;
                if (std::find(list.begin(), list.end(), m) == list.end())
                    list.push_back(m);
            }
        }
        s.slots = slots_of(s.steps);
        waited_for(s, pace_of(s.steps));
        // Each step's lag: from when it could start (the step before it begun,
        // what it needed made, a slot free) to when it did.
        std::priority_queue<double, std::vector<double>, std::greater<>> free;
        for (int i = 0; i < s.slots; ++i)
            free.push(s.begin);
        double last = s.begin;
        double previous = s.begin;
        for (Schedule::Step& step : s.steps) {
            double could = std::max(previous, free.top());
            for (const std::size_t need : step.needs)
                could = std::max(could, s.steps[need].end);
            step.lag = std::max(step.start - could, 0.0);
            free.pop();
            free.push(step.end);
            previous = step.start;
            last = std::max(last, step.end);
        }
        s.tail = std::max(end - last, 0.0);
        if (depth < k_deepest)
            for (Schedule::Step& step : s.steps)
                if (const std::optional<Proc> within = f.driver_within(step.who)) {
                    step.inner = static_cast<int>(s.inner.size());
                    s.inner.push_back(
                        schedule(f, needs, *within, f.life_of.at(*within)->start, step.end, depth + 1));
                }
        return s;
    }

} // namespace

Schedule schedule_of(const std::vector<Life>& lives, const std::vector<std::pair<Proc, Proc>>& needs,
    double run_end, std::optional<Proc> driver)
{
    const Family f(lives);
    if (!driver) {
        // The outermost: no driver above it.
        const std::vector<Proc> all = drivers(lives);
        const std::unordered_set<Proc> driving(all.begin(), all.end());
        const auto above = [&](Proc who) {
            for (int up = 0; up < 256; ++up) {
                const auto life = f.life_of.find(who);
                if (life == f.life_of.end() || life->second->parent.pid == 0)
                    return false;
                who = life->second->parent;
                if (driving.contains(who))
                    return true;
            }
            return false;
        };
        const auto outermost = std::find_if(all.begin(), all.end(), [&](Proc who) { return !above(who); });
        if (outermost == all.end())
            return {};
        driver = *outermost;
    }
    if (!f.life_of.contains(*driver))
        return {};
    return schedule(f, needs, *driver, f.life_of.at(*driver)->start, run_end, 0);
}

double replay(const Schedule& s, const std::vector<double>& lasts)
{
    // The slots' free times, earliest first.
    std::priority_queue<double, std::vector<double>, std::greater<>> free;
    for (int i = 0; i < s.slots; ++i)
        free.push(s.begin);
    std::vector<double> ends(s.steps.size(), s.begin);
    double previous = s.begin;
    double last = s.begin;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        double ready = previous + s.steps[i].lag;
        for (const std::size_t need : s.steps[i].needs)
            if (need < i)
                ready = std::max(ready, ends[need]);
        const double start = std::max(ready, free.top());
        free.pop();
        ends[i] = start + std::max(lasts[i], 0.0);
        free.push(ends[i]);
        previous = start;
        last = std::max(last, ends[i]);
    }
    return last + s.tail;
}

namespace {

    std::vector<double> lasts_of(const Schedule& s)
    {
        std::vector<double> lasts;
        lasts.reserve(s.steps.size());
        for (const Schedule::Step& step : s.steps)
            lasts.push_back(step.end - step.start);
        return lasts;
    }

    // A step that holds no schedule, and the schedules down to it: a step
    // index in each, the outermost first.
    struct Leaf {
        std::vector<std::pair<const Schedule*, std::size_t>> chain;
        double last = 0;
    };

    // Every leaf of `s`, each schedule's unchanged replay kept by the way,
    // and the farthest that one lands from its own recorded end.
    void leaves_of(const Schedule& s, std::vector<std::pair<const Schedule*, std::size_t>>& chain,
        std::vector<Leaf>& out, std::unordered_map<const Schedule*, double>& unchanged, double& off)
    {
        unchanged[&s] = replay(s, lasts_of(s));
        off = std::max(off, std::abs(unchanged[&s] - s.end));
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            chain.emplace_back(&s, i);
            const Schedule::Step& step = s.steps[i];
            if (step.inner >= 0)
                leaves_of(s.inner[static_cast<std::size_t>(step.inner)], chain, out, unchanged, off);
            else
                out.push_back({chain, step.end - step.start});
            chain.pop_back();
        }
    }

    // How much sooner the outermost schedule ends with the leaf lasting
    // `last`: its own schedule replayed, and each step that holds one longer
    // or shorter by as much as the schedule within it, outwards.
    double saved(const Leaf& leaf, double last, const std::unordered_map<const Schedule*, double>& unchanged)
    {
        double change = 0;
        for (auto at = leaf.chain.rbegin(); at != leaf.chain.rend(); ++at) {
            const auto& [s, i] = *at;
            std::vector<double> lasts = lasts_of(*s);
            lasts[i] = at == leaf.chain.rbegin() ? last : std::max(lasts[i] + change, 0.0);
            change = replay(*s, lasts) - unchanged.at(s);
        }
        // Sums in another order differ in their last bits: no change is 0, not -0.
        constexpr double k_rounding = 1e-9;
        return std::abs(change) < k_rounding ? 0.0 : -change;
    }

} // namespace

WhatIfs what_ifs(const Schedule& s, std::size_t most)
{
    WhatIfs out;
    if (s.steps.empty())
        return out;
    std::vector<Leaf> leaves;
    std::vector<std::pair<const Schedule*, std::size_t>> chain;
    std::unordered_map<const Schedule*, double> unchanged;
    double off = 0;
    leaves_of(s, chain, leaves, unchanged, off);
    out.replayed = unchanged.at(&s);
    const double length = s.end - s.begin;
    out.error = length > 0 ? off / length : 0;
    for (const Leaf& leaf : leaves)
        out.inner_steps += leaf.chain.size() > 1 ? 1 : 0;
    // The longest steps are tried, where there are too many to try them all.
    if (leaves.size() > k_tried) {
        std::nth_element(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(k_tried), leaves.end(),
            [](const Leaf& a, const Leaf& b) { return a.last > b.last; });
        leaves.resize(k_tried);
    }
    for (const Leaf& leaf : leaves) {
        const double none = saved(leaf, 0, unchanged);
        const double half = saved(leaf, leaf.last / 2, unchanged);
        const auto& [inner, i] = leaf.chain.back();
        if (none > k_moment)
            out.best.push_back({inner->steps[i].who, none, s.end - none, half});
    }
    std::stable_sort(out.best.begin(), out.best.end(),
        [](const WhatIf& a, const WhatIf& b) { return a.saved_if_none > b.saved_if_none; });
    if (out.best.size() > most)
        out.best.resize(most);
    return out;
}

std::vector<Started> why_started(const Schedule& s)
{
    std::vector<Started> out;
    // The steps at work at `t`, a moment before any step that starts then:
    // those begun by then, less those ended.
    std::vector<double> starts;
    std::vector<double> ends;
    for (const Schedule::Step& step : s.steps) {
        starts.push_back(step.start);
        ends.push_back(step.end);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    const auto at_work = [&](double t) {
        const auto upto = [&](const std::vector<double>& times) {
            return std::upper_bound(times.begin(), times.end(), t + k_moment) - times.begin();
        };
        return upto(starts) - upto(ends);
    };
    for (const Schedule::Step& step : s.steps) {
        Started why{step.who, s.begin, step.start, {}};
        for (const std::size_t need : step.needs)
            why.ready = std::max(why.ready, s.steps[need].end);
        why.ready = std::min(why.ready, step.start);
        // The slots were the cause if, through the gap, all were taken but
        // for the moments of a fork, by the steps at work in it.  The step
        // itself starts after every moment asked of.
        constexpr double k_fork = 0.002;
        const double from = why.ready + k_fork; // the driver's first forks fill its slots
        bool bound = step.start - from > k_fork && at_work(from) >= s.slots;
        for (auto end = std::upper_bound(ends.begin(), ends.end(), from);
             bound && end != ends.end() && *end < step.start - k_fork; ++end)
            bound = at_work(*end + k_fork) >= s.slots; // a slot let go is taken at once
        if (bound)
            for (const Schedule::Step& other : s.steps)
                if (&other != &step && other.start < step.start - k_fork && other.end > from)
                    why.held_by.push_back(other.who);
        out.push_back(std::move(why));
    }
    return out;
}

} // namespace timeline
