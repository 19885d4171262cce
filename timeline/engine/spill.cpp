#include "engine/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace timeline {

Spill::Spill(int fd)
    : fd_(fd)
    , failed_(fd < 0)
    , writer_([this] { write_out(); })
{
}

Spill::~Spill()
{
    close();
    writer_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void Spill::put(std::string& bytes)
{
    batches_.push(std::move(bytes));
    const std::lock_guard lock(mutex_);
    bytes.clear();
    if (!spares_.empty()) {
        bytes = std::move(spares_.back());
        spares_.pop_back();
    }
}

void Spill::close() { batches_.close(); }

void Spill::write_out()
{
    while (auto batch = batches_.pop()) {
        std::string_view rest = *batch;
        while (!failed_ && !rest.empty()) {
            const ssize_t n = pwrite(fd_, rest.data(), rest.size(), static_cast<off_t>(written_));
            if (n < 0 && errno == EINTR)
                continue;
            const std::lock_guard lock(mutex_);
            if (n <= 0) {
                failed_ = true;
                break;
            }
            written_ += static_cast<std::uint64_t>(n);
            rest.remove_prefix(static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        std::unique_lock lock(mutex_);
        if (!rest.empty()) {
            // After the file's bytes, in memory: the order they came in.
            changed_.wait(lock, [&] { return held_.size() < k_held || lost_; });
            if (!lost_)
                held_.emplace_back(rest);
            changed_.notify_all();
        }
        batch->clear();
        if (spares_.size() <= k_held)
            spares_.push_back(std::move(*batch));
    }
    const std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

bool Spill::take(std::string& out)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return read_ < written_ || !held_.empty() || done_; });
    if (read_ < written_) {
        const std::uint64_t from = read_;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(written_ - read_, k_read));
        lock.unlock();
        const std::size_t base = out.size();
        out.resize(base + n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = pread(fd_, out.data() + base + got, n - got, static_cast<off_t>(from + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(base + got);
        if (got < n) {
            // The file lost what it held: what follows cannot be read in order.
            lock.lock();
            lost_ = true;
            changed_.notify_all();
            return false;
        }
        // Read once, and given back: the file holds no more than the reader is behind.
        (void)fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
            static_cast<off_t>(got));
        lock.lock();
        read_ = from + got;
        return true;
    }
    if (!held_.empty()) {
        out.append(held_.front());
        held_.pop_front();
        changed_.notify_all();
        return true;
    }
    return false;
}

} // namespace timeline
