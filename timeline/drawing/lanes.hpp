// The layout's columns and the lanes in them: which lane holds each
// column, which lanes are open, and where each process is drawn.
#pragma once

#include "drawing/plan.hpp"
#include "pid_cache.hpp"

#include <unordered_map>
#include <vector>

namespace timeline {

class Lanes {
public:
    explicit Lanes(const Plan& plan);

    // `who`'s column, or -1 where it is not drawn.
    int column(Proc who) { return drawn(who).column; }
    bool is_thread(Proc who) { return drawn(who).thread; }
    bool in_shared(Proc who) { return column(who) == plan_.columns.shared; }

    // Whether opening `who`'s lane changes its column's hands, which a row
    // of heads then says, before the lane's lifeline begins.
    bool takes_over(Proc who);
    // Opens `who`'s lane, at its fork or its first event.
    void open(Proc who);
    // Closes it; false where it was not open.
    bool close(Proc who);
    enum class State { unopened, open, ended };
    State state(Proc who) { return drawn(who).state; }
    // Who holds a column, or last held it.
    Proc owner(int column) const { return owner_[static_cast<std::size_t>(column)]; }
    // By column: whether a lifeline runs through it.
    const std::vector<bool>& alive() const { return alive_; }

private:
    // What the plan says of a lane, kept at hand: its column is asked a few
    // times an event, of the few lanes that are busy at once.
    struct Drawn {
        int column = -1; // -1: not drawn
        bool thread = false;
        State state = State::unopened;
    };
    Drawn drawn(Proc who)
    {
        if (const Drawn* known = drawn_.find(who))
            return *known;
        return look_up(who);
    }
    Drawn look_up(Proc who);

    const Plan& plan_;
    std::vector<bool> alive_; // by column
    std::vector<Proc> owner_; // by column
    std::vector<int> sharing_; // by column: open lanes in it (more than one in the shared column)
    void set_state(Proc who, State state);

    std::unordered_map<Proc, bool> open_; // lanes opened, and whether still open
    PidCache<Drawn, 64, Proc> drawn_;
};

} // namespace timeline
