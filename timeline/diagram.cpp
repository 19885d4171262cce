#include "diagram.hpp"

#include <algorithm>
#include <array>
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
        if (path.starts_with("/dev/pts/") || path.starts_with("/dev/tty"))
            return "the terminal";
        return path.substr(path.rfind('/') + 1);
    }

    std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

    // What the system reads for a program before and around its own work:
    // the loader's libraries, locale and configuration files, /proc and /sys.
    bool is_system_file(const std::string& path)
    {
        constexpr std::array k_system{"/etc/", "/usr/", "/lib", "/proc/", "/sys/"};
        if (std::any_of(k_system.begin(), k_system.end(), [&](const char* p) { return path.starts_with(p); }))
            return true;
        const std::string name = base_name(path);
        return name.size() > 3 && (name.find(".so.") != std::string::npos || name.ends_with(".so"));
    }

    // A file of its own, not a terminal, pipe or device.
    bool is_file(const std::string& path) { return path.starts_with('/') && !path.starts_with("/dev/"); }

    std::string quoted(std::string text)
    {
        if (text == "\n")
            return "\"\\n\"";
        if (text.ends_with('\n'))
            text.pop_back();
        return "\"" + text + "\"";
    }

    std::string seconds_text(double seconds)
    {
        char text[32];
        if (std::fabs(seconds - std::round(seconds)) < 1e-3 * std::max(1.0, seconds))
            (void)std::snprintf(text, sizeof text, "%.0f s", std::round(seconds));
        else
            (void)std::snprintf(text, sizeof text, "%.3g s", seconds);
        return text;
    }

    std::string bytes_text(long bytes)
    {
        if (bytes < 1000)
            return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
        constexpr std::array<const char*, 3> k_units{"kB", "MB", "GB"};
        double value = static_cast<double>(bytes) / 1000;
        std::size_t unit = 0;
        while (value >= 1000 && unit + 1 < k_units.size()) {
            value /= 1000;
            ++unit;
        }
        char text[32];
        (void)std::snprintf(text, sizeof text, "%.1f %s", value, k_units.at(unit));
        return text;
    }

    std::string misses_text(int misses)
    {
        if (misses <= 0)
            return "";
        return " (after " + std::to_string(misses) + (misses == 1 ? " miss)" : " misses)");
    }

    std::string fate_text(const Event& e)
    {
        switch (e.fate) {
        case Fate::caught:
            return e.woke ? " caught, ends its wait" : " caught";
        case Fate::ignored:
            return " ignored";
        case Fate::stopped:
            return " stops it";
        case Fate::continued:
            return " continues it";
        case Fate::killed:
            return " ends it";
        case Fate::unknown:
            break;
        }
        return " arrives";
    }

    // Where a signal that no traced process sent came from.
    std::string origin_text(const Event& e, const LayoutOptions& options)
    {
        if (e.other > 0) {
            const std::string name = options.sender_name ? options.sender_name(e.other) : "";
            return "from " + (name.empty() ? "outside" : name) + ", pid " + std::to_string(e.other);
        }
        switch (e.origin) {
        case Origin::terminal:
            return "from the terminal";
        case Origin::timer:
            return "from a timer";
        case Origin::process:
        case Origin::kernel:
            break;
        }
        return "from the kernel";
    }

    // Whether a read or write may join a run: a call whose text a note
    // could not show anyway, or a write whose note shows only its count.
    bool joins_runs(const Event& e)
    {
        constexpr long k_bulk = 64;
        return e.error.empty() && e.result > 0 &&
            (e.result >= k_bulk || (e.kind == Kind::write && e.fd != 1 && e.fd != 2));
    }

    // A run of the same call on the same descriptor, with nothing else in
    // its lane in between, drawn as one note.
    struct Run {
        std::size_t row = 0;
        Kind kind = Kind::write;
        int fd = -1;
        std::string path;
        long bytes = 0;
        int calls = 0;
    };

    class Layout {
    public:
        Layout(const Trace& trace, const LayoutOptions& options)
            : trace_(trace)
            , options_(options)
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
            for (const Event& e : trace_.events)
                place(e);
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
        const LayoutOptions& options_;
        Diagram diagram_;
        std::map<pid_t, int> lane_of_;
        std::map<pid_t, pid_t> process_of_; // a thread's process
        std::vector<bool> alive_;
        double start_ = 0;
        double last_time_ = 0;
        std::map<int, Run> runs_; // by lane

        std::optional<int> lane(pid_t pid) const
        {
            const auto it = lane_of_.find(pid);
            if (it == lane_of_.end())
                return std::nullopt;
            return it->second;
        }

        pid_t process(pid_t pid) const
        {
            const auto it = process_of_.find(pid);
            return it == process_of_.end() ? pid : it->second;
        }

        bool is_thread(pid_t pid) const { return process(pid) != pid; }

        // The first process is named by its program, the others "child", or
        // "child 1" and "child 2" where one parent has several; an exec names
        // a process by its new program and arguments, and a thread is named
        // by its process.
        void name_lanes()
        {
            std::map<pid_t, int> children;
            for (const Event& e : trace_.events) {
                if (e.kind == Kind::fork)
                    ++children[e.pid];
                else if (e.kind == Kind::thread)
                    process_of_[e.other] = process(e.pid);
            }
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
            for (Lane& l : diagram_.lanes) {
                if (!is_thread(l.pid))
                    continue;
                const auto owner = lane(process(l.pid));
                l.role = "thread of " +
                    (owner ? diagram_.lanes[static_cast<std::size_t>(*owner)].role : "process");
            }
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
            runs_.erase(from);
            runs_.erase(to);
            Row& row = new_row(Shape::arrow, time);
            row.from = from;
            row.to = to;
            row.label = {label, style};
            row.dashed = dashed;
        }

        void end_lane(int l) { alive_[static_cast<std::size_t>(l)] = false; }

        // Joins a read or write to its lane's run, if it continues it;
        // returns whether it did.  A run ends at a fold, so that its row's
        // time stays near all of its calls.
        bool extend_run(int l, const Event& e, double t)
        {
            const auto it = runs_.find(l);
            const bool same = it != runs_.end() && it->second.kind == e.kind && it->second.fd == e.fd &&
                it->second.path == e.path && joins_runs(e) &&
                t - diagram_.rows[it->second.row].time < k_fold_seconds;
            if (!same) {
                runs_.erase(l);
                return false;
            }
            Run& run = it->second;
            run.bytes += e.result;
            ++run.calls;
            const std::string target =
                e.path.empty() ? "descriptor " + std::to_string(e.fd) : base_name(e.path);
            diagram_.rows[run.row].notes[static_cast<std::size_t>(l)].text =
                std::string(e.kind == Kind::write ? "writes " : "reads ") + bytes_text(run.bytes) +
                (e.kind == Kind::write ? " to " : " from ") + target + " in " + std::to_string(run.calls) +
                " calls";
            return true;
        }

        void place(const Event& e)
        {
            const auto l = lane(e.pid);
            if (!l)
                return;
            const double t = at(e);
            if (e.kind == Kind::read || e.kind == Kind::write) {
                if (e.kind == Kind::read && !options_.all && is_system_file(e.path))
                    return;
                if (extend_run(*l, e, t))
                    return;
                place_io(*l, e, t);
                if (joins_runs(e)) // the first of a run, drawn as itself until another joins
                    runs_[*l] = Run{diagram_.rows.size() - 1, e.kind, e.fd, e.path, e.result, 1};
                return;
            }
            runs_.erase(*l);
            switch (e.kind) {
            case Kind::exec:
                note(*l, t, "exec " + e.text + misses_text(e.count), Style::plain);
                break;
            case Kind::exec_failed:
                note(*l, t, "exec " + e.text + " fails: " + e.error + misses_text(e.count), Style::error);
                break;
            case Kind::fork:
            case Kind::thread:
                if (const auto child = lane(e.other)) {
                    alive_[static_cast<std::size_t>(*child)] = true;
                    arrow(*l, *child, t, e.kind == Kind::fork ? "fork" : "thread", Style::fork);
                }
                break;
            case Kind::fork_failed:
                note(*l, t, "fork fails: " + e.error, Style::error);
                break;
            case Kind::signal_sent:
                place_sent(*l, e, t);
                break;
            case Kind::signal_arrived:
                place_arrived(*l, e, t);
                break;
            case Kind::blocked:
                if (options_.all || !is_system_file(e.path))
                    note(*l, t, "blocks in " + e.text, Style::plain);
                break;
            case Kind::sleep:
                note(*l, t, e.seconds >= 0 ? "sleeps " + seconds_text(e.seconds) : "sleeps", Style::plain);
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
            case Kind::superseded:
                note(*l, t, "exec, as pid " + std::to_string(e.other), Style::end);
                end_lane(*l);
                break;
            case Kind::exited:
                note(*l, t, is_thread(e.pid) ? "ends" : "exits " + std::to_string(e.result), Style::end);
                end_lane(*l);
                break;
            case Kind::killed:
                note(*l, t, "killed by " + e.signal, Style::end);
                end_lane(*l);
                break;
            case Kind::call_interrupted:
            case Kind::read:
            case Kind::write:
                break;
            }
        }

        // A note's status comes first, so that a cut never hides it.
        void place_io(int l, const Event& e, double t)
        {
            const std::string target =
                e.path.empty() ? "descriptor " + std::to_string(e.fd) : base_name(e.path);
            if (e.kind == Kind::read) {
                if (!e.error.empty())
                    note(l, t, "read of " + target + " fails: " + e.error, Style::error);
                else if (e.result == 0)
                    note(l, t, "reads EOF from " + target, Style::input);
                else
                    note(l, t, "reads " + quoted(e.text) + " from " + target, Style::input);
                return;
            }
            const bool failed = !e.error.empty();
            if (e.fd == 1 || e.fd == 2) {
                const std::string verb = e.fd == 2 ? "stderr" : failed ? "write" : "writes";
                const std::string to = e.fd == 1 && is_file(e.path) ? " to " + base_name(e.path) : "";
                const std::string text = failed ? verb + " fails: " + e.error + to + ", " + quoted(e.text)
                                                : verb + to + " " + quoted(e.text);
                note(l, t, text, e.fd == 2 || failed ? Style::error : Style::output);
                return;
            }
            if (failed)
                note(l, t, "write to " + target + " fails: " + e.error, Style::error);
            else
                note(l, t, "writes " + bytes_text(e.result) + " to " + target, Style::output);
        }

        void place_sent(int l, const Event& e, double t)
        {
            const std::string failed = e.error.empty() ? "" : " fails: " + e.error;
            if (e.other == e.pid)
                note(l, t, "↺ " + e.signal + " to itself" + failed, Style::signal);
            else if (e.other == 0)
                note(l, t, e.signal + " to its group" + failed, Style::signal);
            else if (e.other == -1)
                note(l, t, e.signal + " to every process" + failed, Style::signal);
            else if (e.other < 0)
                note(l, t, e.signal + " to group " + std::to_string(-e.other) + failed, Style::signal);
            else if (!lane(e.other))
                note(l, t, e.signal + " to pid " + std::to_string(e.other) + ", outside" + failed,
                    Style::signal);
            else if (!failed.empty())
                note(l, t, e.signal + " to " + std::to_string(e.other) + failed, Style::error);
            // Otherwise its delivery draws it, as an arrow.
        }

        // A delivery is an arrow from its sender, then a note of its fate.
        void place_arrived(int l, const Event& e, double t)
        {
            // A child's end, which its own end row shows, unless it woke a wait.
            if ((e.signal == "SIGCHLD" || e.signal == "SIGCLD") && !(e.fate == Fate::caught && e.woke))
                return;
            const bool self = e.other == e.pid;
            const auto sender = self || e.other <= 0 ? std::nullopt : lane(e.other);
            if (sender && *sender != l) {
                arrow(*sender, l, t, e.signal, Style::signal);
            } else if (!self && !sender) {
                const std::string from = e.signal + " " + origin_text(e, options_);
                if (l == 0)
                    note(l, t, "◀ " + from, Style::signal);
                else
                    arrow(k_outside, l, t, from, Style::signal, true);
            }
            if (e.signal != "SIGKILL") // its end row says it
                note(l, t, e.signal + fate_text(e), e.fate == Fate::killed ? Style::end : Style::signal);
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

Diagram lay_out(const Trace& trace, const LayoutOptions& options) { return Layout(trace, options).run(); }

} // namespace timeline
