#include "trace.hpp"
#include "packed.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace timeline {

namespace {

    struct CallInfo;
    const CallInfo* call_info(std::string_view name);

    struct Result {
        long value = 0;
        bool returned = true; // false for "?"
        std::string_view error; // "EPIPE"
    };

    // A complete read's or write's arguments, read where its line was
    // parsed: its descriptor, the path that -y gave it, and its bytes, as
    // far as the drawings show them, unescaped.
    struct Io {
        int fd = -1;
        std::string_view path;
        std::string_view text;
        bool cut = false; // by strace at -s, or at what the drawings show
    };

    // One line of the trace, before its calls are joined.
    struct Raw {
        enum class Form {
            complete,
            unfinished,
            resumed,
            signal,
            stopped,
            exited,
            killed,
            superseded,
            ignored
        };
        Form form = Form::ignored;
        pid_t pid = 0;
        bool has_pid = false;
        double time = 0;
        bool has_time = false;
        std::string_view name; // the call, or the signal
        const CallInfo* call = nullptr; // the call's family, where this reader draws it
        std::string_view args;
        std::string_view result;
        Result outcome; // the result, read
        double duration = -1; // -T's "<0.000123>", when recorded
        // A complete call's arguments, split where the line is parsed, where
        // there are so few.
        std::array<std::string_view, 6> split{};
        std::size_t split_count = 0;
        bool presplit = false;
        std::optional<Io> io;
    };

    template <typename T> std::optional<T> number(std::string_view s, int base = 10)
    {
        T value{};
        const auto [end, error] = [&] {
            if constexpr (std::is_floating_point_v<T>)
                return std::from_chars(s.data(), s.data() + s.size(), value);
            else
                return std::from_chars(s.data(), s.data() + s.size(), value, base);
        }();
        if (error != std::errc() || end != s.data() + s.size())
            return std::nullopt;
        return value;
    }

    // The number that `s` starts with, a sign included; what follows it is
    // not read.
    template <typename T> std::optional<T> leading(std::string_view s)
    {
        T value{};
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (error != std::errc())
            return std::nullopt;
        return value;
    }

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
    bool is_clock(char c) { return is_stamp(c) || c == ':'; }
    bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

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
    bool split_result(std::string_view rest, Raw& raw)
    {
        for (auto at = rest.rfind(" = "); at != std::string_view::npos && at > 0;
             at = rest.rfind(" = ", at - 1)) {
            auto close = at;
            while (close > 0 && rest[close - 1] == ' ')
                --close;
            if (close > 0 && rest[close - 1] == ')') {
                raw.args = rest.substr(0, close - 1);
                raw.result = rest.substr(at + 3);
                // -T adds the time spent in the call: "= 0 <0.000271>".
                if (raw.result.ends_with('>')) {
                    if (const auto open = raw.result.rfind(" <"); open != std::string_view::npos) {
                        const std::string_view inside =
                            raw.result.substr(open + 2, raw.result.size() - open - 3);
                        if (const auto seconds = number<double>(inside)) {
                            raw.duration = *seconds;
                            raw.result = raw.result.substr(0, open);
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
    bool take_prefix(std::string_view& s, Raw& raw)
    {
        // The pid, in digits that `end` follows; false if it is garbled.
        const auto take_pid = [&](std::string_view at, std::string_view end) {
            const std::string_view digits = span(at, is_digit);
            const auto pid = number<pid_t>(digits);
            if (!pid || !at.substr(digits.size()).starts_with(end))
                return false;
            raw.pid = *pid;
            raw.has_pid = true;
            s = at.substr(digits.size() + end.size());
            skip_spaces(s);
            return true;
        };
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
        if (std::count(clock.begin(), clock.end(), ':') == 2 && s.substr(clock.size(), 1) == " ") {
            s.remove_prefix(clock.size());
            skip_spaces(s);
            return true;
        }
        const std::string_view stamp = span(s, is_stamp);
        if (!stamp.empty() && stamp.find('.') != std::string_view::npos) {
            const auto seconds = number<double>(stamp);
            if (!seconds)
                return false;
            raw.time = *seconds;
            raw.has_time = true;
            s.remove_prefix(stamp.size());
            skip_spaces(s);
        }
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
        if (const auto space = r.find(' '); space != std::string_view::npos && result.value == -1) {
            const std::string_view rest = r.substr(space + 1);
            result.error = rest.substr(0, rest.find(' '));
        }
        return result;
    }

    std::optional<Raw> parse_line(std::string_view line)
    {
        Raw raw;
        std::string_view s = line;
        if (!take_prefix(s, raw))
            return std::nullopt;

        if (s.starts_with("--- ")) {
            s.remove_prefix(4);
            const auto space = s.find(' ');
            raw.name = s.substr(0, space);
            if (raw.name.starts_with("SIG")) {
                raw.form = Raw::Form::signal;
                raw.args = space == std::string_view::npos ? "" : s.substr(space + 1);
            } else if (s.starts_with("stopped by ")) {
                raw.form = Raw::Form::stopped; // "--- stopped by SIGSTOP ---"
                raw.name = s.substr(11, s.find(' ', 11) - 11);
            }
            return raw;
        }
        if (s.starts_with("+++ exited with ")) {
            s.remove_prefix(16);
            raw.form = Raw::Form::exited;
            raw.result = s.substr(0, s.find(' '));
            return raw;
        }
        if (s.starts_with("+++ killed by ")) {
            s.remove_prefix(14);
            raw.form = Raw::Form::killed;
            raw.name = s.substr(0, s.find(' '));
            return raw;
        }
        if (s.starts_with("+++ superseded by execve in pid ")) {
            s.remove_prefix(32);
            raw.form = Raw::Form::superseded;
            raw.result = s.substr(0, s.find(' '));
            return raw;
        }
        if (s.starts_with("+++ "))
            return raw;
        if (s.starts_with("<... ")) {
            s.remove_prefix(5);
            const auto end = s.find(" resumed>");
            if (end == std::string_view::npos)
                return std::nullopt;
            raw.form = Raw::Form::resumed;
            raw.name = s.substr(0, end);
            raw.call = call_info(raw.name);
            if (!split_result(s.substr(end + 9), raw))
                return std::nullopt;
            raw.outcome = read_result(raw.result);
            return raw;
        }
        const auto open = s.find('(');
        if (open == std::string_view::npos || !is_name(s.substr(0, open)))
            return std::nullopt;
        raw.name = s.substr(0, open);
        raw.call = call_info(raw.name);
        s.remove_prefix(open + 1);
        constexpr std::string_view unfinished = " <unfinished ...>";
        if (s.ends_with(unfinished)) {
            raw.form = Raw::Form::unfinished;
            raw.args = s.substr(0, s.size() - unfinished.size());
            return raw;
        }
        raw.form = Raw::Form::complete;
        if (!split_result(s, raw))
            return std::nullopt;
        raw.outcome = read_result(raw.result);
        return raw;
    }

    // Top-level arguments, split at ", " outside strings, [], {}, () and
    // -y's "3</path>".  A backslash escapes the next character inside and
    // outside strings: -y writes a path's quote as \".  With `most`, the
    // last one holds the rest, unsplit: a 4 KB string is not scanned.
    template <typename Take> void split_args_each(std::string_view args, std::size_t most, Take&& take)
    {
        std::size_t taken = 0;
        int depth = 0;
        int angles = 0;
        bool quoted = false;
        std::size_t from = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const char c = args[i];
            if (c == '\\') {
                ++i;
            } else if (quoted) {
                if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '[' || c == '{' || c == '(') {
                ++depth;
            } else if (c == ']' || c == '}' || c == ')') {
                --depth;
            } else if (c == '<' && i > 0 && args[i - 1] >= '0' && args[i - 1] <= '9') {
                ++angles;
            } else if (c == '>' && angles > 0) {
                --angles;
            } else if (c == ',' && depth == 0 && angles == 0) {
                take(args.substr(from, i - from));
                from = i + 1;
                while (from < args.size() && args[from] == ' ')
                    ++from;
                if (most != 0 && ++taken + 1 == most)
                    break;
            }
        }
        if (from < args.size())
            take(args.substr(from));
    }

    void split_args(std::string_view args, std::vector<std::string_view>& out, std::size_t most = 0)
    {
        out.clear();
        split_args_each(args, most, [&](std::string_view arg) { out.push_back(arg); });
    }

    std::vector<std::string_view> split_args(std::string_view args, std::size_t most = 0)
    {
        std::vector<std::string_view> out;
        split_args(args, out, most);
        return out;
    }

    // What unescape() makes, appended to `out`: at most `limit` bytes more.
    void append_unescaped(std::string& out, std::string_view s, std::size_t limit)
    {
        const std::size_t base = out.size();
        const auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        const auto is_hex = [](char c) {
            return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        };
        for (std::size_t i = 0; i < s.size() && out.size() - base < limit; ++i) {
            // Runs without a backslash go across at once.
            const std::string_view ahead = s.substr(i, limit - (out.size() - base));
            if (const std::size_t plain = std::min(ahead.find('\\'), ahead.size()); plain > 0) {
                out.append(ahead.substr(0, plain));
                i += plain - 1;
                continue;
            }
            if (s[i] != '\\' || i + 1 == s.size()) {
                out += s[i];
                continue;
            }
            const char c = s[++i];
            constexpr std::string_view from = "ntrvfab";
            constexpr std::string_view to = "\n\t\r\v\f\a\b";
            if (const auto at = from.find(c); at != std::string_view::npos) {
                out += to[at];
            } else if (c == 'x') {
                int value = 0;
                for (int n = 0; n < 2 && i + 1 < s.size() && is_hex(s[i + 1]); ++n)
                    value = value * 16 + hex(s[++i]);
                out += static_cast<char>(value);
            } else if (c >= '0' && c <= '7') {
                int value = c - '0';
                for (int n = 1; n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n)
                    value = value * 8 + (s[++i] - '0');
                out += static_cast<char>(value);
            } else {
                out += c; // \" and \\ and anything else stand for themselves
            }
        }
    }

    // "\"abc\"..." -> "abc": the bytes of a string argument, appended to
    // `out`, at most `limit` of them, ended where a UTF-8 character ends.
    // True if strace cut it at -s, or the limit did.  The argument may run
    // on to the unsplit rest of the call's: "\"abc\"..., 4096".
    bool append_string_arg(std::string& out, std::string_view arg, std::size_t limit)
    {
        if (arg.size() < 2 || arg.front() != '"') {
            out.append(arg.substr(0, arg.find(", ")));
            return false;
        }
        const auto end = arg.rfind('"');
        const bool cut = end != 0 && arg.substr(end + 1).starts_with("...");
        const std::size_t base = out.size();
        append_unescaped(out, arg.substr(1, end == 0 ? arg.size() - 1 : end - 1), limit);
        if (limit == std::string::npos || out.size() - base < limit)
            return cut;
        std::size_t keep = out.size();
        while (keep > base && (static_cast<unsigned char>(out[keep - 1]) & 0xc0U) == 0x80)
            --keep;
        if (keep > base && static_cast<unsigned char>(out[keep - 1]) >= 0xc0)
            out.resize(keep - 1);
        return true;
    }

    std::string string_arg(std::string_view arg, bool* cut = nullptr, std::size_t limit = std::string::npos)
    {
        std::string text;
        const bool was_cut = append_string_arg(text, arg, limit);
        if (cut != nullptr)
            *cut = was_cut;
        return text;
    }

    // "[\"tovik\", \"1\"]" -> "tovik 1", the program's own name cut to its base.
    std::string argv_arg(std::string_view arg)
    {
        if (arg.size() >= 2 && arg.front() == '[')
            arg = arg.substr(1, arg.rfind(']') - 1);
        std::string joined;
        for (std::string_view a : split_args(arg)) {
            if (a == "...") {
                joined += " …";
                continue;
            }
            bool cut = false;
            std::string word = string_arg(a, &cut);
            if (joined.empty())
                word = word.substr(word.rfind('/') + 1);
            joined += (joined.empty() ? "" : " ") + shell_quoted(word) + (cut ? "…" : "");
        }
        return joined;
    }

    // "3</tmp/fichier>" -> 3, with "/tmp/fichier" appended to `path`.
    int fd_and_path(std::string_view arg, std::string& path)
    {
        const auto open = arg.find('<');
        if (open != std::string_view::npos && arg.back() == '>')
            append_unescaped(path, arg.substr(open + 1, arg.size() - open - 2), std::string::npos);
        return leading<int>(arg).value_or(-1);
    }

    void fd_arg(std::string_view arg, Event& e)
    {
        e.path.clear();
        e.fd = fd_and_path(arg, e.path);
    }

    // Of what a read or write moved, the drawings show no more than this.
    constexpr std::size_t k_shown_bytes = 200;

    // A read's or write's descriptor and string arguments read, their
    // path and bytes unescaped and appended to `into`, which they view.
    Io read_io(std::string_view fd, std::string_view string, std::string& into)
    {
        Io io;
        const std::size_t path_at = into.size();
        io.fd = fd_and_path(fd, into);
        const std::size_t text_at = into.size();
        io.cut = append_string_arg(into, string, k_shown_bytes);
        const std::string_view all(into);
        io.path = all.substr(path_at, text_at - path_at);
        io.text = all.substr(text_at);
        return io;
    }

    // "{tv_sec=5, tv_nsec=0}" -> 5.
    double timespec_arg(std::string_view arg)
    {
        const auto field = [&](std::string_view name) {
            const auto at = arg.find(name);
            return at == std::string_view::npos
                ? 0.0
                : static_cast<double>(leading<long>(arg.substr(at + name.size())).value_or(0));
        };
        return field("tv_sec=") + field("tv_nsec=") / 1e9;
    }

    // "si_pid=10" -> 10, from a siginfo.
    std::optional<long> field_arg(std::string_view arg, std::string_view name)
    {
        const auto at = arg.find(name);
        if (at == std::string_view::npos)
            return std::nullopt;
        return leading<long>(arg.substr(at + name.size()));
    }

    // The length a sleep asked for, or -1 if it asked for a deadline.
    double asked_seconds(std::string_view call, std::span<const std::string_view> args)
    {
        const std::size_t asked = call == "clock_nanosleep" ? 2 : 0;
        const bool relative = call == "nanosleep" || (args.size() > 1 && args[1] != "TIMER_ABSTIME");
        return relative && args.size() > asked ? timespec_arg(args[asked]) : -1;
    }

    bool is_interruption(std::string_view error) { return error.starts_with("ERESTART") || error == "EINTR"; }

    // A call, joined from both its halves where strace split it.  It only
    // views its text: a complete line's, or what an open call kept.
    struct Call {
        std::string_view name;
        const CallInfo* info; // where this reader draws it
        std::string_view args;
        Result result;
        double start = 0;
        std::size_t start_line = 0;
        double end = 0;
        std::size_t end_line = 0;
        bool split = false;
        std::optional<std::span<const std::string_view>> args_split =
            std::nullopt; // as the parser split them
        std::optional<Io> io = std::nullopt; // a read's or write's, as the parser read them
    };

    // The calls the reader draws, by family; the strace trace= list is made
    // from this table too, so that what is recorded is what is read.
    enum class Family { exec, clone, kill, io, sleep, restart, sigwait, wait, sigaction, sigreturn, exit };

    struct CallInfo {
        std::string_view name;
        Family family;
        bool optional = false; // not on every architecture: "?name" in trace=
        int target = -1; // kill: the argument naming the receiver
        int signal = -1; // kill: the argument naming the signal
    };

    constexpr std::array k_calls{
        CallInfo{"execve", Family::exec},
        CallInfo{"execveat", Family::exec, true},
        CallInfo{"clone", Family::clone},
        CallInfo{"clone3", Family::clone, true},
        CallInfo{"fork", Family::clone, true},
        CallInfo{"vfork", Family::clone, true},
        CallInfo{"kill", Family::kill, false, 0, 1},
        CallInfo{"tkill", Family::kill, false, 0, 1},
        CallInfo{"tgkill", Family::kill, false, 1, 2},
        CallInfo{"rt_sigqueueinfo", Family::kill, false, 0, 1},
        CallInfo{"rt_tgsigqueueinfo", Family::kill, false, 1, 2},
        CallInfo{"pidfd_send_signal", Family::kill, true, 0, 1},
        CallInfo{"read", Family::io},
        CallInfo{"write", Family::io},
        CallInfo{"nanosleep", Family::sleep},
        CallInfo{"clock_nanosleep", Family::sleep},
        CallInfo{"restart_syscall", Family::restart},
        CallInfo{"rt_sigsuspend", Family::sigwait},
        CallInfo{"pause", Family::sigwait, true},
        CallInfo{"sigsuspend", Family::sigwait, true},
        CallInfo{"wait4", Family::wait},
        CallInfo{"waitid", Family::wait},
        CallInfo{"rt_sigaction", Family::sigaction},
        CallInfo{"rt_sigreturn", Family::sigreturn},
        CallInfo{"sigreturn", Family::sigreturn, true},
        CallInfo{"exit_group", Family::exit},
        CallInfo{"exit", Family::exit},
    };

    const CallInfo* call_info(std::string_view name)
    {
        // Every line asks, most of them for a call that is not here: the
        // first letter turns most away before a compare.
        const auto it = std::find_if(k_calls.begin(), k_calls.end(), [&](const CallInfo& c) {
            return !name.empty() && c.name.front() == name.front() && c.name == name;
        });
        return it == k_calls.end() ? nullptr : &*it;
    }

    // A read or write needs its descriptor and the start of its string: its
    // 4 KB string is not scanned.
    std::size_t most_args(const CallInfo& call) { return call.family == Family::io ? 2 : 0; }

    // A blocked call shorter than this is not worth a row of its own.
    constexpr double k_block_seconds = 0.05;

    // How a process disposes of a signal.
    enum class Disposition { unknown, standard, ignored, handler };
    using Dispositions = std::map<std::string, Disposition, std::less<>>;

    // What a signal does at its default disposition.
    enum class Action { terminate, ignore, stop, resume };

    Action default_action(std::string_view signal)
    {
        constexpr std::array<std::pair<std::string_view, Action>, 8> k_actions{{
            {"SIGCHLD", Action::ignore},
            {"SIGCLD", Action::ignore},
            {"SIGURG", Action::ignore},
            {"SIGWINCH", Action::ignore},
            {"SIGCONT", Action::resume},
            {"SIGTSTP", Action::stop},
            {"SIGTTIN", Action::stop},
            {"SIGTTOU", Action::stop},
        }};
        for (const auto& [name, action] : k_actions)
            if (name == signal)
                return action;
        return signal == "SIGSTOP" ? Action::stop : Action::terminate;
    }

    // Signals a terminal sends with si_code SI_KERNEL: Ctrl-C, Ctrl-\, Ctrl-Z,
    // a hangup, a resize.
    bool from_terminal(std::string_view signal)
    {
        return signal == "SIGINT" || signal == "SIGQUIT" || signal == "SIGTSTP" || signal == "SIGHUP" ||
            signal == "SIGWINCH";
    }

    // First in, first out, in one run of memory: a deque of items as large
    // as an event allocates a block for every two, and nearly every line
    // makes one.  Emptied, it starts again at the front; otherwise what
    // was taken is let go once it is most of it.
    template <typename T> class Fifo {
    public:
        bool empty() const { return head_ == items_.size(); }
        T& front() { return items_[head_]; }
        T& back() { return items_.back(); }
        auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
        auto end() { return items_.end(); }
        template <typename... Args> void emplace_back(Args&&... args)
        {
            items_.emplace_back(std::forward<Args>(args)...);
        }
        template <typename It> void insert(It at, T&& item) { items_.insert(at, std::move(item)); }
        void pop_front()
        {
            ++head_;
            if (empty()) {
                items_.clear();
                head_ = 0;
            } else if (head_ >= k_spent && head_ * 2 >= items_.size()) {
                items_.erase(items_.begin(), begin());
                head_ = 0;
            }
        }

    private:
        static constexpr std::size_t k_spent = 256;
        std::vector<T> items_;
        std::size_t head_ = 0;
    };

    // Pids met lately, by pid: nearly every line asks after its pid, most
    // lines are of a few busy processes, and a table's lookup would cost
    // more than the rest of such a line.
    class Recent {
    public:
        bool contains(pid_t pid) const { return slots_.at(index(pid)) == pid; }
        void add(pid_t pid) { slots_.at(index(pid)) = pid; }
        void forget(pid_t pid)
        {
            if (contains(pid))
                slots_.at(index(pid)) = k_none;
        }

    private:
        static constexpr pid_t k_none = std::numeric_limits<pid_t>::min();
        static std::size_t index(pid_t pid) { return static_cast<std::uint32_t>(pid) % 64; }
        std::array<pid_t, 64> slots_ = [] {
            std::array<pid_t, 64> none{};
            none.fill(k_none);
            return none;
        }();
    };

    // Holds back the events of lines that something still open may add to
    // or change, and hands on the rest in the order of their lines.
    class Reader {
    public:
        Reader(std::function<void(Event&&)> sink, Detail detail)
            : sink_(std::move(sink))
            , texts_(detail == Detail::full)
        {
        }

        TraceStats stats;

        // A call that `pid` began and ended on lines left out: the one it
        // had open before, if any, can resume no more.
        void forget_open(pid_t pid)
        {
            if (const auto it = pending_.find(pid); it != pending_.end()) {
                unhold(it->second.held);
                pending_.erase(it);
            }
        }

        // `count` lines that could not be read, from `line` on.
        void unparsed(std::size_t line, std::size_t count = 1)
        {
            if (stats.unparsed == 0)
                stats.first_unparsed = line;
            stats.unparsed += count;
        }

        void take(const Raw& raw, std::size_t line)
        {
            line_ = line;
            stats.pids_missing = stats.pids_missing || !raw.has_pid;
            stats.times_missing = stats.times_missing || !raw.has_time;
            const pid_t pid = raw.pid;
            if (!in_tgid_.contains(pid)) {
                tgid_.try_emplace(pid, pid);
                in_tgid_.add(pid);
            }
            if (raw.has_time) {
                // A complete line means nothing else happened during its call:
                // the next line bounds how long an untimed sleep lasted.
                for (const auto& [key, asked, held] : open_sleeps_) {
                    if (Event* e = at(key))
                        e->seconds = raw.time - e->time;
                    unhold(held);
                }
                open_sleeps_.clear();
            }
            if (raw.form != Raw::Form::signal && !interrupted_.empty())
                std::erase(interrupted_, pid);
            const CallInfo* call = raw.form == Raw::Form::signal ? nullptr : raw.call;
            if (call == nullptr || call->family != Family::exec)
                flush_misses(pid); // a PATH search ends at anything but a further exec
            // Most lines are reads and writes; for planning the lanes, one
            // by a process already told of adds nothing.
            if (!texts_ && raw.form == Raw::Form::complete && call != nullptr && call->family == Family::io &&
                (announced_lately_.contains(pid) || announced_.contains(pid))) {
                release();
                return;
            }

            switch (raw.form) {
            case Raw::Form::complete: {
                Call call{raw.name, raw.call, raw.args, raw.outcome, raw.time, line, raw.time, line};
                if (raw.presplit)
                    call.args_split = std::span(raw.split.data(), raw.split_count);
                call.io = raw.io;
                if (raw.duration >= 0)
                    call.end += raw.duration;
                begin(call, pid);
                on_call(call, pid, raw.duration);
                break;
            }
            case Raw::Form::unfinished: {
                begin({raw.name, raw.call, raw.args, {}, raw.time, line, 0, 0}, pid);
                if (const auto old = pending_.find(pid); old != pending_.end())
                    unhold(old->second.held);
                // Kept: the line's chunk is gone by the time the call resumes.
                pending_[pid] = {std::string(raw.name), raw.call, std::string(raw.args), raw.time, line,
                    hold(line, Hold::call, pid)};
                break;
            }
            case Raw::Form::resumed: {
                auto it = pending_.find(pid);
                if (it == pending_.end() || it->second.name != raw.name) {
                    unparsed(line); // a resumption of nothing we saw begin
                    break;
                }
                Open open = std::move(it->second);
                unhold(open.held);
                pending_.erase(it);
                open.args += raw.args;
                on_call({open.name, open.info, open.args, raw.outcome, open.start, open.start_line, raw.time,
                            line, true},
                    pid, raw.duration);
                break;
            }
            case Raw::Form::signal:
                on_delivery(raw, line);
                break;
            case Raw::Form::stopped:
                settle(pid, Fate::stopped);
                break;
            case Raw::Form::exited:
            case Raw::Form::killed:
                on_end(raw, line);
                break;
            case Raw::Form::superseded:
                on_superseded(raw, line);
                break;
            case Raw::Form::ignored:
                break;
            }
            release();
        }

        void finish()
        {
            // Calls still open when the trace stopped: what began is shown.
            for (auto& [pid, open] : pending_)
                on_unfinished({open.name, open.info, open.args, {}, open.start, open.start_line, 0, 0}, pid);
            pending_.clear();
            for (auto it = misses_.begin(); it != misses_.end();)
                flush_misses((it++)->first);
            while (!deliveries_.empty())
                settle(deliveries_.begin()->first, std::nullopt);
            for (const auto& [key, asked, held] : open_sleeps_)
                if (Event* e = at(key))
                    e->seconds = asked; // no later line: what was asked, if it was a length
            open_sleeps_.clear();
            // A trace recorded with -qq has no "+++ exited": exit_group said it,
            // for every thread of its process; exit, for one thread.
            while (!exits_.empty())
                end_by_exit(exits_.begin()->first);
            holds_.clear();
            release();
        }

    private:
        struct Exit {
            long status;
            double time;
            std::size_t line;
        };
        struct Send {
            pid_t sender;
            pid_t target;
            std::string signal;
        };

        // What holds back the events from a line on, until it is settled.
        enum class Hold { call, misses, delivery, sleep, restart, exit };
        using Holds = std::multimap<std::size_t, std::pair<Hold, pid_t>>;
        using Held = Holds::iterator;

        // An event, found again by its line and the order it was added in.
        struct Key {
            std::size_t line;
            std::size_t seq;
        };
        struct Slot {
            Slot(Key k, Event&& e)
                : key(k)
                , event(std::move(e))
            {
            }
            Key key;
            Event event;
        };
        struct Open {
            std::string name;
            const CallInfo* info;
            std::string args;
            double start;
            std::size_t start_line;
            Held held;
        };
        struct Misses {
            int count = 0;
            Event last;
            Held held;
        };
        struct Sleep {
            Key key;
            double asked;
            Held held;
        };

        std::function<void(Event&&)> sink_;
        bool texts_; // what reads and writes moved, and where
        std::unordered_set<pid_t> announced_; // without texts: processes with an event handed on
        Recent announced_lately_; // some of them
        Fifo<Slot> buffer_; // by line, then by when added
        Holds holds_;
        std::size_t seq_ = 0;
        std::size_t released_ = 0; // the line of the last event handed on

        std::unordered_map<pid_t, Open> pending_;
        std::unordered_map<pid_t, pid_t> tgid_; // each live thread's process
        Recent in_tgid_; // some of its pids
        std::unordered_map<pid_t, Dispositions> dispositions_; // by process
        std::unordered_map<pid_t, std::pair<Key, Held>> deliveries_; // whose fate is yet to be told
        std::vector<pid_t> interrupted_; // whose last call a signal ended
        std::unordered_map<pid_t, Misses> misses_; // failed execs in a row
        std::map<pid_t, std::pair<Exit, Held>> exits_; // exit_group, by process
        std::set<pid_t> ended_by_exit_; // ended at their exit_group: their "+++ exited" adds nothing
        std::deque<Send> sends_; // signals sent, to tell which thread sent a delivery
        std::vector<Sleep> open_sleeps_;
        std::unordered_map<pid_t, std::pair<Key, Held>> restarted_; // sleeps restart_syscall resumes
        // Each call's arguments, split into the same storage every time.
        std::vector<std::string_view> begun_args_;
        std::vector<std::string_view> call_args_;
        std::string io_texts_; // what read_io() unescapes, where the parser did not
        bool sigaction_traced_ = false;

        // Events wait at most so many lines for something still open; then
        // the oldest hold is let go, and its events come where they can.  In
        // lines, not events: a reader that skips events lets go at the same
        // lines as one that does not.
        static constexpr std::size_t k_window = 4096;
        std::size_t line_ = 0; // the line being read

        Held hold(std::size_t line, Hold what, pid_t pid)
        {
            return holds_.emplace(line, std::pair{what, pid});
        }

        void unhold(Held it)
        {
            if (it != holds_.end())
                holds_.erase(it);
        }

        Event* at(Key key)
        {
            const auto it = std::lower_bound(buffer_.begin(), buffer_.end(), key, [](const Slot& s, Key k) {
                return s.key.line != k.line ? s.key.line < k.line : s.key.seq < k.seq;
            });
            return it != buffer_.end() && it->key.line == key.line && it->key.seq == key.seq ? &it->event
                                                                                             : nullptr;
        }

        // Hands on every event before the first line still held; past the
        // window, lets the oldest hold go.
        void release()
        {
            while (!buffer_.empty()) {
                if (!holds_.empty() && buffer_.front().key.line >= holds_.begin()->first) {
                    if (line_ <= holds_.begin()->first + k_window)
                        return;
                    let_go(holds_.begin());
                    continue;
                }
                released_ = buffer_.front().key.line;
                sink_(std::move(buffer_.front().event));
                // A sink that copies leaves the event's text, for a later one.
                std::string& text = buffer_.front().event.text;
                if (kept_.size() < k_kept && text.capacity() > std::string().capacity())
                    kept_.push_back(std::move(text));
                buffer_.pop_front();
            }
        }

        // What a hold waited for will not come in time: what is known is shown.
        void let_go(Held it)
        {
            const auto [what, pid] = it->second;
            switch (what) {
            case Hold::misses:
                return flush_misses(pid);
            case Hold::delivery:
                return settle(pid, std::nullopt);
            case Hold::exit:
                return end_by_exit(pid);
            case Hold::call:
                if (auto open = pending_.find(pid); open != pending_.end() && open->second.held == it)
                    open->second.held = holds_.end();
                break;
            case Hold::sleep:
                for (Sleep& sleep : open_sleeps_)
                    if (sleep.held == it)
                        sleep.held = holds_.end();
                break;
            case Hold::restart:
                if (auto r = restarted_.find(pid); r != restarted_.end() && r->second.second == it)
                    restarted_.erase(r);
                break;
            }
            holds_.erase(it);
        }

        // The texts of events handed on, for their storage: nearly every
        // line makes an event, and most of them a read or write.
        static constexpr std::size_t k_kept = 64;
        std::vector<std::string> kept_;

        Event event(Kind kind, pid_t pid, double time, std::size_t line)
        {
            Event e;
            if (!kept_.empty()) {
                e.text.swap(kept_.back());
                e.text.clear();
                kept_.pop_back();
            }
            e.kind = kind;
            e.pid = pid;
            e.time = time;
            e.line = line;
            return e;
        }

        // An event that belongs before what was handed on already comes as
        // early as it still can.
        Key add(Event&& e)
        {
            if (!texts_ && !announced_lately_.contains(e.pid)) {
                announced_.insert(e.pid);
                announced_lately_.add(e.pid);
            }
            e.line = std::max(e.line, released_);
            const Key key{e.line, seq_++};
            if (buffer_.empty() || buffer_.back().key.line <= key.line) {
                buffer_.emplace_back(key, std::move(e));
            } else {
                const auto at = std::upper_bound(buffer_.begin(), buffer_.end(), key.line,
                    [](std::size_t line, const Slot& s) { return line < s.key.line; });
                buffer_.insert(at, {key, std::move(e)});
            }
            return key;
        }

        pid_t tgid(pid_t pid) const
        {
            const auto it = tgid_.find(pid);
            return it == tgid_.end() ? pid : it->second;
        }

        Disposition disposition(pid_t pid, std::string_view signal) const
        {
            const auto table = dispositions_.find(tgid(pid));
            if (table == dispositions_.end())
                return Disposition::unknown;
            const auto it = table->second.find(signal);
            return it == table->second.end() ? Disposition::unknown : it->second;
        }

        // What a call's arguments tell as soon as it begins: which signal
        // goes where, before strace shows it arrive.
        void begin(const Call& c, pid_t pid)
        {
            const CallInfo* info = c.info;
            if (info == nullptr || info->family != Family::kill)
                return;
            const auto args = args_of(c, begun_args_, 0);
            if (static_cast<int>(args.size()) <= std::max(info->target, info->signal))
                return;
            const auto target = target_of(*info, args[static_cast<std::size_t>(info->target)]);
            if (!target)
                return;
            sends_.push_back({pid, *target, std::string(args[static_cast<std::size_t>(info->signal)])});
            if (sends_.size() > 64)
                sends_.pop_front();
        }

        static std::optional<pid_t> target_of(const CallInfo& info, std::string_view arg)
        {
            if (info.name == "pidfd_send_signal") {
                const auto at = arg.find("<pid:");
                if (at == std::string_view::npos)
                    return std::nullopt;
                return leading<pid_t>(arg.substr(at + 5));
            }
            return number<pid_t>(arg); // negative for a group
        }

        // A call's arguments: as the parser split them, or split now into `into`.
        static std::span<const std::string_view> args_of(
            const Call& c, std::vector<std::string_view>& into, std::size_t most)
        {
            if (c.args_split)
                return *c.args_split;
            split_args(c.args, into, most);
            return into;
        }

        void on_call(const Call& c, pid_t pid, double duration)
        {
            const CallInfo* info = c.info;
            if (info == nullptr)
                return; // a call this reader does not draw
            const auto args = args_of(c, call_args_, most_args(*info));
            const Result& r = c.result;
            switch (info->family) {
            case Family::exec:
                return on_exec(c, pid, args, r);
            case Family::clone:
                return on_clone(c, pid, r);
            case Family::kill:
                return on_kill(*info, c, pid, args, r);
            case Family::io:
                return on_io(c, pid, args, r);
            case Family::sleep:
                return on_sleep(c, pid, args, r, duration);
            case Family::restart:
                // A sleep that a stop interrupted goes on here, to its end.
                if (const auto it = restarted_.find(pid); it != restarted_.end()) {
                    if (Event* e = at(it->second.first))
                        e->seconds = c.end - e->time;
                    unhold(it->second.second);
                    restarted_.erase(it);
                }
                return;
            case Family::sigwait: {
                Event e = event(Kind::wait_signal, pid, c.start, c.start_line);
                e.seconds = c.end - c.start;
                add(std::move(e));
                return interrupted(c, pid, r);
            }
            case Family::wait:
                return on_wait(c, pid, args, r);
            case Family::sigaction:
                return on_sigaction(pid, args, r);
            case Family::sigreturn:
                return settle(pid, Fate::caught);
            case Family::exit: {
                const pid_t who = c.name == "exit" ? pid : tgid(pid);
                if (const auto old = exits_.find(who); old != exits_.end()) {
                    unhold(old->second.second);
                    exits_.erase(old);
                }
                const Exit end{
                    args.empty() ? 0 : (number<long>(args[0]).value_or(0) & 0xff), c.start, c.start_line};
                exits_[who] = {end, hold(c.start_line, Hold::exit, who)};
                return;
            }
            }
        }

        void interrupted(const Call& c, pid_t pid, const Result& r)
        {
            if (!is_interruption(r.error))
                return;
            Event e = event(Kind::call_interrupted, pid, c.end, c.end_line);
            e.text = c.name;
            add(std::move(e));
            if (std::find(interrupted_.begin(), interrupted_.end(), pid) == interrupted_.end())
                interrupted_.push_back(pid);
        }

        void on_exec(const Call& c, pid_t pid, std::span<const std::string_view> args, const Result& r)
        {
            const std::size_t path = c.name == "execveat" ? 1 : 0;
            if (args.size() <= path + 1)
                return;
            if (!r.returned)
                return; // killed on its way
            if (r.value == 0) {
                Event e = event(Kind::exec, pid, c.end, c.end_line);
                e.text = argv_arg(args[path + 1]);
                if (const auto it = misses_.find(pid); it != misses_.end()) {
                    e.count = it->second.count;
                    unhold(it->second.held);
                    misses_.erase(it);
                }
                add(std::move(e));
                settle(pid, std::nullopt);
                // An exec resets caught signals to their default; ignored ones stay ignored.
                for (auto& [signal, d] : dispositions_[tgid(pid)])
                    if (d == Disposition::handler)
                        d = Disposition::standard;
                return;
            }
            // A PATH search tries folder after folder: one row says how many missed.
            Event e = event(Kind::exec_failed, pid, c.end, c.end_line);
            e.text = string_arg(args[path]);
            e.error = r.error;
            Misses& misses = misses_[pid];
            if (misses.count == 0)
                misses.held = hold(e.line, Hold::misses, pid);
            e.count = misses.count++;
            misses.last = e;
        }

        void flush_misses(pid_t pid)
        {
            const auto it = misses_.find(pid);
            if (it == misses_.end())
                return;
            add(Event(it->second.last));
            unhold(it->second.held);
            misses_.erase(it);
        }

        void on_clone(const Call& c, pid_t pid, const Result& r)
        {
            if (r.value <= 0) {
                if (r.returned) {
                    Event e = event(Kind::fork_failed, pid, c.end, c.end_line);
                    e.error = r.error;
                    add(std::move(e));
                }
                return;
            }
            const auto child = static_cast<pid_t>(r.value);
            const bool thread = c.args.find("CLONE_THREAD") != std::string_view::npos;
            // At its start: the child may act before the parent's call returns.
            Event e = event(thread ? Kind::thread : Kind::fork, pid, c.start, c.start_line);
            e.other = child;
            add(std::move(e));
            tgid_[child] = thread ? tgid(pid) : child;
            if (!thread) {
                const auto parent = dispositions_.find(tgid(pid));
                if (parent != dispositions_.end())
                    dispositions_[child] = parent->second;
            }
        }

        void on_kill(const CallInfo& info, const Call& c, pid_t pid, std::span<const std::string_view> args,
            const Result& r)
        {
            if (static_cast<int>(args.size()) <= std::max(info.target, info.signal))
                return;
            const std::string_view signal = args[static_cast<std::size_t>(info.signal)];
            const auto target = target_of(info, args[static_cast<std::size_t>(info.target)]);
            if (!target || signal == "0")
                return; // a check that a process exists sends nothing
            Event e = event(Kind::signal_sent, pid, c.start, c.start_line);
            const bool to_thread = info.target == 1 || info.name == "tkill";
            e.other = *target == pid || (!to_thread && *target > 0 && *target == tgid(pid)) ? pid : *target;
            e.signal = signal;
            e.error = r.error;
            add(Event(e));
            // strace never shows a SIGKILL arrive: the kernel acts on it at once.
            if (signal == "SIGKILL" && e.other > 0 && e.other != pid && r.error.empty()) {
                Event killed = event(Kind::signal_arrived, e.other, c.start, c.start_line);
                killed.signal = signal;
                killed.other = pid;
                killed.fate = Fate::killed;
                add(std::move(killed));
            }
        }

        void on_io(const Call& c, pid_t pid, std::span<const std::string_view> args, const Result& r)
        {
            if (args.size() < 2 || !r.returned) {
                if (!r.returned)
                    interrupted(c, pid, r);
                return;
            }
            if (c.end - c.start >= k_block_seconds) {
                Event e = event(Kind::blocked, pid, c.start, c.start_line);
                e.text = c.name;
                e.seconds = c.end - c.start;
                fd_arg(args[0], e);
                add(std::move(e));
            }
            Event e = event(c.info->name == "write" ? Kind::write : Kind::read, pid, c.end, c.end_line);
            e.result = r.value;
            e.error = r.error;
            if (texts_) {
                // As the parser read them, or, for a call split in two, now.
                io_texts_.clear();
                const Io io = c.io ? *c.io : read_io(args[0], args[1], io_texts_);
                e.fd = io.fd;
                e.path.assign(io.path);
                // A read shows what it returned; a failed read, nothing.
                if (e.kind == Kind::write || r.value > 0) {
                    e.text.assign(io.text);
                    if (io.cut && r.value > static_cast<long>(e.text.size()))
                        e.text += "…";
                }
            }
            add(std::move(e));
            interrupted(c, pid, r);
        }

        // How long a sleep lasted: -T's time, or the span between its two
        // halves; a complete line without -T lasted until the next line.
        void on_sleep(const Call& c, pid_t pid, std::span<const std::string_view> args, const Result& r,
            double duration)
        {
            Event e = event(Kind::sleep, pid, c.start, c.start_line);
            if (duration >= 0) {
                e.seconds = duration;
            } else if (c.split) {
                e.seconds = c.end - c.start;
            } else {
                e.seconds = -1;
                const Key key = add(std::move(e));
                open_sleeps_.push_back({key, asked_seconds(c.name, args), hold(key.line, Hold::sleep, pid)});
                return interrupted(c, pid, r);
            }
            const Key key = add(std::move(e));
            if (r.error == "ERESTART_RESTARTBLOCK") {
                if (const auto old = restarted_.find(pid); old != restarted_.end())
                    unhold(old->second.second);
                restarted_[pid] = {key, hold(key.line, Hold::restart, pid)};
            }
            interrupted(c, pid, r);
        }

        void on_wait(const Call& c, pid_t pid, std::span<const std::string_view> args, const Result& r)
        {
            const bool waitid = c.name == "waitid";
            const std::size_t options = waitid ? 3 : 2;
            const bool nohang =
                args.size() > options && args[options].find("WNOHANG") != std::string_view::npos;
            if (!nohang) {
                Event e = event(Kind::wait_child, pid, c.start, c.start_line);
                e.seconds = r.returned ? c.end - c.start : -1;
                const std::string_view target = args.empty() ? "" : args[waitid ? 1 : 0];
                const bool one = !waitid || args[0] == "P_PID";
                e.other = one ? number<pid_t>(target).value_or(-1) : -1;
                e.other = e.other > 0 ? e.other : -1;
                add(std::move(e));
            }
            const long collected = waitid
                ? (r.value == 0 && args.size() > 2 ? field_arg(args[2], "si_pid=").value_or(0) : 0)
                : r.value;
            if (collected > 0) {
                Event e = event(Kind::child_collected, pid, c.end, c.end_line);
                e.other = static_cast<pid_t>(collected);
                add(std::move(e));
            }
            if (!nohang)
                interrupted(c, pid, r);
        }

        void on_sigaction(pid_t pid, std::span<const std::string_view> args, const Result& r)
        {
            if (args.size() < 3 || r.value != 0 || !r.returned)
                return;
            sigaction_traced_ = true;
            const auto handler = [](std::string_view action) -> std::optional<Disposition> {
                const auto at = action.find("sa_handler=");
                if (at == std::string_view::npos)
                    return std::nullopt;
                const std::string_view value =
                    action.substr(at + 11, action.substr(at + 11).find_first_of(",}"));
                return value == "SIG_DFL" ? Disposition::standard
                    : value == "SIG_IGN"  ? Disposition::ignored
                                          : Disposition::handler;
            };
            Dispositions& table = dispositions_[tgid(pid)];
            const std::string signal(args[0]);
            // The old action tells what it was; the new one what it is now.
            if (const auto old = handler(args[2]))
                table[signal] = *old;
            if (const auto now = handler(args[1]))
                table[signal] = *now;
        }

        void on_delivery(const Raw& raw, std::size_t line)
        {
            const pid_t pid = raw.pid;
            settle(pid, std::nullopt); // an earlier signal's fate, if still open, is now told
            Event e = event(Kind::signal_arrived, pid, raw.time, line);
            e.signal = raw.name;
            e.woke = std::erase(interrupted_, pid) > 0;
            const long sender = field_arg(raw.args, "si_pid=").value_or(0);
            e.other = sender > 0 ? static_cast<pid_t>(sender) : 0;
            if (e.other > 0) {
                // si_pid names the sender's process; the call names its thread.
                const auto it = std::find_if(sends_.rbegin(), sends_.rend(), [&](const Send& s) {
                    return s.signal == e.signal && tgid(s.sender) == e.other &&
                        (s.target == pid || s.target == tgid(pid) || s.target <= 0);
                });
                if (it != sends_.rend()) {
                    e.other = it->sender;
                    if (it->target > 0)
                        sends_.erase(std::next(it).base());
                }
            } else {
                const bool kernel = raw.args.find("si_code=SI_KERNEL") != std::string_view::npos;
                const bool timer = raw.args.find("si_code=SI_TIMER") != std::string_view::npos;
                e.origin = timer || (kernel && raw.name == "SIGALRM") ? Origin::timer
                    : kernel && from_terminal(raw.name)               ? Origin::terminal
                                                                      : Origin::kernel;
            }
            const Key key = add(std::move(e));
            if (const auto fate = fate_now(pid, raw.name)) {
                if (Event* added = at(key))
                    added->fate = *fate;
            } else {
                deliveries_[pid] = {key, hold(key.line, Hold::delivery, pid)};
            }
        }

        // A signal's fate where its disposition tells it at once.
        std::optional<Fate> fate_now(pid_t pid, std::string_view signal) const
        {
            if (signal == "SIGKILL")
                return Fate::killed;
            if (signal == "SIGSTOP")
                return Fate::stopped;
            const Disposition d = disposition(pid, signal);
            if (d == Disposition::handler)
                return Fate::caught;
            if (d == Disposition::ignored)
                return Fate::ignored;
            const Action action = default_action(signal);
            if (action == Action::ignore)
                return Fate::ignored;
            if (action == Action::resume)
                return Fate::continued;
            if (d == Disposition::standard)
                return action == Action::stop ? Fate::stopped : Fate::killed;
            return std::nullopt;
        }

        // The open delivery of `pid` gets its fate: from what the trace showed
        // next, or, once it showed nothing, from the signal's default.
        void settle(pid_t pid, std::optional<Fate> seen)
        {
            const auto it = deliveries_.find(pid);
            if (it == deliveries_.end())
                return;
            Event* found = at(it->second.first);
            unhold(it->second.second);
            deliveries_.erase(it);
            if (found == nullptr)
                return;
            Event& e = *found;
            if (seen) {
                e.fate = *seen;
                return;
            }
            // Nothing caught it and it did not stop or end the process: it was
            // ignored, which only a traced rt_sigaction could have told apart
            // from a handler that never returned.
            e.fate = sigaction_traced_ ? Fate::ignored : Fate::unknown;
        }

        void on_end(const Raw& raw, std::size_t line)
        {
            const pid_t pid = raw.pid;
            Event e = event(Kind::exited, pid, raw.time, line);
            if (raw.form == Raw::Form::killed) {
                e.kind = Kind::killed;
                e.signal = raw.name;
                const auto open = deliveries_.find(pid);
                const Event* pending = open != deliveries_.end() ? at(open->second.first) : nullptr;
                settle(pid,
                    pending != nullptr && pending->signal == raw.name ? std::optional(Fate::killed)
                                                                      : std::nullopt);
            } else {
                settle(pid, std::nullopt);
                e.result = number<long>(raw.result).value_or(0);
            }
            if (ended_by_exit_.erase(pid) == 0)
                add(std::move(e));
            if (const auto it = exits_.find(pid); it != exits_.end()) {
                unhold(it->second.second);
                exits_.erase(it);
            }
            forget(pid);
        }

        // A process or thread that has ended: nothing more is kept of it.
        void forget(pid_t pid)
        {
            if (const auto r = restarted_.find(pid); r != restarted_.end()) {
                unhold(r->second.second);
                restarted_.erase(r);
            }
            if (tgid(pid) == pid)
                dispositions_.erase(pid);
            tgid_.erase(pid);
            in_tgid_.forget(pid);
            std::erase(interrupted_, pid);
        }

        // exit_group ended `who` and every thread of its process, or exit one
        // thread; without a "+++ exited" to say so (-qq), this does.
        void end_by_exit(pid_t who)
        {
            const auto it = exits_.find(who);
            if (it == exits_.end())
                return;
            const Exit end = it->second.first;
            unhold(it->second.second);
            exits_.erase(it);
            const bool group = tgid(who) == who;
            std::vector<pid_t> members;
            for (const auto& [pid, leader] : tgid_)
                if (group ? leader == who : pid == who)
                    members.push_back(pid);
            std::sort(members.begin(), members.end());
            for (const pid_t pid : members) {
                settle(pid, std::nullopt);
                Event e = event(Kind::exited, pid, end.time, end.line);
                e.result = end.status;
                add(std::move(e));
                ended_by_exit_.insert(pid);
                forget(pid);
            }
        }

        // A thread's exec ends every other thread and gives it the leader's
        // pid; strace says so on the leader's line, then resumes the exec there.
        void on_superseded(const Raw& raw, std::size_t line)
        {
            const auto thread = number<pid_t>(raw.result);
            if (!thread) {
                unparsed(line);
                return;
            }
            Event e = event(Kind::superseded, *thread, raw.time, line);
            e.other = raw.pid;
            add(std::move(e));
            if (const auto own = pending_.find(raw.pid); own != pending_.end()) {
                unhold(own->second.held); // the leader's own call, which never returns
                pending_.erase(own);
            }
            if (const auto it = pending_.find(*thread); it != pending_.end()) {
                Open moved = std::move(it->second);
                pending_.erase(it);
                if (moved.held != holds_.end())
                    moved.held->second.second = raw.pid; // the call is the leader's now
                pending_.insert_or_assign(raw.pid, std::move(moved));
            }
            forget(*thread);
        }

        void on_unfinished(const Call& c, pid_t pid)
        {
            const CallInfo* info = c.info;
            if (info == nullptr)
                return;
            const auto args = split_args(c.args);
            switch (info->family) {
            case Family::sleep: {
                Event e = event(Kind::sleep, pid, c.start, c.start_line);
                e.seconds = asked_seconds(c.name, args);
                add(std::move(e));
                break;
            }
            case Family::sigwait: {
                Event e = event(Kind::wait_signal, pid, c.start, c.start_line);
                e.seconds = -1;
                add(std::move(e));
                break;
            }
            case Family::wait:
                on_wait(c, pid, args, Result{0, false, ""});
                break;
            case Family::io: {
                Event e = event(Kind::blocked, pid, c.start, c.start_line);
                e.text = c.name;
                e.seconds = -1;
                if (!args.empty())
                    fd_arg(args[0], e);
                add(std::move(e));
                break;
            }
            default:
                break;
            }
        }
    };

} // namespace

std::string unescape(std::string_view s, std::size_t limit)
{
    std::string out;
    out.reserve(std::min(s.size(), limit));
    append_unescaped(out, s, limit);
    return out;
}

namespace {

    // A line as parsed apart from the others; or a run of lines alike, so
    // that a piece of short lines takes no more memory than its text: so
    // many empty ones, or ones that could not be read, or that planning the
    // lanes does not need.
    struct Parsed {
        std::optional<Raw> raw; // a line read
        std::size_t empty = 0;
        std::size_t unparsed = 0;
        std::size_t skipped = 0;
        // A skipped line that began a call of this process, which a later
        // skipped line ended: whatever call the process had open is gone.
        std::optional<pid_t> closes;

        // Whether `next`, a line parsed on its own, joins this run.
        bool joins(const Parsed& next) const
        {
            return !raw && !next.raw && !closes && !next.closes && (empty > 0) == (next.empty > 0) &&
                (unparsed > 0) == (next.unparsed > 0) && (skipped > 0) == (next.skipped > 0);
        }
        void join(const Parsed& next)
        {
            empty += next.empty;
            unparsed += next.unparsed;
            skipped += next.skipped;
        }
    };

    // With `texts`, a read's or write's arguments are read too, and its
    // path and bytes unescaped into `texts`, where it has the room: it never
    // grows, so that what it holds stays put.
    Parsed parsed(std::string_view text, std::string* texts = nullptr)
    {
        Parsed p;
        if (text.empty())
            p.empty = 1;
        else if (p.raw = parse_line(text); !p.raw)
            p.unparsed = 1;
        if (p.raw && p.raw->form == Raw::Form::complete && p.raw->call != nullptr) {
            Raw& raw = *p.raw;
            raw.presplit = true;
            split_args_each(raw.args, most_args(*raw.call), [&](std::string_view arg) {
                if (raw.split_count < raw.split.size())
                    raw.split.at(raw.split_count++) = arg;
                else
                    raw.presplit = false;
            });
            // No escape is shorter than the byte it stands for.
            if (texts != nullptr && raw.call->family == Family::io && raw.split_count >= 2 &&
                texts->capacity() - texts->size() >= raw.split[0].size() + raw.split[1].size()) {
                raw.io = read_io(raw.split[0], raw.split[1], *texts);
            }
        }
        return p;
    }

    // Which lines the lane pass can do without, piece by piece: an empty
    // WNOHANG wait4, which tells nothing; and a complete read or write,
    // finished sleep or poll, or call the reader does not draw, of a
    // process that a read, write or sleep before it in the piece already
    // made known; and so a read or write split in two, when both halves
    // are in the piece.  Where a process is first seen, all the planner
    // needs of such lines, comes from that earlier line.
    class Unneeded {
    public:
        // `out`: the piece's lines so far, where the first half of a split
        // call is left out once its second half is.
        bool operator()(const Parsed& p, std::vector<Parsed>& out)
        {
            if (!p.raw || !p.raw->has_pid || !p.raw->has_time)
                return false;
            const Raw& raw = *p.raw;
            if (raw.form == Raw::Form::unfinished || raw.form == Raw::Form::resumed ||
                raw.form == Raw::Form::superseded)
                return split_half(raw, out);
            if (raw.form != Raw::Form::complete)
                return false;
            const CallInfo* call = raw.call;
            const bool done = raw.result == "0";
            if (done && raw.name == "wait4" && raw.args.find("WNOHANG") != std::string_view::npos)
                return true;
            // A read or write tells of its process only where it makes an
            // event: one that returned, with a descriptor and a string.
            const bool telling = call != nullptr &&
                ((call->family == Family::io && !raw.result.starts_with('?') && raw.split_count >= 2) ||
                    (call->family == Family::sleep && done));
            if (!telling && call != nullptr && !(call->family == Family::wait && done))
                return false;
            if (std::find(known_.begin(), known_.end(), raw.pid) != known_.end())
                return true;
            if (telling)
                known_.push_back(raw.pid);
            return false;
        }

    private:
        // A read or write split in two is left out when both its halves
        // are in the piece: the first half's entry then tells the reader
        // to forget the call the process had open, as that half would
        // have replaced it.
        bool split_half(const Raw& raw, std::vector<Parsed>& out)
        {
            if (raw.form == Raw::Form::superseded) {
                begun_.clear(); // it moves a thread's call to its leader
                return false;
            }
            const auto begun =
                std::find_if(begun_.begin(), begun_.end(), [&](const auto& b) { return b.first == raw.pid; });
            if (raw.form == Raw::Form::unfinished) {
                if (begun != begun_.end()) {
                    begun_.erase(begun); // one call in place of another: both go to the reader
                    return false;
                }
                if (raw.call != nullptr && raw.call->family == Family::io &&
                    std::find(known_.begin(), known_.end(), raw.pid) != known_.end())
                    begun_.emplace_back(raw.pid, out.size());
                return false;
            }
            if (begun == begun_.end())
                return false;
            Parsed& first = out.at(begun->second);
            const bool same = first.raw && first.raw->name == raw.name;
            begun_.erase(begun);
            if (!same)
                return false;
            first = Parsed{};
            first.skipped = 1;
            first.closes = raw.pid;
            return true;
        }

        std::vector<pid_t> known_;
        std::vector<std::pair<pid_t, std::size_t>> begun_; // split reads and writes: pid, line in the piece
    };

    // Pieces of whole lines of about this size go to one worker.
    constexpr std::size_t k_piece = 256 << 10;

    // Parsing a line needs nothing but the line, so pieces of the trace are
    // parsed on worker threads while the reader takes the lines before
    // them, in order.  Pieces queue up across chunks, so that the workers
    // go on while the next chunk is fetched; only so many are parsed ahead
    // of the reader, so that memory stays bounded whatever the lines.
    class Parsers {
    public:
        // With `lanes`, the lines that the lane pass does not need are
        // only counted.
        Parsers(unsigned count, bool lanes)
            : lanes_(lanes)
        {
            for (unsigned i = 0; i < count; ++i)
                threads_.emplace_back([this] { work(); });
        }

        ~Parsers()
        {
            {
                const std::lock_guard lock(mutex_);
                stop_ = true;
            }
            work_.notify_all();
            for (std::thread& t : threads_)
                t.join();
        }

        Parsers(const Parsers&) = delete;
        Parsers& operator=(const Parsers&) = delete;

        // Queues the lines that start from `from` to `to` in `whole`, a
        // run of whole lines, which must stay readable until they are
        // taken.  Where they start, the worker finds: the thread that
        // queues them does not touch their bytes.
        void queue(std::string_view whole, std::size_t from, std::size_t to)
        {
            bool start = false;
            {
                const std::lock_guard lock(mutex_);
                pieces_.push_back({whole, from, to, {}, false});
                start = room();
            }
            // Without room, the reader wakes the workers as it takes pieces.
            if (start)
                work_.notify_one();
        }

        // How many pieces have been queued so far.
        std::size_t queued()
        {
            const std::lock_guard lock(mutex_);
            return taken_ + pieces_.size();
        }

        // Hands the lines of each piece, in order, to `take`, until `count`
        // pieces have been taken in all.
        void take_until(std::size_t count, const std::function<void(std::vector<Parsed>&)>& take)
        {
            while (true) {
                Lines lines;
                bool wake = false;
                {
                    std::unique_lock lock(mutex_);
                    if (taken_ >= count || pieces_.empty())
                        return;
                    if (!pieces_.front().ready) {
                        // The pieces taken since the workers were last told
                        // made room: they may be waiting for it.
                        work_.notify_all();
                        done_.wait(lock, [&] { return pieces_.front().ready; });
                    }
                    lines = std::move(pieces_.front().lines);
                    const bool full = !room();
                    ahead_bytes_ -= pieces_.front().bytes;
                    pieces_.pop_front();
                    wake = ++taken_ % k_wake == 0 || (full && room());
                }
                // Room for more pieces ahead, told a few pieces at a time: a
                // wake for each cost the reader a system call a piece.  The
                // pieces the workers hold meanwhile are still being parsed.
                if (wake)
                    work_.notify_all();
                take(lines.parsed);
                // Its storage goes back to the workers: freed in another
                // thread than the one that allocated it, it costs far more.
                // Not more than a few pieces need, though: what a piece of
                // short lines, or of one very long line, took is let go.
                lines.parsed.clear();
                lines.texts.clear();
                if (lines.parsed.capacity() * sizeof(Parsed) > k_piece)
                    std::vector<Parsed>().swap(lines.parsed);
                if (lines.texts.capacity() > k_piece * 2)
                    std::string().swap(lines.texts);
                const std::lock_guard lock(mutex_);
                if (spare_.size() < threads_.size() + 2)
                    spare_.push_back(std::move(lines));
            }
        }

    private:
        // A piece's lines, parsed, and the bytes of its reads and writes
        // that they view.
        struct Lines {
            std::vector<Parsed> parsed;
            std::string texts;
        };
        struct Piece {
            std::string_view whole;
            std::size_t from;
            std::size_t to;
            Lines lines;
            bool ready;
            std::size_t bytes = 0; // what its lines take, once parsed
        };

        // The lines that start from `from` to `to` in `whole`.
        static std::string_view starting(std::string_view whole, std::size_t from, std::size_t to)
        {
            const auto line_at = [&](std::size_t at) {
                return at == 0 ? 0 : std::min(whole.find('\n', at - 1), whole.size() - 1) + 1;
            };
            const std::size_t begin = line_at(from);
            return whole.substr(begin, std::max(line_at(to), begin) - begin);
        }

        // A worker's share: the next piece, once it is not too far ahead.
        void work()
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                work_.wait(lock, [&] { return stop_ || (next_ < taken_ + pieces_.size() && room()); });
                if (stop_)
                    return;
                const std::size_t j = next_++;
                const Piece& queued = pieces_[j - taken_];
                const auto [whole, from, to] = std::tuple(queued.whole, queued.from, queued.to);
                Lines lines;
                if (!spare_.empty()) {
                    lines = std::move(spare_.back());
                    spare_.pop_back();
                }
                lock.unlock();
                const std::string_view piece = starting(whole, from, to);
                std::vector<Parsed>& out = lines.parsed;
                // The lane pass shows no bytes.
                std::string* texts = lanes_ ? nullptr : &lines.texts;
                if (texts != nullptr)
                    texts->reserve(piece.size());
                Unneeded unneeded;
                for (std::size_t at = 0; at < piece.size();) {
                    const std::size_t end = piece.find('\n', at);
                    Parsed p = parsed(piece.substr(at, end - at), texts);
                    at = end + 1;
                    if (lanes_ && unneeded(p, out)) {
                        p = Parsed{};
                        p.skipped = 1;
                    }
                    if (!out.empty() && out.back().joins(p))
                        out.back().join(p);
                    else
                        out.push_back(p);
                }
                lock.lock();
                Piece& done = pieces_[j - taken_];
                done.bytes = lines.parsed.capacity() * sizeof(Parsed) + lines.texts.capacity();
                ahead_bytes_ += done.bytes;
                done.lines = std::move(lines);
                done.ready = true;
                done_.notify_one(); // only the reader waits for a piece
            }
        }

        // Whether a worker may start on one more piece: so many are parsed
        // ahead of the reader at most, in so many bytes, and one more for
        // each worker.  A piece of short lines takes several times its text.
        bool room() const { return next_ < taken_ + k_ahead && ahead_bytes_ < k_ahead_bytes; }

        static constexpr std::size_t k_ahead = 64;
        static constexpr std::size_t k_ahead_bytes = 8 << 20;
        static constexpr std::size_t k_wake = 8;
        static_assert(k_wake < k_ahead);

        bool lanes_;
        std::mutex mutex_;
        std::condition_variable work_;
        std::condition_variable done_;
        std::deque<Piece> pieces_; // queued and not yet taken, from piece number taken_ on
        std::size_t taken_ = 0;
        std::size_t next_ = 0; // the next piece for a worker
        std::size_t ahead_bytes_ = 0; // what the pieces parsed and not yet taken take
        std::vector<Lines> spare_;
        bool stop_ = false;
        std::vector<std::thread> threads_;
    };

} // namespace

struct TraceReader::State {
    Reader reader;
    std::string partial; // a line that the last chunk cut
    bool too_long = false; // the partial line passed k_longest: the rest of it is dropped
    std::size_t number = 0;
    std::unique_ptr<Parsers> parsers; // with threads to parse on

    State(std::function<void(Event&&)> sink, Detail detail, unsigned threads)
        : reader(std::move(sink), detail)
        , parsers(threads > 0 ? std::make_unique<Parsers>(threads, detail == Detail::lanes) : nullptr)
    {
    }

    void take(const Parsed& p)
    {
        if (p.raw) {
            ++reader.stats.lines;
            reader.take(*p.raw, ++number);
            return;
        }
        if (p.unparsed > 0)
            reader.unparsed(number + 1, p.unparsed);
        if (p.closes)
            reader.forget_open(*p.closes);
        number += p.empty + p.unparsed + p.skipped;
        reader.stats.lines += p.unparsed + p.skipped;
    }

    // Whole lines, each ending in a newline, queued for the workers in pieces.
    void queue(std::string_view whole) const
    {
        for (std::size_t at = 0; at < whole.size(); at += k_piece)
            parsers->queue(whole, at, std::min(at + k_piece, whole.size()));
    }

    // The lines of the first `count` pieces queued, in order.
    void take_until(std::size_t count)
    {
        parsers->take_until(count, [&](std::vector<Parsed>& lines) {
            // The lines were parsed on other cores: the text that the
            // reader reads of them is fetched a few lines ahead.
            constexpr std::size_t k_ahead_lines = 4;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i + k_ahead_lines < lines.size()) {
                    const Parsed& next = lines[i + k_ahead_lines];
                    if (next.raw) {
                        __builtin_prefetch(next.raw->args.data());
                        __builtin_prefetch(next.raw->result.data());
                        if (next.raw->io)
                            __builtin_prefetch(next.raw->io->text.data());
                    }
                }
                take(lines[i]);
            }
        });
    }

    // Part of a line that a chunk cut; past k_longest, only its start.
    void keep(std::string_view piece);

    void line_kept()
    {
        if (too_long) {
            ++number;
            ++reader.stats.lines;
            reader.unparsed(number);
        } else {
            line(partial);
        }
        partial.clear();
        too_long = false;
    }

    void line(std::string_view text) { take(parsed(text)); }
};

// No trace line comes near this; a longer one is not a trace line, and only
// its start is kept, so that any input costs bounded memory.
constexpr std::size_t k_longest = 1 << 20;

void TraceReader::State::keep(std::string_view piece)
{
    const std::size_t room = k_longest > partial.size() ? k_longest - partial.size() : 0;
    too_long = too_long || piece.size() > room;
    partial.append(piece.substr(0, std::min(room, piece.size())));
}

TraceReader::TraceReader(std::function<void(Event&&)> sink, Detail detail, unsigned threads)
    : state_(std::make_unique<State>(std::move(sink), detail, threads))
{
}

TraceReader::~TraceReader() = default;

void TraceReader::feed(std::string_view chunk, bool lasts)
{
    State& s = *state_;
    if (s.parsers != nullptr) {
        // The whole lines after the first go to the workers; the first ends
        // the line that the last chunk cut, and is taken once that chunk's
        // lines are.
        const std::size_t before = s.parsers->queued();
        const auto first = chunk.find('\n');
        const auto last = chunk.rfind('\n');
        if (first != std::string_view::npos)
            s.queue(chunk.substr(first + 1, last - first));
        s.take_until(before);
        if (first == std::string_view::npos) {
            s.keep(chunk);
            return;
        }
        s.keep(chunk.substr(0, first));
        s.line_kept();
        s.keep(chunk.substr(last + 1));
        if (!lasts)
            s.take_until(std::numeric_limits<std::size_t>::max());
        return;
    }
    while (!chunk.empty()) {
        const auto end = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, end);
        if (end == std::string_view::npos) {
            s.keep(piece);
            return;
        }
        chunk.remove_prefix(end + 1);
        if (s.partial.empty() && !s.too_long) {
            s.line(piece); // whole in this chunk: read where it lies
            continue;
        }
        s.keep(piece);
        s.line_kept();
    }
}

void TraceReader::finish()
{
    State& s = *state_;
    if (s.parsers != nullptr)
        s.take_until(std::numeric_limits<std::size_t>::max());
    if (!s.partial.empty() || s.too_long) {
        s.reader.stats.cut = true;
        s.line_kept();
    }
    s.reader.finish();
}

const TraceStats& TraceReader::stats() const { return state_->reader.stats; }

namespace {

    // An event's fields but its texts, which follow it.
    struct PackedEvent {
        Kind kind;
        pid_t pid;
        double time;
        std::size_t line;
        pid_t other;
        int fd;
        long result;
        double seconds;
        int count;
        Fate fate;
        bool woke;
        Origin origin;
        std::uint32_t signal;
        std::uint32_t text;
        std::uint32_t path;
        std::uint32_t error;
    };

} // namespace

void pack(const Event& e, std::string& into)
{
    packed::put(into,
        PackedEvent{e.kind, e.pid, e.time, e.line, e.other, e.fd, e.result, e.seconds, e.count, e.fate,
            e.woke, e.origin, packed::size32(e.signal.size()), packed::size32(e.text.size()),
            packed::size32(e.path.size()), packed::size32(e.error.size())});
    into.append(e.signal).append(e.text).append(e.path).append(e.error);
}

void unpack(std::string_view& from, Event& e)
{
    const auto head = packed::get<PackedEvent>(from);
    e.kind = head.kind;
    e.pid = head.pid;
    e.time = head.time;
    e.line = head.line;
    e.other = head.other;
    e.fd = head.fd;
    e.result = head.result;
    e.seconds = head.seconds;
    e.count = head.count;
    e.fate = head.fate;
    e.woke = head.woke;
    e.origin = head.origin;
    packed::get_text(from, head.signal, e.signal);
    packed::get_text(from, head.text, e.text);
    packed::get_text(from, head.path, e.path);
    packed::get_text(from, head.error, e.error);
}

Trace read_trace(std::string_view text)
{
    Trace trace;
    TraceReader reader([&](const Event& e) { trace.events.push_back(e); });
    reader.feed(text);
    reader.finish();
    trace.stats = reader.stats();
    return trace;
}

std::string shell_quoted(const std::string& word)
{
    constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    std::string out = "'";
    for (const char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> strace_command(const std::string& output_path)
{
    std::string calls = "trace=";
    for (const CallInfo& c : k_calls)
        calls += (calls.size() > 6 ? "," : "") + std::string(c.optional ? "?" : "") + std::string(c.name);
    return {"strace", "-f", "-ttt", "-T", "-y", "-s", "4096", "-e", calls, "-o", output_path};
}

} // namespace timeline
