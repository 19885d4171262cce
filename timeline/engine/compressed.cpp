#include "engine/compressed.hpp"

#include <unistd.h>
#if TIMELINE_HAS_ZLIB
#include <zlib.h>
#endif
#if TIMELINE_HAS_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace timeline {

namespace {

    constexpr std::size_t k_out_bytes = 1 << 20;
    // zstd's frame, and gzip's member, begin so.
    constexpr std::string_view k_zstd_magic = "\x28\xb5\x2f\xfd";
    constexpr std::string_view k_gzip_magic = "\x1f\x8b";
#if TIMELINE_HAS_ZLIB
    // gzip's header and trailer around deflate's stream, for zlib.
    constexpr int k_gzip_window = 15 + 16;
    // zlib counts its buffers in unsigned ints.
    constexpr std::size_t k_zlib_most = std::numeric_limits<uInt>::max();
#endif
#if !TIMELINE_HAS_ZSTD
    constexpr const char* k_no_zstd = "this timeline was built without libzstd";
#endif
#if !TIMELINE_HAS_ZLIB
    constexpr const char* k_no_zlib = "this timeline was built without zlib";
#endif

} // namespace

Compression compression_named(std::string_view path)
{
    return path.ends_with(".zst") ? Compression::zstd
        : path.ends_with(".gz")   ? Compression::gzip
                                  : Compression::none;
}

Compression compression_of(std::string_view start)
{
    return start.starts_with(k_zstd_magic) ? Compression::zstd
        : start.starts_with(k_gzip_magic)  ? Compression::gzip
                                           : Compression::none;
}

Compression compression_of_file(int fd)
{
    std::array<char, 4> start{};
    const ssize_t got = pread(fd, start.data(), start.size(), 0);
    return compression_of(
        std::string_view(start.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0))));
}

struct Decoder::State {
    Compression how;
#if TIMELINE_HAS_ZSTD
    ZSTD_DStream* zstd = nullptr;
#endif
#if TIMELINE_HAS_ZLIB
    z_stream gzip{};
    bool gzip_open = false;
#endif
    // zstd: the frame ends at the last byte taken; gzip: the member does.
    bool at_end = true;
    bool made = false; // a stream has begun
    bool trailing = false;
    std::string error;

    explicit State(Compression h)
        : how(h)
    {
#if TIMELINE_HAS_ZSTD
        if (how == Compression::zstd)
            zstd = ZSTD_createDStream();
#endif
#if TIMELINE_HAS_ZLIB
        if (how == Compression::gzip)
            gzip_open = inflateInit2(&gzip, k_gzip_window) == Z_OK;
#endif
    }
    ~State()
    {
#if TIMELINE_HAS_ZSTD
        if (zstd != nullptr)
            ZSTD_freeDStream(zstd);
#endif
#if TIMELINE_HAS_ZLIB
        if (gzip_open)
            inflateEnd(&gzip);
#endif
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // From `in` into `out`, as much as either allows; what it took is
    // gone from `in`.  The bytes written, or none with `error` set.  (A
    // build with neither library uses none of them.)
    std::size_t into(
        [[maybe_unused]] std::string_view& in, [[maybe_unused]] char* out, [[maybe_unused]] std::size_t room)
    {
        if (how == Compression::zstd) {
#if !TIMELINE_HAS_ZSTD
            return fail(k_no_zstd);
#else
            if (zstd == nullptr)
                return fail("out of memory");
            // A block at most at a time: each is handed on before the next is
            // decoded, so that a damage loses no block before it.
            ZSTD_inBuffer from{in.data(), in.size(), 0};
            ZSTD_outBuffer to{out, std::min(room, ZSTD_DStreamOutSize()), 0};
            const std::size_t left = ZSTD_decompressStream(zstd, &to, &from);
            if (ZSTD_isError(left) != 0) {
                if (after_a_whole_stream())
                    return 0;
                fail("not a zstd stream, or a damaged one");
                return to.pos; // what it made before the damage
            }
            in.remove_prefix(from.pos);
            at_end = left == 0;
            made = true;
            return to.pos;
#endif
        }
#if !TIMELINE_HAS_ZLIB
        return fail(k_no_zlib);
#else
        if (!gzip_open)
            return fail("out of memory");
        // A member ended, and another follows: as gunzip, it goes on.
        if (at_end && gzip.total_in > 0 && !in.empty() && inflateReset(&gzip) != Z_OK)
            return fail("not a gzip stream, or a damaged one");
        const std::size_t part = std::min(in.size(), k_zlib_most);
        gzip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        gzip.avail_in = static_cast<uInt>(part);
        gzip.next_out = reinterpret_cast<Bytef*>(out);
        gzip.avail_out = static_cast<uInt>(std::min(room, k_zlib_most));
        const uInt had = gzip.avail_out;
        const int status = inflate(&gzip, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            if (had == gzip.avail_out && after_a_whole_stream())
                return 0;
            fail("not a gzip stream, or a damaged one");
            return had - gzip.avail_out; // what it made before the damage
        }
        in.remove_prefix(part - gzip.avail_in);
        at_end = status == Z_STREAM_END;
        made = true;
        return had - gzip.avail_out;
#endif
    }

    // Bytes that begin no stream, after a whole one: not read, and no damage.
    bool after_a_whole_stream()
    {
        trailing = made && at_end;
        return trailing;
    }

    std::size_t fail(std::string why)
    {
        error = std::move(why);
        return 0;
    }
};

Decoder::Decoder(Compression how)
    : state_(std::make_unique<State>(how))
{
}

Decoder::~Decoder() = default;

std::size_t Decoder::into(std::string_view& in, char* out, std::size_t room)
{
    if (!state_->error.empty())
        return 0;
    if (state_->how == Compression::none) {
        const std::size_t n = std::min(in.size(), room);
        std::copy_n(in.data(), n, out);
        in.remove_prefix(n);
        return n;
    }
    return state_->into(in, out, room);
}

bool Decoder::whole() const { return state_->at_end; }

bool Decoder::trailing() const { return state_->trailing; }

const std::string& Decoder::error() const { return state_->error; }

Decoded decode_file(int fd, off_t most, const std::function<void(std::string&)>& take, std::size_t chunk)
{
    Decoded out;
    // No more read, nor made ready, at once than is asked: a probe of a
    // trace's start costs no mebibyte of buffers.
    constexpr std::size_t k_read_bytes = 1 << 20;
    std::vector<char> read(most >= 0 ? std::min(k_read_bytes, static_cast<std::size_t>(most)) : k_read_bytes);
    if (most >= 0)
        chunk = std::min(chunk, static_cast<std::size_t>(most));
    Decoder decoding(compression_of_file(fd));
    std::string plain;
    std::size_t filled = 0;
    const auto hand_on = [&] {
        plain.resize(filled);
        if (!plain.empty())
            take(plain);
        plain.clear();
        filled = 0;
    };
    std::string_view in;
    for (off_t at = 0; most < 0 || out.bytes < most;) {
        if (in.empty()) {
            const ssize_t n = pread(fd, read.data(), read.size(), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                out.error = std::strerror(errno);
                break;
            }
            if (n == 0) {
                // Inside a frame: strace was killed, or the file is still being written.
                out.cut = !decoding.whole() || (most >= 0 && out.bytes < most);
                break;
            }
            at += n;
            in = std::string_view(read.data(), static_cast<std::size_t>(n));
        }
        if (plain.size() < chunk)
            plain.resize(chunk);
        std::size_t room = chunk - filled;
        if (most >= 0)
            room = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(room), most - out.bytes));
        const std::size_t made = decoding.into(in, plain.data() + filled, room);
        filled += made;
        out.bytes += static_cast<off_t>(made);
        if (!decoding.error().empty()) {
            out.error = decoding.error();
            break;
        }
        if (decoding.trailing()) {
            out.trailing = true;
            break;
        }
        if (filled == chunk)
            hand_on();
    }
    hand_on();
    return out;
}

struct Encoder::State {
    Compression how;
    std::function<bool(std::string_view)> sink;
#if TIMELINE_HAS_ZSTD
    ZSTD_CStream* zstd = nullptr;
#endif
#if TIMELINE_HAS_ZLIB
    z_stream gzip{};
    bool gzip_open = false;
#endif
    std::vector<char> out = std::vector<char>(k_out_bytes);

    State(Compression h, std::function<bool(std::string_view)> s)
        : how(h)
        , sink(std::move(s))
    {
        // zstd's level 3 and gzip's 6, their own defaults: a build's trace
        // shrinks about tenfold, written faster than strace writes it.
#if TIMELINE_HAS_ZSTD
        if (how == Compression::zstd) {
            zstd = ZSTD_createCStream();
            // A checksum in each frame: a saved trace that was changed is told.
            if (zstd != nullptr)
                (void)ZSTD_CCtx_setParameter(zstd, ZSTD_c_checksumFlag, 1);
        }
#endif
#if TIMELINE_HAS_ZLIB
        if (how == Compression::gzip)
            gzip_open = deflateInit2(&gzip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, k_gzip_window, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK;
#endif
    }
    ~State()
    {
#if TIMELINE_HAS_ZSTD
        if (zstd != nullptr)
            ZSTD_freeCStream(zstd);
#endif
#if TIMELINE_HAS_ZLIB
        if (gzip_open)
            deflateEnd(&gzip);
#endif
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

#if TIMELINE_HAS_ZSTD
    bool zstd_step(std::string_view in, ZSTD_EndDirective mode)
    {
        if (zstd == nullptr)
            return no_memory();
        ZSTD_inBuffer from{in.data(), in.size(), 0};
        for (;;) {
            ZSTD_outBuffer to{out.data(), out.size(), 0};
            const std::size_t left = ZSTD_compressStream2(zstd, &to, &from, mode);
            if (ZSTD_isError(left) != 0)
                return no_memory();
            if (to.pos > 0 && !sink(std::string_view(out.data(), to.pos)))
                return false;
            if (mode == ZSTD_e_end ? left == 0 : from.pos == from.size)
                return true;
        }
    }
#endif

#if TIMELINE_HAS_ZLIB
    bool gzip_step(std::string_view in, int flush)
    {
        if (!gzip_open)
            return no_memory();
        do {
            const std::size_t part = std::min(in.size(), k_zlib_most);
            gzip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            gzip.avail_in = static_cast<uInt>(part);
            const int mode = part == in.size() ? flush : Z_NO_FLUSH;
            int status = Z_OK;
            do {
                gzip.next_out = reinterpret_cast<Bytef*>(out.data());
                gzip.avail_out = static_cast<uInt>(out.size());
                status = deflate(&gzip, mode);
                if (status == Z_STREAM_ERROR)
                    return no_memory();
                const std::size_t made = out.size() - gzip.avail_out;
                if (made > 0 && !sink(std::string_view(out.data(), made)))
                    return false;
            } while (gzip.avail_out == 0 || (mode == Z_FINISH && status != Z_STREAM_END));
            in.remove_prefix(part);
        } while (!in.empty());
        return true;
    }
#endif

    static bool no_memory()
    {
        errno = ENOMEM;
        return false;
    }

    [[maybe_unused]] static bool not_built()
    {
        errno = ENOTSUP;
        return false;
    }
};

Encoder::Encoder(Compression how, std::function<bool(std::string_view)> out)
    : state_(std::make_unique<State>(how, std::move(out)))
{
}

Encoder::~Encoder() = default;

// A build without the library is refused a name that asks for it before
// anything is written: here it writes nothing.
bool Encoder::write(std::string_view bytes)
{
    switch (state_->how) {
    case Compression::zstd:
#if TIMELINE_HAS_ZSTD
        return state_->zstd_step(bytes, ZSTD_e_continue);
#else
        return State::not_built();
#endif
    case Compression::gzip:
#if TIMELINE_HAS_ZLIB
        return state_->gzip_step(bytes, Z_NO_FLUSH);
#else
        return State::not_built();
#endif
    case Compression::none:
        return state_->sink(bytes);
    }
    return true;
}

bool Encoder::finish()
{
    switch (state_->how) {
    case Compression::zstd:
#if TIMELINE_HAS_ZSTD
        return state_->zstd_step({}, ZSTD_e_end);
#else
        return State::not_built();
#endif
    case Compression::gzip:
#if TIMELINE_HAS_ZLIB
        return state_->gzip_step({}, Z_FINISH);
#else
        return State::not_built();
#endif
    case Compression::none:
        return true;
    }
    return true;
}

} // namespace timeline
