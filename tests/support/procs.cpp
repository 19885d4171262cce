/*
 * Reads processes out of /proc as text. One stat line gives the name, state and family, and the
 * status file adds the caught signals and peak memory. all_procs applies read_proc to each
 * numbered directory in turn, so processes may come and go while the list is being built.
 */
#include "procs.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harness {

std::optional<Proc> read_proc(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return std::nullopt;
    // The name sits in parentheses and may itself hold spaces or ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    Proc p;
    p.pid = pid;
    p.comm = text.substr(open + 1, close - open - 1);
    // Skips ") ": in "7 (a b) S 1" the rest begins at S, whatever the name holds.
    std::istringstream rest(text.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp >> p.sid;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0)
            p.caught = std::stoull(line.substr(7), nullptr, 16);
        else if (line.rfind("VmHWM:", 0) == 0)
            p.vm_hwm_kb = std::stol(line.substr(6));
    }
    return p;
}

std::vector<Proc> all_procs()
{
    std::vector<Proc> all;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return all;
    while (const dirent* e = readdir(d)) {
        // Names such as "self" parse as 0 and are skipped.
        const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0)
            continue;
        if (auto p = read_proc(pid))
            all.push_back(*p);
    }
    closedir(d);
    return all;
}

// Signal n is bit n - 1: SIGINT, 2, tests mask 0x2.
bool catches(const Proc& proc, int sig) { return ((proc.caught >> (sig - 1)) & 1U) != 0; }

} // namespace harness
