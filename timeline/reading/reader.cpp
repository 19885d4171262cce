#include "reading/reader.hpp"

#include "reading/arguments.hpp"
#include "reading/calls.hpp"
#include "reading/numbers.hpp"
#include "reading/processes.hpp"
#include "reading/reorder.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace timeline {

namespace {

    // A blocked call shorter than this is not worth a row of its own.
    constexpr double k_block_seconds = 0.05;

    bool is_interruption(std::string_view error) { return error.starts_with("ERESTART") || error == "EINTR"; }

    // A call, joined from both its halves where strace split it.  It views
    // its text: a complete line's, or what an open call kept.
    struct Call {
        std::string_view name;
        const CallInfo* info = nullptr; // where this reader draws it
        std::string_view text; // its arguments, as written
        std::span<const std::string_view> args; // as many as its family reads
        const Io* io = nullptr; // a complete read's or write's, as the parser read it
        Result result;
        double start = 0;
        std::size_t start_line = 0;
        double end = 0;
        std::size_t end_line = 0;
        bool split = false;
        double duration = -1; // -T's, when recorded
    };

    // What holds back the events from a line on, until it is settled.
    enum class Waiting { call, misses, delivery, sleep, restart, exit };
    struct Reason {
        Waiting what;
        pid_t pid;
    };

} // namespace

class Reader::Impl {
public:
    Impl(std::function<void(Event&&)> sink, Detail detail)
        : window_(std::move(sink), [this](Held held, const Reason& why) { give_up(held, why); })
        , texts_(detail == Detail::full)
    {
    }

    TraceStats stats;

    void take(const LineEntry& entry)
    {
        if (!entry.line) {
            if (entry.unparsed > 0)
                unparsed(number_ + 1, entry.unparsed);
            if (entry.closes)
                forget_open(*entry.closes);
            number_ += entry.empty + entry.unparsed + entry.skipped;
            stats.lines += entry.unparsed + entry.skipped;
            return;
        }
        ++stats.lines;
        take_line(entry, ++number_);
        window_.release(number_);
    }

    void finish(bool cut)
    {
        stats.cut = cut;
        // Calls still open when the trace stopped: what began is shown.
        for (auto& [pid, open] : pending_)
            on_unfinished(open, pid);
        pending_.clear();
        for (auto it = misses_.begin(); it != misses_.end();)
            flush_misses((it++)->first);
        while (!deliveries_.empty())
            settle(deliveries_.begin()->first, std::nullopt);
        for (const auto& [key, asked, held] : open_sleeps_)
            if (Event* e = window_.at(key))
                e->seconds = asked; // no later line: what was asked, if it was a length
        open_sleeps_.clear();
        // A trace recorded with -qq has no "+++ exited": exit_group said it,
        // for every thread of its process; exit, for one thread.
        while (!exits_.empty())
            end_by_exit(exits_.begin()->first);
        window_.finish(number_);
    }

private:
    using Window = ReorderWindow<Reason>;
    using Held = Window::Held;
    using Key = Window::Key;

    struct Open {
        std::string name;
        const CallInfo* info;
        std::string args;
        double start;
        std::size_t start_line;
        Held held;
    };
    struct Misses {
        int count = 0;
        Event last;
        Held held;
    };
    struct Sleep {
        Key key;
        double asked;
        Held held;
    };
    struct Exit {
        long status;
        double time;
        std::size_t line;
        Held held;
    };
    struct Send {
        pid_t sender;
        pid_t target;
        std::string signal;
    };

    Window window_;
    bool texts_; // what reads and writes moved, and where
    std::size_t number_ = 0; // the line being read
    Processes processes_;
    std::unordered_map<pid_t, Open> pending_; // calls split in two, by pid
    std::unordered_map<pid_t, std::pair<Key, Held>> deliveries_; // whose fate is yet to be told
    std::vector<pid_t> interrupted_; // whose last call a signal ended
    std::unordered_map<pid_t, Misses> misses_; // failed execs in a row
    std::map<pid_t, Exit> exits_; // exit_group, by process
    std::set<pid_t> ended_by_exit_; // ended at their exit_group: their "+++ exited" adds nothing
    std::deque<Send> sends_; // signals sent, to tell which thread sent a delivery
    std::vector<Sleep> open_sleeps_;
    std::unordered_map<pid_t, std::pair<Key, Held>> restarted_; // sleeps restart_syscall resumes
    // A call's arguments, where the parser did not split them, and what
    // read_io() unescapes, where it did not read them.
    std::vector<std::string_view> args_;
    std::string io_text_;

    // `count` lines that could not be read, from `line` on.
    void unparsed(std::size_t line, std::size_t count = 1)
    {
        if (stats.unparsed == 0)
            stats.first_unparsed = line;
        stats.unparsed += count;
    }

    static Event event(Kind kind, pid_t pid, double time, std::size_t line)
    {
        Event e;
        e.kind = kind;
        e.pid = pid;
        e.time = time;
        e.line = line;
        return e;
    }

    Key add(Event&& e) { return window_.add(std::move(e)); }

    // What was held for `why` will not come in time: what is known is shown.
    void give_up(Held held, const Reason& why)
    {
        const pid_t pid = why.pid;
        switch (why.what) {
        case Waiting::misses:
            return flush_misses(pid);
        case Waiting::delivery:
            return settle(pid, std::nullopt);
        case Waiting::exit:
            return end_by_exit(pid);
        case Waiting::call:
            if (auto open = pending_.find(pid); open != pending_.end() && open->second.held == held)
                open->second.held = window_.none();
            break;
        case Waiting::sleep:
            for (Sleep& sleep : open_sleeps_)
                if (sleep.held == held)
                    sleep.held = window_.none();
            break;
        case Waiting::restart:
            if (auto r = restarted_.find(pid); r != restarted_.end() && r->second.second == held)
                restarted_.erase(r);
            break;
        }
        window_.unhold(held);
    }

    // A call that `pid` began and ended on lines left out: the one it had
    // open before, if any, can resume no more.
    void forget_open(pid_t pid)
    {
        if (const auto it = pending_.find(pid); it != pending_.end()) {
            window_.unhold(it->second.held);
            pending_.erase(it);
        }
    }

    void take_line(const LineEntry& entry, std::size_t line)
    {
        const TraceLine& l = *entry.line;
        stats.pids_missing = stats.pids_missing || !l.has_pid;
        stats.times_missing = stats.times_missing || !l.has_time;
        const pid_t pid = l.pid;
        processes_.seen(pid);
        if (l.has_time)
            end_open_sleeps(l.time);
        if (l.form != TraceLine::Form::signal && !interrupted_.empty())
            std::erase(interrupted_, pid);
        if (entry.call == nullptr || entry.call->family != Family::exec)
            flush_misses(pid); // a PATH search ends at anything but a further exec
        switch (l.form) {
        case TraceLine::Form::complete:
            return take_complete(entry, line);
        case TraceLine::Form::unfinished:
            return take_unfinished(entry, line);
        case TraceLine::Form::resumed:
            return take_resumed(entry, line);
        case TraceLine::Form::signal:
            return on_delivery(l, line);
        case TraceLine::Form::stopped:
            return settle(pid, Fate::stopped);
        case TraceLine::Form::exited:
        case TraceLine::Form::killed:
            return on_end(l, line);
        case TraceLine::Form::superseded:
            return on_superseded(l, line);
        case TraceLine::Form::ignored:
            return;
        }
    }

    // A complete line means nothing else happened during its call: the
    // next line bounds how long an untimed sleep lasted.
    void end_open_sleeps(double now)
    {
        for (const auto& [key, asked, held] : open_sleeps_) {
            if (Event* e = window_.at(key))
                e->seconds = now - e->time;
            window_.unhold(held);
        }
        open_sleeps_.clear();
    }

    // A call's arguments, as many as its family reads: as the parser split
    // them, or split now.
    std::span<const std::string_view> args_of(const CallInfo* info, std::string_view text)
    {
        split_args(text, args_, info == nullptr ? 0 : args_read(*info));
        return args_;
    }

    void take_complete(const LineEntry& entry, std::size_t line)
    {
        const TraceLine& l = *entry.line;
        Call c{l.name, entry.call, l.args, {}, entry.io ? &*entry.io : nullptr, l.outcome, l.time, line,
            l.time, line, false, l.duration};
        if (c.info == nullptr)
            return; // a call this reader does not draw
        c.args = entry.args_split ? entry.split() : args_of(c.info, c.text);
        if (l.duration >= 0)
            c.end += l.duration;
        begin(c, l.pid);
        on_call(c, l.pid);
    }

    void take_unfinished(const LineEntry& entry, std::size_t line)
    {
        const TraceLine& l = *entry.line;
        if (entry.call != nullptr && entry.call->family == Family::kill) {
            Call c{l.name, entry.call, l.args, {}, nullptr, {}, l.time, line, 0, 0};
            c.args = args_of(c.info, c.text);
            begin(c, l.pid);
        }
        if (const auto old = pending_.find(l.pid); old != pending_.end())
            window_.unhold(old->second.held);
        // Kept: the line's text is gone by the time the call resumes.
        pending_[l.pid] = {std::string(l.name), entry.call, std::string(l.args), l.time, line,
            window_.hold(line, {Waiting::call, l.pid})};
    }

    void take_resumed(const LineEntry& entry, std::size_t line)
    {
        const TraceLine& l = *entry.line;
        auto it = pending_.find(l.pid);
        if (it == pending_.end() || it->second.name != l.name) {
            unparsed(line); // a resumption of nothing we saw begin
            return;
        }
        Open open = std::move(it->second);
        window_.unhold(open.held);
        pending_.erase(it);
        if (open.info == nullptr)
            return;
        open.args += l.args;
        Call c{open.name, open.info, open.args, {}, nullptr, l.outcome, open.start, open.start_line, l.time,
            line, true, l.duration};
        c.args = args_of(c.info, c.text);
        on_call(c, l.pid);
    }

    // What a call's arguments tell as soon as it begins: which signal goes
    // where, before strace shows it arrive.
    void begin(const Call& c, pid_t pid)
    {
        const CallInfo& info = *c.info;
        if (info.family != Family::kill ||
            static_cast<int>(c.args.size()) <= std::max(info.target, info.signal))
            return;
        const auto target = target_of(info, c.args[static_cast<std::size_t>(info.target)]);
        if (!target)
            return;
        sends_.push_back({pid, *target, std::string(c.args[static_cast<std::size_t>(info.signal)])});
        if (sends_.size() > 64)
            sends_.pop_front();
    }

    static std::optional<pid_t> target_of(const CallInfo& info, std::string_view arg)
    {
        if (info.name == "pidfd_send_signal") {
            const auto at = arg.find("<pid:");
            if (at == std::string_view::npos)
                return std::nullopt;
            return leading<pid_t>(arg.substr(at + 5));
        }
        return number<pid_t>(arg); // negative for a group
    }

    void on_call(const Call& c, pid_t pid)
    {
        switch (c.info->family) {
        case Family::exec:
            return on_exec(c, pid);
        case Family::clone:
            return on_clone(c, pid);
        case Family::kill:
            return on_kill(c, pid);
        case Family::io:
            return on_io(c, pid);
        case Family::sleep:
            return on_sleep(c, pid);
        case Family::restart:
            return on_restart(c, pid);
        case Family::sigwait:
            return on_sigwait(c, pid);
        case Family::wait:
            return on_wait(c, pid);
        case Family::sigaction:
            return on_sigaction(c, pid);
        case Family::sigreturn:
            return settle(pid, Fate::caught);
        case Family::exit:
            return on_exit_call(c, pid);
        }
    }

    void interrupted(const Call& c, pid_t pid)
    {
        if (!is_interruption(c.result.error))
            return;
        Event e = event(Kind::call_interrupted, pid, c.end, c.end_line);
        e.text = c.name;
        add(std::move(e));
        if (std::find(interrupted_.begin(), interrupted_.end(), pid) == interrupted_.end())
            interrupted_.push_back(pid);
    }

    void on_exec(const Call& c, pid_t pid)
    {
        const std::size_t path = c.name == "execveat" ? 1 : 0;
        if (c.args.size() <= path + 1 || !c.result.returned)
            return; // garbled, or killed on its way
        if (c.result.value == 0) {
            Event e = event(Kind::exec, pid, c.end, c.end_line);
            e.text = argv_arg(c.args[path + 1]);
            if (const auto it = misses_.find(pid); it != misses_.end()) {
                e.count = it->second.count;
                window_.unhold(it->second.held);
                misses_.erase(it);
            }
            add(std::move(e));
            settle(pid, std::nullopt);
            processes_.exec(pid);
            return;
        }
        // A PATH search tries folder after folder: one row says how many missed.
        Event e = event(Kind::exec_failed, pid, c.end, c.end_line);
        e.text = string_arg(c.args[path]);
        e.error = c.result.error;
        Misses& misses = misses_[pid];
        if (misses.count == 0)
            misses.held = window_.hold(e.line, {Waiting::misses, pid});
        e.count = misses.count++;
        misses.last = e;
    }

    void flush_misses(pid_t pid)
    {
        const auto it = misses_.find(pid);
        if (it == misses_.end())
            return;
        add(Event(it->second.last));
        window_.unhold(it->second.held);
        misses_.erase(it);
    }

    void on_clone(const Call& c, pid_t pid)
    {
        if (c.result.value <= 0) {
            if (c.result.returned) {
                Event e = event(Kind::fork_failed, pid, c.end, c.end_line);
                e.error = c.result.error;
                add(std::move(e));
            }
            return;
        }
        const auto child = static_cast<pid_t>(c.result.value);
        const bool thread = c.text.find("CLONE_THREAD") != std::string_view::npos;
        // At its start: the child may act before the parent's call returns.
        Event e = event(thread ? Kind::thread : Kind::fork, pid, c.start, c.start_line);
        e.other = child;
        add(std::move(e));
        processes_.forked(pid, child, thread);
    }

    void on_kill(const Call& c, pid_t pid)
    {
        const CallInfo& info = *c.info;
        if (static_cast<int>(c.args.size()) <= std::max(info.target, info.signal))
            return;
        const std::string_view signal = c.args[static_cast<std::size_t>(info.signal)];
        const auto target = target_of(info, c.args[static_cast<std::size_t>(info.target)]);
        if (!target || signal == "0")
            return; // a check that a process exists sends nothing
        Event e = event(Kind::signal_sent, pid, c.start, c.start_line);
        const bool to_thread = info.target == 1 || info.name == "tkill";
        e.other =
            *target == pid || (!to_thread && *target > 0 && *target == processes_.tgid(pid)) ? pid : *target;
        e.signal = signal;
        e.error = c.result.error;
        add(Event(e));
        // strace never shows a SIGKILL arrive: the kernel acts on it at once.
        if (signal == "SIGKILL" && e.other > 0 && e.other != pid && c.result.error.empty()) {
            Event killed = event(Kind::signal_arrived, e.other, c.start, c.start_line);
            killed.signal = signal;
            killed.other = pid;
            killed.fate = Fate::killed;
            add(std::move(killed));
        }
    }

    void on_io(const Call& c, pid_t pid)
    {
        const Result& r = c.result;
        if (c.args.size() < 2 || !r.returned) {
            if (!r.returned)
                interrupted(c, pid);
            return;
        }
        if (c.end - c.start >= k_block_seconds) {
            Event e = event(Kind::blocked, pid, c.start, c.start_line);
            e.text = c.name;
            e.seconds = c.end - c.start;
            e.fd = fd_and_path(c.args[0], e.path);
            add(std::move(e));
        }
        Event e = event(c.info->name == "write" ? Kind::write : Kind::read, pid, c.end, c.end_line);
        e.result = r.value;
        e.error = r.error;
        if (texts_) {
            io_text_.clear();
            const Io io = c.io != nullptr ? *c.io : read_io(c.args[0], c.args[1], io_text_);
            e.fd = io.fd;
            e.path.assign(io.path);
            // A read shows what it returned; a failed read, nothing.
            if (e.kind == Kind::write || r.value > 0) {
                e.text.assign(io.text);
                if (io.cut && r.value > static_cast<long>(e.text.size()))
                    e.text += "…";
            }
        }
        add(std::move(e));
        interrupted(c, pid);
    }

    // How long a sleep lasted: -T's time, or the span between its two
    // halves; a complete line without -T lasted until the next line.
    void on_sleep(const Call& c, pid_t pid)
    {
        Event e = event(Kind::sleep, pid, c.start, c.start_line);
        if (c.duration >= 0) {
            e.seconds = c.duration;
        } else if (c.split) {
            e.seconds = c.end - c.start;
        } else {
            e.seconds = -1;
            const Key key = add(std::move(e));
            open_sleeps_.push_back(
                {key, asked_seconds(c.name, c.args), window_.hold(key.line, {Waiting::sleep, pid})});
            return interrupted(c, pid);
        }
        const Key key = add(std::move(e));
        if (c.result.error == "ERESTART_RESTARTBLOCK") {
            if (const auto old = restarted_.find(pid); old != restarted_.end())
                window_.unhold(old->second.second);
            restarted_[pid] = {key, window_.hold(key.line, {Waiting::restart, pid})};
        }
        interrupted(c, pid);
    }

    // A sleep that a stop interrupted goes on here, to its end.
    void on_restart(const Call& c, pid_t pid)
    {
        if (const auto it = restarted_.find(pid); it != restarted_.end()) {
            if (Event* e = window_.at(it->second.first))
                e->seconds = c.end - e->time;
            window_.unhold(it->second.second);
            restarted_.erase(it);
        }
    }

    void on_sigwait(const Call& c, pid_t pid)
    {
        Event e = event(Kind::wait_signal, pid, c.start, c.start_line);
        e.seconds = c.end - c.start;
        add(std::move(e));
        interrupted(c, pid);
    }

    void on_wait(const Call& c, pid_t pid)
    {
        const WaitCall wait = read_wait(c.name, c.args, c.result);
        if (!wait.nohang) {
            Event e = event(Kind::wait_child, pid, c.start, c.start_line);
            e.seconds = c.result.returned ? c.end - c.start : -1;
            e.other = wait.target;
            add(std::move(e));
        }
        if (wait.collected > 0) {
            Event e = event(Kind::child_collected, pid, c.end, c.end_line);
            e.other = static_cast<pid_t>(wait.collected);
            add(std::move(e));
        }
        if (!wait.nohang)
            interrupted(c, pid);
    }

    void on_sigaction(const Call& c, pid_t pid)
    {
        if (c.args.size() < 3 || c.result.value != 0 || !c.result.returned)
            return;
        processes_.sigaction(pid, c.args[0], c.args[1], c.args[2]);
    }

    // exit_group ends every thread of its process, exit one thread; the
    // "+++ exited" line says so, or, without one (-qq), end_by_exit does.
    void on_exit_call(const Call& c, pid_t pid)
    {
        const pid_t who = c.name == "exit" ? pid : processes_.tgid(pid);
        if (const auto old = exits_.find(who); old != exits_.end()) {
            window_.unhold(old->second.held);
            exits_.erase(old);
        }
        const long status = c.args.empty() ? 0 : (number<long>(c.args[0]).value_or(0) & 0xff);
        exits_[who] = {status, c.start, c.start_line, window_.hold(c.start_line, {Waiting::exit, who})};
    }

    void on_delivery(const TraceLine& l, std::size_t line)
    {
        const pid_t pid = l.pid;
        settle(pid, std::nullopt); // an earlier signal's fate, if still open, is now told
        Event e = event(Kind::signal_arrived, pid, l.time, line);
        e.signal = l.name;
        e.woke = std::erase(interrupted_, pid) > 0;
        const long sender = field_arg(l.args, "si_pid=").value_or(0);
        e.other = sender > 0 ? static_cast<pid_t>(sender) : 0;
        if (e.other > 0)
            e.other = sending_thread(e, pid);
        else
            e.origin = origin(l);
        const Key key = add(std::move(e));
        if (const auto fate = processes_.fate_now(pid, l.name)) {
            if (Event* added = window_.at(key))
                added->fate = *fate;
        } else {
            deliveries_[pid] = {key, window_.hold(key.line, {Waiting::delivery, pid})};
        }
    }

    // si_pid names the sender's process; the call names its thread.
    pid_t sending_thread(const Event& e, pid_t receiver)
    {
        const auto it = std::find_if(sends_.rbegin(), sends_.rend(), [&](const Send& s) {
            return s.signal == e.signal && processes_.tgid(s.sender) == e.other &&
                (s.target == receiver || s.target == processes_.tgid(receiver) || s.target <= 0);
        });
        if (it == sends_.rend())
            return e.other;
        const pid_t sender = it->sender;
        if (it->target > 0)
            sends_.erase(std::next(it).base());
        return sender;
    }

    // Who sent a signal that no process did.
    static Origin origin(const TraceLine& l)
    {
        const bool kernel = l.args.find("si_code=SI_KERNEL") != std::string_view::npos;
        const bool timer = l.args.find("si_code=SI_TIMER") != std::string_view::npos;
        return timer || (kernel && l.name == "SIGALRM") ? Origin::timer
            : kernel && from_terminal(l.name)           ? Origin::terminal
                                                        : Origin::kernel;
    }

    // The open delivery of `pid` gets its fate: from what the trace showed
    // next, or, once it showed nothing, from what the dispositions allow.
    void settle(pid_t pid, std::optional<Fate> seen)
    {
        const auto it = deliveries_.find(pid);
        if (it == deliveries_.end())
            return;
        Event* found = window_.at(it->second.first);
        window_.unhold(it->second.second);
        deliveries_.erase(it);
        if (found != nullptr)
            found->fate = seen ? *seen : processes_.fate_unseen();
    }

    void on_end(const TraceLine& l, std::size_t line)
    {
        const pid_t pid = l.pid;
        Event e = event(Kind::exited, pid, l.time, line);
        if (l.form == TraceLine::Form::killed) {
            e.kind = Kind::killed;
            e.signal = l.name;
            const auto open = deliveries_.find(pid);
            const Event* pending = open != deliveries_.end() ? window_.at(open->second.first) : nullptr;
            settle(pid,
                pending != nullptr && pending->signal == l.name ? std::optional(Fate::killed) : std::nullopt);
        } else {
            settle(pid, std::nullopt);
            e.result = number<long>(l.result).value_or(0);
        }
        if (ended_by_exit_.erase(pid) == 0)
            add(std::move(e));
        if (const auto it = exits_.find(pid); it != exits_.end()) {
            window_.unhold(it->second.held);
            exits_.erase(it);
        }
        forget(pid);
    }

    // A process or thread that has ended: nothing more is kept of it.
    void forget(pid_t pid)
    {
        if (const auto r = restarted_.find(pid); r != restarted_.end()) {
            window_.unhold(r->second.second);
            restarted_.erase(r);
        }
        processes_.forget(pid);
        std::erase(interrupted_, pid);
    }

    void end_by_exit(pid_t who)
    {
        const auto it = exits_.find(who);
        if (it == exits_.end())
            return;
        const Exit end = it->second;
        window_.unhold(end.held);
        exits_.erase(it);
        for (const pid_t pid : processes_.members(who, processes_.tgid(who) == who)) {
            settle(pid, std::nullopt);
            Event e = event(Kind::exited, pid, end.time, end.line);
            e.result = end.status;
            add(std::move(e));
            ended_by_exit_.insert(pid);
            forget(pid);
        }
    }

    // A thread's exec ends every other thread and gives it the leader's
    // pid; strace says so on the leader's line, then resumes the exec there.
    void on_superseded(const TraceLine& l, std::size_t line)
    {
        const auto thread = number<pid_t>(l.result);
        if (!thread) {
            unparsed(line);
            return;
        }
        Event e = event(Kind::superseded, *thread, l.time, line);
        e.other = l.pid;
        add(std::move(e));
        if (const auto own = pending_.find(l.pid); own != pending_.end()) {
            window_.unhold(own->second.held); // the leader's own call, which never returns
            pending_.erase(own);
        }
        if (const auto it = pending_.find(*thread); it != pending_.end()) {
            Open moved = std::move(it->second);
            pending_.erase(it);
            if (moved.held != window_.none())
                moved.held->second.pid = l.pid; // the call is the leader's now
            pending_.insert_or_assign(l.pid, std::move(moved));
        }
        forget(*thread);
    }

    // A call that never returned before the trace ended: what began is shown.
    void on_unfinished(const Open& open, pid_t pid)
    {
        if (open.info == nullptr)
            return;
        std::vector<std::string_view> args;
        split_args(open.args, args);
        switch (open.info->family) {
        case Family::sleep: {
            Event e = event(Kind::sleep, pid, open.start, open.start_line);
            e.seconds = asked_seconds(open.name, args);
            add(std::move(e));
            break;
        }
        case Family::sigwait: {
            Event e = event(Kind::wait_signal, pid, open.start, open.start_line);
            e.seconds = -1;
            add(std::move(e));
            break;
        }
        case Family::wait: {
            Call c{open.name, open.info, open.args, args, nullptr, Result{0, false, ""}, open.start,
                open.start_line, 0, 0};
            on_wait(c, pid);
            break;
        }
        case Family::io: {
            Event e = event(Kind::blocked, pid, open.start, open.start_line);
            e.text = open.name;
            e.seconds = -1;
            if (!args.empty())
                e.fd = fd_and_path(args[0], e.path);
            add(std::move(e));
            break;
        }
        default:
            break;
        }
    }
};

Reader::Reader(std::function<void(Event&&)> sink, Detail detail)
    : impl_(std::make_unique<Impl>(std::move(sink), detail))
{
}

Reader::~Reader() = default;

void Reader::take(const LineEntry& entry) { impl_->take(entry); }

void Reader::finish(bool cut) { impl_->finish(cut); }

const TraceStats& Reader::stats() const { return impl_->stats; }

} // namespace timeline
