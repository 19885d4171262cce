// The first pass's events, kept in a scratch file as the packed batches
// that carried them, so that the passes after it read them back instead
// of parsing the trace again.  The same events, in the same order: only
// where they come from differs.
#pragma once

#include "engine/batches.hpp"

#include <functional>
#include <memory>

namespace timeline {

class EventFile {
public:
    // Keeps the batches in `fd`, a scratch file, which it closes.
    explicit EventFile(int fd);
    ~EventFile();
    EventFile(const EventFile&) = delete;
    EventFile& operator=(const EventFile&) = delete;

    // Appends a batch; once one could not be written (the disk filled),
    // the file takes no more, and is not whole.
    void append(const Packed& batch);
    // Whether every batch appended is there to be read back.
    bool whole() const { return whole_; }
    // Hands each batch, in order, to `take`; false if the file could not
    // be read through.
    bool replay(const std::function<void(Batch)>& take) const;

private:
    int fd_;
    off_t size_ = 0;
    bool whole_ = true;
    std::shared_ptr<BatchPool<Packed>> pool_ = std::make_shared<BatchPool<Packed>>();
};

} // namespace timeline
