#include "drawing/signal_arrows.hpp"
#include "drawing/wording.hpp"

#include <algorithm>

namespace timeline {

using namespace wording;

SignalArrows::SignalArrows(
    const Plan& plan, const LayoutOptions& options, Lanes& lanes, Sheet& sheet, Folds& folds)
    : plan_(plan)
    , options_(options)
    , lanes_(lanes)
    , sheet_(sheet)
    , folds_(folds)
{
}

void SignalArrows::draw_sent(Proc who, double t)
{
    if (in_flight_.empty()) // as nearly always: asked at every event
        return;
    if (const auto it = in_flight_.find(who); it != in_flight_.end())
        for (InFlight& signal : it->second)
            if (!std::exchange(signal.drawn, true))
                folds_.arrow(who, signal.to, t, signal.signal, Style::signal);
}

void SignalArrows::close(Proc who)
{
    // What was sent to it and never arrived will not now.
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        std::erase_if(it->second, [who](const InFlight& s) { return s.to == who; });
        it = it->second.empty() ? in_flight_.erase(it) : std::next(it);
    }
}

void SignalArrows::place_sent(const Event& e, double t)
{
    const std::string failed = e.error.empty() ? "" : " fails: " + e.error;
    const std::string other = std::to_string(e.other);
    if (e.whom() == e.who())
        sheet_.note(e.who(), t, {"↺ ", e.signal, " to itself", failed}, Style::signal);
    else if (e.other == 0)
        sheet_.note(e.who(), t, {e.signal, " to its group", failed}, Style::signal);
    else if (e.other == -1)
        sheet_.note(e.who(), t, {e.signal, " to every process", failed}, Style::signal);
    else if (e.other < 0)
        sheet_.note(
            e.who(), t, {e.signal, " to group ", std::string_view(other).substr(1), failed}, Style::signal);
    else if (lanes_.column(e.whom()) < 0 && !plan_.hidden.contains(e.whom()))
        sheet_.note(e.who(), t, {e.signal, " to pid ", other, ", outside", failed}, Style::signal);
    else if (const auto hidden = plan_.hidden.find(e.whom()); hidden != plan_.hidden.end())
        // Traced but not drawn: no arrow can end at it, so none waits for its arrival.
        sheet_.note(
            e.who(), t, {"▶ ", e.signal, " to ", hidden->second, ", pid ", other, failed}, Style::signal);
    else if (!failed.empty())
        sheet_.note(e.who(), t, {e.signal, " to ", other, failed}, Style::error);
    else if (lanes_.state(e.whom()) == Lanes::State::ended)
        // A process that has ended, not yet collected: the call succeeds,
        // and nothing arrives to draw it.
        sheet_.note(e.who(), t, {e.signal, " to ", other, ", which has ended"}, Style::signal);
    else
        in_flight_[e.who()].push_back({e.whom(), e.signal});
}

// Whether the arrow of a delivered signal was drawn already, at its
// sender's next event; the sending is settled either way.  A signal
// sent to a process may arrive at any of its threads.
bool SignalArrows::sent_before(const Event& e)
{
    const auto it = in_flight_.find(e.whom());
    if (it == in_flight_.end())
        return false;
    auto& sent = it->second;
    const auto one =
        std::find_if(sent.begin(), sent.end(), [&](const InFlight& s) { return s.signal == e.signal; });
    if (one == sent.end())
        return false;
    const bool drawn = one->drawn;
    sent.erase(one);
    if (sent.empty())
        in_flight_.erase(it);
    return drawn;
}

// A delivery is an arrow from its sender, then a note of its fate.
void SignalArrows::place_arrived(const Event& e, double t)
{
    // A child's end, which its own end row shows, unless it woke a wait.
    if ((e.signal == "SIGCHLD" || e.signal == "SIGCLD") && !(e.fate == Fate::caught && e.woke))
        return;
    const bool self = e.whom() == e.who();
    const int from = self || e.other <= 0 ? -1 : lanes_.column(e.whom());
    const int to = lanes_.column(e.who());
    if (from >= 0 && from != to) {
        if (!sent_before(e))
            folds_.arrow(e.whom(), e.who(), t, e.signal, Style::signal);
    } else if (from >= 0) {
        sheet_.note(e.who(), t, {"◀ ", e.signal, " from ", std::to_string(e.other)}, Style::signal);
    } else if (!self) {
        const std::string origin = e.signal + " " + origin_text(e, plan_, options_);
        if (to == 0)
            sheet_.note(e.who(), t, {"◀ ", origin}, Style::signal);
        else
            folds_.arrow(std::nullopt, e.who(), t, origin, Style::signal);
    }
    if (e.signal != "SIGKILL") // its end row says it
        sheet_.note(
            e.who(), t, {e.signal, fate_text(e)}, e.fate == Fate::killed ? Style::end : Style::signal);
}

} // namespace timeline
