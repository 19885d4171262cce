// The user side of the BPF recorder, with libbpf: what the kernel must
// allow, the program loaded with the call table, and the ring drained.
#include "bpf/recorder.hpp"

#include "built_types.h"
#include "record.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

namespace timeline {

namespace {

    // libbpf's last complaint, kept for the user; its log is not theirs.
    std::string g_complaint;

    int keep_complaint(enum libbpf_print_level level, const char* format, va_list args)
    {
        // TIMELINE_BPF_LOG=1 shows libbpf's whole log, the verifier's with it.
        if (const char* log = std::getenv("TIMELINE_BPF_LOG"); log != nullptr && *log == '1') {
            va_list copy;
            va_copy(copy, args);
            (void)std::vfprintf(stderr, format, copy);
            va_end(copy);
        }
        if (level == LIBBPF_DEBUG)
            return 0;
        std::array<char, 512> line{};
        const int n = std::vsnprintf(line.data(), line.size(), format, args);
        std::string text(
            line.data(), n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), line.size() - 1) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (!text.empty())
            g_complaint = text.starts_with("libbpf: ") ? text.substr(8) : text;
        return 0;
    }

    // Whether this process may load tracing programs: CAP_SYS_ADMIN, or
    // CAP_BPF with CAP_PERFMON.
    bool may_trace()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        std::array<__user_cap_data_struct, 2> data{};
        if (syscall(SYS_capget, &header, data.data()) != 0)
            return geteuid() == 0;
        const auto has = [&](unsigned cap) {
            return (data.at(cap / 32).effective & (1U << (cap % 32))) != 0;
        };
        constexpr unsigned k_sys_admin = 21;
        constexpr unsigned k_perfmon = 38;
        constexpr unsigned k_bpf = 39;
        return has(k_sys_admin) || (has(k_bpf) && has(k_perfmon));
    }

    // The inode of timeline's PID namespace, which names it to the kernel:
    // the trace names processes as that namespace does.
    unsigned namespace_inode()
    {
        struct stat st { };
        return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned>(st.st_ino) : 0;
    }

    std::int64_t now_ns(clockid_t clock)
    {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // The ring's size: 32 MiB where reads and writes are kept whole, 4
    // where only the drawing's bytes are; or as the tests ask, to force a
    // drop, up to 64.  The kernel makes each page of it before the command
    // can start: 64 MiB cost 30 ms more than 16.  Drained every 2 ms, and
    // only copied, 16 MiB lose nothing of a long dd of 4 kB blocks, whole,
    // beside busy loops on every core, but a timeline built with sanitizers
    // loses the start of one; 4 lose nothing of one of 64-byte blocks.
    constexpr std::uint32_t k_most_ring_bytes = 64U << 20;
    constexpr std::uint32_t k_ring_bytes = 32U << 20;
    constexpr std::uint32_t k_small_ring_bytes = 4U << 20;
    // The kernel's types that the recorder uses, as a file for libbpf, where
    // this kernel is the one that timeline was built on: its notes, which
    // hold its build ID, are those of the build's.  -1 elsewhere.
    int built_types()
    {
        if (k_built_notes_size == 0)
            return -1;
        std::array<char, 4096> notes{};
        const int in = open("/sys/kernel/notes", O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return -1;
        const ssize_t got = read(in, notes.data(), notes.size());
        close(in);
        if (got != static_cast<ssize_t>(k_built_notes_size) ||
            std::memcmp(notes.data(), k_built_notes, k_built_notes_size) != 0)
            return -1;
        const int out = memfd_create("timeline-kernel-types", MFD_CLOEXEC);
        if (out >= 0 &&
            write(out, k_built_types, k_built_types_size) != static_cast<ssize_t>(k_built_types_size)) {
            close(out);
            return -1;
        }
        return out;
    }

    // The most tids the kernel gives out, from pid_max.
    std::uint32_t pid_max()
    {
        constexpr std::uint32_t k_default_pid_max = 1U << 22; // the kernel's most on 64 bits
        std::uint32_t pid_max = k_default_pid_max;
        std::array<char, 32> text{};
        if (std::FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
            if (std::fgets(text.data(), text.size(), f) != nullptr) {
                const std::string_view digits(text.data(), std::strcspn(text.data(), "\n"));
                std::uint32_t value = 0;
                if (const auto [end, error] =
                        std::from_chars(digits.data(), digits.data() + digits.size(), value);
                    error == std::errc() && end == digits.data() + digits.size() && value > 0)
                    pid_max = value;
            }
            (void)std::fclose(f);
        }
        return pid_max;
    }

    std::uint32_t ring_bytes(int string_bytes)
    {
        const char* asked = std::getenv("TIMELINE_BPF_RING_BYTES");
        const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
        if (asked == nullptr || *asked == '\0')
            return string_bytes >= TL_DATA_MAX ? k_ring_bytes : k_small_ring_bytes;
        unsigned long n = std::strtoul(asked, nullptr, 10);
        unsigned long size = page;
        while (size < n && size < k_most_ring_bytes)
            size <<= 1U;
        return static_cast<std::uint32_t>(size);
    }

    constexpr std::size_t k_batch_bytes = 1U << 20;

    class Loaded final : public BpfRecorder {
    public:
        Loaded(record_bpf* skel, ring_buffer* ring)
            : skel_(skel)
            , ring_(ring)
            , realtime_(now_ns(CLOCK_REALTIME))
            , monotonic_(now_ns(CLOCK_MONOTONIC))
        {
        }
        ~Loaded() override
        {
            // Detached and unloaded here; the kernel does so too, however timeline ends.
            const int holder = hold_links();
            ring_buffer__free(ring_);
            record_bpf__destroy(skel_);
            if (holder >= 0)
                close(holder);
        }
        Loaded(const Loaded&) = delete;
        Loaded& operator=(const Loaded&) = delete;

        int fd() const override { return ring_buffer__epoll_fd(ring_); }

        void follow(pid_t pid) override
        {
            start_ = now_ns(CLOCK_MONOTONIC);
            __atomic_store_n(&skel_->bss->seed_vtid, pid, __ATOMIC_SEQ_CST);
        }

        bool drain(std::string& out) override
        {
            out_ = &out;
            const int taken = ring_buffer__consume(ring_);
            out_ = nullptr;
            return taken < 0;
        }

        bool idle() const override
        {
            __u32 key = 0;
            // Asked once the command's first process is reaped, whose exec,
            // if it came at all, has seeded the map.
            return bpf_map__get_next_key(skel_->maps.followed, nullptr, &key, sizeof key) != 0;
        }

        BpfDrops drops() const override
        {
            std::array<__u64, 2> values{};
            for (__u32 k = 0; k < 2; ++k)
                (void)bpf_map__lookup_elem(
                    skel_->maps.dropped, &k, sizeof k, &values.at(k), sizeof(__u64), 0);
            const double first =
                values[0] == 0 ? 0 : static_cast<double>(static_cast<std::int64_t>(values[1]) - start_) / 1e9;
            return {values[0], first > 0 ? first : 0};
        }

        StraceLines lines() const override { return {realtime_, monotonic_}; }

        // Only copied here: writing the lines, as much as ten times as long
        // for a write of 4 kB, is done as far behind as it must be, where
        // it leaves the ring to fill.
        static int take(void* self, void* data, std::size_t size)
        {
            auto* me = static_cast<Loaded*>(self);
            me->out_->append(static_cast<const char*>(data), size);
            // A batch at most: the rest waits for the next drain.
            return me->out_->size() >= k_batch_bytes ? -1 : 0;
        }

        ring_buffer*& ring() { return ring_; }

    private:
        // The kernel waits out a grace period when the sleepable program is
        // detached, a tenth of a second or so, before the drawing could
        // begin.  A child of ours holds the links, and only them, until we
        // have let go, then ends and bears that wait.  Its gate, or -1.
        int hold_links() const
        {
            std::vector<int> keep;
            for (int i = 0; i < skel_->skeleton->prog_cnt; ++i)
                if (bpf_link* link = *skel_->skeleton->progs[i].link; link != nullptr)
                    keep.push_back(bpf_link__fd(link));
            int gate[2];
            if (pipe2(gate, O_CLOEXEC) != 0)
                return -1;
            keep.push_back(gate[0]);
            std::sort(keep.begin(), keep.end());
            const pid_t holder = fork();
            if (holder == 0) {
                // Nothing else of ours held open: a reader of our output sees its end when we end.
                unsigned from = 0;
                for (const int fd : keep) {
                    if (fd > static_cast<int>(from))
                        (void)syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0);
                    from = static_cast<unsigned>(fd) + 1;
                }
                (void)syscall(SYS_close_range, from, ~0U, 0);
                char byte = 0;
                while (read(gate[0], &byte, 1) < 0 && errno == EINTR) { }
                _exit(0);
            }
            close(gate[0]);
            if (holder < 0) {
                close(gate[1]);
                return -1;
            }
            return gate[1];
        }

        record_bpf* skel_;
        ring_buffer* ring_;
        std::int64_t realtime_; // CLOCK_REALTIME when CLOCK_MONOTONIC said monotonic_
        std::int64_t monotonic_;
        std::string* out_ = nullptr;
        std::int64_t start_ = 0;
    };

} // namespace

std::unique_ptr<BpfRecorder> BpfRecorder::open(std::string& why, int string_bytes)
{
    libbpf_set_print(keep_complaint);
    if (!may_trace()) {
        why = "needs root, or CAP_BPF and CAP_PERFMON";
        return nullptr;
    }
    const char* asked_btf = std::getenv("TIMELINE_BPF_BTF");
    const std::string btf =
        asked_btf != nullptr && *asked_btf != '\0' ? asked_btf : "/sys/kernel/btf/vmlinux";
    if (access(btf.c_str(), R_OK) != 0) {
        why = "the kernel's types (BTF) are not there: " + btf + ": " + std::strerror(errno);
        return nullptr;
    }
    bpf_object_open_opts options{};
    options.sz = sizeof options;
    // The types asked for; else those built in, on the kernel they were taken
    // from, which spares libbpf a search of the whole of the kernel's.
    const bool asked = asked_btf != nullptr && *asked_btf != '\0';
    const int built = asked ? -1 : built_types();
    const std::string built_path = "/proc/self/fd/" + std::to_string(built);
    options.btf_custom_path = asked ? btf.c_str() : built >= 0 ? built_path.c_str() : nullptr;
    const struct Closed {
        int fd;
        ~Closed()
        {
            if (fd >= 0)
                close(fd);
        }
    } closed{built};
    // A kernel that lets no raw tracepoint's program sleep loads the
    // recorder without the one that brings written pages in: their bytes
    // may then be missing, as strace shows memory it cannot read.
    record_bpf* skel = nullptr;
    for (const bool sleeps : {true, false}) {
        skel = record_bpf__open_opts(&options);
        if (skel == nullptr) {
            why = "the recorder could not be opened: " +
                (g_complaint.empty() ? std::string(std::strerror(errno)) : g_complaint);
            return nullptr;
        }
        skel->rodata->ns_inum = namespace_inode();
        skel->rodata->data_max = static_cast<__u32>(std::clamp(string_bytes, 1, TL_DATA_MAX));
        (void)bpf_map__set_max_entries(skel->maps.events, ring_bytes(string_bytes));
        // The followed threads' bits, one for each tid; their map no
        // larger than the tids there can be: its buckets are made at load.
        const std::uint32_t tids = pid_max();
        (void)bpf_map__set_max_entries(skel->maps.following, (tids + 63) / 64);
        (void)bpf_map__set_max_entries(
            skel->maps.followed, std::min(tids, bpf_map__max_entries(skel->maps.followed)));
        if (sleeps)
            (void)bpf_program__set_flags(skel->progs.fault_in, BPF_F_SLEEPABLE);
        else
            (void)bpf_program__set_autoload(skel->progs.fault_in, false);
        g_complaint.clear();
        if (record_bpf__load(skel) == 0)
            break;
        const int error = errno;
        record_bpf__destroy(skel);
        skel = nullptr;
        if (!sleeps) {
            why = "the kernel's verifier refuses the recorder: " +
                (g_complaint.empty() ? std::string(std::strerror(error)) : g_complaint);
            return nullptr;
        }
    }
    for (const BpfCall& call : bpf_calls()) {
        tl_call entry{};
        entry.traced = 1;
        const auto any = [](const tl_take(&end)[TL_CAPTURES], auto&& is) {
            return std::any_of(std::begin(end), std::end(end), is);
        };
        entry.touches = any(call.enter, [](const tl_take& t) {
            return t.what == TL_BUF || t.what == TL_STR || t.what == TL_ARGV || t.what == TL_IOV ||
                t.what == TL_MSG;
        });
        const auto captures = [](const tl_take& t) { return t.what != TL_NONE; };
        entry.takes = (any(call.enter, captures) ? TL_TAKES_AT_ENTRY : 0) |
            (any(call.exit, captures) ? TL_TAKES_AT_EXIT : 0);
        std::memcpy(entry.enter, call.enter, sizeof entry.enter);
        std::memcpy(entry.exit, call.exit, sizeof entry.exit);
        const auto nr = static_cast<__u32>(call.nr);
        (void)bpf_map__update_elem(skel->maps.calls, &nr, sizeof nr, &entry, sizeof entry, BPF_ANY);
    }
    // Each end of a call goes on in the one program that reads its captures.
    const __u32 first = 0;
    const int captures = bpf_program__fd(skel->progs.captures);
    if (bpf_map__update_elem(skel->maps.then, &first, sizeof first, &captures, sizeof captures, BPF_ANY) !=
        0) {
        why = "the recorder's programs could not be joined: " + std::string(std::strerror(errno));
        record_bpf__destroy(skel);
        return nullptr;
    }
    if (record_bpf__attach(skel) != 0) {
        why = "the kernel refuses the recorder's tracepoints: " + std::string(std::strerror(errno));
        record_bpf__destroy(skel);
        return nullptr;
    }
    auto loaded = std::make_unique<Loaded>(skel, nullptr);
    loaded->ring() = ring_buffer__new(bpf_map__fd(skel->maps.events), Loaded::take, loaded.get(), nullptr);
    if (loaded->ring() == nullptr) {
        why = "the recorder's ring could not be read: " + std::string(std::strerror(errno));
        return nullptr;
    }
    return loaded;
}

} // namespace timeline
