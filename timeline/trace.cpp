#include "trace.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

namespace timeline {

namespace {

    // One line of the trace, before its calls are joined.
    struct Raw {
        enum class Form { complete, unfinished, resumed, signal, exited, killed, ignored } form;
        pid_t pid = 0;
        double time = 0;
        std::string name; // the call, or the signal
        std::string args;
        std::string result;
    };

    bool starts_with(std::string_view s, std::string_view prefix)
    {
        return s.substr(0, prefix.size()) == prefix;
    }

    // A leading decimal number of `s`, which is consumed.
    std::optional<long> take_number(std::string_view& s)
    {
        std::size_t n = 0;
        while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])) != 0)
            ++n;
        if (n == 0)
            return std::nullopt;
        const long value = std::strtol(std::string(s.substr(0, n)).c_str(), nullptr, 10);
        s.remove_prefix(n);
        return value;
    }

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
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        }));
    }

    // Splits "ARGS) = RESULT" at its last ")", spaces, "= ": strace pads
    // short calls to line up their results, and a string argument may
    // itself hold ") = ".
    bool split_result(std::string_view rest, Raw& raw)
    {
        for (auto at = rest.rfind(" = "); at != std::string_view::npos && at > 0;
             at = rest.rfind(" = ", at - 1)) {
            auto close = at;
            while (close > 0 && rest[close - 1] == ' ')
                --close;
            if (close > 0 && rest[close - 1] == ')') {
                raw.args += rest.substr(0, close - 1);
                raw.result = rest.substr(at + 3);
                return true;
            }
        }
        return false;
    }

    std::optional<Raw> parse_line(std::string_view line)
    {
        Raw raw;
        std::string_view s = line;
        // "PID  " is there when strace follows forks; "SECONDS.MICROS " with -ttt.
        if (const auto pid = take_number(s)) {
            if (!s.empty() && s.front() == '.') {
                s = line; // no pid: this was the time
            } else {
                raw.pid = static_cast<pid_t>(*pid);
                skip_spaces(s);
            }
        }
        std::string_view stamp = s;
        if (take_number(stamp) && !stamp.empty() && stamp.front() == '.') {
            stamp.remove_prefix(1);
            take_number(stamp);
            raw.time = std::strtod(std::string(s.substr(0, s.size() - stamp.size())).c_str(), nullptr);
            s = stamp;
            skip_spaces(s);
        }

        if (starts_with(s, "--- ")) {
            s.remove_prefix(4);
            const auto space = s.find(' ');
            raw.name = s.substr(0, space);
            if (!starts_with(raw.name, "SIG")) {
                raw.form = Raw::Form::ignored; // "--- stopped by SIGSTOP ---"
                return raw;
            }
            raw.form = Raw::Form::signal;
            raw.args = space == std::string_view::npos ? "" : s.substr(space + 1);
            return raw;
        }
        if (starts_with(s, "+++ exited with ")) {
            s.remove_prefix(16);
            raw.form = Raw::Form::exited;
            raw.result = s.substr(0, s.find(' '));
            return raw;
        }
        if (starts_with(s, "+++ killed by ")) {
            s.remove_prefix(14);
            raw.form = Raw::Form::killed;
            raw.name = s.substr(0, s.find(' '));
            return raw;
        }
        if (starts_with(s, "+++ ")) {
            raw.form = Raw::Form::ignored; // "+++ superseded by execve ... +++"
            return raw;
        }
        if (starts_with(s, "<... ")) {
            s.remove_prefix(5);
            const auto end = s.find(" resumed>");
            if (end == std::string_view::npos)
                return std::nullopt;
            raw.form = Raw::Form::resumed;
            raw.name = s.substr(0, end);
            if (!split_result(s.substr(end + 9), raw))
                return std::nullopt;
            return raw;
        }
        const auto open = s.find('(');
        if (open == std::string_view::npos || !is_name(s.substr(0, open)))
            return std::nullopt;
        raw.name = s.substr(0, open);
        s.remove_prefix(open + 1);
        constexpr std::string_view unfinished = " <unfinished ...>";
        if (s.size() >= unfinished.size() && s.substr(s.size() - unfinished.size()) == unfinished) {
            raw.form = Raw::Form::unfinished;
            raw.args = s.substr(0, s.size() - unfinished.size());
            return raw;
        }
        raw.form = Raw::Form::complete;
        if (!split_result(s, raw))
            return std::nullopt;
        return raw;
    }

    // Top-level arguments, split at ", " outside strings, [], {} and ().
    std::vector<std::string_view> split_args(std::string_view args)
    {
        std::vector<std::string_view> out;
        int depth = 0;
        bool quoted = false;
        std::size_t from = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const char c = args[i];
            if (quoted) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '[' || c == '{' || c == '(') {
                ++depth;
            } else if (c == ']' || c == '}' || c == ')') {
                --depth;
            } else if (c == ',' && depth == 0) {
                out.push_back(args.substr(from, i - from));
                from = i + 1;
                while (from < args.size() && args[from] == ' ')
                    ++from;
            }
        }
        if (from < args.size())
            out.push_back(args.substr(from));
        return out;
    }

    // "\"abc\"..." -> "abc": the bytes of a string argument.
    std::string string_arg(std::string_view arg)
    {
        if (arg.size() < 2 || arg.front() != '"')
            return std::string(arg);
        const auto end = arg.rfind('"');
        return unescape(arg.substr(1, end == 0 ? arg.size() - 1 : end - 1));
    }

    // "[\"tovik\", \"1\"]" -> "tovik 1", the program's own name cut to its base.
    std::string argv_arg(std::string_view arg)
    {
        if (arg.size() >= 2 && arg.front() == '[')
            arg = arg.substr(1, arg.size() - 2);
        std::string joined;
        for (std::string_view a : split_args(arg)) {
            std::string word = string_arg(a);
            if (joined.empty())
                word = word.substr(word.rfind('/') + 1);
            joined += (joined.empty() ? "" : " ") + word;
        }
        return joined;
    }

    // "3</tmp/fichier>" -> 3 and "/tmp/fichier".
    void fd_arg(std::string_view arg, Event& e)
    {
        e.fd = static_cast<int>(std::strtol(std::string(arg).c_str(), nullptr, 10));
        const auto open = arg.find('<');
        if (open != std::string_view::npos && arg.back() == '>')
            e.path = arg.substr(open + 1, arg.size() - open - 2);
    }

    // "{tv_sec=5, tv_nsec=0}" -> 5.
    double timespec_arg(std::string_view arg)
    {
        double seconds = 0;
        if (const auto at = arg.find("tv_sec="); at != std::string_view::npos)
            seconds += std::strtod(std::string(arg.substr(at + 7)).c_str(), nullptr);
        if (const auto at = arg.find("tv_nsec="); at != std::string_view::npos)
            seconds += std::strtod(std::string(arg.substr(at + 8)).c_str(), nullptr) / 1e9;
        return seconds;
    }

    struct Result {
        long value = 0;
        bool returned = true; // false for "?"
        std::string error; // "EPIPE"
    };

    Result read_result(std::string_view r)
    {
        Result result;
        if (starts_with(r, "?")) {
            result.returned = false;
            r.remove_prefix(1);
            skip_spaces(r);
            result.error = r.substr(0, r.find(' '));
            return result;
        }
        result.value = std::strtol(std::string(r).c_str(), nullptr, 0);
        if (const auto space = r.find(' '); space != std::string_view::npos && result.value == -1) {
            const std::string_view rest = r.substr(space + 1);
            result.error = rest.substr(0, rest.find(' '));
        }
        return result;
    }

    bool is_interruption(const std::string& error)
    {
        return starts_with(error, "ERESTART") || error == "EINTR";
    }

    // A call, joined from both its halves where strace split it.
    struct Call {
        std::string name;
        std::string args;
        std::string result;
        double start = 0;
        std::size_t start_line = 0;
        double end = 0;
        std::size_t end_line = 0;
    };

    class Reader {
    public:
        Trace trace;

        void take(const Raw& raw, std::size_t line)
        {
            if (std::find(trace.pids.begin(), trace.pids.end(), raw.pid) == trace.pids.end())
                trace.pids.push_back(raw.pid);
            switch (raw.form) {
            case Raw::Form::complete:
                on_call({raw.name, raw.args, raw.result, raw.time, line, raw.time, line}, raw.pid);
                break;
            case Raw::Form::unfinished:
                pending_[raw.pid] = {raw.name, raw.args, "", raw.time, line, 0, 0};
                break;
            case Raw::Form::resumed: {
                auto it = pending_.find(raw.pid);
                if (it == pending_.end() || it->second.name != raw.name) {
                    trace.unparsed.push_back(line); // a resumption of nothing we saw begin
                    break;
                }
                Call call = it->second;
                pending_.erase(it);
                call.args += raw.args;
                call.result = raw.result;
                call.end = raw.time;
                call.end_line = line;
                on_call(call, raw.pid);
                break;
            }
            case Raw::Form::signal: {
                if (raw.name == "SIGCHLD")
                    break; // the kernel's note of a child's end, which its own end row shows
                Event e = event(Kind::signal_arrived, raw.pid, raw.time, line);
                e.signal = raw.name;
                if (const auto at = raw.args.find("si_pid="); at != std::string::npos)
                    e.other = static_cast<pid_t>(std::strtol(raw.args.c_str() + at + 7, nullptr, 10));
                add(e);
                break;
            }
            case Raw::Form::exited: {
                Event e = event(Kind::exited, raw.pid, raw.time, line);
                e.result = std::strtol(raw.result.c_str(), nullptr, 10);
                add(e);
                break;
            }
            case Raw::Form::killed: {
                Event e = event(Kind::killed, raw.pid, raw.time, line);
                e.signal = raw.name;
                add(e);
                break;
            }
            case Raw::Form::ignored:
                break;
            }
        }

        // Calls still open when the trace stopped: what began is shown.
        void finish()
        {
            for (const auto& [pid, call] : pending_)
                on_start(call, pid);
            std::stable_sort(trace.events.begin(), trace.events.end(),
                [](const Event& a, const Event& b) { return a.line < b.line; });
        }

    private:
        std::map<pid_t, Call> pending_;

        static Event event(Kind kind, pid_t pid, double time, std::size_t line)
        {
            Event e;
            e.kind = kind;
            e.pid = pid;
            e.time = time;
            e.line = line;
            return e;
        }

        void add(const Event& e) { trace.events.push_back(e); }

        // What a call shows when it begins, whether or not it returned.
        bool on_start(const Call& c, pid_t pid)
        {
            const auto args = split_args(c.args);
            if (c.name == "nanosleep" || c.name == "clock_nanosleep") {
                Event e = event(Kind::sleep, pid, c.start, c.start_line);
                const std::size_t which = c.name == "clock_nanosleep" ? 2 : 0;
                e.seconds = args.size() > which ? timespec_arg(args[which]) : 0;
                add(e);
                return true;
            }
            if (c.name == "rt_sigsuspend" || c.name == "pause" || c.name == "sigsuspend") {
                add(event(Kind::wait_signal, pid, c.start, c.start_line));
                return true;
            }
            if (c.name == "wait4" || c.name == "waitid") {
                Event e = event(Kind::wait_child, pid, c.start, c.start_line);
                const std::size_t which = c.name == "waitid" ? 1 : 0;
                e.other = args.size() > which
                    ? static_cast<pid_t>(std::strtol(std::string(args[which]).c_str(), nullptr, 10))
                    : -1;
                add(e);
                return true;
            }
            return false;
        }

        void on_call(const Call& c, pid_t pid)
        {
            const Result r = read_result(c.result);
            const bool blocking = on_start(c, pid);
            if (blocking) {
                if (is_interruption(r.error)) {
                    Event e = event(Kind::call_interrupted, pid, c.end, c.end_line);
                    e.text = c.name;
                    add(e);
                } else if ((c.name == "wait4" || c.name == "waitid") && r.value > 0) {
                    Event e = event(Kind::child_collected, pid, c.end, c.end_line);
                    e.other = static_cast<pid_t>(r.value);
                    add(e);
                }
                return;
            }
            const auto args = split_args(c.args);
            Event e = event(Kind::exec, pid, c.start, c.start_line);
            e.error = r.error;
            if (c.name == "execve" && !args.empty()) {
                if (r.value == 0 && r.returned) {
                    e.text = args.size() > 1 ? argv_arg(args[1]) : string_arg(args[0]);
                } else {
                    e.kind = Kind::exec_failed;
                    e.text = string_arg(args[0]);
                }
            } else if (c.name == "clone" || c.name == "clone3" || c.name == "fork" || c.name == "vfork") {
                if (c.args.find("CLONE_THREAD") != std::string::npos)
                    return; // a thread, not a process
                e.kind = r.value > 0 ? Kind::fork : Kind::fork_failed;
                e.other = static_cast<pid_t>(r.value);
            } else if ((c.name == "kill" && args.size() >= 2) || (c.name == "tgkill" && args.size() >= 3)) {
                e.kind = Kind::signal_sent;
                e.other = static_cast<pid_t>(std::strtol(std::string(args[0]).c_str(), nullptr, 10));
                e.signal = args.back();
            } else if ((c.name == "write" || c.name == "read") && args.size() >= 2) {
                e.kind = c.name == "write" ? Kind::write : Kind::read;
                fd_arg(args[0], e);
                e.result = r.value;
                // A read shows what it returned; a failed read, nothing.
                if (e.kind == Kind::write || r.value > 0)
                    e.text = string_arg(args[1]);
            } else if (c.name == "rt_sigreturn" || c.name == "sigreturn") {
                e.kind = Kind::handler_returned;
            } else {
                return; // a call this reader does not draw
            }
            add(e);
        }
    };

} // namespace

std::string unescape(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'v':
            out += '\v';
            break;
        case 'f':
            out += '\f';
            break;
        case 'x': {
            int value = 0;
            std::size_t n = 0;
            while (n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) != 0) {
                value = value * 16 + std::stoi(std::string(1, s[++i]), nullptr, 16);
                ++n;
            }
            out += static_cast<char>(value);
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                for (int n = 1; n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n)
                    value = value * 8 + (s[++i] - '0');
                out += static_cast<char>(value);
            } else {
                out += c; // \" and \\ and anything else stand for themselves
            }
        }
    }
    return out;
}

Trace read_trace(std::string_view text)
{
    Reader reader;
    // About one event a line: reserved at once, the events are never copied
    // into a vector twice their size.
    reader.trace.events.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.empty())
            continue;
        if (const auto raw = parse_line(line))
            reader.take(*raw, number);
        else
            reader.trace.unparsed.push_back(number);
    }
    reader.finish();
    return std::move(reader.trace);
}

std::vector<std::string> strace_command(const std::string& output_path)
{
    // The calls the diagram draws, and rt_sigreturn, which tells a caught
    // signal from one that was only delivered.
    const std::string calls = "trace=execve,clone,clone3,fork,vfork,kill,tgkill,read,write,nanosleep,"
                              "clock_nanosleep,rt_sigsuspend,pause,rt_sigreturn,wait4,waitid";
    return {"strace", "-f", "-ttt", "-y", "-s", "4096", "-e", calls, "-o", output_path};
}

} // namespace timeline
