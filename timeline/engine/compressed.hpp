// Traces kept compressed, with libzstd or zlib: a stream decoded or
// encoded a chunk at a time, so that memory stays bounded whatever its
// length.  What a name asks for is told by its ending; what a file holds,
// by its first bytes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace timeline {

enum class Compression { none, zstd, gzip };

// What a file of this name is written as: ".zst" and ".gz" compress it.
Compression compression_named(std::string_view path);
// What a file that begins with `start` holds: zstd's or gzip's magic bytes.
Compression compression_of(std::string_view start);
// What the file in `fd` holds, by its first bytes.
Compression compression_of_file(int fd);

class Decoder {
public:
    explicit Decoder(Compression how);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Decodes from `in` into `out`, as much as either allows, leaving in
    // `in` what it did not take: the bytes written; where `in` is no part
    // of such a stream, error() is set, and they are those before the damage.
    std::size_t into(std::string_view& in, char* out, std::size_t room);
    // Whether what was taken ends where a stream may end: else it was cut short.
    bool whole() const;
    // Whether bytes that are no stream followed a whole one: they are left, as gunzip leaves them.
    bool trailing() const;
    const std::string& error() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The first `most` bytes of the trace in `fd` (all, where `most` is below
// 0), decoded where it is compressed, to `take` in chunks of about `chunk`
// bytes, which it may keep: decoded into them, they are never copied.
struct Decoded {
    off_t bytes = 0; // handed to `take`
    bool cut = false; // a compressed stream that ended inside a frame, or fewer than `most`
    bool trailing = false; // bytes that are no stream came after a whole one, and were not read
    std::string error; // why it could not be read through, or empty
};
Decoded decode_file(
    int fd, off_t most, const std::function<void(std::string&)>& take, std::size_t chunk = 1 << 20);

class Encoder {
public:
    // Hands what it makes to `out`, which is false where it could not
    // write it (with errno set).
    Encoder(Compression how, std::function<bool(std::string_view)> out);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    // False, with errno set, if it could not be written.
    bool write(std::string_view bytes);
    // Ends the stream; false as for write().
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace timeline
