#include "reading/handlers.hpp"

#include "drawing/places.hpp"
#include "reading/numbers.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace timeline {

namespace {

    // A blocked call shorter than this is not worth a row of its own.
    constexpr double k_block_seconds = 0.05;

    // The prefix takes in the whole ERESTART family, ERESTARTSYS and ERESTART_RESTARTBLOCK alike;
    // on_sleep tells the latter apart itself.
    bool is_interruption(std::string_view error) { return error.starts_with("ERESTART") || error == "EINTR"; }

    // Who sent a signal that no process did.
    Origin origin(const TraceLine& l)
    {
        // A SIGALRM from alarm() or setitimer() carries SI_KERNEL, not SI_TIMER, so that pair
        // counts as a timer as well. It is tested before the terminal's signals, which share
        // SI_KERNEL and are told by name.
        const bool kernel = l.args.find("si_code=SI_KERNEL") != std::string_view::npos;
        const bool timer = l.args.find("si_code=SI_TIMER") != std::string_view::npos;
        return timer || (kernel && l.name == "SIGALRM") ? Origin::timer
            : kernel && from_terminal(l.name)           ? Origin::terminal
                                                        : Origin::kernel;
    }

    // clone's "child_tidptr=0x7f10", clone3's "child_tid=0x7f10": where the
    // kernel clears the thread's id, and wakes a futex, when it ends.
    std::string tid_address(std::string_view text)
    {
        for (const std::string_view name : {"child_tidptr=", "child_tid="}) {
            const std::size_t at = text.find(name);
            if (at == std::string_view::npos)
                continue;
            const std::string_view rest = text.substr(at + name.size());
            return std::string(rest.substr(0, rest.find_first_of(",} ")));
        }
        return {};
    }

    // Whether a call came back: it returned, or a signal cut it short,
    // though the kernel may start it again.
    bool came_back(const Result& r) { return r.returned || is_interruption(r.error); }

    // A wait told where it returned, or, if it never did, where it began.
    Event returned_wait(const Context& c, Kind kind, const Call& call, pid_t pid)
    {
        const bool ended = came_back(call.result);
        Event e = ended ? c.event(kind, pid, call.end, call.end_line)
                        : c.event(kind, pid, call.start, call.start_line);
        e.seconds = !ended ? -1 : call.split || call.duration >= 0 ? call.end - call.start : 0;
        e.error = call.result.error;
        e.result = call.result.value;
        return e;
    }

    // The paths that -y gave the descriptors of a poll's or select's
    // arguments, "3<pipe:[7]>", a line each.
    std::string watched(std::string_view text, int& count)
    {
        std::string paths;
        count = 0;
        for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
            if (at == 0 || text[at - 1] < '0' || text[at - 1] > '9')
                continue;
            std::size_t end = at + 1;
            while (end < text.size() && (text[end] != '>' || text[end - 1] == '-'))
                ++end;
            paths.append(text.substr(at + 1, end - at - 1)).push_back('\n');
            ++count;
            at = end;
        }
        return paths;
    }

} // namespace

Event Context::event(Kind kind, pid_t pid, double time, std::size_t line) const
{
    Event e;
    e.kind = kind;
    e.pid = pid;
    e.life = processes.life(pid);
    e.time = time;
    e.line = line;
    return e;
}

void Context::name_other(Event& e, pid_t pid) const
{
    e.other = pid;
    e.other_life = pid > 0 ? processes.life(pid) : 0;
}

void Context::interrupted_call(const Call& c, pid_t pid)
{
    if (!is_interruption(c.result.error))
        return;
    Event e = event(Kind::call_interrupted, pid, c.end, c.end_line);
    e.text = c.name;
    add(std::move(e));
    if (const auto d = delivered.find(pid);
        d != delivered.end() && c.split && d->second.line > c.start_line && d->second.line < c.end_line) {
        if (Event* during = window.at(d->second))
            during->woke = true;
        delivered.erase(d);
        return;
    }
    if (std::find(interrupted.begin(), interrupted.end(), pid) == interrupted.end())
        interrupted.push_back(pid);
}

void Context::unparsed(std::size_t line, std::size_t count)
{
    // Tested before the count grows, so the first unreadable line is kept and later ones only add
    // to the total.
    if (stats.unparsed == 0)
        stats.first_unparsed = line;
    stats.unparsed += count;
}

bool Execs::on_exec(const Call& call, pid_t pid)
{
    const std::size_t path = call.name == "execveat" ? 1 : 0;
    if (call.args.size() <= path + 1 || !call.result.returned)
        return false; // garbled, or killed on its way
    if (call.result.value == 0) {
        Event e = c_.event(Kind::exec, pid, call.end, call.end_line);
        e.text = argv_arg(call.args[path + 1]);
        if (const auto it = misses_.find(pid); it != misses_.end()) {
            e.count = it->second.count;
            c_.window.unhold(it->second.held);
            misses_.erase(it);
        }
        c_.add(std::move(e));
        return true;
    }
    // A PATH search tries folder after folder: one row says how many missed.
    Event e = c_.event(Kind::exec_failed, pid, call.end, call.end_line);
    e.text = string_arg(call.args[path]);
    e.error = call.result.error;
    Misses& misses = misses_[pid];
    if (misses.count == 0)
        misses.held = c_.hold(e.line, Waiting::misses, pid);
    e.count = misses.count++;
    misses.last = e;
    return false;
}

void Execs::flush(pid_t pid)
{
    const auto it = misses_.find(pid);
    if (it == misses_.end())
        return;
    // A copy goes to the window, since the entry is still needed for its hold.
    c_.add(Event(it->second.last));
    c_.window.unhold(it->second.held);
    misses_.erase(it);
}

void Execs::flush_all()
{
    // flush erases the entry it is given, so the iterator has to move on before the call.
    for (auto it = misses_.begin(); it != misses_.end();)
        flush((it++)->first);
}

std::optional<pid_t> Signals::target_of(const CallInfo& info, std::string_view arg)
{
    if (info.name == "pidfd_send_signal") {
        const auto at = arg.find("<pid:");
        if (at == std::string_view::npos)
            return std::nullopt;
        return leading<pid_t>(arg.substr(at + 5));
    }
    const auto target = pid_number(arg); // negative for a group
    if (!target || *target < std::numeric_limits<pid_t>::min() || *target > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(*target);
}

void Signals::begin(const Call& call, pid_t pid)
{
    const CallInfo& info = *call.info;
    // The larger of the two indexes must exist: with the target at 1 and the signal at 2, three
    // arguments are needed. The cast keeps the comparison signed.
    if (static_cast<int>(call.args.size()) <= std::max(info.target, info.signal))
        return;
    const auto target = target_of(info, call.args[static_cast<std::size_t>(info.target)]);
    if (!target)
        return;
    // Recorded when the call begins, as the receiver's signal line can come before the sender's
    // call returns.
    sends_.push_back({pid, *target, std::string(call.args[static_cast<std::size_t>(info.signal)])});
    // Sends to a group are not removed when matched, and others may never be, so the oldest goes
    // once there are more than 64.
    if (sends_.size() > 64)
        sends_.pop_front();
}

void Signals::on_kill(const Call& call, pid_t pid)
{
    const CallInfo& info = *call.info;
    if (static_cast<int>(call.args.size()) <= std::max(info.target, info.signal))
        return;
    const std::string_view signal = call.args[static_cast<std::size_t>(info.signal)];
    const auto target = target_of(info, call.args[static_cast<std::size_t>(info.target)]);
    if (!target || signal == "0")
        return; // a check that a process exists sends nothing
    Event e = c_.event(Kind::signal_sent, pid, call.start, call.start_line);
    const bool to_thread = info.target == 1 || info.name == "tkill";
    const bool to_itself = *target == pid || (!to_thread && *target > 0 && *target == c_.processes.tgid(pid));
    c_.name_other(e, to_itself ? pid : *target);
    e.signal = signal;
    e.error = call.result.error;
    c_.add(Event(e));
    // strace never shows a SIGKILL arrive: the kernel acts on it at once.
    if (signal == "SIGKILL" && e.other > 0 && e.other != pid && call.result.error.empty()) {
        Event killed = c_.event(Kind::signal_arrived, e.other, call.start, call.start_line);
        killed.signal = signal;
        c_.name_other(killed, pid);
        killed.fate = Fate::killed;
        c_.add(std::move(killed));
    }
}

void Signals::on_delivery(const TraceLine& l, std::size_t at)
{
    const pid_t pid = l.pid;
    settle(pid, std::nullopt); // an earlier signal's fate, if still open, is now told
    Event e = c_.event(Kind::signal_arrived, pid, l.time, at);
    e.signal = l.name;
    e.woke = std::erase(c_.interrupted, pid) > 0;
    const long sender = field_arg(l.args, "si_pid=").value_or(0);
    e.other = sender > 0 ? c_.processes.as_traced(pid, static_cast<pid_t>(sender)) : 0;
    if (e.other > 0)
        c_.name_other(e, sending_thread(e, pid));
    else
        e.origin = origin(l);
    const Window::Key key = c_.add(std::move(e));
    c_.delivered.insert_or_assign(pid, key);
    if (const auto fate = c_.processes.fate_now(pid, l.name)) {
        if (Event* added = c_.window.at(key))
            added->fate = *fate;
    } else {
        deliveries_[pid] = {key, c_.hold(key.line, Waiting::delivery, pid)};
    }
}

// si_pid names the sender's process; the call names its thread.
pid_t Signals::sending_thread(const Event& e, pid_t receiver)
{
    const Processes& p = c_.processes;
    // Searched from the newest send back. A target of 0 or less matches any receiver, since the
    // group's members are not known here. With no match, the process that si_pid named stands.
    const auto it = std::find_if(sends_.rbegin(), sends_.rend(), [&](const Send& s) {
        return s.signal == e.signal && p.tgid(s.sender) == e.other &&
            (s.target == receiver || s.target == p.tgid(receiver) || s.target <= 0);
    });
    if (it == sends_.rend())
        return e.other;
    const pid_t sender = it->sender;
    // A send to one target is used up by its delivery; one to a group stays for its other
    // receivers. std::next(it).base() is the forward iterator to the element that `it` points at.
    if (it->target > 0)
        sends_.erase(std::next(it).base());
    return sender;
}

void Signals::settle(pid_t pid, std::optional<Fate> seen)
{
    const auto it = deliveries_.find(pid);
    if (it == deliveries_.end())
        return;
    Event* found = c_.window.at(it->second.first);
    c_.window.unhold(it->second.second);
    deliveries_.erase(it);
    if (found != nullptr)
        found->fate = seen ? *seen : c_.processes.fate_unseen();
}

void Signals::settle_all()
{
    // settle erases the entry it closes, so taking the first one each time empties the map.
    while (!deliveries_.empty())
        settle(deliveries_.begin()->first, std::nullopt);
}

std::optional<std::string> Signals::open_signal(pid_t pid)
{
    const auto open = deliveries_.find(pid);
    // A delivery whose event has already left the window counts as having no open signal.
    const Event* e = open != deliveries_.end() ? c_.window.at(open->second.first) : nullptr;
    return e != nullptr ? std::optional(e->signal) : std::nullopt;
}

// How long a sleep lasted: -T's time, or the span between its two halves;
// a complete line without -T lasted until the next line.
void Sleeps::on_sleep(const Call& call, pid_t pid)
{
    Event e = c_.event(Kind::sleep, pid, call.start, call.start_line);
    // The call's arguments as one text, to tell the same sleep asked again.
    const auto asked = [&call] {
        std::string text;
        for (const std::string_view arg : call.args)
            text.append(arg).push_back(',');
        return text;
    };
    if (const auto last = asked_again_.find(pid); last != asked_again_.end()) {
        e.count = last->second == asked() ? 1 : 0;
        asked_again_.erase(last);
    }
    // ERESTART_RESTARTBLOCK goes on in restart_syscall, as one sleep; the
    // others return, and a deadline's sleep is called again.
    const bool early = is_interruption(call.result.error) && call.result.error != "ERESTART_RESTARTBLOCK";
    // One that restart_syscall may go on with keeps what it asked, for its
    // process's end before it does: a kill cut it short.
    if (early || e.count > 0 || call.result.error == "ERESTART_RESTARTBLOCK")
        e.asked = asked_seconds(call.name, call.args);
    if (early) {
        e.error = call.result.error;
        asked_again_[pid] = asked();
    }
    const auto named_later = [&](const Window::Key& key) {
        if (!early)
            return;
        if (const auto old = ended_early_.find(pid); old != ended_early_.end())
            c_.window.unhold(old->second.second);
        ended_early_[pid] = {key, c_.hold(key.line, Waiting::sleep, pid)};
    };
    if (call.duration >= 0) {
        e.seconds = call.duration;
    } else if (call.split) {
        e.seconds = call.end - call.start;
    } else {
        e.seconds = -1;
        const Window::Key key = c_.add(std::move(e));
        open_.push_back({key, asked_seconds(call.name, call.args), c_.hold(key.line, Waiting::sleep, pid)});
        named_later(key);
        return c_.interrupted_call(call, pid);
    }
    const Window::Key key = c_.add(std::move(e));
    named_later(key);
    if (call.result.error == "ERESTART_RESTARTBLOCK") {
        if (const auto old = restarted_.find(pid); old != restarted_.end())
            c_.window.unhold(old->second.second);
        restarted_[pid] = {key, c_.hold(key.line, Waiting::restart, pid)};
    }
    c_.interrupted_call(call, pid);
}

// A sleep that a stop interrupted goes on here, to its end.
void Sleeps::on_restart(const Call& call, pid_t pid)
{
    if (const auto it = restarted_.find(pid); it != restarted_.end()) {
        if (Event* e = c_.window.at(it->second.first)) {
            e->seconds = call.end - e->time;
            e->asked = -1; // it slept all it asked
        }
        c_.window.unhold(it->second.second);
        restarted_.erase(it);
    }
}

void Sleeps::on_line(pid_t pid, std::string_view signal)
{
    const auto it = ended_early_.find(pid);
    if (it == ended_early_.end())
        return;
    // Either kind of line removes the entry, so a signal that comes after some other line no
    // longer names this sleep.
    if (Event* e = c_.window.at(it->second.first); e != nullptr && !signal.empty())
        e->signal = signal;
    c_.window.unhold(it->second.second);
    ended_early_.erase(it);
}

void Sleeps::end_open(double now)
{
    // Sleeps of all processes end here together: one begun at 2.0 gets 0.5 seconds from a line
    // stamped 2.5.
    for (const auto& [key, asked, held] : open_) {
        if (Event* e = c_.window.at(key))
            e->seconds = now - e->time;
        c_.window.unhold(held);
    }
    open_.clear();
}

void Sleeps::finish()
{
    for (const auto& [key, asked, held] : open_)
        if (Event* e = c_.window.at(key))
            e->seconds = asked;
    open_.clear();
}

void Sleeps::given_up(Window::Held held, const Reason& why)
{
    if (why.what == Waiting::sleep) {
        for (OpenSleep& sleep : open_)
            if (sleep.held == held)
                sleep.held = c_.window.none();
        if (const auto e = ended_early_.find(why.pid); e != ended_early_.end() && e->second.second == held)
            ended_early_.erase(e);
    } else if (auto r = restarted_.find(why.pid); r != restarted_.end() && r->second.second == held) {
        restarted_.erase(r);
    }
    c_.window.unhold(held);
}

void Sleeps::forget(pid_t pid)
{
    // An empty signal drops the sleep ended early and its hold, naming nothing. Sleeps in open_
    // stay, for end_open or finish.
    on_line(pid, "");
    asked_again_.erase(pid);
    if (const auto r = restarted_.find(pid); r != restarted_.end()) {
        c_.window.unhold(r->second.second);
        restarted_.erase(r);
    }
}

// exit_group ends every thread of its process, exit one thread; the
// "+++ exited" line says so, or, without one (-qq), end_by_exit does.
void Ends::on_exit_call(const Call& call, pid_t pid)
{
    const pid_t who = call.name == "exit" ? pid : c_.processes.tgid(pid);
    // A second exit call under the same id replaces the first, whose hold must go with it.
    if (const auto old = exits_.find(who); old != exits_.end()) {
        c_.window.unhold(old->second.held);
        exits_.erase(old);
    }
    // Only the low byte of a status reaches the parent: exit_group(257) is kept as 1. A missing or
    // unreadable status counts as 0.
    const long status = call.args.empty() ? 0 : (number<long>(call.args[0]).value_or(0) & 0xff);
    exits_[who] = {status, call.start, call.start_line, c_.hold(call.start_line, Waiting::exit, who)};
}

void Ends::on_end(const TraceLine& l, std::size_t at)
{
    const pid_t pid = l.pid;
    Event e = c_.event(Kind::exited, pid, l.time, at);
    if (l.form == TraceLine::Form::killed) {
        e.kind = Kind::killed;
        e.signal = l.name;
        const bool by_it = signals_.open_signal(pid) == l.name;
        signals_.settle(pid, by_it ? std::optional(Fate::killed) : std::nullopt);
    } else {
        signals_.settle(pid, std::nullopt);
        e.result = number<long>(l.result).value_or(0);
    }
    if (ended_by_exit_.erase(pid) == 0)
        c_.add(std::move(e));
    if (const auto it = exits_.find(pid); it != exits_.end()) {
        c_.window.unhold(it->second.held);
        exits_.erase(it);
    }
    forget(pid);
}

void Ends::end_by_exit(pid_t who)
{
    const auto it = exits_.find(who);
    if (it == exits_.end())
        return;
    const Exit end = it->second;
    c_.window.unhold(end.held);
    exits_.erase(it);
    for (const pid_t pid : c_.processes.members(who, c_.processes.tgid(who) == who)) {
        signals_.settle(pid, std::nullopt);
        Event e = c_.event(Kind::exited, pid, end.time, end.line);
        e.result = end.status;
        c_.add(std::move(e));
        ended_by_exit_.insert(pid);
        forget(pid);
    }
}

void Ends::finish()
{
    while (!exits_.empty())
        end_by_exit(exits_.begin()->first);
}

void Ends::forget(pid_t pid)
{
    // A process's epolls end with it.
    if (c_.processes.tgid(pid) == pid)
        c_.watched.erase(c_.watched.lower_bound({pid, std::numeric_limits<int>::min()}),
            c_.watched.lower_bound({pid, std::numeric_limits<int>::max()}));
    sleeps_.forget(pid);
    c_.processes.forget(pid);
    std::erase(c_.interrupted, pid);
}

void on_clone(Context& c, const Call& call, pid_t pid)
{
    if (call.result.value <= 0) {
        if (call.result.returned) {
            Event e = c.event(Kind::fork_failed, pid, call.end, call.end_line);
            e.error = call.result.error;
            c.add(std::move(e));
        }
        return;
    }
    // A clone that names its caller, or no pid the kernel could give, is garbled.
    if (call.result.value == pid || call.result.value > std::numeric_limits<pid_t>::max())
        return c.unparsed(call.split ? call.end_line : call.start_line);
    const auto child = static_cast<pid_t>(call.result.value);
    const bool thread = call.text.find("CLONE_THREAD") != std::string_view::npos;
    if (call.result.seen_as > 0)
        c.processes.seen_as(pid, static_cast<pid_t>(call.result.seen_as), child);
    // At its start: the child may act before the parent's call returns.
    Event e = c.event(thread ? Kind::thread : Kind::fork, pid, call.start, call.start_line);
    if (thread && call.text.find("CLONE_CHILD_CLEARTID") != std::string_view::npos)
        e.text = tid_address(call.text); // what a join waits on
    // A vfork holds its caller until the child execs or ends: a wait, as long as the call.
    if (!thread && (call.name == "vfork" || call.text.find("CLONE_VFORK") != std::string_view::npos)) {
        e.text = "vfork";
        e.seconds = call.split || call.duration >= 0 ? call.end - call.start : -1;
    }
    c.processes.forked(pid, child, thread, call.start_line);
    c.name_other(e, child);
    c.add(std::move(e));
}

void on_io(Context& c, const Call& call, pid_t pid)
{
    const Result& r = call.result;
    if (call.args.size() < 2 || !r.returned) {
        if (!r.returned)
            c.interrupted_call(call, pid);
        return;
    }
    if (call.end - call.start >= k_block_seconds) {
        Event e = c.event(Kind::blocked, pid, call.start, call.start_line);
        e.text = call.name;
        e.seconds = call.end - call.start;
        e.fd = fd_and_path(call.args[0], e.path);
        c.add(std::move(e));
    }
    // A write at its start, a read at its end: the bytes were in the pipe
    // before its reader's call returned, whichever line strace wrote first.
    const bool writes = call.info->writes;
    Event e = c.event(writes ? Kind::write : Kind::read, pid, writes ? call.start : call.end,
        writes ? call.start_line : call.end_line);
    e.result = r.value;
    e.error = r.error;
    // How long it took, where the trace tells: a line of its own without
    // -T gives only when it began.
    e.seconds = call.split || call.duration >= 0 ? call.end - call.start : -1;
    std::string decoded;
    const Io io =
        call.io != nullptr ? *call.io : read_io(call.args[0], call.args[1], decoded, call.info->buffer);
    e.fd = io.fd;
    e.path.assign(io.path);
    // A read shows what it returned; a failed read, nothing.
    if (e.kind == Kind::write || r.value > 0) {
        e.text.assign(io.text);
        if (io.cut && r.value > static_cast<long>(e.text.size()))
            e.text += "…";
    }
    c.learn_fifo(e.path, pid, e.time, e.line);
    c.add(std::move(e));
    c.interrupted_call(call, pid);
}

void on_copy(Context& c, const Call& call, pid_t pid)
{
    const CallInfo& info = *call.info;
    const Result& r = call.result;
    if (static_cast<int>(call.args.size()) <= std::max(info.from, info.to) || !r.returned) {
        if (!r.returned)
            c.interrupted_call(call, pid);
        return;
    }
    Event e = c.event(Kind::copy, pid, call.end, call.end_line);
    e.fd = fd_and_path(call.args[static_cast<std::size_t>(info.to)], e.path);
    e.other = fd_and_path(call.args[static_cast<std::size_t>(info.from)], e.text);
    e.result = r.value;
    e.error = r.error;
    c.add(std::move(e));
    c.interrupted_call(call, pid);
}

void Context::made_fifo(std::string path, pid_t pid, double time, std::size_t line)
{
    if (!fifos.add(path))
        return;
    Event e = event(Kind::fifo_made, pid, time, line);
    e.text = std::move(path);
    add(std::move(e));
}

void Context::learn_fifo(const std::string& path, pid_t pid, double time, std::size_t line)
{
    if (fifo_test && kind_of(path) == PlaceKind::file && !fifos.names(path) && tested.insert(path).second &&
        fifo_test(path))
        made_fifo(path, pid, time, line);
}

void on_mknod(Context& c, const Call& call, pid_t pid)
{
    const auto at = static_cast<std::size_t>(call.info->path);
    if (call.args.size() <= at + 1 || call.result.value != 0 || !call.result.returned ||
        !call.args[at + 1].starts_with("S_IFIFO"))
        return;
    c.made_fifo(string_arg(call.args[at]), pid, call.end, call.end_line);
}

// rename("a", "b"); renameat2(AT_FDCWD</tmp>, "a", AT_FDCWD</tmp>, "b",
// RENAME_NOREPLACE); unlink("a"); unlinkat(AT_FDCWD</tmp>, "a", 0): a path
// whole where -y gave its folder, else as the call gave it.
void on_rename(Context& c, const Call& call, pid_t pid)
{
    if (call.result.value != 0 || !call.result.returned)
        return;
    const bool at = call.name.ends_with("at") || call.name == "renameat2";
    const auto path_at = [&](std::size_t dir, std::size_t name) -> std::optional<std::string> {
        if (call.args.size() <= name || !call.args[name].starts_with('"'))
            return std::nullopt;
        std::string path = string_arg(call.args[name]);
        if (!at || path.starts_with('/'))
            return path;
        std::string folder;
        (void)fd_and_path(call.args[dir], folder);
        return folder.empty() ? path : folder + "/" + path;
    };
    const bool removes = call.name.starts_with("unlink");
    // unlinkat's AT_REMOVEDIR takes a folder, which no version was.
    if (removes && at && call.args.size() > 2 && call.args[2].find("AT_REMOVEDIR") != std::string_view::npos)
        return;
    const auto from = at ? path_at(0, 1) : path_at(0, 0);
    const auto to = removes ? std::optional<std::string>("") : at ? path_at(2, 3) : path_at(0, 1);
    if (!from || !to)
        return c.unparsed(call.split ? call.end_line : call.start_line);
    Event e = c.event(Kind::renamed, pid, call.end, call.end_line);
    e.path = *from;
    e.text = *to;
    c.add(std::move(e));
}

void on_stat(Context& c, const Call& call, pid_t pid)
{
    // fstat(3</tmp/f>, {st_mode=S_IFIFO|0644, ...}); stat("f", ...);
    // newfstatat(AT_FDCWD, "f", ...); statx(..., {..., stx_mode=S_IFIFO|0644, ...}).
    if (call.args.empty() || call.result.value != 0 || !call.result.returned ||
        (call.text.find("st_mode=S_IFIFO") == std::string_view::npos &&
            call.text.find("stx_mode=S_IFIFO") == std::string_view::npos))
        return;
    std::string path;
    const bool at_dir = call.name == "newfstatat" || call.name == "statx" || call.name == "fstatat64";
    const std::string_view named = call.args.size() > 1 && at_dir ? call.args[1] : call.args[0];
    if (named.starts_with('"'))
        path = string_arg(named);
    if (path.empty())
        fd_and_path(call.args[0], path); // by its descriptor: -y's path
    c.made_fifo(std::move(path), pid, call.end, call.end_line);
}

void on_sigwait(Context& c, const Call& call, pid_t pid)
{
    Event e = c.event(Kind::wait_signal, pid, call.start, call.start_line);
    e.seconds = call.end - call.start;
    c.add(std::move(e));
    c.interrupted_call(call, pid);
}

void on_wait(Context& c, const Call& call, pid_t pid)
{
    const auto read = read_wait(call.name, call.args, call.result);
    if (!read) {
        c.unparsed(call.split ? call.end_line : call.start_line);
        return;
    }
    const WaitCall& wait = *read;
    if (!wait.nohang) {
        Event e = c.event(Kind::wait_child, pid, call.start, call.start_line);
        e.seconds = came_back(call.result) ? call.end - call.start : -1;
        c.name_other(e, wait.target);
        c.add(std::move(e));
    }
    if (wait.collected > 0) {
        const pid_t child = c.processes.as_traced(pid, static_cast<pid_t>(wait.collected));
        Event e = c.event(Kind::child_collected, pid, call.end, call.end_line);
        c.name_other(e, child);
        c.add(std::move(e));
        c.processes.ended(child);
    }
    if (!wait.nohang)
        c.interrupted_call(call, pid);
}

void on_sigaction(Context& c, const Call& call, pid_t pid)
{
    // A failed or unfinished call leaves the dispositions as they were, so the process model,
    // which judges the fates of signals, must not hear of it.
    if (call.args.size() < 3 || call.result.value != 0 || !call.result.returned)
        return;
    c.processes.sigaction(pid, call.args[0], call.args[1], call.args[2]);
}

void on_futex(Context& c, const Call& call, pid_t pid)
{
    if (call.args.size() < 2)
        return;
    const std::string_view op = call.args[1];
    const bool waits = op.starts_with("FUTEX_WAIT") || op.starts_with("FUTEX_LOCK_PI");
    const bool wakes = op.starts_with("FUTEX_WAKE") || op.starts_with("FUTEX_UNLOCK_PI") ||
        op.starts_with("FUTEX_CMP_REQUEUE") || op.starts_with("FUTEX_REQUEUE");
    if (wakes && call.result.returned && call.result.value > 0) {
        // At its start: its waiters may return before it does.
        Event e = c.event(Kind::futex_wake, pid, call.start, call.start_line);
        e.text = call.args[0];
        e.result = call.result.value;
        c.add(std::move(e));
    }
    if (!waits)
        return;
    Event e = returned_wait(c, Kind::futex_wait, call, pid);
    e.text = call.args[0];
    c.add(std::move(e));
    c.interrupted_call(call, pid);
}

void on_poll(Context& c, const Call& call, pid_t pid)
{
    Event e = returned_wait(c, Kind::poll_wait, call, pid);
    // epoll's descriptors were given before, to epoll_ctl: only its own is here.
    if (!call.name.starts_with("epoll")) {
        e.text = watched(call.text, e.count);
    } else if (!call.args.empty()) {
        std::string path;
        const int epoll = fd_and_path(call.args[0], path);
        if (const auto set = c.watched.find({c.processes.tgid(pid), epoll}); set != c.watched.end()) {
            e.text = set->second;
            e.count = static_cast<int>(std::count(e.text.begin(), e.text.end(), '\n'));
        }
    }
    c.add(std::move(e));
    c.interrupted_call(call, pid);
}

// epoll_ctl(3<anon_inode:[eventpoll]>, EPOLL_CTL_ADD, 4<pipe:[5]>, ...): the
// epoll's set, which its waits are woken through.
void on_watch(Context& c, const Call& call, pid_t pid)
{
    if (call.args.size() < 3 || call.result.value != 0 || !call.result.returned)
        return;
    std::string path;
    const int epoll = fd_and_path(call.args[0], path);
    std::string watched_path;
    (void)fd_and_path(call.args[2], watched_path);
    if (watched_path.empty())
        return;
    std::string& set = c.watched[{c.processes.tgid(pid), epoll}];
    const std::string line = watched_path + '\n';
    const auto at = set.starts_with(line) ? 0 : set.find('\n' + line);
    const bool there = at != std::string::npos;
    if (call.args[1] == "EPOLL_CTL_ADD" && !there)
        set += line;
    else if (call.args[1] == "EPOLL_CTL_DEL" && there)
        set.erase(at == 0 ? 0 : at + 1, line.size());
}

namespace {

    // The address that a connect's sockaddr names, as -yy names a listening
    // socket: "TCP:[127.0.0.1:8000]", "TCPv6:[[::1]:8000]"; empty for another.
    std::string listener_named(std::string_view address)
    {
        const auto port = field_arg(address, "_port=htons(");
        // The quoted address after `name`.
        const auto quoted = [&](std::string_view name) {
            const auto at = address.find(name);
            return at == std::string_view::npos ? std::string()
                                                : string_arg(address.substr(at + name.size()));
        };
        if (!port)
            return {};
        if (const std::string v4 = quoted("sin_addr=inet_addr("); !v4.empty())
            return "TCP:[" + v4 + ":" + std::to_string(*port) + "]";
        if (const std::string v6 = quoted("inet_pton(AF_INET6, "); !v6.empty())
            return "TCPv6:[[" + v6 + "]:" + std::to_string(*port) + "]";
        return {};
    }

} // namespace

void on_connect(Context& c, const Call& call, pid_t pid)
{
    if (call.args.empty())
        return;
    Event e = returned_wait(c, Kind::connect_wait, call, pid);
    e.fd = fd_and_path(call.args[0], e.path);
    e.text = call.name;
    // Not yet connected, its descriptor says nothing of where to: the
    // address does, as the listening socket's own description names it.
    if (call.name == "connect" && call.args.size() > 1 && e.path.find("->") == std::string::npos)
        if (std::string to = listener_named(call.args[1]); !to.empty())
            e.path = std::move(to);
    c.add(std::move(e));
    c.interrupted_call(call, pid);
}

} // namespace timeline
