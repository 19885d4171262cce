/*
 * Batches go to the descriptor one after another, each a 16-byte head and then its bytes, and
 * replay() walks the same layout from offset 0. size_ is both where the next write goes and where
 * reading ends, so the descriptor's own position is not used. A failed write clears whole_, which
 * makes later calls to append() and replay() return at once.
 */
#include "engine/event_file.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace timeline {

namespace {

    // Each batch is written after its count and its size in bytes.
    using Head = std::array<std::uint64_t, 2>;

    bool read_all(int fd, char* into, std::size_t size, off_t at)
    {
        while (size > 0) {
            const ssize_t n = pread(fd, into, size, at);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero is the end of the file before `size` bytes came. It leaves errno alone, so a
            // caller that cleared errno first can tell it from an error.
            if (n <= 0)
                return false;
            into += n;
            size -= static_cast<std::size_t>(n);
            at += n;
        }
        return true;
    }

} // namespace

EventFile::EventFile(int fd)
    : fd_(fd)
{
}

EventFile::~EventFile() { close(fd_); }

void EventFile::append(const Packed& batch)
{
    if (!whole_)
        return;
    Head head{batch.count, batch.bytes.size()};
    std::array<iovec, 2> parts{
        {{head.data(), sizeof head}, {const_cast<char*>(batch.bytes.data()), batch.bytes.size()}}};
    std::size_t left = sizeof head + batch.bytes.size();
    iovec* part = parts.data();
    int count = 2;
    while (left > 0) {
        const ssize_t n = pwritev(fd_, part, count, size_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // What it holds is of no use now: its room goes back to the
            // disk, where it can; where it cannot, nothing more is lost.
            whole_ = false;
            [[maybe_unused]] const int emptied = ftruncate(fd_, 0);
            return;
        }
        // A short write counts too, so the next try goes on right behind it.
        size_ += n;
        left -= static_cast<std::size_t>(n);
        // What a short write left, from where it stopped.
        for (auto done = static_cast<std::size_t>(n); done > 0 && count > 0;) {
            // With a 16-byte head and 100 bytes of batch, a write of 20 uses up the head, then
            // moves the second part on by 4, leaving 96.
            const std::size_t here = std::min(done, part->iov_len);
            part->iov_base = static_cast<char*>(part->iov_base) + here;
            part->iov_len -= here;
            done -= here;
            if (part->iov_len == 0) {
                ++part;
                --count;
            }
        }
    }
}

bool EventFile::replay(const std::function<void(Batch)>& take) const
{
    if (!whole_)
        return false;
    for (off_t at = 0; at < size_;) {
        Head head{};
        if (!read_all(fd_, reinterpret_cast<char*>(head.data()), sizeof head, at))
            return false;
        at += sizeof head;
        std::unique_ptr<Packed> batch = pool_->take();
        if (batch == nullptr)
            batch = std::make_unique<Packed>();
        batch->count = head[0];
        // Sized before the read, which writes straight into the storage.
        batch->bytes.resize(head[1]);
        if (!read_all(fd_, batch->bytes.data(), batch->bytes.size(), at))
            return false;
        at += static_cast<off_t>(head[1]);
        take(BatchPool<Packed>::shared(std::move(batch), pool_));
    }
    return true;
}

} // namespace timeline
