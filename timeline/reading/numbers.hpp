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

// A pid as strace writes it: "27800", or, with --pidns-translation, for
// a caller in a PID namespace of its own, "1 /* 27800 in strace's PID NS */",
// which is 27800 as the trace knows it.  None if it is no number.
inline std::optional<long> pid_number(std::string_view s)
{
    constexpr std::string_view k_open = " /* ";
    constexpr std::string_view k_close = " in strace's PID NS */";
    if (const auto at = s.find(k_open); at != std::string_view::npos && s.ends_with(k_close))
        return number<long>(s.substr(at + k_open.size(), s.size() - at - k_open.size() - k_close.size()));
    return number<long>(s);
}

} // namespace timeline
