#include "links.hpp"

#include "saturating.hpp"

#include <algorithm>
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

PlaceKind Linker::kind(std::string_view path) const
{
    const PlaceKind k = kind_of(path);
    return k == PlaceKind::file && names_fifo(path, fifos_) ? PlaceKind::fifo : k;
}

// A read takes from the stream what the writes before it put there; a
// copy, from the stream it copies from, into the one it copies to.
void Linker::take_bytes(Event& e)
{
    if (!e.error.empty() || e.result <= 0)
        return;
    const bool copies = e.kind == Kind::copy;
    if (e.kind == Kind::read || copies) {
        const std::string_view from = copies ? std::string_view(e.text) : std::string_view(e.path);
        if (const auto in = stream_of(from, kind(from), false))
            streams_->read(*in, e.result, e.sources);
    }
    if (e.kind == Kind::write || copies)
        if (const auto out = stream_of(e.path, kind(e.path), true))
            streams_->wrote(*out, e, e.result);
}

void Linker::take(Event&& e)
{
    switch (e.kind) {
    case Kind::read:
    case Kind::write:
    case Kind::copy:
        take_bytes(e);
        break;
    case Kind::fifo_made:
        if (!e.text.empty() && std::find(fifos_.begin(), fifos_.end(), e.text) == fifos_.end())
            fifos_.push_back(e.text);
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
        ends_[who] = e.time;
        break;
    }
    case Kind::child_collected:
        if (const auto ended = ends_.find(e.whom()); ended != ends_.end()) {
            e.caused_at = ended->second;
            ends_.erase(ended);
        }
        break;
    case Kind::exec:
    case Kind::exec_failed:
    case Kind::fork:
    case Kind::thread:
    case Kind::fork_failed:
    case Kind::blocked:
    case Kind::sleep:
    case Kind::wait_signal:
    case Kind::wait_child:
    case Kind::call_interrupted:
    case Kind::superseded:
        break;
    }
    sink_(std::move(e));
}

} // namespace timeline
