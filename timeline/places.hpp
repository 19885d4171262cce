// What a read or write touched, and what the drawings call it: the
// terminal, /dev/null, "pipe 3", "socket 1", or a file by the shortest
// path that tells it apart from the drawing's other files.  And the byte
// streams that pipes, FIFOs and connected sockets are, so that a read can
// be traced to the writes it took its bytes from.
#pragma once

#include "saturating.hpp"
#include "trace.hpp"

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace timeline {

// Maps looked up by a view of an event's path, with no copy made.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
template <typename V> using ByText = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

enum class PlaceKind {
    unnamed, // recorded without -y: only the descriptor is known
    terminal,
    null, // /dev/null
    device, // another /dev path
    pipe, // "pipe:[inode]"
    fifo, // a path that a traced mknod made a FIFO
    socket, // what -y or -yy says of a socket
    file,
    other, // "anon_inode:[eventfd]" and the like
};

// A socket's two ends as -yy tells them: "UNIX-STREAM:[7->8]" is local 7,
// remote 8; "TCP:[127.0.0.1:80->127.0.0.1:51000]" likewise.  `remote` is
// empty where only one end is known ("socket:[7]", a listening socket).
struct SocketEnds {
    std::string_view local;
    std::string_view remote;
    bool datagram = false; // each send is one message, read whole
};

// Whether the drawings show `e`: a read of a file the system reads for a
// program around its own work (libraries, locale and configuration,
// /proc and /sys), or a call blocked on one, only with `all` (--all).
bool shown(const Event& e, bool all);

PlaceKind kind_of(std::string_view path);

// Whether `path`, as -y gives it, is one of the FIFOs that mknod `made`,
// as it was given them: perhaps relative.
bool names_fifo(std::string_view path, const std::vector<std::string>& made);

// A byte stream between processes: a pipe, a FIFO or a socket.
inline bool is_stream(PlaceKind kind)
{
    return kind == PlaceKind::pipe || kind == PlaceKind::fifo || kind == PlaceKind::socket;
}
SocketEnds socket_ends(std::string_view path);

// Where the bytes of a write go, and where a read takes them from: equal
// keys are one stream.  None where the place is not a stream, or a socket
// whose other end is unknown.
struct StreamKey {
    std::string_view path; // a pipe's or FIFO's key: its path, not copied
    std::string ends; // a socket's: its receiving end, then its sending one
    bool datagram = false;
    std::string_view key() const { return ends.empty() ? path : std::string_view(ends); }
};
// `kind` is the place's, as Places::kind tells it.
std::optional<StreamKey> stream_of(std::string_view path, PlaceKind kind, bool writes);

// The places of a whole drawing, gathered in its first pass: which pipes
// and sockets it uses, in the order of their first use, the first process
// at each end of a pipe, the files, and the FIFOs made during the run.
class Places {
public:
    // A read, write or copy, of one of its ends.
    void saw(std::string_view path, Proc who, bool writes);
    // A FIFO that mknod made, by the path it was given.
    void made_fifo(std::string_view path);
    // Numbers the pipes and sockets that `drawn` tells are used by drawn
    // processes, and finds each file's shortest distinguishing path.
    template <typename Drawn> void finish(Drawn&& drawn)
    {
        number(drawn);
        shorten();
    }

    struct Pipe {
        int number = 0; // 0: not drawn
        Proc writer; // the first to write into it, pid 0 if none did
        Proc reader; // the first to read from it
        bool operator==(const Pipe&) const = default;
    };

    bool is_fifo(std::string_view path) const;
    PlaceKind kind(std::string_view path) const;
    // The pipe or FIFO `path` names, if it is one that was seen.
    const Pipe* pipe(std::string_view path) const;
    // What a drawing calls the place: "pipe 2", "socket 1", "a/x";
    // "descriptor 5" for `fd` where the trace has no path (recorded
    // without -y), or "" where no descriptor is given either.
    std::string name(std::string_view path, int fd = -1) const;

    bool operator==(const Places&) const = default;

private:
    template <typename Drawn> void number(Drawn& drawn)
    {
        int pipes = 0;
        int sockets = 0;
        for (const std::string& key : order_) {
            if (auto it = pipes_.find(key); it != pipes_.end()) {
                Pipe& p = it->second;
                if (drawn(p.writer) || drawn(p.reader))
                    p.number = ++pipes;
            } else if (auto s = sockets_.find(key); s != sockets_.end()) {
                if (drawn(s->second.first) || drawn(s->second.second))
                    socket_numbers_[key] = ++sockets;
            }
        }
    }
    void shorten();
    std::string connection(std::string_view path) const;

    std::vector<std::string> order_; // pipes, FIFOs and sockets, by first use
    ByText<Pipe> pipes_; // by path: pipes and FIFOs
    ByText<std::pair<Proc, Proc>> sockets_; // by connection: first two users
    ByText<int> socket_numbers_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> files_;
    ByText<std::string> short_; // by file path
    std::vector<std::string> fifos_; // as mknod was given them
};

// The stream that a read or write moved bytes through, if it did and the
// place is one.
std::optional<StreamKey> stream_of(const Event& e, const Places& places);

// The unread bytes of every stream, as the writes that put them there, in
// order; a read takes from the front.  `Mark` is what the caller keeps of
// each write: its row, or its time.
template <typename Mark> class Streams {
public:
    struct Part {
        Proc writer;
        long offset = 0; // where in the read's bytes this part begins
        long bytes = 0;
        Mark mark{};
    };

    void wrote(const StreamKey& k, Proc writer, long bytes, const Mark& mark)
    {
        if (bytes <= 0)
            return;
        auto at = queues_.find(k.key());
        if (at == queues_.end())
            at = queues_.emplace(std::string(k.key()), std::deque<Part>()).first;
        auto& queue = at->second;
        if (!k.datagram && !queue.empty() && queue.back().writer == writer) {
            add_saturating(queue.back().bytes, bytes); // the same writer's next bytes: one part
            return;
        }
        queue.push_back({writer, 0, bytes, mark});
        // A stream that nobody traced reads keeps only its latest writes.
        if (queue.size() > k_kept)
            queue.pop_front();
    }

    // The parts of the read's `bytes`, in order; what no write explains is
    // left out (its writer was not traced, or the trace began late).
    const std::vector<Part>& read(const StreamKey& k, long bytes)
    {
        parts_.clear();
        const auto it = queues_.find(k.key());
        if (it == queues_.end())
            return parts_;
        auto& queue = it->second;
        long at = 0;
        while (at < bytes && !queue.empty()) {
            Part& front = queue.front();
            const long taken = std::min(front.bytes, bytes - at);
            parts_.push_back({front.writer, at, taken, front.mark});
            at += taken;
            front.bytes -= taken;
            // A datagram is read whole, or its rest is lost.
            if (front.bytes == 0 || k.datagram)
                queue.pop_front();
            if (k.datagram)
                break;
        }
        if (queue.empty())
            queues_.erase(it);
        return parts_;
    }

private:
    static constexpr std::size_t k_kept = 1024;
    ByText<std::deque<Part>> queues_;
    std::vector<Part> parts_;
};

} // namespace timeline
