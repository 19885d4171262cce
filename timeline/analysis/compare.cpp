#include "analysis/compare.hpp"

#include "format.hpp"
#include "glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <unordered_map>

namespace timeline {

namespace {

    // A change is told where it is at least this long: shorter ones are
    // the noise of any two runs.
    constexpr double k_told = 0.001;
    constexpr std::size_t k_listed = 20;
    // A step's name in a comparison, cut as the summary cuts a name.
    constexpr std::size_t k_name_columns = 40;

    std::string signed_seconds(double s) { return (s >= 0 ? "+" : "−") + seconds(std::abs(s)); }

    // What a process is called in both runs: its command line, as exec
    // gave it; a child that did not exec is a child, whatever its number.
    std::string step_name(const std::string& role)
    {
        if (role == "child" ||
            (role.starts_with("child ") && role.find_first_not_of("0123456789", 6) == std::string::npos))
            return "child";
        return role.empty() ? "process" : role;
    }

    std::string cut_name(const std::string& name) { return cut_middle(name, k_name_columns); }

} // namespace

RunSteps run_steps(const Plan& plan, const Summary& summary)
{
    RunSteps out;
    const std::vector<Life> lives = summary.lives();
    std::unordered_map<Proc, std::size_t> step_of; // processes and threads: their process's step
    std::map<std::pair<std::size_t, std::string>, int> seen; // by parent and name: how many so far
    for (const Life& life : lives) {
        const auto parent = step_of.find(life.parent);
        if (life.thread) {
            if (parent != step_of.end())
                step_of[life.who] = parent->second;
            continue;
        }
        RunSteps::Step step;
        step.parent = parent == step_of.end() ? RunSteps::k_none : parent->second;
        step.name = step_name(plan.role(life.who));
        const int number = ++seen[{step.parent, step.name}];
        // Itself, then what ran it: the whole ancestry is too long to read.
        step.shown = cut_name(step.name) + (number > 1 ? " [" + std::to_string(number) + "]" : "") +
            (step.parent != RunSteps::k_none ? ", under " + cut_name(out.steps[step.parent].name) : "");
        step.own = std::max(life.end - life.start, 0.0);
        step_of[life.who] = out.steps.size();
        out.steps.push_back(std::move(step));
    }
    if (!lives.empty())
        out.total = std::max(lives.front().end - lives.front().start, 0.0);
    for (const PathLink& link : summary.critical_path()) {
        const auto it = step_of.find(link.who);
        if (it == step_of.end())
            continue;
        const double length = link.end - link.start;
        out.steps[it->second].on_path += length;
        if (!out.path.empty() && out.path.back().first == it->second)
            out.path.back().second += length;
        else
            out.path.emplace_back(it->second, length);
    }
    // A parent comes before its children: from the last up, each adds its share to its parent's.
    for (std::size_t i = out.steps.size(); i-- > 0;) {
        RunSteps::Step& step = out.steps[i];
        step.under_path += step.on_path;
        if (step.parent != RunSteps::k_none)
            out.steps[step.parent].under_path += step.under_path;
    }
    return out;
}

namespace {

    // The program a command line runs: its first word.
    std::string_view program(std::string_view name) { return name.substr(0, name.find(' ')); }

    // Which step of `then` each step of `now` is, or k_none: the roots, then
    // the children of each pair matched, level by level.
    std::vector<std::size_t> match(const RunSteps& then, const RunSteps& now)
    {
        constexpr std::size_t k_none = RunSteps::k_none;
        const auto children = [](const RunSteps& run) {
            std::unordered_map<std::size_t, std::vector<std::size_t>> out; // by parent, k_none for the roots
            for (std::size_t i = 0; i < run.steps.size(); ++i)
                out[run.steps[i].parent].push_back(i);
            return out;
        };
        const auto then_children = children(then);
        const auto now_children = children(now);
        std::vector<std::size_t> to_then(now.steps.size(), k_none);
        std::vector<std::pair<std::size_t, std::size_t>> pairs{
            {k_none, k_none}}; // then, now: whose children to match
        while (!pairs.empty()) {
            const auto [t, n] = pairs.back();
            pairs.pop_back();
            const auto ts = then_children.find(t);
            const auto ns = now_children.find(n);
            if (ts == then_children.end() || ns == now_children.end())
                continue;
            std::vector<bool> used(ts->second.size(), false);
            // One command line, in order; then one program, in order.
            for (const bool whole : {true, false})
                for (const std::size_t child : ns->second) {
                    if (to_then[child] != k_none)
                        continue;
                    const std::string& name = now.steps[child].name;
                    for (std::size_t k = 0; k < ts->second.size(); ++k) {
                        const std::string& other = then.steps[ts->second[k]].name;
                        if (!used[k] && (whole ? other == name : program(other) == program(name))) {
                            used[k] = true;
                            to_then[child] = ts->second[k];
                            pairs.emplace_back(ts->second[k], child);
                            break;
                        }
                    }
                }
        }
        return to_then;
    }

} // namespace

// It kept a tenth of its time on the path at most.
bool Comparison::Change::left_path() const
{
    constexpr double k_kept = 0.1;
    return path_then >= k_told && path_now <= k_kept * path_then;
}

namespace {

    // The noise of one step's own time: three times the median change of
    // the steps of one command line in both runs that ran nothing, which
    // are mostly the same work (a parent's time holds its children's
    // changes), where there are enough of them; and of the total, that
    // over the links of the path.
    void estimate_noise(
        Comparison& out, const RunSteps& then, const RunSteps& now, const std::vector<std::size_t>& to_then)
    {
        std::vector<bool> runs_others(now.steps.size(), false);
        for (const RunSteps::Step& s : now.steps)
            if (s.parent != RunSteps::k_none)
                runs_others[s.parent] = true;
        std::vector<double> changes;
        for (std::size_t i = 0; i < now.steps.size(); ++i)
            if (!runs_others[i] && to_then[i] != RunSteps::k_none &&
                then.steps[to_then[i]].name == now.steps[i].name)
                changes.push_back(std::abs(now.steps[i].own - then.steps[to_then[i]].own));
        // Too few to tell chance from change: only the moment is noise.
        constexpr std::size_t k_enough = 5;
        double median = 0;
        if (changes.size() >= k_enough) {
            const auto middle = changes.begin() + static_cast<std::ptrdiff_t>(changes.size() / 2);
            std::nth_element(changes.begin(), middle, changes.end());
            median = changes[changes.size() / 2];
        }
        constexpr double k_spread = 3;
        out.step_noise = std::max(k_told, k_spread * median);
        const double links = static_cast<double>(std::max<std::size_t>(now.path.size(), 1));
        out.noise = std::max(k_told, out.step_noise * std::sqrt(links));
    }

} // namespace

Comparison compare(const RunSteps& then, const RunSteps& now)
{
    constexpr std::size_t k_none = RunSteps::k_none;
    Comparison out;
    out.then = then.total;
    out.now = now.total;
    const std::vector<std::size_t> to_then = match(then, now);
    estimate_noise(out, then, now, to_then);
    std::vector<bool> matched(then.steps.size(), false);
    for (std::size_t i = 0; i < now.steps.size(); ++i) {
        const RunSteps::Step& s = now.steps[i];
        if (to_then[i] == k_none) {
            out.only_now.push_back({s.shown, 0, s.on_path, 0, s.own});
            continue;
        }
        matched[to_then[i]] = true;
        const RunSteps::Step& t = then.steps[to_then[i]];
        const std::string was = cut_name(t.name);
        const std::string shown = s.shown + (was != cut_name(s.name) ? " (then " + was + ")" : "");
        const Comparison::Change change{shown, t.on_path, s.on_path, t.own, s.own};
        // Off the path: neither it nor what it ran was on it, in either run.
        if (std::abs(change.cost()) >= out.step_noise)
            out.costs.push_back(change);
        else if (s.own - t.own >= out.step_noise && s.under_path < k_told && t.under_path < k_told)
            out.off_path.push_back(change);
    }
    for (std::size_t i = 0; i < then.steps.size(); ++i)
        if (!matched[i])
            out.only_then.push_back({then.steps[i].shown, then.steps[i].on_path, 0, then.steps[i].own, 0});
    // What explains the change first: for a slower run, what it added to
    // the path; for a faster one, what it took away.
    const double toward = out.now >= out.then ? 1 : -1;
    std::stable_sort(out.costs.begin(), out.costs.end(),
        [toward](const auto& a, const auto& b) { return a.cost() * toward > b.cost() * toward; });
    std::stable_sort(out.off_path.begin(), out.off_path.end(),
        [](const auto& a, const auto& b) { return a.own_now - a.own_then > b.own_now - b.own_then; });

    // The paths aligned on their longest common run of steps; paths too
    // long for that table are aligned link by link.
    constexpr std::size_t k_table_most = std::size_t{1} << 22;
    const auto& a = then.path;
    const auto& b = now.path;
    const auto same_step = [&](std::size_t i, std::size_t j) { return to_then[b[j].first] == a[i].first; };
    const bool table = (a.size() + 1) * (b.size() + 1) <= k_table_most;
    std::vector<std::vector<int>> common(table ? a.size() + 1 : 0, std::vector<int>(b.size() + 1, 0));
    for (std::size_t i = table ? a.size() : 0; i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            common[i][j] =
                same_step(i, j) ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
        Comparison::Pair pair;
        const bool same = i < a.size() && j < b.size() && same_step(i, j);
        if (same || (i < a.size() && (j == b.size() || !table || common[i + 1][j] >= common[i][j + 1]))) {
            pair.then_step = then.steps[a[i].first].shown;
            pair.then_seconds = a[i++].second;
        }
        if (same || (j < b.size() && (pair.then_step.empty() || !table))) {
            pair.now_step = now.steps[b[j].first].shown;
            pair.now_seconds = b[j++].second;
        }
        out.paths.push_back(std::move(pair));
    }
    return out;
}

namespace {

    // The paths side by side, each half of the width; links alike on both
    // sides, to the millisecond's tenth of their length, are one row.
    void side_by_side(std::string& out, const Comparison& c, std::size_t columns,
        const std::function<void(const std::string&, std::size_t)>& line)
    {
        const std::size_t half = columns > 5 ? (columns - 5) / 2 : 1;
        const auto side = [&](const std::string& step, double s) {
            std::u32string text = step.empty() ? U"" : cut(cells(seconds(s) + " " + step), half);
            std::erase(text, k_wide_tail);
            const std::size_t used = columns_of(cells(utf8(text)));
            return utf8(text) + std::string(half > used ? half - used : 0, ' ');
        };
        std::size_t alike = 0;
        const auto say_alike = [&] {
            if (alike > 0)
                line("… " + std::to_string(alike) + (alike == 1 ? " link alike" : " links alike"), 2);
            alike = 0;
        };
        for (const Comparison::Pair& p : c.paths) {
            const bool same = p.then_step == p.now_step &&
                std::abs(p.then_seconds - p.now_seconds) <=
                    std::max(k_told, 0.1 * std::max(p.then_seconds, p.now_seconds));
            if (same) {
                ++alike;
                continue;
            }
            say_alike();
            std::string row =
                "  " + side(p.then_step, p.then_seconds) + " | " + side(p.now_step, p.now_seconds);
            while (row.ends_with(' '))
                row.pop_back();
            out += row + "\n";
        }
        say_alike();
    }

} // namespace

std::string comparison_text(const Comparison& c, const std::string& old_name, int width)
{
    std::string out;
    const auto columns = static_cast<std::size_t>(std::max(width, 20));
    const auto line = [&](const std::string& text, std::size_t indent) {
        out += std::string(indent, ' ') + wrap(cells(text), columns > indent ? columns - indent : 1, 4);
    };
    const double change = c.now - c.then;
    line("Compared with " + old_name + ": " + seconds(c.then) + " then, " + seconds(c.now) + " now, " +
            signed_seconds(change) +
            (c.then > 0 ? " (" + std::string(change >= 0 ? "+" : "−") +
                        fixed(std::abs(100 * change / c.then), 0) + "%)"
                        : ""),
        0);
    // A list cut at so many, and what the rest came to.
    const auto listed = [&](const std::vector<Comparison::Change>& changes, const auto& say,
                            const auto& amount) {
        double rest = 0;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (i < k_listed)
                line(say(changes[i]), 2);
            else
                rest += amount(changes[i]);
        }
        if (changes.size() > k_listed)
            line("… and " + std::to_string(changes.size() - k_listed) + " more, " + signed_seconds(rest) +
                    " in all",
                2);
    };
    // Within what chance alone makes of two runs, nothing is ranked.
    const std::string noise = "±" + std::to_string(std::lround(c.noise * 1000)) + " ms";
    if (c.within_noise()) {
        line("No change beyond the noise (" + noise + ", from the steps of one command line in both)", 0);
        return out;
    }
    line("What cost the time, through the critical path, beyond the noise (" + noise +
            "): each step's own change, then its own time and its time on the path, then → now",
        0);
    if (c.costs.empty())
        line("(no step's time on the path changed)", 2);
    listed(
        c.costs,
        [&c](const Comparison::Change& s) {
            const std::string own = "its own " + fixed(s.own_then, 3) + " → " + seconds(s.own_now);
            const std::string path = "on the path " + fixed(s.path_then, 3) + " → " + seconds(s.path_now);
            // One that left the path did not get faster for it: no minus.
            if (s.left_path())
                return "left the path: " + s.shown + ": " + own +
                    (std::abs(s.own_change()) >= c.step_noise ? ", " + signed_seconds(s.own_change()) : "") +
                    "; " + path;
            return signed_seconds(s.own_change()) + " " + s.shown + ": " + own + "; " + path + ", " +
                signed_seconds(s.cost());
        },
        [](const Comparison::Change& s) { return s.cost(); });
    if (!c.off_path.empty()) {
        line("Slower, but off the critical path: they cost no time", 0);
        listed(
            c.off_path,
            [](const Comparison::Change& s) {
                return signed_seconds(s.own_now - s.own_then) + " " + s.shown + ": its own " +
                    fixed(s.own_then, 3) + " → " + seconds(s.own_now);
            },
            [](const Comparison::Change& s) { return s.own_now - s.own_then; });
    }
    struct OneSide {
        const std::vector<Comparison::Change>* changes;
        const char* heading;
        bool now;
    };
    for (const OneSide& one :
        {OneSide{&c.only_now, "Only now", true}, OneSide{&c.only_then, "Only then", false}}) {
        const auto* changes = one.changes;
        const char* heading = one.heading;
        const bool now = one.now;
        if (changes->empty())
            continue;
        line(std::string(heading) + ": " + std::to_string(changes->size()) +
                (changes->size() == 1 ? " step" : " steps"),
            0);
        listed(
            *changes,
            [now](const Comparison::Change& s) {
                return s.shown + ": " + seconds(now ? s.own_now : s.own_then) + ", " +
                    seconds(now ? s.path_now : s.path_then) + " on the path";
            },
            [now](const Comparison::Change& s) { return now ? s.path_now : -s.path_then; });
    }
    line("The critical paths, then | now, where they differ:", 0);
    side_by_side(out, c, columns, line);
    return out;
}

std::string comparison_json(const Comparison& c)
{
    std::string out = "{\"then\":" + fixed(c.then, 6) + ",\"now\":" + fixed(c.now, 6) +
        ",\"noise\":" + fixed(c.noise, 6) + ",\"within_noise\":" + (c.within_noise() ? "true" : "false");
    const auto changes = [&](const char* field, const std::vector<Comparison::Change>& list) {
        out += std::string(",\"") + field + "\":[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Comparison::Change& s = list[i];
            out += i == 0 ? "{\"step\":" : ",{\"step\":";
            append_json_string(out, s.shown);
            out += ",\"cost\":" + fixed(s.cost(), 6) + ",\"own_change\":" + fixed(s.own_change(), 6) +
                ",\"left_path\":" + (s.left_path() ? "true" : "false") +
                ",\"path_then\":" + fixed(s.path_then, 6) + ",\"path_now\":" + fixed(s.path_now, 6) +
                ",\"own_then\":" + fixed(s.own_then, 6) + ",\"own_now\":" + fixed(s.own_now, 6) + "}";
        }
        out += "]";
    };
    changes("costs", c.costs);
    changes("off_path", c.off_path);
    changes("only_now", c.only_now);
    changes("only_then", c.only_then);
    out += ",\"paths\":[";
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
        const Comparison::Pair& p = c.paths[i];
        out += i == 0 ? "{" : ",{";
        bool any = false;
        for (const auto& [field, step, s] : {std::tuple{"then", &p.then_step, p.then_seconds},
                 std::tuple{"now", &p.now_step, p.now_seconds}}) {
            if (step->empty())
                continue;
            out += std::string(any ? "," : "") + "\"" + field + "\":{\"step\":";
            append_json_string(out, *step);
            out += ",\"seconds\":" + fixed(s, 6) + "}";
            any = true;
        }
        out += "}";
    }
    return out + "]}\n";
}

} // namespace timeline
