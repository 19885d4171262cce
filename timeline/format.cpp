#include "format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace timeline {

void append_fixed(std::string& out, double value, int decimals)
{
    // Most values are times and sizes, below 1e9 to a few places: in whole
    // numbers, they are written off to_chars's slow path.  The scaled value is
    // within 1e-7 of the exact one, so away from a tie it rounds the same
    // way; near one, to_chars decides.
    constexpr std::array<double, 7> k_scale{1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    if (decimals >= 0 && decimals < static_cast<int>(k_scale.size()) && !std::signbit(value) &&
        value * k_scale.at(static_cast<std::size_t>(decimals)) < 1e9) {
        const double scaled = value * k_scale.at(static_cast<std::size_t>(decimals));
        const double whole = std::floor(scaled);
        const double part = scaled - whole;
        if (std::fabs(part - 0.5) > 1e-6) {
            auto n = static_cast<std::uint64_t>(whole) + (part > 0.5 ? 1 : 0);
            std::array<char, 24> digits{};
            auto at = digits.size();
            for (int i = 0; i < decimals || n > 0 || i == decimals; ++i) {
                if (i == decimals && decimals > 0)
                    digits.at(--at) = '.';
                digits.at(--at) = static_cast<char>('0' + n % 10);
                n /= 10;
            }
            out.append(digits.data() + at, digits.size() - at);
            return;
        }
    }
    std::array<char, 400> digits{}; // room for any double in full
    const auto [end, error] = std::to_chars(
        digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed, decimals);
    if (error == std::errc())
        out.append(digits.data(), end);
}

std::string fixed(double value, int decimals)
{
    std::string out;
    append_fixed(out, value, decimals);
    return out;
}

std::string shortest(double value, int decimals)
{
    std::string text = fixed(value, decimals);
    if (text.find('.') != std::string::npos) {
        while (text.ends_with('0'))
            text.pop_back();
        if (text.ends_with('.'))
            text.pop_back();
    }
    return text.empty() || text == "-0" ? "0" : text;
}

} // namespace timeline
