// SignalArrows between drawn processes: an arrow from the sender to where it
// arrived, then a note of its fate; a signal that cannot arrive, or
// that came from outside, a note or an arrow from the edge.
#pragma once

#include "drawing/folds.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace timeline {

class SignalArrows {
public:
    SignalArrows(const Plan& plan, const LayoutOptions& options, Lanes& lanes, Sheet& sheet, Folds& folds);
    void place_sent(const Event& e, double t);
    // A delivery is an arrow from its sender, then a note of its fate.
    void place_arrived(const Event& e, double t);
    // The arrows of what `who` sent and is not yet delivered, drawn at its
    // next event, so that the sender's own order holds.
    void draw_sent(Proc who, double t);
    void close(Proc who);

private:
    bool sent_before(const Event& e);

    const Plan& plan_;
    const LayoutOptions& options_;
    Lanes& lanes_;
    Sheet& sheet_;
    Folds& folds_;
    // SignalArrows that a drawn lane sent to one process, not yet delivered:
    // their arrow waits for the delivery, but no longer than the sender's
    // next event.
    struct InFlight {
        Proc to;
        std::string signal;
        bool drawn = false;
    };
    std::unordered_map<Proc, std::vector<InFlight>> in_flight_; // by sender
};

} // namespace timeline
