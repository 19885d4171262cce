// What was looked up of the pids met lately, by pid: nearly every line and
// every event asks after its pid, most of them of a few busy processes,
// and a hash table's lookup would cost more than the rest of such a line.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace timeline {

template <typename Value = bool, std::size_t Slots = 64, typename Key = pid_t> class PidCache {
public:
    // What was put for `pid`, or null if it is not at hand.
    const Value* find(Key pid) const
    {
        const Slot& s = slot(pid);
        return s.set && s.pid == pid ? &s.value : nullptr;
    }
    bool contains(Key pid) const { return find(pid) != nullptr; }
    void put(Key pid, Value value = {}) { slot(pid) = {true, pid, value}; }
    void forget(Key pid)
    {
        if (contains(pid))
            slot(pid).set = false;
    }

private:
    struct Slot {
        bool set = false;
        Key pid{};
        Value value{};
    };
    static std::size_t index(Key pid) { return std::hash<Key>()(pid) % Slots; }
    Slot& slot(Key pid) { return slots_.at(index(pid)); }
    const Slot& slot(Key pid) const { return slots_.at(index(pid)); }
    std::array<Slot, Slots> slots_{};
};

} // namespace timeline
