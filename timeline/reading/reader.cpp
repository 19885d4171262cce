#include "reading/reader.hpp"

#include "drawing/places.hpp"
#include "links/links.hpp"
#include "reading/handlers.hpp"
#include "reading/numbers.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace timeline {

// Joins the calls that strace split in two, and hands each line, or each
// call once whole, to the handler of its family.
class Reader::Impl {
public:
    Impl(std::function<void(Event&&)> sink, FifoTest fifos);
    void take(const LineEntry& entry);
    void finish(bool cut);

private:
    Linker linker_; // the events leave the reorder window through it

public:
    Context c;

private:
    // A call that strace split in two, as its first half said it.
    struct SplitCall {
        std::string name;
        const CallInfo* info;
        std::string args;
        double start;
        std::size_t start_line;
        Window::Held held;
    };

    void take_line(const LineEntry& entry, std::size_t at);
    void on_line(const LineEntry& entry, std::size_t at);
    void take_complete(const LineEntry& entry, std::size_t at);
    void take_unfinished(const LineEntry& entry, std::size_t at);
    void take_resumed(const LineEntry& entry, std::size_t at);
    void on_superseded(const TraceLine& line, std::size_t at);
    void on_off_cpu(const TraceLine& line, std::size_t at);
    void on_call(const Call& call, pid_t pid);
    void on_unfinished(const SplitCall& open, pid_t pid);
    void give_up(Window::Held held, const Reason& why);
    std::span<const std::string_view> split(const CallInfo* info, std::string_view text);

    std::size_t number_ = 0; // the line being read
    Execs execs_{c};
    Signals signals_{c};
    Sleeps sleeps_{c};
    Ends ends_{c, signals_, sleeps_};
    std::unordered_map<pid_t, SplitCall> pending_; // calls split in two, by pid
    std::vector<std::string_view> args_; // a call's arguments, where the parser did not split them
};

Reader::Impl::Impl(std::function<void(Event&&)> sink, FifoTest fifos)
    : linker_(std::move(sink))
    , c([this](Event&& e) { linker_.take(std::move(e)); },
          [this](Window::Held held, const Reason& why) { give_up(held, why); })
{
    c.fifo_test = std::move(fifos);
}

void Reader::Impl::take(const LineEntry& entry)
{
    if (!entry.line) {
        if (entry.unparsed > 0)
            c.unparsed(number_ + 1, entry.unparsed);
        number_ += entry.empty + entry.unparsed;
        c.stats.lines += entry.unparsed;
        return;
    }
    ++c.stats.lines;
    take_line(entry, ++number_);
    c.window.release(number_);
}

void Reader::Impl::finish(bool cut)
{
    c.stats.cut = cut;
    // Calls still open when the trace stopped: what began is shown.
    for (auto& [pid, open] : pending_)
        on_unfinished(open, pid);
    pending_.clear();
    execs_.flush_all();
    signals_.settle_all();
    sleeps_.finish();
    ends_.finish();
    c.window.finish(number_);
}

// What was held for `why` will not come in time: what is known is shown.
void Reader::Impl::give_up(Window::Held held, const Reason& why)
{
    switch (why.what) {
    case Waiting::misses:
        return execs_.flush(why.pid);
    case Waiting::delivery:
        return signals_.settle(why.pid, std::nullopt);
    case Waiting::exit:
        return ends_.end_by_exit(why.pid);
    case Waiting::sleep:
    case Waiting::restart:
        return sleeps_.given_up(held, why);
    case Waiting::call:
        if (auto open = pending_.find(why.pid); open != pending_.end() && open->second.held == held)
            open->second.held = c.window.none();
        return c.window.unhold(held);
    }
}

void Reader::Impl::take_line(const LineEntry& entry, std::size_t at)
{
    const TraceLine& l = *entry.line;
    on_line(entry, at);
    switch (l.form) {
    case TraceLine::Form::complete:
        return take_complete(entry, at);
    case TraceLine::Form::unfinished:
        return take_unfinished(entry, at);
    case TraceLine::Form::resumed:
        return take_resumed(entry, at);
    case TraceLine::Form::signal:
        return signals_.on_delivery(l, at);
    case TraceLine::Form::stopped:
        return signals_.settle(l.pid, Fate::stopped);
    case TraceLine::Form::exited:
    case TraceLine::Form::killed:
        return ends_.on_end(l, at);
    case TraceLine::Form::superseded:
        return on_superseded(l, at);
    case TraceLine::Form::off_cpu:
        return on_off_cpu(l, at);
    case TraceLine::Form::ignored:
        return;
    }
}

// What every line tells, whatever its call: who was alive, and that
// nothing else happened during the calls before it.
void Reader::Impl::on_line(const LineEntry& entry, std::size_t at)
{
    const TraceLine& l = *entry.line;
    c.stats.pids_missing = c.stats.pids_missing || !l.has_pid;
    c.stats.times_missing = c.stats.times_missing || !l.has_time;
    if (l.bad_duration && c.stats.bad_durations++ == 0)
        c.stats.first_bad_duration = at;
    const bool ends = l.form == TraceLine::Form::exited || l.form == TraceLine::Form::killed;
    c.processes.seen(l.pid, at, ends);
    if (ends && !c.delivered.empty())
        c.delivered.erase(l.pid);
    // A line means nothing else happened during the calls before it.
    if (l.has_time)
        sleeps_.end_open(l.time);
    if (l.form != TraceLine::Form::signal && !c.interrupted.empty())
        std::erase(c.interrupted, l.pid);
    sleeps_.on_line(l.pid, l.form == TraceLine::Form::signal ? l.name : std::string_view());
    if (entry.call == nullptr || entry.call->family != Family::exec)
        execs_.flush(l.pid);
}

// A call's arguments, as many as its family reads, split now.
std::span<const std::string_view> Reader::Impl::split(const CallInfo* info, std::string_view text)
{
    split_args(text, args_, info == nullptr ? 0 : args_read(*info));
    return args_;
}

void Reader::Impl::take_complete(const LineEntry& entry, std::size_t at)
{
    const TraceLine& l = *entry.line;
    if (entry.call == nullptr)
        return; // a call this reader does not draw
    Call call{l.name, entry.call, l.args, {}, entry.io ? &*entry.io : nullptr, l.outcome, l.time, at, l.time,
        at, false, l.duration};
    call.args = entry.args_split ? entry.split() : split(call.info, call.text);
    if (l.duration >= 0)
        call.end += l.duration;
    if (call.info->family == Family::kill)
        signals_.begin(call, l.pid);
    on_call(call, l.pid);
}

void Reader::Impl::take_unfinished(const LineEntry& entry, std::size_t at)
{
    const TraceLine& l = *entry.line;
    if (entry.call != nullptr && entry.call->family == Family::kill) {
        Call call{l.name, entry.call, l.args, {}, nullptr, {}, l.time, at};
        call.args = split(call.info, call.text);
        signals_.begin(call, l.pid);
    }
    if (const auto old = pending_.find(l.pid); old != pending_.end())
        c.window.unhold(old->second.held);
    // Kept: the line's text is gone by the time the call resumes.
    pending_[l.pid] = {
        std::string(l.name), entry.call, std::string(l.args), l.time, at, c.hold(at, Waiting::call, l.pid)};
}

void Reader::Impl::take_resumed(const LineEntry& entry, std::size_t at)
{
    const TraceLine& l = *entry.line;
    auto it = pending_.find(l.pid);
    if (it == pending_.end() || it->second.name != l.name) {
        c.unparsed(at); // a resumption of nothing we saw begin
        return;
    }
    SplitCall open = std::move(it->second);
    c.window.unhold(open.held);
    pending_.erase(it);
    if (open.info == nullptr)
        return;
    open.args += l.args;
    Call call{open.name, open.info, open.args, {}, nullptr, l.outcome, open.start, open.start_line, l.time,
        at, true, l.duration};
    call.args = split(call.info, call.text);
    on_call(call, l.pid);
}

void Reader::Impl::on_call(const Call& call, pid_t pid)
{
    if (!descriptors_fit(*call.info, call.args))
        return c.unparsed(call.split ? call.end_line : call.start_line);
    switch (call.info->family) {
    case Family::exec:
        if (execs_.on_exec(call, pid)) {
            signals_.settle(pid, std::nullopt);
            c.processes.exec(pid);
        }
        return;
    case Family::clone:
        return on_clone(c, call, pid);
    case Family::kill:
        return signals_.on_kill(call, pid);
    case Family::io:
        return on_io(c, call, pid);
    case Family::copy:
        return on_copy(c, call, pid);
    case Family::mknod:
        return on_mknod(c, call, pid);
    case Family::sleep:
        return sleeps_.on_sleep(call, pid);
    case Family::restart:
        return sleeps_.on_restart(call, pid);
    case Family::sigwait:
        return on_sigwait(c, call, pid);
    case Family::wait:
        return on_wait(c, call, pid);
    case Family::sigaction:
        return on_sigaction(c, call, pid);
    case Family::sigreturn:
        return signals_.settle(pid, Fate::caught);
    case Family::exit:
        return ends_.on_exit_call(call, pid);
    case Family::futex:
        return on_futex(c, call, pid);
    case Family::poll:
        return on_poll(c, call, pid);
    case Family::connect:
        return on_connect(c, call, pid);
    case Family::watch:
        return on_watch(c, call, pid);
    case Family::stat:
        return on_stat(c, call, pid);
    case Family::rename:
        return on_rename(c, call, pid);
    }
}

// "off T woken T2 by PID in CALL", "off T woken T2", "off T preempted".
void Reader::Impl::on_off_cpu(const TraceLine& l, std::size_t at)
{
    std::vector<std::string_view> words;
    for (std::string_view rest = l.args; !rest.empty();) {
        const auto space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    const auto word = [&](std::size_t i) { return i < words.size() ? words[i] : std::string_view(); };
    const auto off = number<double>(word(1));
    const bool preempted = word(2) == "preempted";
    const auto woken = preempted ? off : number<double>(word(3));
    if (word(0) != "off" || !off || !woken || (!preempted && word(2) != "woken") || *off > l.time ||
        *woken < *off) {
        c.unparsed(at);
        return;
    }
    Event e = c.event(Kind::off_cpu, l.pid, l.time, at);
    e.seconds = l.time - *off;
    e.caused_at = std::min(*woken, l.time);
    e.count = preempted ? 1 : 0;
    if (word(4) == "by")
        if (const auto waker = number<pid_t>(word(5)); waker && *waker > 0) {
            c.name_other(e, c.processes.as_traced(l.pid, *waker));
            if (word(6) == "in")
                e.text = word(7);
        }
    c.add(std::move(e));
}

// A thread's exec ends every other thread and gives it the leader's pid;
// strace says so on the leader's line, then resumes the exec there.
void Reader::Impl::on_superseded(const TraceLine& l, std::size_t at)
{
    const auto thread = timeline::number<pid_t>(l.result);
    if (!thread) {
        c.unparsed(at);
        return;
    }
    Event e = c.event(Kind::superseded, *thread, l.time, at);
    c.name_other(e, l.pid);
    c.add(std::move(e));
    if (const auto own = pending_.find(l.pid); own != pending_.end()) {
        c.window.unhold(own->second.held); // the leader's own call, which never returns
        pending_.erase(own);
    }
    if (const auto it = pending_.find(*thread); it != pending_.end()) {
        SplitCall moved = std::move(it->second);
        pending_.erase(it);
        if (moved.held != c.window.none())
            moved.held->second.pid = l.pid; // the call is the leader's now
        pending_.insert_or_assign(l.pid, std::move(moved));
    }
    ends_.forget(*thread);
}

// A call that never returned before the trace ended: what began is shown.
void Reader::Impl::on_unfinished(const SplitCall& open, pid_t pid)
{
    if (open.info == nullptr)
        return;
    const std::span<const std::string_view> args = split(open.info, open.args);
    Event e = c.event(Kind::sleep, pid, open.start, open.start_line);
    switch (open.info->family) {
    case Family::sleep:
        e.seconds = asked_seconds(open.name, args);
        break;
    case Family::sigwait:
        e.kind = Kind::wait_signal;
        e.seconds = -1;
        break;
    case Family::wait:
    case Family::futex:
    case Family::poll:
    case Family::connect: {
        // What began: a wait that never returned.
        const Call call{
            open.name, open.info, open.args, args, nullptr, {0, false, ""}, open.start, open.start_line};
        return open.info->family == Family::wait ? on_wait(c, call, pid)
            : open.info->family == Family::futex ? on_futex(c, call, pid)
            : open.info->family == Family::poll  ? on_poll(c, call, pid)
                                                 : on_connect(c, call, pid);
    }
    case Family::io:
        e.kind = Kind::blocked;
        e.text = open.name;
        e.seconds = -1;
        if (!args.empty())
            e.fd = fd_and_path(args[0], e.path);
        break;
    default:
        return;
    }
    c.add(std::move(e));
}

Reader::Reader(std::function<void(Event&&)> sink, FifoTest fifos)
    : impl_(std::make_unique<Impl>(std::move(sink), std::move(fifos)))
{
}

Reader::~Reader() = default;

void Reader::take(const LineEntry& entry) { impl_->take(entry); }

void Reader::finish(bool cut) { impl_->finish(cut); }

const TraceStats& Reader::stats() const { return impl_->c.stats; }

} // namespace timeline
