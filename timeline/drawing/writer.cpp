#include "drawing/writer.hpp"
#include "format.hpp"

#include <map>
#include <memory>

namespace timeline {

std::string dropped_text(const Recorded& r)
{
    return "BPF dropped " + std::to_string(r.dropped) + " event" + (r.dropped == 1 ? "" : "s") +
        ", the first at " + fixed(r.first_drop, 3) + " s";
}

bool write_run(const std::vector<Event>& events, const std::vector<Feed>& feeds, const LayoutOptions& layout,
    const Recorded& recorded)
{
    // A layout for each plan, its rows to every writer that takes them.
    std::map<const Plan*, std::unique_ptr<Layout>> layouts;
    for (const Feed& feed : feeds) {
        if (feed.rows == nullptr || layouts.contains(feed.rows))
            continue;
        const Plan* plan = feed.rows;
        layouts[plan] = std::make_unique<Layout>(*plan, layout, [&feeds, plan](const Row& row) {
            for (const Feed& f : feeds)
                if (f.rows == plan)
                    f.writer.row(row);
        });
    }
    for (const Event& e : events) {
        for (const Feed& feed : feeds)
            feed.writer.event(e);
        for (auto& [_, rows] : layouts)
            rows->take(e);
    }
    for (auto& [_, rows] : layouts)
        rows->finish();
    bool whole = true;
    for (const Feed& feed : feeds)
        whole = feed.writer.finish(recorded) && whole;
    return whole;
}

} // namespace timeline
