// Numbers as the layout and the drawings write them.
#pragma once

#include <string>

namespace timeline {

// `value` with `decimals` decimals, appended to `out`, rounded as printf's
// "%.*f" rounds it, with std::to_chars rather than printf.
void append_fixed(std::string& out, double value, int decimals);
// The same, as a string of its own.
std::string fixed(double value, int decimals);
// At most `decimals` decimals, with no zeros after the last digit that
// counts: "12.5" for 12.500, "3" for 3.000, "0" for -0.
std::string shortest(double value, int decimals);
// A length of time as the summaries say it: "0.250 s".
inline std::string seconds(double s) { return fixed(s, 3) + " s"; }

} // namespace timeline
