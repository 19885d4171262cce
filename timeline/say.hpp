// What timeline tells the user, on stderr: "timeline: what: why".
#pragma once

#include <string>

namespace timeline {

void say(const std::string& text);

} // namespace timeline
