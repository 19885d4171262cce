#include "diagram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

namespace timeline {

namespace {

    // Rows closer than this are one moment, and notes in different lanes
    // share a row.
    constexpr double k_same_moment = 0.002;

    // "fichier" for "/tmp/x/fichier"; "a pipe" for "pipe:[1234]".
    std::string base_name(const std::string& path)
    {
        if (path.starts_with("pipe:"))
            return "a pipe";
        return path.substr(path.rfind('/') + 1);
    }

    std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

    // The dynamic loader reads the libraries before main; that is not the
    // program's own doing.
    bool is_library(const std::string& path)
    {
        const std::string name = base_name(path);
        return name.size() > 3 && (name.find(".so.") != std::string::npos || name.ends_with(".so"));
    }

    std::string quoted(std::string text)
    {
        if (text.ends_with('\n'))
            text.pop_back();
        return "\"" + text + "\"";
    }

    std::string seconds_text(double seconds)
    {
        char text[32];
        if (std::fabs(seconds - std::round(seconds)) < 1e-9)
            (void)std::snprintf(text, sizeof text, "%.0f s", seconds);
        else
            (void)std::snprintf(text, sizeof text, "%.3g s", seconds);
        return text;
    }

    class Layout {
    public:
        explicit Layout(const Trace& trace)
            : trace_(trace)
        {
            for (const pid_t pid : trace.pids) {
                lane_of_[pid] = static_cast<int>(diagram_.lanes.size());
                diagram_.lanes.push_back({pid, "", false});
            }
            diagram_.unparsed = trace.unparsed.size();
            alive_.assign(diagram_.lanes.size(), false);
            if (!alive_.empty())
                alive_[0] = true;
            name_lanes();
            for (const Event& e : trace.events)
                if (e.time > 0) {
                    start_ = e.time;
                    break;
                }
        }

        Diagram run()
        {
            diagram_.rows.reserve(trace_.events.size());
            for (std::size_t i = 0; i < trace_.events.size(); ++i)
                place(i);
            for (std::size_t lane = 0; lane < alive_.size(); ++lane) {
                if (alive_[lane]) {
                    diagram_.lanes[lane].still_running = true;
                    note(static_cast<int>(lane), last_time_, "still running", Style::end);
                }
            }
            return std::move(diagram_);
        }

    private:
        const Trace& trace_;
        Diagram diagram_;
        std::map<pid_t, int> lane_of_;
        std::vector<bool> alive_;
        double start_ = 0;
        double last_time_ = 0;

        std::optional<int> lane(pid_t pid) const
        {
            const auto it = lane_of_.find(pid);
            if (it == lane_of_.end())
                return std::nullopt;
            return it->second;
        }

        // The first process is named by its program, the others "child", or
        // "child 1" and "child 2" where one parent has several; an exec names
        // a process by its new program and arguments.
        void name_lanes()
        {
            std::map<pid_t, int> children;
            for (const Event& e : trace_.events)
                if (e.kind == Kind::fork)
                    ++children[e.pid];
            std::map<pid_t, int> numbered;
            for (const Event& e : trace_.events) {
                const auto l = lane(e.kind == Kind::fork ? e.other : e.pid);
                if (!l)
                    continue;
                std::string& role = diagram_.lanes[static_cast<std::size_t>(*l)].role;
                if (e.kind == Kind::fork && role.empty()) {
                    role = children[e.pid] > 1 ? "child " + std::to_string(++numbered[e.pid]) : "child";
                } else if (e.kind == Kind::exec) {
                    role = *l == 0 ? first_word(e.text) : e.text;
                }
            }
            for (Lane& l : diagram_.lanes)
                if (l.role.empty())
                    l.role = "process";
        }

        double at(const Event& e) const { return e.time > 0 ? e.time - start_ : 0; }

        Row& new_row(Shape shape, double time)
        {
            if (!diagram_.rows.empty() && time - diagram_.rows.back().time >= k_fold_seconds)
                fold(time);
            Row row;
            row.shape = shape;
            row.time = time;
            row.notes.assign(diagram_.lanes.size(), {});
            row.alive = alive_;
            diagram_.rows.push_back(row);
            last_time_ = std::max(last_time_, time);
            return diagram_.rows.back();
        }

        void note(int l, double time, const std::string& text, Style style)
        {
            const auto index = static_cast<std::size_t>(l);
            if (!diagram_.rows.empty()) {
                Row& last = diagram_.rows.back();
                if (last.shape == Shape::notes && last.notes[index].text.empty() &&
                    time - last.time < k_same_moment) {
                    last.notes[index] = {text, style};
                    last.alive[index] = last.alive[index] || alive_[index];
                    return;
                }
            }
            new_row(Shape::notes, time).notes[index] = {text, style};
        }

        void arrow(int from, int to, double time, const std::string& label, Style style, bool dashed = false)
        {
            Row& row = new_row(Shape::arrow, time);
            row.from = from;
            row.to = to;
            row.label = {label, style};
            row.dashed = dashed;
        }

        // What the process does next with a signal that has just arrived.
        enum class Fate { caught, killed, arrived };

        Fate fate(std::size_t index) const
        {
            const Event& arrived = trace_.events[index];
            for (std::size_t i = index + 1; i < trace_.events.size(); ++i) {
                const Event& e = trace_.events[i];
                if (e.pid != arrived.pid)
                    continue;
                if (e.kind == Kind::handler_returned)
                    return Fate::caught;
                if (e.kind == Kind::killed && e.signal == arrived.signal)
                    return Fate::killed;
                if (e.kind == Kind::signal_arrived || e.kind == Kind::exited || e.kind == Kind::killed ||
                    e.kind == Kind::exec)
                    break;
            }
            return Fate::arrived;
        }

        // Whether the process was waiting when the signal came, and so is woken.
        bool woke(std::size_t index) const
        {
            const Event& arrived = trace_.events[index];
            for (std::size_t i = index; i-- > 0;) {
                const Event& e = trace_.events[i];
                if (e.pid == arrived.pid)
                    return e.kind == Kind::call_interrupted;
            }
            return false;
        }

        void place(std::size_t index)
        {
            const Event& e = trace_.events[index];
            const auto l = lane(e.pid);
            if (!l)
                return;
            const double t = at(e);
            switch (e.kind) {
            case Kind::exec:
                note(*l, t, "exec " + e.text, Style::plain);
                break;
            case Kind::exec_failed:
                note(*l, t, "exec " + e.text + " fails: " + e.error, Style::error);
                break;
            case Kind::fork:
                if (const auto child = lane(e.other)) {
                    alive_[static_cast<std::size_t>(*child)] = true;
                    arrow(*l, *child, t, "fork", Style::fork);
                }
                break;
            case Kind::fork_failed:
                note(*l, t, "fork fails: " + e.error, Style::error);
                break;
            case Kind::signal_sent: {
                const std::string failed = e.error.empty() ? "" : " (fails: " + e.error + ")";
                if (e.other == e.pid)
                    note(*l, t, "↺ " + e.signal + " to itself" + failed, Style::signal);
                else if (const auto to = lane(e.other))
                    arrow(*l, *to, t, e.signal + failed, Style::signal);
                else
                    note(*l, t, e.signal + " to pid " + std::to_string(e.other) + ", outside" + failed,
                        Style::signal);
                break;
            }
            case Kind::signal_arrived: {
                if (!lane(e.other)) {
                    const std::string sender =
                        e.other > 0 ? "from outside, pid " + std::to_string(e.other) : "from the kernel";
                    if (*l == 0)
                        note(*l, t, "◀ " + e.signal + " " + sender, Style::signal);
                    else
                        arrow(k_outside, *l, t, e.signal + " " + sender, Style::signal, true);
                }
                const Fate what = fate(index);
                const std::string text = e.signal +
                    (what == Fate::killed           ? " ends it"
                            : what == Fate::arrived ? " arrives"
                            : woke(index)           ? " caught, ends its wait"
                                                    : " caught");
                note(*l, t, text, what == Fate::killed ? Style::end : Style::signal);
                break;
            }
            case Kind::write: {
                std::string text = e.fd == 1 ? "writes " + quoted(e.text)
                    : e.fd == 2
                    ? "stderr " + quoted(e.text)
                    : "writes " + std::to_string(e.text.size()) + " bytes to " + base_name(e.path);
                if (!e.error.empty())
                    text += " (fails: " + e.error + ")";
                note(*l, t, text, e.fd == 2 || !e.error.empty() ? Style::error : Style::output);
                break;
            }
            case Kind::read: {
                if (is_library(e.path))
                    break;
                const std::string from =
                    e.path.empty() ? "descriptor " + std::to_string(e.fd) : base_name(e.path);
                if (!e.error.empty())
                    note(*l, t, "read of " + from + " fails: " + e.error, Style::error);
                else if (e.result == 0)
                    note(*l, t, "reads EOF from " + from, Style::input);
                else
                    note(*l, t, "reads " + quoted(e.text) + " from " + from, Style::input);
                break;
            }
            case Kind::sleep:
                note(*l, t, "sleeps " + seconds_text(e.seconds), Style::plain);
                break;
            case Kind::wait_signal:
                note(*l, t, "waits for a signal", Style::plain);
                break;
            case Kind::wait_child:
                note(*l, t, e.other > 0 ? "waits for its child" : "waits for a child", Style::plain);
                break;
            case Kind::child_collected:
                note(*l, t, "collects its child " + std::to_string(e.other), Style::plain);
                break;
            case Kind::exited:
                note(*l, t, "exits " + std::to_string(e.result), Style::end);
                alive_[static_cast<std::size_t>(*l)] = false;
                break;
            case Kind::killed:
                note(*l, t, "killed by " + e.signal, Style::end);
                alive_[static_cast<std::size_t>(*l)] = false;
                break;
            case Kind::handler_returned:
            case Kind::call_interrupted:
                break;
            }
        }

        // A stretch with nothing new becomes one row, through which run the
        // lifelines of the processes alive on both sides of it.
        void fold(double until)
        {
            const Row& before = diagram_.rows.back();
            Row gap;
            gap.shape = Shape::gap;
            gap.time = before.time;
            gap.notes.assign(diagram_.lanes.size(), {});
            for (std::size_t i = 0; i < alive_.size(); ++i)
                gap.alive.push_back(before.alive[i] && alive_[i]);
            char text[32];
            (void)std::snprintf(text, sizeof text, "%.1f s pass", until - before.time);
            gap.label = {text, Style::gap};
            diagram_.rows.push_back(std::move(gap));
        }
    };

} // namespace

Diagram lay_out(const Trace& trace) { return Layout(trace).run(); }

} // namespace timeline
