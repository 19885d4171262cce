// What a read or write touched, as the drawing names it: the first
// mention of a pipe names the processes at its two ends, and a file that
// another process made during the run names its maker.
#pragma once

#include "drawing/plan.hpp"

#include <string>
#include <unordered_set>

namespace timeline {

class PlaceNames {
public:
    explicit PlaceNames(const Plan& plan)
        : plan_(plan)
    {
    }
    std::string operator()(const Event& e);

private:
    const Plan& plan_;
    std::unordered_set<const Places::Pipe*> mentioned_; // pipes named once already
};

} // namespace timeline
