#include "drawing/layout.hpp"
#include "drawing/folds.hpp"
#include "drawing/lanes.hpp"
#include "drawing/messages.hpp"
#include "drawing/place_names.hpp"
#include "drawing/sheet.hpp"
#include "drawing/signal_arrows.hpp"
#include "drawing/wording.hpp"
#include "format.hpp"
#include "links/links.hpp"
#include "pid_cache.hpp"
#include "saturating.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace timeline {

namespace {
    using namespace wording;
} // namespace

// Places each event, by its kind, on the parts of the layout: the lanes,
// the rows held, the runs folded, the messages and the signals.
struct Layout::Grid {
    const Plan& plan;
    const LayoutOptions& options;
    Lanes lanes;
    Sheet sheet;
    PlaceNames names;
    Folds folds;
    Messages messages;
    SignalArrows signals;
    std::unordered_map<Proc, std::string> endings; // drawn processes ended and not yet collected: how

    Grid(const Plan& p, const LayoutOptions& o, std::function<void(Row&&)> sink)
        : plan(p)
        , options(o)
        , lanes(p)
        , sheet(lanes, o, std::move(sink))
        , names(p)
        , folds(p, lanes, sheet, names)
        , messages(p, lanes, sheet, folds, names)
        , signals(p, o, lanes, sheet, folds)
    {
    }

    double at(const Event& e) const { return e.time > 0 ? e.time - plan.start : 0; }

    void place(const Event& e)
    {
        if (lanes.column(e.who()) < 0 || e.kind == Kind::futex_wake)
            return; // not drawn; a wake only links
        // The time column never runs backwards: an event that the reader
        // could hold no longer (a wait open past its window) comes after
        // rows later than it, and is placed at the latest, its times in its note.
        double t = at(e);
        if (sheet.any_row() && t < sheet.last_time()) {
            if (!same_moment(t, sheet.last_time()))
                sheet.late(t, e.seconds >= 0 ? t + e.seconds : -1);
            t = sheet.last_time();
        }
        const struct Settled {
            Sheet& sheet;
            ~Settled() { sheet.settled(); }
        } settled{sheet};
        open_lane(e.who(), t);
        signals.draw_sent(e.who(), t);
        if (e.kind == Kind::read || e.kind == Kind::write) {
            if (shown(e, options.all))
                place_bytes(e, t);
            return;
        }
        let_go(e.who());
        if (e.kind == Kind::futex_wait || e.kind == Kind::poll_wait || e.kind == Kind::connect_wait) {
            if (shown(e, options.all))
                folds.place_wait(e, t);
            return;
        }
        folds.end_run(e.who());
        place_event(e, t);
    }

    // A lane opens in its column, at its fork or its first event; where the
    // column changes hands, a row says so, with the new lane's title.
    void open_lane(Proc who, double t)
    {
        if (lanes.state(who) != Lanes::State::unopened)
            return;
        if (lanes.takes_over(who))
            sheet.new_row(Shape::heads, t)
                .cells.push_back({lanes.column(who), {plan.lane(who)->title(), Style::plain}});
        lanes.open(who);
    }

    void close_lane(Proc who)
    {
        if (!lanes.close(who))
            return;
        folds.close(who);
        signals.close(who);
    }

    // The reads that a copy loop held, which no write into its pipe
    // followed: drawn as they would have been.
    void let_go(Proc who)
    {
        for (const auto& [read, at] : folds.let_go(who))
            place_bytes(read, std::max(at, sheet.last_time()));
    }

    void finish()
    {
        for (const Lane& lane : plan.lanes)
            let_go(lane.who);
        for (const Lane& lane : plan.lanes)
            if (lanes.state(lane.who) == Lanes::State::open)
                sheet.note(lane.who, sheet.last_time(), {"still running"}, Style::end);
        sheet.finish();
    }

    // A read or write: a message's arrow, a note, or a run's note rewritten.
    void place_bytes(const Event& e, double t)
    {
        if (!folds.goes_on_copying(e))
            let_go(e.who());
        const PlaceKind where = plan.places.kind(e.path);
        const bool message = is_message(e, plan.places);
        // A file another process made is an arrow from its maker where the
        // maker's lane is drawn; elsewhere the note names the maker.
        const bool from_maker =
            takes_a_made_file(e, plan.places) && lanes.column(e.sources.back().writer) >= 0;
        if (e.kind == Kind::read && (message || from_maker) && messages.place_received(e, t))
            return;
        if (e.kind == Kind::read && e.result == 0 && e.error.empty() && is_stream(where) &&
            (folds.ends_message(e, t) || folds.checks_an_exec(e, t)))
            return;
        bool in_run = folds.extend_run(e.who(), e, t, where);
        if (!in_run) {
            const std::string name = names(e);
            place_io(e, t, where, name);
            in_run = folds.start_run(e, where, name);
        }
        // What the lane does between the messages it receives ends their
        // run, but a run of writes: what it passes on of them.
        if (e.kind == Kind::read || !in_run)
            folds.end_messages(e.who());
        if (message && e.kind == Kind::write)
            messages.wrote(e, folds.run_row(e.who()).value_or(sheet.rows_made() - 1));
    }

    void place_event(const Event& e, double t)
    {
        switch (e.kind) {
        case Kind::exec:
            sheet.note(e.who(), t, {"exec ", e.text, misses_text(e.count)}, Style::plain);
            break;
        case Kind::exec_failed:
            sheet.note(
                e.who(), t, {"exec ", e.text, " fails: ", e.error, misses_text(e.count)}, Style::error);
            break;
        case Kind::fork:
        case Kind::thread:
            if (lanes.column(e.whom()) >= 0) {
                open_lane(e.whom(), t);
                if (lanes.column(e.whom()) == lanes.column(e.who())) // both in the shared column
                    sheet.note(e.who(), t,
                        {e.kind == Kind::fork ? "forks " : "starts thread ", std::to_string(e.other)},
                        Style::fork);
                else
                    folds.arrow(e.who(), e.whom(), t, e.kind == Kind::fork ? "fork" : "thread", Style::fork);
                if (e.kind == Kind::fork)
                    folds.forked(e.who(), t);
            }
            break;
        case Kind::fork_failed:
            sheet.note(e.who(), t, {"fork fails: ", e.error}, Style::error);
            break;
        case Kind::signal_sent:
            signals.place_sent(e, t);
            break;
        case Kind::signal_arrived:
            signals.place_arrived(e, t);
            break;
        case Kind::blocked:
            if (shown(e, options.all))
                sheet.note(e.who(), t, {"blocks in ", e.text}, Style::plain);
            break;
        case Kind::sleep:
            sheet.note(e.who(), t, {sleep_text(e)}, Style::plain);
            break;
        case Kind::wait_signal:
            sheet.note(e.who(), t, {"waits for a signal"}, Style::plain);
            break;
        case Kind::wait_child:
            sheet.note(e.who(), t, {e.other > 0 ? "waits for its child" : "waits for a child"}, Style::plain);
            break;
        case Kind::child_collected: {
            // How the child ended, as its own lane said, until its parent collects it.
            const auto ended = endings.find(e.whom());
            sheet.note(e.who(), t,
                {"collects ", std::to_string(e.other), ended != endings.end() ? ended->second : ""},
                Style::plain);
            if (ended != endings.end())
                endings.erase(ended);
            break;
        }
        case Kind::superseded:
            sheet.note(e.who(), t, {"exec, as pid ", std::to_string(e.other)}, Style::end);
            close_lane(e.who());
            break;
        case Kind::exited:
            sheet.note(e.who(), t, {lanes.is_thread(e.who()) ? "ends" : "exits " + std::to_string(e.result)},
                Style::end);
            if (!lanes.is_thread(e.who()))
                endings[e.who()] = " (exit " + std::to_string(e.result) + ")";
            close_lane(e.who());
            break;
        case Kind::killed:
            sheet.note(e.who(), t, {"killed by ", e.signal}, Style::end);
            endings[e.who()] = " (killed by " + e.signal + ")";
            close_lane(e.who());
            break;
        case Kind::copy:
            messages.place_copy(e, t);
            break;
        case Kind::call_interrupted:
        case Kind::fifo_made:
        case Kind::read:
        case Kind::write:
        case Kind::futex_wait:
        case Kind::poll_wait:
        case Kind::connect_wait:
        case Kind::futex_wake:
        case Kind::renamed:
        case Kind::off_cpu:
            break;
        }
    }

    // A note's status comes first, so that a cut never hides it.
    void place_io(const Event& e, double t, PlaceKind where, const std::string& name)
    {
        const std::string_view into = is_stream(where) ? " into " : " to ";
        if (e.kind == Kind::read) {
            if (!e.error.empty())
                sheet.note(e.who(), t, {"read of ", name, " fails: ", e.error}, Style::error);
            else if (e.result == 0)
                sheet.note(e.who(), t, {"reads EOF from ", name}, Style::input);
            else
                sheet.note(e.who(), t, {"reads ", data(e.text, e.result), " from ", name}, Style::input);
            return;
        }
        const bool failed = !e.error.empty();
        const std::string_view verb = e.fd == 2 ? "stderr" : failed ? "write" : "writes";
        const Style style = e.fd == 2 || failed ? Style::error : Style::output;
        if (failed)
            sheet.note(e.who(), t, {verb, into, name, " fails: ", e.error}, style);
        else if (where == PlaceKind::file && e.fd != 1 && e.fd != 2)
            sheet.note(e.who(), t, {verb, " ", bytes_text(e.result), into, name}, style);
        else
            sheet.note(e.who(), t, {verb, " ", data(e.text, e.result), into, name}, style);
    }
};

Layout::Layout(const Plan& plan, const LayoutOptions& options, std::function<void(Row&&)> sink)
    : grid_(std::make_unique<Grid>(plan, options, std::move(sink)))
{
}

Layout::~Layout() = default;

void Layout::take(const Event& e) { grid_->place(e); }

void Layout::finish() { grid_->finish(); }

std::vector<Row> lay_out(const Trace& trace, const Plan& plan, const LayoutOptions& options)
{
    std::vector<Row> rows;
    Layout layout(plan, options, [&](const Row& row) { rows.push_back(row); });
    for (const Event& e : trace.events)
        layout.take(e);
    layout.finish();
    return rows;
}

} // namespace timeline
