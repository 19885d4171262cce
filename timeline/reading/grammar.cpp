#include "reading/grammar.hpp"

#include "reading/numbers.hpp"

#include <algorithm>
#include <cmath>

namespace timeline {

namespace {

    // The leading run of `s` whose characters are `allowed`.
    template <typename Allowed> std::string_view span(std::string_view s, Allowed allowed)
    {
        std::size_t n = 0;
        while (n < s.size() && allowed(s[n]))
            ++n;
        return s.substr(0, n);
    }

    bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_stamp(char c) { return is_digit(c) || c == '.'; }
    // The dot is included because -tt writes a fraction after the time of day.
    bool is_clock(char c) { return is_stamp(c) || c == ':'; }
    bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

    // A time that the drawings can show, in microseconds too: "<1e308>"
    // and "<inf>" are numbers, but no time a call took.
    bool is_seconds(double seconds) { return seconds >= 0 && std::isfinite(seconds * 1e6); }

    void skip_spaces(std::string_view& s)
    {
        while (!s.empty() && s.front() == ' ')
            s.remove_prefix(1);
    }

    // A call's name; "???" is strace's for one it could not tell, as when
    // the process was killed on its way in.
    bool is_name(std::string_view s)
    {
        return s == "???" || (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        }));
    }

    // Splits "ARGS) = RESULT" at its last ")", spaces, "= ": strace pads
    // short calls to line up their results, and a string argument may
    // itself hold ") = ".
    bool split_result(std::string_view rest, TraceLine& line)
    {
        // The search goes from right to left and takes the first " = " that has a ")" before its
        // padding. In `"a) = b", 6)   = 6` that is the last one, so the one inside the string is
        // not reached. The test for at > 0 keeps at - 1 from wrapping round.
        for (auto at = rest.rfind(" = "); at != std::string_view::npos && at > 0;
             at = rest.rfind(" = ", at - 1)) {
            auto close = at;
            while (close > 0 && rest[close - 1] == ' ')
                --close;
            if (close > 0 && rest[close - 1] == ')') {
                // The closing ")" is left out of the arguments, and the 3 below skips " = ".
                line.args = rest.substr(0, close - 1);
                line.result = rest.substr(at + 3);
                // -T adds the time spent in the call: "= 0 <0.000271>".
                if (line.result.ends_with('>')) {
                    if (const auto open = line.result.rfind(" <"); open != std::string_view::npos) {
                        // Drops " <" in front and ">" behind: in "0 <0.000271>", 12 long with " <"
                        // at 1, that leaves 12 - 1 - 3 = 8 characters.
                        const std::string_view inside =
                            line.result.substr(open + 2, line.result.size() - open - 3);
                        // Text in angle brackets that is not a number belongs to the result, as in
                        // a path with " <" in it, and stays there.
                        if (const auto seconds = number<double>(inside)) {
                            // The field comes off before its value is judged, so a time out of
                            // range still leaves a result that reads properly.
                            line.result = line.result.substr(0, open);
                            if (is_seconds(*seconds))
                                line.duration = *seconds;
                            else
                                line.bad_duration = true;
                        }
                    }
                }
                return true;
            }
        }
        return false;
    }

    // "PID  " is there when strace follows forks ("[pid PID] " when it
    // writes to a terminal); "SECONDS.MICROS " with -ttt.
    bool take_prefix(std::string_view& s, TraceLine& line)
    {
        // The pid, in digits that `end` follows; false if it is garbled.
        const auto take_pid = [&](std::string_view at, std::string_view end) {
            // `s` and the pid change just when the digits and what must follow them are both
            // right, so a failed try leaves them as they were.
            const std::string_view digits = span(at, is_digit);
            const auto pid = number<pid_t>(digits);
            if (!pid || !at.substr(digits.size()).starts_with(end))
                return false;
            line.pid = *pid;
            line.has_pid = true;
            s = at.substr(digits.size() + end.size());
            skip_spaces(s);
            return true;
        };
        // The other form needs digits and then a space. Without that test the seconds of a stamp
        // such as "1700000000.123456", on a line with no pid, would be tried as one.
        if (s.starts_with("[pid ")) {
            std::string_view rest = s.substr(5);
            skip_spaces(rest);
            if (!take_pid(rest, "]"))
                return false;
        } else if (const std::string_view first = span(s, is_digit);
                   !first.empty() && s.substr(first.size()).starts_with(' ') && !take_pid(s, " ")) {
            return false;
        }
        // -t and -tt stamp the time of day, which cannot be lined up.
        const std::string_view clock = span(s, is_clock);
        // Two colons mark a time of day, such as "12:34:56.789012". It is skipped and has_time
        // stays false, but the line is still read.
        if (std::count(clock.begin(), clock.end(), ':') == 2 && s.substr(clock.size(), 1) == " ") {
            s.remove_prefix(clock.size());
            skip_spaces(s);
            return true;
        }
        const std::string_view stamp = span(s, is_stamp);
        // Digits without a dot are not taken as a time. They stay in `s` for parse_line to judge.
        if (!stamp.empty() && stamp.find('.') != std::string_view::npos) {
            const auto seconds = number<double>(stamp);
            if (!seconds || !is_seconds(*seconds))
                return false;
            line.time = *seconds;
            line.has_time = true;
            s.remove_prefix(stamp.size());
            skip_spaces(s);
        }
        // A line with neither pid nor time is accepted too: has_pid and has_time tell the caller
        // what was there.
        return true;
    }

    Result read_result(std::string_view r)
    {
        Result result;
        if (r.starts_with("?")) {
            result.returned = false;
            r.remove_prefix(1);
            skip_spaces(r);
            result.error = r.substr(0, r.find(' '));
            return result;
        }
        result.value = r.starts_with("0x") ? number<long>(span(r.substr(2), is_hex_digit), 16).value_or(0)
                                           : leading<long>(r).value_or(0);
        // A pid of the caller's PID namespace, which strace translated.
        if (r.find(" /* ") != std::string_view::npos)
            if (const auto global = pid_number(r); global && *global != result.value) {
                result.seen_as = result.value;
                result.value = *global;
            }
        if (const auto space = r.find(' '); space != std::string_view::npos && result.value == -1) {
            const std::string_view rest = r.substr(space + 1);
            result.error = rest.substr(0, rest.find(' '));
        }
        return result;
    }

    // "--- SIGCHLD {...} ---" and "--- stopped by SIGSTOP ---".
    void take_signal(std::string_view s, TraceLine& line)
    {
        const auto space = s.find(' ');
        // For a stop this is the word "stopped", which is replaced below by the signal's name. If
        // neither form fits, the line stays `ignored`.
        line.name = s.substr(0, space);
        if (line.name.starts_with("SIG")) {
            line.form = TraceLine::Form::signal;
            line.args = space == std::string_view::npos ? "" : s.substr(space + 1);
        } else if (s.starts_with("stopped by ")) {
            line.form = TraceLine::Form::stopped;
            // "stopped by " is 11 characters, and the name runs to the next space.
            line.name = s.substr(11, s.find(' ', 11) - 11);
        }
    }

    // The "+++ " lines: how a process ended, or that a thread's exec took its place.
    void take_end(std::string_view s, TraceLine& line)
    {
        // The word that starts at `from`. If no space follows, npos - from still reaches the end.
        // The numbers passed below are the lengths of the phrases just matched and must change
        // with them.
        const auto word = [&](std::size_t from) { return s.substr(from, s.find(' ', from) - from); };
        if (s.starts_with("exited with ")) {
            line.form = TraceLine::Form::exited;
            line.result = word(12);
        } else if (s.starts_with("killed by ")) {
            line.form = TraceLine::Form::killed;
            line.name = word(10);
        } else if (s.starts_with("superseded by execve in pid ")) {
            line.form = TraceLine::Form::superseded;
            line.result = word(28);
        }
    }

} // namespace

std::optional<TraceLine> parse_line(std::string_view text)
{
    TraceLine line;
    std::string_view s = text;
    if (!take_prefix(s, line))
        return std::nullopt;
    if (s.starts_with("--- ")) {
        take_signal(s.substr(4), line);
        return line;
    }
    if (s.starts_with("+++ ")) {
        take_end(s.substr(4), line);
        return line;
    }
    if (s.starts_with("~~~ ") && s.ends_with(" ~~~") && s.size() >= 8) {
        line.form = TraceLine::Form::off_cpu;
        line.args = s.substr(4, s.size() - 8);
        return line;
    }
    if (s.starts_with("<... ")) {
        s.remove_prefix(5);
        const auto end = s.find(" resumed>");
        if (end == std::string_view::npos)
            return std::nullopt;
        line.form = TraceLine::Form::resumed;
        line.name = s.substr(0, end);
        if (!split_result(s.substr(end + 9), line))
            return std::nullopt;
        line.outcome = read_result(line.result);
        return line;
    }
    const auto open = s.find('(');
    if (open == std::string_view::npos || !is_name(s.substr(0, open)))
        return std::nullopt;
    line.name = s.substr(0, open);
    s.remove_prefix(open + 1);
    constexpr std::string_view unfinished = " <unfinished ...>";
    if (s.ends_with(unfinished)) {
        line.form = TraceLine::Form::unfinished;
        line.args = s.substr(0, s.size() - unfinished.size());
        return line;
    }
    line.form = TraceLine::Form::complete;
    if (!split_result(s, line))
        return std::nullopt;
    line.outcome = read_result(line.result);
    return line;
}

// A comma inside a path or a struct does not split: `3</a, b>, {x=1, y=2}, 5` gives three
// arguments. They are views of `args`, which must outlive `out`. Clearing the vector keeps its
// storage, so using one for many lines saves allocations.
void split_args(std::string_view args, std::vector<std::string_view>& out, std::size_t most)
{
    out.clear();
    split_args_each(args, most, [&](std::string_view arg) { out.push_back(arg); });
}

} // namespace timeline
