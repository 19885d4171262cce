#include "engine/mapped_input.hpp"

#include "engine/channel.hpp"
#include "engine/compressed.hpp"
#include "say.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace timeline {

namespace {

    constexpr off_t k_window_bytes = off_t{8} << 20;

    // The windows mapped now, for the SIGBUS handler: a file that shrinks
    // under its mapping faults on the pages past its new end.
    struct Mapped {
        std::atomic<const char*> start = nullptr;
        std::atomic<std::size_t> length = 0;
    };
    std::array<Mapped, 4> g_mapped;
    std::atomic<bool> g_shrank = false;
    std::size_t g_page = 4096;
    struct sigaction g_bus_before { };

    // A fault in a mapped window: its pages from there on read as zeros,
    // and the reader is told that the file shrank.  Any other fault ends
    // timeline as it would have.
    void on_bus(int, siginfo_t* info, void*)
    {
        const int saved = errno;
        const char* at = static_cast<const char*>(info->si_addr);
        for (const Mapped& m : g_mapped) {
            const char* start = m.start.load();
            const std::size_t length = m.length.load();
            if (start == nullptr || at < start || at >= start + length)
                continue;
            // A window starts on a page: the fault's page is found from there.
            const auto into = static_cast<std::size_t>(at - start);
            char* page = const_cast<char*>(start) + (into - into % g_page);
            const std::size_t rest = length - (into - into % g_page);
            if (mmap(page, rest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
                g_shrank = true;
                errno = saved;
                return;
            }
        }
        sigaction(SIGBUS, &g_bus_before, nullptr);
        errno = saved;
    }

    // Which slot of g_mapped a window is in, while it is mapped.
    class Windows {
    public:
        Windows()
        {
            g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            struct sigaction action { };
            action.sa_sigaction = on_bus;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(SIGBUS, &action, &g_bus_before);
        }
        ~Windows() { sigaction(SIGBUS, &g_bus_before, nullptr); }
        Windows(const Windows&) = delete;
        Windows& operator=(const Windows&) = delete;

        void add(std::string_view window)
        {
            for (Mapped& m : g_mapped)
                if (m.start.load() == nullptr) {
                    m.length = window.size();
                    m.start = window.data();
                    return;
                }
        }
        // Before it is unmapped.
        static void remove(std::string_view window)
        {
            for (Mapped& m : g_mapped)
                if (m.start.load() == window.data())
                    m.start = nullptr;
        }
    };

    // The trace in `fd` from `at` to `end`, or to its end, read a chunk at
    // a time; a file that ends before `end` shrank.
    bool read_from(int fd, off_t at, off_t end, ParallelReader& reader, const std::string& name)
    {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const auto want = end < 0
                ? chunk.size()
                : static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), end - at));
            if (want == 0)
                return true;
            const ssize_t n = pread(fd, chunk.data(), want, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                say(name + ": " + std::strerror(errno));
                return false;
            }
            if (n == 0 && end >= 0) {
                g_shrank = true;
                return false;
            }
            if (n == 0)
                return true;
            reader.take_chunk(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            at += n;
        }
    }

    // A compressed trace, decoded on a thread of its own while the reader
    // takes what it decoded before: the first `size` bytes of what it holds,
    // or all, and then `size` is set to how many that was.
    bool read_compressed(int fd, ParallelReader& reader, const std::string& name, off_t& size)
    {
        constexpr std::size_t k_chunk_bytes = 4 << 20;
        Channel<std::string> chunks(2);
        Decoded decoded;
        std::thread decoder([&] {
            decoded = decode_file(
                fd, size, [&](std::string& chunk) { chunks.push(std::move(chunk)); }, k_chunk_bytes);
            chunks.close();
        });
        // Each chunk is a window: its lines are parsed while the next is taken.
        std::optional<std::string> last;
        while (auto chunk = chunks.pop()) {
            reader.take_window(*chunk);
            last = std::move(chunk);
        }
        decoder.join();
        // A stream damaged after its start is drawn to where it could be
        // read, as a trace cut short is.
        if (!decoded.error.empty())
            say(name + ": " + decoded.error);
        else if (decoded.trailing)
            say(name + ": the bytes after its compressed stream are no trace, and were not read");
        reader.finish(decoded.cut || !decoded.error.empty());
        if (size < 0)
            size = decoded.bytes;
        return true;
    }

} // namespace

// In memory at once: the window taken last, whose lines may still be
// parsed, and the one being taken (and for a moment the one before, until
// the helper that unmaps it has done so).  Their pages are not mapped in
// ahead: the threads that parse them fault them in side by side.
bool read_through(int fd, ParallelReader& reader, const std::string& name, off_t& size)
{
    g_shrank = false;
    struct stat st { };
    bool whole = true;
    if (compression_of_file(fd) != Compression::none)
        return read_compressed(fd, reader, name, size);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        whole = read_from(fd, 0, size, reader, name);
        reader.finish();
    } else {
        if (size < 0)
            size = st.st_size;
        const off_t end = size;
        off_t at = 0;
        Windows windows;
        // Reading ahead and unmapping take the kernel a while for each
        // page: a helper does both, off the thread that takes the lines.
        // Two chores at most wait, so that no more windows stay mapped.
        // A trace of one window has none to read ahead, and its one
        // unmapping is done here: a thread would cost it more.
        Channel<std::function<void()>> chores(2);
        const bool helped = end > k_window_bytes;
        std::thread helper;
        if (helped)
            helper = std::thread([&] {
                while (const auto chore = chores.pop())
                    (*chore)();
            });
        std::optional<std::string_view> last;
        const auto let_go = [&] {
            if (last) {
                Windows::remove(*last);
                const auto unmap = [gone = *last] {
                    (void)munmap(const_cast<char*>(gone.data()), gone.size());
                };
                if (helped)
                    chores.push(unmap);
                else
                    unmap();
            }
            last.reset();
        };
        for (; at < end && !g_shrank; at += k_window_bytes) {
            // A file shorter than it was: what is gone cannot be mapped.
            if (fstat(fd, &st) == 0 && st.st_size < std::min(end, at + k_window_bytes))
                break;
            const auto length = static_cast<std::size_t>(std::min(k_window_bytes, end - at));
            void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, at);
            if (mapped == MAP_FAILED)
                break;
            // What the next window holds is read from disk meanwhile, if it is not in memory.
            if (helped)
                chores.push([fd, next = at + k_window_bytes] {
                    (void)posix_fadvise(fd, next, k_window_bytes, POSIX_FADV_WILLNEED);
                });
            const std::string_view window(static_cast<const char*>(mapped), length);
            windows.add(window);
            reader.take_window(window);
            let_go();
            last = window;
        }
        if (at < end && !g_shrank)
            whole = read_from(fd, at, end, reader, name);
        reader.finish();
        let_go();
        chores.close();
        if (helper.joinable())
            helper.join();
    }
    if (g_shrank) {
        say(name + " shrank while it was read");
        return false;
    }
    return whole;
}

} // namespace timeline
