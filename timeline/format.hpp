// Numbers as the layout and the drawings write them.
#pragma once

#include <string>

namespace timeline {

// `value` with `decimals` decimals, appended to `out`, rounded as printf's
// "%.*f" rounds it: std::to_chars, in a tenth of printf's time.
void append_fixed(std::string& out, double value, int decimals);

} // namespace timeline
