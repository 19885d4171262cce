#include "analysis/whatif.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <tuple>
#include <unordered_map>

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

Schedule schedule_of(const std::vector<Life>& lives, const std::vector<std::pair<Proc, Proc>>& needs,
    double run_end, std::optional<Proc> driver)
{
    Schedule s;
    std::unordered_map<Proc, const Life*> life_of;
    for (const Life& l : lives)
        life_of[l.who] = &l;
    if (!driver) {
        const std::vector<Proc> all = drivers(lives);
        if (all.empty())
            return {};
        driver = all.front();
    }
    s.driver = *driver;
    if (!life_of.contains(s.driver))
        return {};
    s.begin = life_of.at(s.driver)->start;
    s.end = run_end;
    for (const Life& l : lives)
        if (!l.thread && l.parent == s.driver)
            s.steps.push_back({l.who, l.start, std::max(l.end, l.start), {}, 0});
    std::stable_sort(
        s.steps.begin(), s.steps.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::unordered_map<Proc, std::size_t> index;
    for (std::size_t i = 0; i < s.steps.size(); ++i)
        index[s.steps[i].who] = i;
    // Each process's step: the driver's child it descends from, if any.
    std::unordered_map<Proc, std::size_t> step_of;
    const std::function<std::size_t(Proc, int)> find = [&](Proc who, int depth) -> std::size_t {
        constexpr std::size_t k_none = static_cast<std::size_t>(-1);
        if (const auto known = step_of.find(who); known != step_of.end())
            return known->second;
        std::size_t found = k_none;
        if (const auto at = index.find(who); at != index.end())
            found = at->second;
        else if (const auto life = life_of.find(who);
                 life != life_of.end() && depth < 256 && life->second->parent.pid != 0)
            found = find(life->second->parent, depth + 1);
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
    s.tail = std::max(run_end - last, 0.0);
    return s;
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

WhatIfs what_ifs(const Schedule& s, std::size_t most)
{
    WhatIfs out;
    if (s.steps.empty())
        return out;
    std::vector<double> lasts;
    lasts.reserve(s.steps.size());
    for (const Schedule::Step& step : s.steps)
        lasts.push_back(step.end - step.start);
    out.replayed = replay(s, lasts);
    const double length = s.end - s.begin;
    out.error = length > 0 ? std::abs(out.replayed - s.end) / length : 0;
    // The longest steps are tried, where there are too many to try them all.
    std::vector<std::size_t> tried(s.steps.size());
    for (std::size_t i = 0; i < tried.size(); ++i)
        tried[i] = i;
    if (tried.size() > k_tried) {
        std::nth_element(tried.begin(), tried.begin() + static_cast<std::ptrdiff_t>(k_tried), tried.end(),
            [&](std::size_t a, std::size_t b) { return lasts[a] > lasts[b]; });
        tried.resize(k_tried);
    }
    for (const std::size_t i : tried) {
        std::vector<double> changed = lasts;
        changed[i] = 0;
        const double none = replay(s, changed);
        changed[i] = lasts[i] / 2;
        const double half = replay(s, changed);
        if (out.replayed - none > k_moment)
            out.best.push_back(
                {s.steps[i].who, out.replayed - none, s.end - (out.replayed - none), out.replayed - half});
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
