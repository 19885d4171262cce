#include "engine/mapped_input.hpp"

#include "engine/channel.hpp"
#include "say.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace timeline {

namespace {

    constexpr off_t k_window_bytes = off_t{8} << 20;

    // The trace in `fd` from `at` to its end, read a chunk at a time.
    bool read_from(int fd, off_t at, ParallelReader& reader, const std::string& name)
    {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const ssize_t n = pread(fd, chunk.data(), chunk.size(), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                say(name + ": " + std::strerror(errno));
                return false;
            }
            if (n == 0)
                return true;
            reader.take_chunk(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            at += n;
        }
    }

} // namespace

// In memory at once: the window taken last, whose lines may still be
// parsed, and the one being taken (and for a moment the one before, until
// the helper that unmaps it has done so).  Their pages are not mapped in
// ahead: the threads that parse them fault them in side by side.
bool read_through(int fd, ParallelReader& reader, const std::string& name)
{
    struct stat st { };
    off_t at = 0;
    bool whole = true;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Reading ahead and unmapping take the kernel a while for each
        // page: a helper does both, off the thread that takes the lines.
        // Two chores at most wait, so that no more windows stay mapped.
        Channel<std::function<void()>> chores(2);
        std::thread helper([&] {
            while (const auto chore = chores.pop())
                (*chore)();
        });
        std::optional<std::string_view> last;
        const auto let_go = [&] {
            if (last)
                chores.push([gone = *last] { (void)munmap(const_cast<char*>(gone.data()), gone.size()); });
            last.reset();
        };
        for (; at < st.st_size; at += k_window_bytes) {
            const auto length = static_cast<std::size_t>(std::min(k_window_bytes, st.st_size - at));
            void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, at);
            if (mapped == MAP_FAILED)
                break;
            // What the next window holds is read from disk meanwhile, if it is not in memory.
            chores.push([fd, next = at + k_window_bytes] {
                (void)posix_fadvise(fd, next, k_window_bytes, POSIX_FADV_WILLNEED);
            });
            const std::string_view window(static_cast<const char*>(mapped), length);
            reader.take_window(window);
            let_go();
            last = window;
        }
        if (at < st.st_size)
            whole = read_from(fd, at, reader, name);
        reader.finish();
        let_go();
        chores.close();
        helper.join();
        return whole;
    }
    whole = read_from(fd, at, reader, name);
    reader.finish();
    return whole;
}

} // namespace timeline
