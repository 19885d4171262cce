// What goes between the threads of the passes: a bounded queue between
// two stages, so that a stage that runs ahead waits and memory stays
// bounded; and the turns that keep in order what several threads do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace timeline {

template <typename T> class Channel {
public:
    explicit Channel(std::size_t capacity)
        : capacity_(capacity)
    {
    }

    // Waits while the queue is full; a value pushed after close() is dropped.
    void push(T value)
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
        if (closed_)
            return;
        queue_.push_back(std::move(value));
        ready_.notify_one();
    }

    // The next value, or none once the channel is closed and empty.
    std::optional<T> pop()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty())
            return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        return value;
    }

    // No more values: pop() hands on what is queued, then none.
    void close()
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> queue_;
    bool closed_ = false;
};

// Work that must be done in order by workers that otherwise go side by
// side: each waits for its place's turn.  Each place must have its turn, or
// the later ones wait for ever.
class Turn {
public:
    // Runs `work` once that of every place before `at` has run.
    template <typename Work> void run(std::size_t at, Work&& work)
    {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return done_ == at; });
        work();
        ++done_;
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t done_ = 0;
};

// The values of one channel, taken by several workers: each comes with its
// place in the channel's order, for the turns of its work.
template <typename T> class Numbered {
public:
    explicit Numbered(Channel<T>& from)
        : from_(from)
    {
    }

    // The next value and its place, or none once the channel is done.
    std::optional<std::pair<std::size_t, T>> take()
    {
        // A value's place is the order it left the channel in.
        const std::lock_guard lock(taking_);
        auto value = from_.pop();
        if (!value)
            return std::nullopt;
        return std::pair{next_++, std::move(*value)};
    }

private:
    Channel<T>& from_;
    std::mutex taking_;
    std::size_t next_ = 0;
};

} // namespace timeline
