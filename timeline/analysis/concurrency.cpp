// How parallel a run was: the processes at work over time, from the
// lives and waits that the summary keeps.

#include "analysis/summary.hpp"
#include "format.hpp"
#include "glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace timeline {

namespace {

    // A stretch alone is told where it is at least this share of the run.
    constexpr double k_alone_share = 0.02;
    // The peak is the most at work for at least this share of the run: a
    // parent forks its fourth job while three run, for a moment.
    constexpr double k_peak_share = 0.01;

} // namespace

double Concurrency::alone_seconds() const
{
    double sum = 0;
    for (const Alone& a : alone)
        sum += a.end - a.start;
    return sum;
}

int Concurrency::at(double t) const
{
    const auto it = std::upper_bound(counts.begin(), counts.end(), t,
        [](double time, const std::pair<double, int>& c) { return time < c.first; });
    return it == counts.begin() ? 0 : std::prev(it)->second;
}

std::u32string Concurrency::strip(std::size_t columns) const
{
    std::u32string out(columns, U' ');
    const double length = end - start;
    if (columns == 0 || length <= 0 || peak == 0)
        return out;
    const double step = length / static_cast<double>(columns);
    // The time-weighted count over each column's stretch.
    std::size_t next = 0;
    for (std::size_t c = 0; c < columns; ++c) {
        const double from = start + step * static_cast<double>(c);
        const double to = from + step;
        while (next < counts.size() && counts[next].first <= from)
            ++next;
        double sum = 0;
        double at_time = from;
        int count = next > 0 ? counts[next - 1].second : 0;
        for (std::size_t k = next; k < counts.size() && counts[k].first < to; ++k) {
            sum += count * (counts[k].first - at_time);
            at_time = counts[k].first;
            count = counts[k].second;
        }
        sum += count * (to - at_time);
        const double share = sum / step / peak;
        if (share > 0)
            out[c] = U'▁' + static_cast<char32_t>(std::clamp(std::lround(share * 8), 1L, 8L) - 1);
    }
    return out;
}

Concurrency concurrency_of(const Summary& summary)
{
    Concurrency out;
    if (summary.order().empty())
        return out;
    const ProcessFacts& root = summary.facts(summary.order().front());
    out.start = root.start;
    out.end = summary.end_of(root);
    // Each one's stretches at work: its life, less its waits, as edges
    // that carry its place in the summary's order, so that who ran alone is known from
    // the sum of the places at work where one is.
    struct Edge {
        double time;
        int step;
        std::size_t place;
        bool operator<(const Edge& other) const
        {
            return std::tie(time, step, place) < std::tie(other.time, other.step, other.place);
        }
    };
    std::vector<Edge> edges;
    for (std::size_t place = 0; place < summary.order().size(); ++place) {
        const ProcessFacts& p = summary.facts(summary.order()[place]);
        double at = std::max(p.start, out.start);
        const double last = std::min(summary.end_of(p), out.end);
        const auto work = [&](double until) {
            if (until > at) {
                edges.push_back({at, 1, place});
                edges.push_back({until, -1, place});
            }
        };
        for (const Wait& w : p.waits) {
            work(std::min(w.start, last));
            at = std::max(at, w.end < 0 ? last : std::min(w.end, last));
        }
        work(last);
    }
    std::sort(edges.begin(), edges.end());
    int count = 0;
    std::size_t places = 0; // the sum of the places at work, each one more than its index
    double integral = 0;
    double before = out.start;
    std::vector<Proc> lone; // by entry of counts: the one at work, where there is one
    for (std::size_t i = 0; i < edges.size();) {
        const double t = edges[i].time;
        integral += count * (t - before);
        for (; i < edges.size() && edges[i].time == t; ++i) {
            count += edges[i].step;
            places = edges[i].step > 0 ? places + edges[i].place + 1 : places - edges[i].place - 1;
        }
        before = t;
        const Proc who = count == 1 ? summary.order()[places - 1] : Proc{};
        if (!out.counts.empty() && out.counts.back().first == t) {
            out.counts.back().second = count;
            lone.back() = who;
        } else {
            out.counts.emplace_back(t, count);
            lone.push_back(who);
        }
    }
    const double length = out.end - out.start;
    out.average = length > 0 ? integral / length : 0;
    int most = 0;
    for (std::size_t i = 0; i < out.counts.size(); ++i) {
        const double lasted =
            (i + 1 < out.counts.size() ? out.counts[i + 1].first : out.end) - out.counts[i].first;
        most = std::max(most, out.counts[i].second);
        if (lasted >= k_peak_share * length)
            out.peak = std::max(out.peak, out.counts[i].second);
    }
    if (out.peak == 0)
        out.peak = most;
    // Who ran alone, stretch by stretch.
    for (std::size_t i = 0; i < out.counts.size(); ++i) {
        if (out.counts[i].second != 1)
            continue;
        const double from = out.counts[i].first;
        const double to = i + 1 < out.counts.size() ? out.counts[i + 1].first : out.end;
        if (!out.alone.empty() && out.alone.back().who == lone[i] && out.alone.back().end == from)
            out.alone.back().end = to;
        else
            out.alone.push_back({lone[i], from, to});
    }
    std::erase_if(
        out.alone, [&](const Concurrency::Alone& a) { return a.end - a.start < k_alone_share * length; });
    return out;
}

} // namespace timeline
