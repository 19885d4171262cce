// Who caused what, worked out once, as the events leave the reorder
// window: which writes each read took its bytes from, which send each
// delivery came from, when each collected child had ended, and what ended
// a futex's or a poll's wait: the wake, the end of the thread joined, the
// write into a stream it watched, the connect to a socket it listened on;
// and which wait a delivery or a collection ended, by that wait's line;
// and which process made the version of a file that a read took.  The plan,
// the layout, the JSON and the summary read these links from the events;
// none of them matches streams itself.
#pragma once

#include "drawing/places.hpp"
#include "trace.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace timeline {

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

// Whether a read or write moved bytes through a stream: a message.
bool is_message(const Event& e, const Places& places);

// Whether a path of that kind is a regular file that a process can make:
// not the kernel's own, under /proc or /sys.
bool is_regular_file(std::string_view path, PlaceKind kind);

// Whether a read took bytes of a regular file that another process made
// during the run: its source is the maker.
bool takes_a_made_file(const Event& e, const Places& places);

// Links each event to what caused it, and hands it on, in the same order.
class Linker {
public:
    explicit Linker(std::function<void(Event&&)> sink);
    ~Linker();
    Linker(const Linker&) = delete;
    Linker& operator=(const Linker&) = delete;
    void take(Event&& e);

private:
    class Streams;
    void take_bytes(Event& e);
    void take_futex_wait(Event& e);
    void take_poll_wait(Event& e);
    void take_hangup(Event& e);
    void take_connect_wait(Event& e);
    void take_wait_end(Event& e);
    void take_file(Event& e);
    void take_rename(const Event& e);
    const Source* connected(std::string_view listener, const Event& wait) const;

    std::function<void(Event&&)> sink_;
    std::unique_ptr<Streams> streams_;
    Fifos fifos_;
    // The latest send of each signal by each sender, for its delivery: a
    // group kill reaches several.
    std::map<std::pair<Proc, std::string>, double> sends_;
    std::unordered_map<Proc, double> ends_; // ended and not yet collected: when
    ByText<Proc> joins_; // by the address the kernel wakes at a thread's end: the thread
    ByText<Source> wakes_; // by futex: its latest wake
    std::optional<Source> last_end_; // the latest process's end: it closed what it held
    // By process: the line of its latest wait, while nothing else of it came
    // after; a delivery or a collection that follows ended that wait.
    struct LastWait {
        std::size_t line;
        double end;
        Kind kind;
    };
    std::unordered_map<Proc, LastWait> last_wait_;
    struct Connect {
        Source by;
        std::string to; // the address it connected to, as a listener's is named
    };
    std::unordered_map<std::string, Connect> connects_; // by port: the latest connect to it
    std::unordered_map<std::string, Source> accepts_; // by port: the latest accept there
    // By path, each regular file that a traced process wrote: its latest
    // version, as its writer made it.  A file never written here was there
    // before the run: an input, which links nobody.
    ByText<Source> files_;
};

} // namespace timeline
