// Labels as rows of code points: what the text and SVG drawings share.
#pragma once

#include <string>
#include <string_view>

namespace timeline {

// UTF-8 to code points.  A byte that is not valid UTF-8 shows as U+FFFD,
// a newline as "↵", and another control byte as its Control Picture.
std::u32string visible(std::string_view s);
std::string utf8(std::u32string_view text);
// At most `columns` code points; a longer text is cut with "…".
std::u32string cut(std::u32string text, std::size_t columns);

} // namespace timeline
