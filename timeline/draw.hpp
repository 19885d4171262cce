// Draws a laid-out diagram: as text for a terminal, or as one standalone
// SVG.  Pure functions: a diagram goes in, the drawing comes out.
#pragma once

#include "diagram.hpp"

#include <string>

namespace timeline {

struct TextOptions {
    int width = 80; // columns
    bool colour = false; // ANSI colours, for a terminal
};

std::string draw_text(const Diagram& diagram, const TextOptions& options);
std::string draw_svg(const Diagram& diagram);

} // namespace timeline
