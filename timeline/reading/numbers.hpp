// Numbers as strace writes them, read with std::from_chars and checked: a
// garbled number is no number, not a zero.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace timeline {

// The whole of `s` as a number, or none.
template <typename T> std::optional<T> number(std::string_view s, int base = 10)
{
    T value{};
    const auto [end, error] = [&] {
        if constexpr (std::is_floating_point_v<T>)
            return std::from_chars(s.data(), s.data() + s.size(), value);
        else
            return std::from_chars(s.data(), s.data() + s.size(), value, base);
    }();
    if (error != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// The number that `s` starts with, a sign included; what follows it is
// not read.
template <typename T> std::optional<T> leading(std::string_view s)
{
    T value{};
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc())
        return std::nullopt;
    return value;
}

} // namespace timeline
