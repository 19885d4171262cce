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

Lanes::Drawn Lanes::drawn(Proc who)
{
    if (const Drawn* known = drawn_.find(who))
        return *known;
    const Lane* lane = plan_.lane(who);
    const Drawn d{plan_.column(who), lane != nullptr && lane->thread};
    drawn_.put(who, d);
    return d;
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
    if (const int c = column(who); c >= 0 && --sharing_[static_cast<std::size_t>(c)] == 0)
        alive_[static_cast<std::size_t>(c)] = false;
    return true;
}

Lanes::State Lanes::state(Proc who) const
{
    const auto it = open_.find(who);
    return it == open_.end() ? State::unopened : it->second ? State::open : State::ended;
}

} // namespace timeline
