/*
 * Writes one prefixed, newline-ended line to the standard error stream.
 */
#include "say.hpp"

#include <iostream>

namespace timeline {

void say(const std::string& text) { std::cerr << "timeline: " << text << "\n"; }

} // namespace timeline
