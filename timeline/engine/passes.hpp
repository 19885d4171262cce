// timeline's two passes over a trace: the first reads it and plans the
// lanes, the second lays out and draws the events that the first kept (or,
// where none could be kept, reads them again).  Each is a
// short list of stages that run side by side; the meaning of each stage
// is the single-threaded code it calls.
#pragma once

#include "analysis/summary.hpp"
#include "drawing/draw.hpp"
#include "drawing/layout.hpp"
#include "drawing/otlp.hpp"
#include "drawing/plan.hpp"
#include "trace.hpp"

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>

namespace timeline {

class EventFile;

// The lanes of the trace in `fd`, gathered into `planner`, and what the
// reader saw; none, having said why, if the trace could not be read.
// `size` is set to the bytes read.  With `keep`, its events are kept
// there for the passes after it; without, or where `keep` could not take
// them all, those passes read the trace again, the first `size` bytes.
// `fifos`, in each pass: as the reader's.
std::optional<TraceStats> plan_pass(int fd, const std::string& name, Planner& planner, off_t& size,
    EventFile* keep = nullptr, const FifoTest& fifos = {});

// Where the second pass draws.
struct Drawers {
    std::ostream& text;
    TextOptions text_options;
    SvgDrawing* svg = nullptr;
    const Plan* svg_plan = nullptr; // the SVG's own lanes, as many as it has columns for
    JsonDrawing* json = nullptr;
    OtlpWriter* otlp = nullptr;
};

// Draws the events that the first pass kept in `kept`, or else the first
// `size` bytes of the trace in `fd`, which it read, after `plan`; false if
// they could not be read through, or memory ran out.
bool draw_pass(int fd, off_t size, const std::string& name, const Plan& plan, const LayoutOptions& layout,
    const Drawers& to, const EventFile* kept = nullptr, const FifoTest& fifos = {});

// The summary of the same events, read again before the drawing, so that
// it can mark the critical path; false if they could not be read through.
bool summary_pass(int fd, off_t size, const std::string& name, Summary& summary,
    const EventFile* kept = nullptr, const FifoTest& fifos = {});

} // namespace timeline
