// How many cores timeline may use: those its affinity allows, no more
// than its cgroup's CPU limit grants.  hardware_concurrency() counts the
// host's, under taskset and in a container held to two alike.
#pragma once

#include <string_view>

namespace timeline {

// Of `affinity` cores, those a cgroup v2 "cpu.max" (`cpu_max`: "QUOTA
// PERIOD", or "max PERIOD"; empty where there is none) grants, rounded up;
// at least 1.
unsigned cores_allowed(unsigned affinity, std::string_view cpu_max);

// This process's: its affinity, and its cgroup's cpu.max.  Worked out once.
unsigned usable_cores();

} // namespace timeline
