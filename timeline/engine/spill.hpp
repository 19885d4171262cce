// Bytes from one thread to another that never keeps the first waiting on
// the second: they go through a file, and the second reads them as it can.
// The BPF recorder's ring is drained into one; the lines are written from
// it however far behind they fall.
#pragma once

#include "engine/channel.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace timeline {

class Spill {
public:
    // `fd`: an unlinked file of the spill's own, which it closes; -1 for
    // none.  Without one, or once the file can take no more, the bytes
    // are held in memory, a few batches at most: then put() waits.
    explicit Spill(int fd);
    ~Spill();
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    // Hands `bytes` on, and leaves an empty string in their place, whose
    // room is that of an earlier batch: a fresh one for each cost a fault
    // on every page.
    void put(std::string& bytes);
    // No more puts: take() hands on what is left, then ends.
    void close();
    // The next bytes, in the order put, appended to `out`; waits for them.
    // False once all have been taken after close(), or once the file
    // cannot give back what it took.
    bool take(std::string& out);

private:
    void write_out();

    static constexpr std::size_t k_held = 8; // batches in memory, at most
    static constexpr std::size_t k_read = 1 << 20; // bytes that take() hands on at once, at most

    int fd_;
    Channel<std::string> batches_{k_held};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0; // the file's bytes
    std::uint64_t read_ = 0;
    bool failed_ = false; // the file took no more: the rest is held
    bool lost_ = false; // the file gave back less than it took: no more is taken
    std::deque<std::string> held_;
    bool done_ = false; // closed, and all written or held
    std::vector<std::string> spares_;
    std::thread writer_;
};

} // namespace timeline
