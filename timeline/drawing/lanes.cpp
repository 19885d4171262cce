#include "drawing/lanes.hpp"

namespace timeline {

Lanes::Lanes(const Plan& plan)
    : plan_(plan)
    , alive_(static_cast<std::size_t>(plan.columns.count), false)
    , owner_(static_cast<std::size_t>(plan.columns.count))
    , sharing_(static_cast<std::size_t>(plan.columns.count), 0)
{
    const auto heads = plan.heads();
    for (std::size_t c = 0; c < heads.size(); ++c)
        if (heads[c] != nullptr)
            owner_[c] = heads[c]->who;
}

Lanes::Drawn Lanes::look_up(Proc who)
{
    const Lane* lane = plan_.lane(who);
    const auto opened = open_.find(who);
    const State state = opened == open_.end() ? State::unopened : opened->second ? State::open : State::ended;
    const Drawn d{plan_.column(who), lane != nullptr && lane->thread, state};
    drawn_.put(who, d);
    return d;
}

void Lanes::set_state(Proc who, State state)
{
    Drawn d = drawn(who);
    d.state = state;
    drawn_.put(who, d);
}

bool Lanes::takes_over(Proc who)
{
    const int c = column(who);
    return c >= 0 && c != plan_.columns.shared && owner_[static_cast<std::size_t>(c)] != who;
}

void Lanes::open(Proc who)
{
    if (!open_.try_emplace(who, true).second)
        return;
    set_state(who, State::open);
    const int c = column(who);
    if (c < 0)
        return;
    const auto at = static_cast<std::size_t>(c);
    owner_[at] = who;
    ++sharing_[at];
    alive_[at] = true;
}

bool Lanes::close(Proc who)
{
    const auto it = open_.find(who);
    if (it == open_.end() || !it->second)
        return false;
    it->second = false;
    set_state(who, State::ended);
    if (const int c = column(who); c >= 0 && --sharing_[static_cast<std::size_t>(c)] == 0)
        alive_[static_cast<std::size_t>(c)] = false;
    return true;
}

} // namespace timeline
