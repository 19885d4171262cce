// The columns a terminal gives a line of UTF-8 text, as the C library
// counts them (a wide character two, a combining mark none), whatever the
// locale the test runs in: a measure apart from the one timeline draws by.
#pragma once

#include <locale.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <string_view>

namespace harness {

inline std::size_t display_columns(std::string_view line)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const locale_t before = uselocale(utf8);
    std::mbstate_t state{};
    std::size_t columns = 0;
    for (std::size_t at = 0; at < line.size();) {
        wchar_t c = 0;
        const std::size_t n = std::mbrtowc(&c, line.data() + at, line.size() - at, &state);
        if (n == 0 || n > line.size() - at)
            break;
        columns += static_cast<std::size_t>(std::max(wcwidth(c), 0));
        at += n;
    }
    uselocale(before);
    return columns;
}

} // namespace harness
