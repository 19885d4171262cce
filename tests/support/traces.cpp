#include "traces.hpp"

#include "scratch.hpp"

#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

namespace harness {

namespace {

    // The number that `s` starts with, and `s` after it.
    std::optional<long> take_number(std::string_view& s)
    {
        long value = 0;
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (error != std::errc())
            return std::nullopt;
        s.remove_prefix(static_cast<std::size_t>(end - s.data()));
        return value;
    }

} // namespace

// A line is "PID kill(TARGET, SIGNAL) = 0", or its first half,
// "PID kill(TARGET, SIGNAL <unfinished ...>", where strace split it.
std::vector<Kill> read_kills(const std::string& path)
{
    std::vector<Kill> kills;
    std::istringstream log(read_file(path));
    for (std::string text; std::getline(log, text);) {
        std::string_view line(text);
        const auto pid = take_number(line);
        const auto call = line.find_first_not_of(' ');
        if (!pid || call == std::string_view::npos || !line.substr(call).starts_with("kill("))
            continue;
        line.remove_prefix(call + 5);
        const auto target = take_number(line);
        if (!target || !line.starts_with(", "))
            continue;
        line.remove_prefix(2);
        const std::string_view sig = line.substr(0, line.find_first_of(" ,)"));
        if (sig == "0")
            continue; // a check that a process exists sends nothing
        kills.push_back({static_cast<pid_t>(*pid), static_cast<pid_t>(*target), std::string(sig)});
    }
    return kills;
}

} // namespace harness
