// What the tests of timeline's stages share: a short line for an event,
// and the recorded traces that several stages check.
#pragma once

#include "analysis/summary.hpp"
#include "columns.hpp"
#include "drawing/draw.hpp"
#include "drawing/layout.hpp"
#include "drawing/plan.hpp"
#include "drawing/summary_text.hpp"
#include "engine/event_file.hpp"
#include "engine/mapped_input.hpp"
#include "engine/packing.hpp"
#include "engine/parallel_reader.hpp"
#include "engine/passes.hpp"
#include "format.hpp"
#include "glyphs.hpp"
#include "scratch.hpp"
#include "session.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cwchar>
#include <sstream>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace harness;
using timeline::Event;
using timeline::Kind;

namespace timeline_test {

// The summary's text, as its writer writes it under a drawing `width` wide.
inline std::string summary_text(const timeline::Summary& summary, int width)
{
    std::ostringstream out;
    timeline::SummaryText(out, summary, width).finish({});
    return out.str();
}

// One event as a short line that a table can hold.
inline std::string summary(const Event& e)
{
    const std::string who = std::to_string(e.pid);
    const std::string failed = e.error.empty() ? "" : " fails " + e.error;
    constexpr std::array<const char*, 6> k_fates{
        "arrives", "caught", "ignored", "stopped", "continued", "killed"};
    constexpr std::array<const char*, 4> k_origins{"", " (terminal)", " (timer)", " (kernel)"};
    switch (e.kind) {
    case Kind::exec:
        return who + " exec " + e.text + (e.count > 0 ? " after " + std::to_string(e.count) : "");
    case Kind::exec_failed:
        return who + " exec " + e.text + failed + (e.count > 0 ? " after " + std::to_string(e.count) : "");
    case Kind::fork:
        return who + " forks " + std::to_string(e.other);
    case Kind::thread:
        return who + " starts thread " + std::to_string(e.other);
    case Kind::fork_failed:
        return who + " fork" + failed;
    case Kind::signal_sent:
        return who + " sends " + e.signal + " to " + std::to_string(e.other) + failed;
    case Kind::signal_arrived:
        return who + " gets " + e.signal + " from " + std::to_string(e.other) +
            k_origins.at(static_cast<std::size_t>(e.origin)) + ", " +
            k_fates.at(static_cast<std::size_t>(e.fate)) + (e.woke ? ", woke" : "");
    case Kind::write:
        return who + " writes " + std::to_string(e.fd) + " " + e.path + " [" + e.text + "] " +
            std::to_string(e.result) + failed;
    case Kind::read:
        return who + " reads " + std::to_string(e.fd) + " " + e.path + " [" + e.text + "] " +
            std::to_string(e.result) + failed;
    case Kind::copy:
        return who + " copies " + std::to_string(e.other) + " " + e.text + " to " + std::to_string(e.fd) +
            " " + e.path + " " + std::to_string(e.result) + failed;
    case Kind::fifo_made:
        return who + " makes FIFO " + e.text;
    case Kind::blocked:
        return who + " blocks in " + e.text + " " + std::to_string(e.seconds).substr(0, 4);
    case Kind::sleep:
        return who + " sleeps " + std::to_string(e.seconds).substr(0, 4);
    case Kind::wait_signal:
        return who + " waits for a signal";
    case Kind::wait_child:
        return who + " waits for " + std::to_string(e.other);
    case Kind::child_collected:
        return who + " collects " + std::to_string(e.other);
    case Kind::call_interrupted:
        return who + " " + e.text + " interrupted";
    case Kind::superseded:
        return who + " execs as " + std::to_string(e.other);
    case Kind::renamed:
        return who + (e.text.empty() ? " unlinks " + e.path : " renames " + e.path + " to " + e.text);
    case Kind::off_cpu:
        return who + " off the CPU " + timeline::fixed(e.seconds, 3) +
            (e.other > 0 ? " woken by " + std::to_string(e.other) + " in " + e.text : "") +
            (e.count != 0 ? " preempted" : "");
    case Kind::exited:
        return who + " exits " + std::to_string(e.result);
    case Kind::killed:
        return who + " killed by " + e.signal;
    case Kind::futex_wait:
    case Kind::poll_wait:
    case Kind::connect_wait: {
        const std::string on = e.kind == Kind::futex_wait ? " futex wait " + e.text
            : e.kind == Kind::poll_wait ? " polls " + std::to_string(e.count) + " " + std::to_string(e.result)
                                        : " " + e.text + " " + e.path;
        std::string woken;
        for (const timeline::Source& s : e.sources)
            woken += " by " + std::to_string(s.writer.pid);
        return who + on + " " + std::to_string(e.seconds).substr(0, 4) + failed + woken;
    }
    case Kind::futex_wake:
        return who + " wakes " + e.text + " " + std::to_string(e.result);
    }
    return "?";
}

// Lanes, in order, with their spans, how long each keeps its column for
// the bytes it wrote, and their columns, at a width that makes some
// share; and what the places of the traces below are called, and by whom used.
inline std::vector<std::string> planned(timeline::Planner& p)
{
    const timeline::Plan plan = p.finish(2);
    std::vector<std::string> out;
    for (const char* path :
        {"pipe:[7]", "pipe:[8]", "/tmp/f", "/tmp/a/f", "/etc/locale.alias", "/dev/null"}) {
        const timeline::Places::Pipe* pipe = plan.places.pipe(path);
        out.push_back(plan.places.name(path) +
            (pipe ? " " + std::to_string(pipe->writer.pid) + "→" + std::to_string(pipe->reader.pid) : ""));
    }
    for (std::size_t i = 0; i < plan.lanes.size(); ++i)
        out.push_back(plan.lanes[i].title() + " " + std::to_string(plan.spans[i].open) + "-" +
            std::to_string(plan.spans[i].close) + " kept " + std::to_string(plan.spans[i].kept) +
            (plan.spans[i].preferred ? " preferred" : "") + " column " + std::to_string(plan.columns.of[i]));
    return out;
}

// A recorded trace of tests/timeline/fixtures, and its drawings.
class RecordedTrace : public testing::TestWithParam<const char*> {
protected:
    std::string path(std::string_view ext) const
    {
        return std::string(FIXTURES_DIR "/") + GetParam() + "." + std::string(ext);
    }
};

inline std::vector<const char*> recorded_traces()
{
    return {"savechain", "chunkshare", "pairlaunch", "selfsignal", "fork-fails", "pipe", "timeout",
        "group-kill", "quiet-exit", "yes-head", "pthread-kill", "thread-exec", "deadline-sleep",
        "interrupted-sleep", "xargs", "socketpair", "fifo", "kernel-copy", "yes-head-wc", "make-jobs",
        "make-fails", "pid-twice", "pid-loop", "make-recursive", "thread-join", "event-loop", "pipeline",
        "subprocess"};
}

// A test's name for a trace: its name without dashes.
inline std::string fixture_name(const testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    std::erase(name, '-');
    return name;
}

// What each process of a trace did, in its own order, with neither times
// nor pids: processes are numbered as their parents forked them, from the
// first, and the numbers that a run makes afresh (inodes, scratch folders)
// are masked.  Waits and SIGCHLD's arrivals are left out: whether a
// process was already waiting when its signal or child came, or had ended
// before its child did, is timing; and so are the stretches off the CPU
// that only BPF's recording tells.  Two recordings of one command then tell
// the same story where its processes do the same each run.
inline std::string story(const std::string& trace_path)
{
    const auto trace = timeline::read_trace(read_file(trace_path));
    // Each line, and the pid it names, named in turn once all are numbered.
    struct Line {
        Kind kind;
        std::string text;
        std::optional<pid_t> other;
    };
    std::map<pid_t, std::vector<Line>> lines;
    std::map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> first;
    const auto mask = [](std::string text) {
        text = std::regex_replace(text, std::regex("/tmp/tmp\\.[A-Za-z0-9]+"), "/tmp/SCRATCH");
        text = std::regex_replace(text, std::regex("0x[0-9a-f]+"), "ADDRESS");
        return std::regex_replace(text, std::regex("[0-9]+"), "N");
    };
    constexpr std::array k_timing{
        Kind::blocked, Kind::wait_signal, Kind::wait_child, Kind::call_interrupted, Kind::off_cpu};
    for (const Event& e : trace.events) {
        if (std::find(k_timing.begin(), k_timing.end(), e.kind) != k_timing.end() ||
            (e.kind == Kind::signal_arrived && e.signal == "SIGCHLD"))
            continue;
        if (lines.find(e.pid) == lines.end())
            first.push_back(e.pid);
        std::ostringstream line;
        line << static_cast<int>(e.kind) << " " << e.signal << " " << mask(e.text) << " " << mask(e.path)
             << " fd " << e.fd << " = " << e.result << " " << e.error << " " << e.count << " fate "
             << static_cast<int>(e.fate) << " origin " << static_cast<int>(e.origin);
        if (e.kind == Kind::fork || e.kind == Kind::thread)
            children[e.pid].push_back(e.other);
        // A copy's other is the descriptor it copied from.
        if (e.kind == Kind::copy)
            lines[e.pid].push_back({e.kind, line.str() + " other " + std::to_string(e.other), std::nullopt});
        else
            lines[e.pid].push_back({e.kind, line.str() + " other ", e.other});
    }
    // The numbers, from the first process down, in the order of each one's forks.
    std::map<pid_t, int> number;
    std::vector<pid_t> todo{first.empty() ? 0 : first.front()};
    while (!todo.empty()) {
        const pid_t pid = todo.front();
        todo.erase(todo.begin());
        number.emplace(pid, static_cast<int>(number.size()));
        const auto& kids = children[pid];
        todo.insert(todo.end(), kids.begin(), kids.end());
    }
    std::string out;
    std::vector<std::pair<int, pid_t>> order;
    order.reserve(first.size());
    for (const pid_t pid : first)
        order.emplace_back(number.count(pid) ? number[pid] : -1, pid);
    std::sort(order.begin(), order.end());
    for (const auto& [n, pid] : order) {
        out += "process " + std::to_string(n) + "\n";
        // Children that had all ended are collected in the order that the
        // kernel gives, which the two runs of one command need not share.
        std::vector<std::string> collected;
        const auto flush = [&] {
            std::sort(collected.begin(), collected.end());
            for (const std::string& c : collected)
                out += c;
            collected.clear();
        };
        for (const auto& [kind, line, other] : lines[pid]) {
            // A pid outside the trace is the run's own.
            const std::string named = !other ? ""
                : *other <= 0                ? std::to_string(*other)
                : number.count(*other)       ? "process " + std::to_string(number[*other])
                                             : "outside";
            if (kind == Kind::child_collected) {
                collected.push_back("  " + line + named + "\n");
                continue;
            }
            flush();
            out += "  " + line + named + "\n";
        }
        flush();
    }
    return out;
}

} // namespace timeline_test

using namespace timeline_test;
