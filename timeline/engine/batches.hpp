// Batches of items packed into bytes, as they go from one stage of a pass
// to the next, and the one pool that they come back to.
#pragma once

#include "engine/channel.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace timeline {

// Batches that every reader is done with, to be filled again; a few, as
// only a few are in flight at once.
template <typename Item> class BatchPool {
public:
    // One, or none if none has come back.
    std::unique_ptr<Item> take()
    {
        const std::lock_guard lock(mutex_);
        if (spares_.empty())
            return nullptr;
        auto spare = std::move(spares_.back());
        spares_.pop_back();
        return spare;
    }

    void give(Item* batch)
    {
        std::unique_ptr<Item> owned(batch);
        const std::lock_guard lock(mutex_);
        spares_.push_back(std::move(owned));
    }

    // `batch`, shared, to come back here once its last reader lets it go.
    static std::shared_ptr<const Item> shared(std::unique_ptr<Item> batch, std::shared_ptr<BatchPool> to)
    {
        return {batch.release(), [to = std::move(to)](Item* done) { to->give(done); }};
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Item>> spares_;
};

// Items packed into bytes, one after another.
struct Packed {
    std::string bytes;
    std::size_t count = 0;
};
// One batch, shared by the stages that read it.
using Batch = std::shared_ptr<const Packed>;

// Gathers what a stage makes into batches, and hands each batch, shared,
// to the channels of every stage that reads it: one lock a batch, not one
// an item.  Each item is packed into its batch's bytes with pack(item,
// bytes), and its readers unpack it into items of their own.  A batch is
// so one run of memory: the core that fills it streams it in, rather than
// waiting for the lines of many small blocks to come back from the
// readers' caches one after another, and so do the cores that read it.  A batch that its last reader
// lets go comes back to be filled again, in its storage: nothing is freed
// on one thread that another allocated, which glibc's allocator makes
// costly, for both threads.
template <typename T> class Packer {
public:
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
        const Batch done = BatchPool<Packed>::shared(std::move(batch_), pool_);
        for (Channel<Batch>* reader : readers_)
            reader->push(done);
        take_batch();
    }

private:
    void take_batch()
    {
        batch_ = pool_->take();
        if (batch_ == nullptr)
            batch_ = std::make_unique<Packed>();
        batch_->bytes.clear();
        batch_->count = 0;
    }

    std::size_t size_;
    std::vector<Channel<Batch>*> readers_;
    std::shared_ptr<BatchPool<Packed>> pool_ = std::make_shared<BatchPool<Packed>>();
    std::unique_ptr<Packed> batch_;
};

} // namespace timeline
