// Draws a laid-out diagram: as text for a terminal, or as one standalone
// SVG.  Pure functions: a diagram goes in, the drawing comes out.
#pragma once

#include "diagram.hpp"

#include <ostream>
#include <string>

namespace timeline {

struct TextOptions {
    int width = 80; // columns
    bool colour = false; // ANSI colours, for a terminal
};

// Each is written as it is drawn, so that a long trace's drawing is never
// held whole in memory; the string forms are for the tests.
void draw_text(std::ostream& out, const Diagram& diagram, const TextOptions& options);
void draw_svg(std::ostream& out, const Diagram& diagram);
std::string draw_text(const Diagram& diagram, const TextOptions& options);
std::string draw_svg(const Diagram& diagram);

} // namespace timeline
