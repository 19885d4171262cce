// What /proc says of a process: its family, its state, the signals it
// catches and its peak memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t sid = 0;
    char state = '?';
    std::uint64_t caught = 0; // SigCgt
    long vm_hwm_kb = 0;
    std::string comm;
};

std::optional<Proc> read_proc(pid_t pid);
// Every process on the machine that could be read.
std::vector<Proc> all_procs();
bool catches(const Proc& proc, int sig);

} // namespace harness
