#include "say.hpp"

#include "glyphs.hpp"

#include <iostream>

namespace timeline {

// What the line holds of the user's own (a path, a --only name) is shown as
// the drawings show text: no control or bidi byte reaches the terminal.
void say(const std::string& text) { std::cerr << "timeline: " << utf8(visible(text)) << "\n"; }

} // namespace timeline
