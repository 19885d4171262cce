#include "engine/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>

namespace timeline {

unsigned cores_allowed(unsigned affinity, std::string_view cpu_max)
{
    affinity = std::max(affinity, 1U);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos)
        return affinity;
    const auto number = [](std::string_view text) {
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end != text.data() ? value : 0.0;
    };
    const double quota = number(cpu_max.substr(0, space));
    std::string_view rest = cpu_max.substr(space + 1);
    rest = rest.substr(0, rest.find_first_of(" \n"));
    const double period = number(rest);
    if (quota <= 0 || period <= 0) // "max": no limit
        return affinity;
    const double granted = quota / period;
    const auto whole = static_cast<unsigned>(granted);
    return std::clamp(whole + (granted > whole ? 1U : 0U), 1U, affinity);
}

namespace {

    // The cgroup v2 cpu.max of this process's cgroup, "" where there is none.
    std::string cpu_max()
    {
        std::ifstream self("/proc/self/cgroup");
        std::string group;
        for (std::string line; std::getline(self, line);)
            if (line.starts_with("0::"))
                group = line.substr(3);
        std::ifstream limit("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
        std::string text;
        std::getline(limit, text);
        return text;
    }

    unsigned affinity()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            return static_cast<unsigned>(CPU_COUNT(&set));
        return std::thread::hardware_concurrency();
    }

} // namespace

unsigned usable_cores()
{
    static const unsigned cores = cores_allowed(affinity(), cpu_max());
    return cores;
}

} // namespace timeline
