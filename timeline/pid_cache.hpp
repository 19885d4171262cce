// What was looked up of the pids met lately, by pid: nearly every line and
// every event asks after its pid, most of them of a few busy processes,
// and a hash table's lookup would cost more than the rest of such a line.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace timeline {

template <typename Value = bool, std::size_t Slots = 64> class PidCache {
public:
    // What was put for `pid`, or null if it is not at hand.
    const Value* find(pid_t pid) const
    {
        const Slot& s = slot(pid);
        return s.set && s.pid == pid ? &s.value : nullptr;
    }
    bool contains(pid_t pid) const { return find(pid) != nullptr; }
    void put(pid_t pid, Value value = {}) { slot(pid) = {true, pid, value}; }
    void forget(pid_t pid)
    {
        if (contains(pid))
            slot(pid).set = false;
    }

private:
    struct Slot {
        bool set = false;
        pid_t pid = 0;
        Value value{};
    };
    static std::size_t index(pid_t pid) { return static_cast<std::uint32_t>(pid) % Slots; }
    Slot& slot(pid_t pid) { return slots_.at(index(pid)); }
    const Slot& slot(pid_t pid) const { return slots_.at(index(pid)); }
    std::array<Slot, Slots> slots_{};
};

} // namespace timeline
