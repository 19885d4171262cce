// What the reader knows of the traced processes as it goes: which life of
// its pid each one is, which thread belongs to which process, and how each
// process disposes of each signal,
// followed through rt_sigaction, forks and execs, so that a delivered
// signal's fate can be told.
#pragma once

#include "pid_cache.hpp"
#include "trace.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace timeline {

class Processes {
public:
    // A line of `pid`'s: a pid met for the first time is a process of its
    // own, and so is one met again after its holder ended, but on a line
    // that tells of an end (`ends`), which is the ended holder's.
    void seen(pid_t pid, std::size_t line, bool ends);
    // Which life of `pid` the trace is at.
    std::uint32_t life(pid_t pid) const;
    // `pid`'s holder has ended, or been collected: a later line is another's.
    void ended(pid_t pid);
    // The process of `pid`, a thread or a process.
    pid_t tgid(pid_t pid) const;
    // `parent` forked `child`, or made it a thread of its own process, in
    // the call that began on `line`.  The child is a new life of its pid,
    // unless its own lines since that call were already its, though it ended.
    void forked(pid_t parent, pid_t child, bool thread, std::size_t line);
    // `caller`, in a PID namespace of its own, forked `child`, which it
    // knows as `seen_as`: strace translates a clone's result, but not a
    // resumed wait's, nor a siginfo's si_pid.
    void seen_as(pid_t caller, pid_t seen_as, pid_t child);
    // A pid that `caller` saw, as the trace knows it.
    pid_t as_traced(pid_t caller, pid_t pid) const;
    // An exec resets caught signals to their default; ignored ones stay ignored.
    void exec(pid_t pid);
    // rt_sigaction's old and new actions, as strace wrote them; empty if not given.
    void sigaction(
        pid_t pid, std::string_view signal, std::string_view new_action, std::string_view old_action);
    // A process or thread that has ended: nothing more is kept of it, and
    // a later line of its pid is another's.
    void forget(pid_t pid);
    // The live pids of `who`'s process, if `group`, else `who` alone, in order.
    std::vector<pid_t> members(pid_t who, bool group) const;

    // A signal's fate where its disposition tells it at once.
    std::optional<Fate> fate_now(pid_t pid, std::string_view signal) const;
    // The fate of a signal that nothing caught and that did not stop or end
    // the process: ignored, which only a traced rt_sigaction could have told
    // apart from a handler that never returned.
    Fate fate_unseen() const { return sigaction_traced_ ? Fate::ignored : Fate::unknown; }

private:
    enum class Disposition { unknown, standard, ignored, handler };
    using Dispositions = std::map<std::string, Disposition, std::less<>>;

    Disposition disposition(pid_t pid, std::string_view signal) const;

    struct PidLife {
        std::uint32_t number = 0;
        bool ended = false;
        std::size_t began = 0; // the line it was first met on
    };
    PidLife& life_of(pid_t pid, std::size_t line);
    void begin_life(pid_t pid, PidLife& life, std::size_t line);

    // Every pid met, its latest life: a life's number must never come back.
    // Nodes stay put, so the cache may point at them.
    std::unordered_map<pid_t, PidLife> lives_;
    PidCache<PidLife*> life_at_;

    std::unordered_map<pid_t, pid_t> tgid_; // each live thread's process
    PidCache<> in_tgid_; // some of its pids
    std::unordered_map<pid_t, Dispositions> dispositions_; // by process
    // By process, its children's pids as its own namespace numbers them.
    std::unordered_map<pid_t, std::unordered_map<pid_t, pid_t>> seen_as_;
    bool sigaction_traced_ = false;
};

// Signals a terminal sends with si_code SI_KERNEL: Ctrl-C, Ctrl-\, Ctrl-Z,
// a hangup, a resize.
bool from_terminal(std::string_view signal);

} // namespace timeline
