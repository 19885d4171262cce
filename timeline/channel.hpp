// A bounded queue between two threads: the stages of a drawing (reading,
// laying out, drawing text, drawing SVG) run side by side, and a stage
// that runs ahead waits, so that memory stays bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Batches that every reader is done with, to be filled again; a few, as
// only a few are in flight at once.
template <typename Batch> class Spares {
public:
    // One, or none if none has come back.
    std::unique_ptr<Batch> take()
    {
        const std::lock_guard lock(mutex_);
        if (spares_.empty())
            return nullptr;
        auto spare = std::move(spares_.back());
        spares_.pop_back();
        return spare;
    }

    void give(Batch* batch)
    {
        std::unique_ptr<Batch> owned(batch);
        const std::lock_guard lock(mutex_);
        spares_.push_back(std::move(owned));
    }

    // `batch`, shared, to come back here once its last reader lets it go.
    static std::shared_ptr<const Batch> shared(std::unique_ptr<Batch> batch, std::shared_ptr<Spares> to)
    {
        return {batch.release(), [to = std::move(to)](Batch* done) { to->give(done); }};
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Batch>> spares_;
};

// Items packed into bytes, one after another.
struct Packed {
    std::string bytes;
    std::size_t count = 0;
};

// Gathers what a stage makes into batches, and hands each batch, shared,
// to the channels of every stage that reads it: one lock a batch, not one
// an item.  Each item is packed into its batch's bytes with pack(item,
// bytes), and its readers unpack it into items of their own.  A batch is
// so one run of memory: the core that fills it streams it in, rather than
// waiting for the lines of many small blocks to come back from the
// readers' caches one after another (which took the layout half its
// time), and so do the cores that read it.  A batch that its last reader
// lets go comes back to be filled again, in its storage: nothing is freed
// on one thread that another allocated, which glibc's allocator makes
// costly, for both threads.
template <typename T> class Packer {
public:
    using Batch = std::shared_ptr<const Packed>;

    Packer(std::size_t size, std::vector<Channel<Batch>*> readers)
        : size_(size)
        , readers_(std::move(readers))
    {
        take_batch();
    }

    void add(const T& item)
    {
        pack(item, batch_->bytes);
        if (++batch_->count == size_)
            hand_on();
    }

    // Hands on what is gathered, a last batch that may be short.
    void hand_on()
    {
        const Batch done = Spares<Packed>::shared(std::move(batch_), spares_);
        for (Channel<Batch>* reader : readers_)
            reader->push(done);
        take_batch();
    }

private:
    void take_batch()
    {
        batch_ = spares_->take();
        if (batch_ == nullptr)
            batch_ = std::make_unique<Packed>();
        batch_->bytes.clear();
        batch_->count = 0;
    }

    std::size_t size_;
    std::vector<Channel<Batch>*> readers_;
    std::shared_ptr<Spares<Packed>> spares_ = std::make_shared<Spares<Packed>>();
    std::unique_ptr<Packed> batch_;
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
template <typename T> class Places {
public:
    explicit Places(Channel<T>& from)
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
