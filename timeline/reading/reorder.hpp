// Holds back the events of lines that something still open may add to or
// change (a call not yet returned, a signal whose fate is not yet told),
// and hands on the rest in the order of their lines.  As Perfetto's trace
// sorter does, it waits only so long: past its window, it gives up the
// oldest hold, and what was held comes out as early as it still can.
#pragma once

#include "trace.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace timeline {

// `Reason` says what a hold waits for, to the one who gives it up.
template <typename Reason> class ReorderWindow {
public:
    using Holds = std::multimap<std::size_t, Reason>;
    using Held = typename Holds::iterator;

    // An event, found again by its line and the order it was added in.
    struct Key {
        std::size_t line;
        std::size_t seq;
    };

    // Events wait at most so many lines for something still open.  In
    // lines, not events: a reader that skips events gives up at the same
    // lines as one that does not.
    static constexpr std::size_t k_lines = 4096;

    // `give_up` is told of a hold that waited too long, and must unhold it.
    ReorderWindow(std::function<void(Event&&)> sink, std::function<void(Held, const Reason&)> give_up)
        : sink_(std::move(sink))
        , give_up_(std::move(give_up))
    {
    }

    // An event that belongs before what was handed on already comes as
    // early as it still can.
    Key add(Event&& e)
    {
        e.line = std::max(e.line, released_);
        const Key key{e.line, seq_++};
        if (events_.empty() || events_.back().key.line <= key.line) {
            events_.push_back({key, std::move(e)});
        } else {
            const auto at = std::upper_bound(events_.begin() + static_cast<std::ptrdiff_t>(head_),
                events_.end(), key.line, [](std::size_t line, const Slot& s) { return line < s.key.line; });
            events_.insert(at, {key, std::move(e)});
        }
        return key;
    }

    // The event added as `key`, while it is still held; null once handed on.
    Event* at(Key key)
    {
        const auto it = std::lower_bound(events_.begin() + static_cast<std::ptrdiff_t>(head_), events_.end(),
            key, [](const Slot& s, Key k) {
                return s.key.line != k.line ? s.key.line < k.line : s.key.seq < k.seq;
            });
        return it != events_.end() && it->key.line == key.line && it->key.seq == key.seq ? &it->event
                                                                                         : nullptr;
    }

    Held hold(std::size_t line, Reason why) { return holds_.emplace(line, std::move(why)); }
    void unhold(Held it)
    {
        if (it != holds_.end())
            holds_.erase(it);
    }
    // What a hold that was given up, or never made, is.
    Held none() { return holds_.end(); }

    // Hands on every event before the first line still held, `line` being
    // the line read; past the window, gives up the oldest hold.
    void release(std::size_t line)
    {
        while (head_ < events_.size()) {
            if (!holds_.empty() && events_[head_].key.line >= holds_.begin()->first) {
                if (line <= holds_.begin()->first + k_lines)
                    return;
                const Held oldest = holds_.begin();
                give_up_(oldest, oldest->second);
                continue;
            }
            released_ = events_[head_].key.line;
            sink_(std::move(events_[head_].event));
            pop_front();
        }
    }

    // The trace has ended: whatever is still held comes out.
    void finish(std::size_t line)
    {
        holds_.clear();
        release(line);
    }

private:
    struct Slot {
        Key key;
        Event event;
    };

    // What was handed on is let go once it is most of the storage, or all.
    void pop_front()
    {
        ++head_;
        if (head_ == events_.size()) {
            events_.clear();
            head_ = 0;
        } else if (head_ >= k_spent && head_ * 2 >= events_.size()) {
            events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    static constexpr std::size_t k_spent = 256;

    std::function<void(Event&&)> sink_;
    std::function<void(Held, const Reason&)> give_up_;
    // By line, then by when added, from head_ on: one run of memory, as
    // nearly every line adds an event.
    std::vector<Slot> events_;
    std::size_t head_ = 0;
    Holds holds_;
    std::size_t seq_ = 0;
    std::size_t released_ = 0; // the line of the last event handed on
};

} // namespace timeline
