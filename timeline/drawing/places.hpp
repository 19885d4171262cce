// What a read or write touched, and what the drawings call it: the
// terminal, /dev/null, "pipe 3", "socket 1", or a file by the shortest
// path that tells it apart from the drawing's other files.
#pragma once

#include "trace.hpp"

#include <sys/types.h>

#include <cstddef>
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
// /proc and /sys), or a call blocked on one, and a moment's wait on a
// futex or a poll, only with `all` (--all); a futex's wake, never.
bool shown(const Event& e, bool all);

PlaceKind kind_of(std::string_view path);

// The FIFOs that the trace showed made, by the paths it gave them: mknod's
// perhaps relative, -y's whole.
class Fifos {
public:
    // False where it was known already, or is no path.
    bool add(std::string_view path);
    // Whether `path`, as -y gives it, is one of them.
    bool names(std::string_view path) const;
    // As kind_of tells, but one of them is a FIFO.
    PlaceKind kind(std::string_view path) const;
    bool empty() const { return made_.empty(); }
    bool operator==(const Fifos&) const = default;

private:
    std::vector<std::string> made_;
};

// A byte stream between processes: a pipe, a FIFO or a socket.
inline bool is_stream(PlaceKind kind)
{
    return kind == PlaceKind::pipe || kind == PlaceKind::fifo || kind == PlaceKind::socket;
}
SocketEnds socket_ends(std::string_view path);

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
    Fifos fifos_;
};

} // namespace timeline
