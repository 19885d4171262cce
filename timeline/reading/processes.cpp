#include "reading/processes.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace timeline {

namespace {

    // What a signal does at its default disposition.
    enum class Action { terminate, ignore, stop, resume };

    // Any name not listed, real-time signals included, counts as terminating.
    Action default_action(std::string_view signal)
    {
        constexpr std::array<std::pair<std::string_view, Action>, 8> k_actions{{
            {"SIGCHLD", Action::ignore},
            {"SIGCLD", Action::ignore},
            {"SIGURG", Action::ignore},
            {"SIGWINCH", Action::ignore},
            {"SIGCONT", Action::resume},
            {"SIGTSTP", Action::stop},
            {"SIGTTIN", Action::stop},
            {"SIGTTOU", Action::stop},
        }};
        for (const auto& [name, action] : k_actions)
            if (name == signal)
                return action;
        return signal == "SIGSTOP" ? Action::stop : Action::terminate;
    }

} // namespace

Processes::PidLife& Processes::life_of(pid_t pid, std::size_t line)
{
    if (PidLife* const* cached = life_at_.find(pid))
        return **cached;
    PidLife& life = lives_.try_emplace(pid, PidLife{0, false, line}).first->second;
    life_at_.put(pid, &life);
    return life;
}

// What was kept of the pid's earlier holder is not the new one's, where
// only a collection said that it ended.
void Processes::begin_life(pid_t pid, PidLife& life, std::size_t line)
{
    life = {life.number + 1, false, line};
    if (tgid(pid) == pid)
        dispositions_.erase(pid);
    tgid_.erase(pid);
    in_tgid_.forget(pid);
}

void Processes::seen(pid_t pid, std::size_t line, bool ends)
{
    if (PidLife& life = life_of(pid, line); life.ended && !ends)
        begin_life(pid, life, line);
    if (!in_tgid_.contains(pid)) {
        tgid_.try_emplace(pid, pid);
        in_tgid_.put(pid);
    }
}

pid_t Processes::tgid(pid_t pid) const
{
    const auto it = tgid_.find(pid);
    return it == tgid_.end() ? pid : it->second;
}

std::uint32_t Processes::life(pid_t pid) const
{
    if (PidLife* const* cached = life_at_.find(pid))
        return (*cached)->number;
    const auto it = lives_.find(pid);
    return it == lives_.end() ? 0 : it->second.number;
}

void Processes::ended(pid_t pid) { life_of(pid, 0).ended = true; }

void Processes::forked(pid_t parent, pid_t child, bool thread, std::size_t line)
{
    // Lines of the child's that came before this call began were its pid's
    // earlier holder's, even where no line said that one ended.  Those since
    // were the child's, which may have ended before the call returned: a
    // vfork child whose parent ran late.
    PidLife& life = life_of(child, line);
    if (life.began < line)
        begin_life(child, life, line);
    else if (life.ended)
        return;
    tgid_[child] = thread ? tgid(parent) : child;
    if (thread)
        return;
    const auto from = dispositions_.find(tgid(parent));
    if (from != dispositions_.end())
        dispositions_[child] = from->second;
}

void Processes::exec(pid_t pid)
{
    for (auto& [signal, d] : dispositions_[tgid(pid)])
        if (d == Disposition::handler)
            d = Disposition::standard;
}

void Processes::sigaction(
    pid_t pid, std::string_view signal, std::string_view new_action, std::string_view old_action)
{
    sigaction_traced_ = true;
    const auto handler = [](std::string_view action) -> std::optional<Disposition> {
        const auto at = action.find("sa_handler=");
        if (at == std::string_view::npos)
            return std::nullopt;
        // 11 is the length of "sa_handler=": "{sa_handler=SIG_IGN, sa_mask=[]}" gives "SIG_IGN".
        // With no delimiter, the rest of the text is the value.
        const std::string_view value = action.substr(at + 11, action.substr(at + 11).find_first_of(",}"));
        return value == "SIG_DFL" ? Disposition::standard
            : value == "SIG_IGN"  ? Disposition::ignored
                                  : Disposition::handler;
    };
    Dispositions& table = dispositions_[tgid(pid)];
    const std::string name(signal);
    // The old action tells what it was; the new one what it is now.
    if (const auto old = handler(old_action))
        table[name] = *old;
    if (const auto now = handler(new_action))
        table[name] = *now;
}

void Processes::seen_as(pid_t caller, pid_t seen_as, pid_t child) { seen_as_[tgid(caller)][seen_as] = child; }

pid_t Processes::as_traced(pid_t caller, pid_t pid) const
{
    if (seen_as_.empty())
        return pid;
    const auto view = seen_as_.find(tgid(caller));
    if (view == seen_as_.end())
        return pid;
    const auto it = view->second.find(pid);
    return it == view->second.end() ? pid : it->second;
}

void Processes::forget(pid_t pid)
{
    ended(pid);
    if (tgid(pid) == pid) {
        dispositions_.erase(pid);
        seen_as_.erase(pid);
    }
    tgid_.erase(pid);
    in_tgid_.forget(pid);
}

std::vector<pid_t> Processes::members(pid_t who, bool group) const
{
    std::vector<pid_t> members;
    for (const auto& [pid, leader] : tgid_)
        if (group ? leader == who : pid == who)
            members.push_back(pid);
    std::sort(members.begin(), members.end());
    return members;
}

Processes::Disposition Processes::disposition(pid_t pid, std::string_view signal) const
{
    const auto table = dispositions_.find(tgid(pid));
    if (table == dispositions_.end())
        return Disposition::unknown;
    const auto it = table->second.find(signal);
    return it == table->second.end() ? Disposition::unknown : it->second;
}

std::optional<Fate> Processes::fate_now(pid_t pid, std::string_view signal) const
{
    // These two can be neither caught nor ignored, so no table is asked.
    if (signal == "SIGKILL")
        return Fate::killed;
    if (signal == "SIGSTOP")
        return Fate::stopped;
    const Disposition d = disposition(pid, signal);
    if (d == Disposition::handler)
        return Fate::caught;
    if (d == Disposition::ignored)
        return Fate::ignored;
    // From here the disposition is standard or unknown; ignoring and resuming are told for both.
    const Action action = default_action(signal);
    if (action == Action::ignore)
        return Fate::ignored;
    if (action == Action::resume)
        return Fate::continued;
    if (d == Disposition::standard)
        return action == Action::stop ? Fate::stopped : Fate::killed;
    // With an unknown disposition a handler may exist: SIGTERM with no recorded action gives none,
    // not killed.
    return std::nullopt;
}

bool from_terminal(std::string_view signal)
{
    return signal == "SIGINT" || signal == "SIGQUIT" || signal == "SIGTSTP" || signal == "SIGHUP" ||
        signal == "SIGWINCH";
}

} // namespace timeline
