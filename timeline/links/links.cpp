#include "links/links.hpp"

#include "saturating.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace timeline {

std::optional<StreamKey> stream_of(std::string_view path, PlaceKind kind, bool writes)
{
    if (kind == PlaceKind::pipe || kind == PlaceKind::fifo)
        return StreamKey{path, {}, false};
    if (kind != PlaceKind::socket)
        return std::nullopt;
    const SocketEnds ends = socket_ends(path);
    if (ends.local.empty() || ends.remote.empty())
        return std::nullopt;
    // Bytes sent from one end wait at the other: the key is the receiving
    // end, then the sending one.
    const std::string_view to = writes ? ends.remote : ends.local;
    const std::string_view from = writes ? ends.local : ends.remote;
    return StreamKey{{}, std::string(to).append("<").append(from), ends.datagram};
}

bool is_message(const Event& e, const Places& places)
{
    return e.error.empty() && e.result > 0 && (e.kind == Kind::read || e.kind == Kind::write) &&
        stream_of(e.path, places.kind(e.path), e.kind == Kind::write);
}

bool is_regular_file(std::string_view path, PlaceKind kind)
{
    return kind == PlaceKind::file && !path.starts_with("/proc/") && !path.starts_with("/sys/");
}

bool takes_a_made_file(const Event& e, const Places& places)
{
    return e.kind == Kind::read && e.error.empty() && e.result > 0 && !e.sources.empty() &&
        e.sources.back().writer != e.who() && places.kind(e.path) == PlaceKind::file;
}

// The unread bytes of every stream, as the writes that put them there, in
// order; a read takes from the front.
class Linker::Streams {
public:
    void wrote(const StreamKey& k, const Event& e, long bytes)
    {
        if (bytes <= 0)
            return;
        auto at = queues_.find(k.key());
        if (at == queues_.end())
            at = queues_.emplace(std::string(k.key()), std::deque<Source>()).first;
        auto& queue = at->second;
        if (!k.datagram && !queue.empty() && queue.back().writer == e.who()) {
            // The same writer's next bytes: one part.
            add_saturating(queue.back().bytes, bytes);
            queue.back().latest = e.time;
            return;
        }
        queue.push_back({e.who(), e.time, e.line, e.time, 0, bytes});
        // A stream that nobody traced reads keeps only its latest writes.
        if (queue.size() > k_kept)
            queue.pop_front();
    }

    // The parts of the read's `bytes`, in order; what no write explains is
    // left out (its writer was not traced, or the trace began late).
    void read(const StreamKey& k, long bytes, std::vector<Source>& parts)
    {
        const auto it = queues_.find(k.key());
        if (it == queues_.end())
            return;
        auto& queue = it->second;
        long at = 0;
        while (at < bytes && !queue.empty()) {
            Source& front = queue.front();
            const long taken = std::min(front.bytes, bytes - at);
            Source part = front;
            part.offset = at;
            part.bytes = taken;
            parts.push_back(part);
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
    }

    // The latest write whose bytes are still unread, if any.
    const Source* latest(const StreamKey& k) const
    {
        const auto it = queues_.find(k.key());
        return it == queues_.end() || it->second.empty() ? nullptr : &it->second.back();
    }

private:
    static constexpr std::size_t k_kept = 1024;
    ByText<std::deque<Source>> queues_;
};

Linker::Linker(std::function<void(Event&&)> sink)
    : sink_(std::move(sink))
    , streams_(std::make_unique<Streams>())
{
}

Linker::~Linker() = default;

// A read takes from the stream what the writes before it put there; a
// copy, from the stream it copies from, into the one it copies to.
void Linker::take_bytes(Event& e)
{
    take_file(e);
    if (e.kind == Kind::read && e.error.empty() && e.result == 0 && e.seconds > 0 &&
        stream_of(e.path, fifos_.kind(e.path), false))
        return take_hangup(e); // its end of file came when the writer let go
    if (!e.error.empty() || e.result <= 0)
        return;
    const bool copies = e.kind == Kind::copy;
    if (e.kind == Kind::read || copies) {
        const std::string_view from = copies ? std::string_view(e.text) : std::string_view(e.path);
        if (const auto in = stream_of(from, fifos_.kind(from), false))
            streams_->read(*in, e.result, e.sources);
    }
    if (e.kind == Kind::write || copies)
        if (const auto out = stream_of(e.path, fifos_.kind(e.path), true))
            streams_->wrote(*out, e, e.result);
}

namespace {

    // Past so many futexes or joins, the oldest are let go of: a program
    // that makes locks without end makes no map without end.
    constexpr std::size_t k_futexes = 1 << 16;

    // So many files written, at most, are followed at once.
    constexpr std::size_t k_files = 1 << 16;

    // Whether `t` falls within a wait that returned at `e`'s time.
    bool during(const Event& e, double t)
    {
        return e.seconds >= 0 && t >= e.time - e.seconds - k_moment && t <= e.time + k_moment;
    }

} // namespace

// A futex wait that returned was woken by the latest wake of its word by
// another, or by the end of the thread that a join waits on.
void Linker::take_futex_wait(Event& e)
{
    if (!e.error.empty() || e.seconds < 0)
        return;
    if (const auto wake = wakes_.find(e.text);
        wake != wakes_.end() && wake->second.writer != e.who() && during(e, wake->second.time)) {
        e.sources.push_back(wake->second);
        return;
    }
    if (const auto join = joins_.find(e.text); join != joins_.end())
        if (const auto ended = ends_.find(join->second); ended != ends_.end() && during(e, ended->second))
            e.sources.push_back({join->second, ended->second, e.line, ended->second, 0, 0});
}

// A wait on a stream that ended with no write, a read of its end or a
// poll that found it hung up, was woken by the last writer's close, which
// the trace does not show: most often its end, which it shows.  So the
// latest end just before, during the wait.
void Linker::take_hangup(Event& e)
{
    constexpr double k_hangup = 0.05;
    if (last_end_ && last_end_->writer != e.who() && during(e, last_end_->time) &&
        e.time - last_end_->time <= k_hangup)
        e.sources.push_back(*last_end_);
}

namespace {

    // A listening socket's port, as -yy names it: "TCP:[0.0.0.0:8000]" or
    // "TCPv6:[[::]:8000]", with no "->" to a peer; empty for another place.
    std::string_view listening_port(std::string_view path)
    {
        if (!(path.starts_with("TCP:[") || path.starts_with("TCPv6:[")) || !path.ends_with(']') ||
            path.find("->") != std::string_view::npos)
            return {};
        const auto colon = path.rfind(':');
        return colon < path.size() - 1 ? path.substr(colon + 1, path.size() - colon - 2) : std::string_view();
    }

    // Whether a listener bound to `listener` takes a connection to `to`: the
    // same port, at its own address or at any.
    bool takes(std::string_view listener, std::string_view to)
    {
        const auto address = [](std::string_view p) {
            return p.substr(p.find('[') + 1, p.rfind(':') - p.find('[') - 1);
        };
        const std::string_view mine = address(listener);
        return mine == "0.0.0.0" || mine == "[::]" || mine == address(to);
    }

} // namespace

// The latest connect during `wait` that a socket listening at `listener` took.
const Source* Linker::connected(std::string_view listener, const Event& wait) const
{
    const std::string_view port = listening_port(listener);
    if (port.empty())
        return nullptr;
    const auto it = connects_.find(std::string(port));
    if (it == connects_.end() || it->second.by.writer == wait.who() || !during(wait, it->second.by.latest) ||
        !takes(listener, it->second.to))
        return nullptr;
    return &it->second.by;
}

// An accept that waited was woken by the connect that it took; a connect
// that waited (its listener's backlog full), by the accept that made room.
void Linker::take_connect_wait(Event& e)
{
    const std::string_view port = listening_port(e.path);
    if (port.empty())
        return;
    if (e.text == "connect") {
        if (const auto accepted = accepts_.find(std::string(port)); accepted != accepts_.end() &&
            e.seconds > 0 && e.error.empty() && accepted->second.writer != e.who() &&
            during(e, accepted->second.latest))
            e.sources.push_back(accepted->second);
        // When it asked: a listener's wait may end before the connect returns.
        const double asked = e.seconds > 0 ? e.time - e.seconds : e.time;
        if (e.error.empty() || e.error == "EINPROGRESS")
            connects_.insert_or_assign(
                std::string(port), Connect{{e.who(), asked, e.line, asked, 0, 0}, e.path});
        return;
    }
    if (e.error.empty())
        accepts_.insert_or_assign(std::string(port), Source{e.who(), e.time, e.line, e.time, 0, 0});
    if (e.seconds > 0 && e.error.empty())
        if (const Source* by = connected(e.path, e))
            e.sources.push_back(*by);
}

// A poll that found a descriptor ready was woken by the latest write
// into a stream it watched that came during it, or the latest connect to
// a socket it listened on.
void Linker::take_poll_wait(Event& e)
{
    if (e.result <= 0 || e.seconds < 0)
        return;
    const Source* woke = nullptr;
    std::string_view paths = e.text;
    while (!paths.empty()) {
        const std::string_view path = paths.substr(0, paths.find('\n'));
        paths.remove_prefix(std::min(paths.size(), path.size() + 1));
        const Source* last = nullptr;
        if (const auto stream = stream_of(path, fifos_.kind(path), false))
            last = streams_->latest(*stream);
        if (last == nullptr || last->writer == e.who() || !during(e, last->latest))
            last = connected(path, e);
        if (last != nullptr && last->writer != e.who() && during(e, last->latest) &&
            (woke == nullptr || last->latest > woke->latest))
            woke = last;
    }
    if (woke != nullptr)
        e.sources.push_back(*woke);
    else if (!e.text.empty())
        take_hangup(e);
}

// A regular file that one process wrote and another then read links the
// two: the read's source is the version's maker, with the bytes it took.
// A write by another process begins a new version.
void Linker::take_file(Event& e)
{
    if (!e.error.empty() || e.result <= 0)
        return;
    const auto regular = [&](std::string_view path) { return is_regular_file(path, fifos_.kind(path)); };
    const bool copies = e.kind == Kind::copy;
    if ((e.kind == Kind::read || copies) && regular(copies ? e.text : e.path)) {
        const auto made = files_.find(copies ? std::string_view(e.text) : std::string_view(e.path));
        if (made != files_.end() && made->second.writer != e.who()) {
            Source part = made->second;
            part.bytes = e.result;
            e.sources.push_back(part);
        }
    }
    if ((e.kind == Kind::write || copies) && regular(e.path)) {
        const auto made = files_.find(e.path);
        if (made != files_.end() && made->second.writer == e.who()) {
            add_saturating(made->second.bytes, e.result);
            made->second.latest = e.time;
            return;
        }
        if (files_.size() >= k_files && made == files_.end())
            files_.clear(); // a build's worth at once; the oldest let go
        files_.insert_or_assign(e.path, Source{e.who(), e.time, e.line, e.time, 0, e.result});
    }
}

// A version follows its file's rename; an unlink ends it.  A path that the
// call gave relative is the version's whose path ends with it, and a new
// name relative is from the same folder.
void Linker::take_rename(const Event& e)
{
    auto it = files_.find(e.path);
    if (it == files_.end() && !e.path.empty() && !e.path.starts_with('/')) {
        const std::string end = "/" + e.path;
        it =
            std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first.ends_with(end); });
    }
    if (it == files_.end())
        return;
    Source made = it->second;
    std::string to = e.text;
    if (!to.empty() && !to.starts_with('/') && it->first.size() > e.path.size())
        to = it->first.substr(0, it->first.size() - e.path.size()) + to;
    files_.erase(it);
    if (!to.empty())
        files_.insert_or_assign(std::move(to), made);
}

namespace {

    // Whether an event is a wait that a signal or a child's end may have ended.
    bool is_wait(Kind k)
    {
        return k == Kind::wait_child || k == Kind::wait_signal || k == Kind::sleep || k == Kind::futex_wait ||
            k == Kind::poll_wait || k == Kind::connect_wait;
    }

    // Where a wait's call returned: some are told where they began.
    double wait_end(const Event& e)
    {
        const bool at_start =
            e.kind == Kind::wait_child || e.kind == Kind::wait_signal || e.kind == Kind::sleep;
        return at_start && e.seconds >= 0 ? e.time + e.seconds : e.time;
    }

} // namespace

// A delivery that ended a wait, or a collection, follows that wait's
// event with nothing else of its process between, but the interruption of
// that same call and its stretches off the CPU.
void Linker::take_wait_end(Event& e)
{
    const auto last = last_wait_.find(e.who());
    if (is_wait(e.kind)) {
        last_wait_.insert_or_assign(e.who(), LastWait{e.line, wait_end(e), e.kind});
        return;
    }
    if (last == last_wait_.end())
        return;
    constexpr double k_same_stamp = 1e-7;
    if ((e.kind == Kind::call_interrupted && std::abs(e.time - last->second.end) < k_same_stamp) ||
        e.kind == Kind::off_cpu) // the scheduler's word on that same call
        return;
    if ((e.kind == Kind::signal_arrived && e.woke) ||
        (e.kind == Kind::child_collected && last->second.kind == Kind::wait_child))
        e.ends_wait = last->second.line;
    last_wait_.erase(last);
}

void Linker::take(Event&& e)
{
    take_wait_end(e);
    switch (e.kind) {
    case Kind::read:
    case Kind::write:
    case Kind::copy:
        take_bytes(e);
        break;
    case Kind::fifo_made:
        fifos_.add(e.text);
        break;
    case Kind::signal_sent:
        if (e.error.empty())
            sends_[{e.who(), e.signal}] = e.time;
        break;
    case Kind::signal_arrived:
        if (const auto sent = sends_.find({e.whom(), e.signal}); sent != sends_.end() && e.other > 0)
            e.caused_at = sent->second;
        break;
    case Kind::exited:
    case Kind::killed: {
        // A process that has ended sends nothing more.
        const Proc who = e.who();
        for (auto it = sends_.lower_bound({who, ""}); it != sends_.end() && it->first.first == who;)
            it = sends_.erase(it);
        last_end_ = Source{who, e.time, e.line, e.time, 0, 0};
        if (ends_.size() >= k_futexes)
            ends_.clear(); // threads, which nobody collects
        ends_[who] = e.time;
        break;
    }
    case Kind::child_collected:
        if (const auto ended = ends_.find(e.whom()); ended != ends_.end()) {
            e.caused_at = ended->second;
            ends_.erase(ended);
        }
        break;
    case Kind::thread:
        if (!e.text.empty()) {
            if (joins_.size() >= k_futexes)
                joins_.clear();
            joins_.insert_or_assign(e.text, e.whom());
        }
        break;
    case Kind::futex_wake:
        if (wakes_.size() >= k_futexes)
            wakes_.clear();
        wakes_.insert_or_assign(e.text, Source{e.who(), e.time, e.line, e.time, 0, 0});
        break;
    case Kind::futex_wait:
        take_futex_wait(e);
        break;
    case Kind::poll_wait:
        take_poll_wait(e);
        break;
    case Kind::connect_wait:
        take_connect_wait(e);
        break;
    case Kind::renamed:
        take_rename(e);
        break;
    case Kind::exec:
    case Kind::exec_failed:
    case Kind::fork:
    case Kind::fork_failed:
    case Kind::blocked:
    case Kind::sleep:
    case Kind::wait_signal:
    case Kind::wait_child:
    case Kind::call_interrupted:
    case Kind::superseded:
    case Kind::off_cpu:
        break;
    }
    sink_(std::move(e));
}

} // namespace timeline
