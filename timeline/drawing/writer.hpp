// What every output of timeline takes of a run, in one shape: its events
// as the trace gives them, its rows as the layout hands them on, and its
// end, with what the recording lost.  The text, the SVG, the JSON, the
// spans, the summary and the comparison each take what they write from,
// and let the rest pass; the engine's threads that make some of them
// fast feed them apart from this, and never change what they write.
#pragma once

#include "drawing/layout.hpp"
#include "drawing/plan.hpp"
#include "trace.hpp"

#include <string>
#include <vector>

namespace timeline {

class Writer {
public:
    virtual ~Writer() = default;
    // Each event of the run, in the trace's order.
    virtual void event(const Event& /*e*/) { }
    // Each row of the layout, in order.
    virtual void row(const Row& /*row*/) { }
    // The run's end; false if what was written could not be written whole.
    virtual bool finish(const Recorded& recorded) = 0;
};

// "BPF dropped 3 events, the first at 0.120 s"
std::string dropped_text(const Recorded& recorded);

// A writer, and the plan after whose layout it takes rows, if it takes any.
struct Feed {
    Writer& writer;
    const Plan* rows = nullptr;
};

// The events of a whole run to each writer, and the rows of a layout
// after each plan to the writers that take them, on one thread; then
// each writer's end, in order.  False if one could not be written whole.
bool write_run(const std::vector<Event>& events, const std::vector<Feed>& feeds,
    const LayoutOptions& layout = {}, const Recorded& recorded = {});

} // namespace timeline
