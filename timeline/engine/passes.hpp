// timeline's two passes over a trace: the first plans the lanes, the
// second reads the events again, lays them out and draws them.  Each is a
// short list of stages that run side by side; the meaning of each stage
// is the single-threaded code it calls.
#pragma once

#include "diagram.hpp"
#include "draw.hpp"
#include "plan.hpp"
#include "summary.hpp"
#include "trace.hpp"

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>

namespace timeline {

// The lanes of the trace in `fd`, gathered into `planner`, and what the
// reader saw; none, having said why, if the trace could not be read.
// `size` is set to the bytes read, which the second pass reads again.
std::optional<TraceStats> plan_pass(int fd, const std::string& name, Planner& planner, off_t& size);

// Where the second pass draws.
struct Drawers {
    std::ostream& text;
    TextOptions text_options;
    SvgDrawing* svg = nullptr;
    const Plan* svg_plan = nullptr; // the SVG's own lanes, as many as it has columns for
    JsonDrawing* json = nullptr;
};

// Draws the first `size` bytes of the trace in `fd`, which the first pass
// read, after `plan`; false if they could not be read through, or memory
// ran out.
bool draw_pass(int fd, off_t size, const std::string& name, const Plan& plan, const LayoutOptions& layout,
    const Drawers& to);

// The summary of the first `size` bytes of the trace in `fd`, read again
// before the drawing, so that it can mark the critical path; false if they
// could not be read through.
bool summary_pass(int fd, off_t size, const std::string& name, Summary& summary);

} // namespace timeline
