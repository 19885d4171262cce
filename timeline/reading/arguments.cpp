#include "reading/arguments.hpp"

#include "reading/grammar.hpp"
#include "reading/numbers.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace timeline {

namespace {

    // The C escapes of an strace string ("\303\251", "\n") turned back into
    // bytes, appended to `out`: at most `limit` bytes more.
    void append_unescaped(std::string& out, std::string_view s, std::size_t limit)
    {
        const std::size_t base = out.size();
        const auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        const auto is_hex = [](char c) {
            return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        };
        // The letters of C's escapes, by the letter: zero where it stands for itself.
        static constexpr auto k_escapes = [] {
            std::array<char, 128> to{};
            constexpr std::string_view from = "ntrvfab";
            constexpr std::string_view meant = "\n\t\r\v\f\a\b";
            for (std::size_t k = 0; k < from.size(); ++k)
                to.at(static_cast<unsigned char>(from[k])) = meant[k];
            return to;
        }();
        for (std::size_t i = 0; i < s.size() && out.size() - base < limit; ++i) {
            // Runs without a backslash go across at once; a run of escapes,
            // as a read of zeros is, without a search at each.
            if (s[i] != '\\') {
                const std::string_view ahead = s.substr(i, limit - (out.size() - base));
                const std::size_t plain = std::min(ahead.find('\\'), ahead.size());
                out.append(ahead.substr(0, plain));
                i += plain - 1;
                continue;
            }
            if (i + 1 == s.size()) {
                out += s[i];
                continue;
            }
            const char c = s[++i];
            const auto letter = static_cast<unsigned char>(c);
            if (const char named = letter < k_escapes.size() ? k_escapes.at(letter) : '\0'; named != 0) {
                out += named;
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

} // namespace

bool append_string_arg(std::string& out, std::string_view arg, std::size_t limit)
{
    // Not a quoted string, such as a bare address or NULL: the text up to the next argument is
    // taken as written, and `limit` does not apply to it.
    if (arg.size() < 2 || arg.front() != '"') {
        out.append(arg.substr(0, arg.find(", ")));
        return false;
    }
    // The last quote is taken as the closing one, so nothing quoted may follow the string. In
    // "\"abc\"..., 4096" it is at 4, which leaves "abc" inside and "..." after it. A last quote at
    // 0 is the opening one: the string has no end, and all that follows is its text.
    const auto end = arg.rfind('"');
    const bool cut = end != 0 && arg.substr(end + 1).starts_with("...");
    const std::size_t base = out.size();
    append_unescaped(out, arg.substr(1, end == 0 ? arg.size() - 1 : end - 1), limit);
    if (limit == std::string::npos || out.size() - base < limit)
        return cut;
    // The limit counts bytes and may fall inside a character. Stepping back over continuation
    // bytes (10xxxxxx) finds the lead byte, and the text is ended before it: if the last two bytes
    // are E2 80, the start of a three-byte character, both go. Stopping at `base` protects what
    // `out` held before.
    std::size_t keep = out.size();
    while (keep > base && (static_cast<unsigned char>(out[keep - 1]) & 0xc0U) == 0x80)
        --keep;
    if (keep > base && static_cast<unsigned char>(out[keep - 1]) >= 0xc0)
        out.resize(keep - 1);
    return true;
}

std::string string_arg(std::string_view arg, bool* cut)
{
    std::string text;
    const bool was_cut = append_string_arg(text, arg);
    if (cut != nullptr)
        *cut = was_cut;
    return text;
}

std::string argv_arg(std::string_view arg)
{
    if (arg.size() >= 2 && arg.front() == '[')
        arg = arg.substr(1, arg.rfind(']') - 1);
    std::string joined;
    std::vector<std::string_view> words;
    split_args(arg, words);
    for (std::string_view a : words) {
        if (a == "...") {
            joined += " …";
            continue;
        }
        bool cut = false;
        std::string word = string_arg(a, &cut);
        if (joined.empty())
            word = word.substr(word.rfind('/') + 1);
        // Appended a piece at a time: GCC 12 warns falsely (-Wrestrict) of "literal" + string.
        if (!joined.empty())
            joined += ' ';
        joined += shell_quoted(word);
        if (cut)
            joined += "…";
    }
    return joined;
}

int fd_and_path(std::string_view arg, std::string& path)
{
    // The path is between the first "<" and a ">" that ends the argument: "3</tmp/a>" has 9
    // characters and "<" at 1, so 9 - 1 - 2 = 6 are inside. The path is appended even where no
    // number stands before it and -1 is returned.
    const auto open = arg.find('<');
    if (open != std::string_view::npos && arg.back() == '>') {
        std::string_view inside = arg.substr(open + 1, arg.size() - open - 2);
        // -yy adds a device's kind and numbers: "/dev/null<char 1:3>".  A
        // path's own "<" is escaped, so this one is strace's.
        if (const auto kind = inside.rfind('<'); kind != std::string_view::npos && inside.ends_with('>') &&
            (inside.substr(kind).starts_with("<char ") || inside.substr(kind).starts_with("<block ")))
            inside = inside.substr(0, kind);
        append_unescaped(path, inside, std::string::npos);
    }
    return leading<int>(arg).value_or(-1);
}

namespace {

    // The quoted string that `arg` starts with, and the "..." after it
    // where strace cut it: its end found past its escapes, not by the
    // last quote of what follows.
    std::string_view string_token(std::string_view arg)
    {
        if (!arg.starts_with('"'))
            return arg.substr(0, arg.find(", "));
        std::size_t end = 1;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. The step of 2 can pass the end of a broken string, which the min below brings
        // back.
        while (end < arg.size() && arg[end] != '"')
            end += arg[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, arg.size());
        if (arg.substr(end).starts_with("..."))
            end += 3;
        return arg.substr(0, end);
    }

} // namespace

Io read_io(std::string_view fd, std::string_view buffer, std::string& into, Buffer shape)
{
    if (shape == Buffer::iov) {
        const auto at = buffer.find("iov_base=");
        buffer = at == std::string_view::npos ? std::string_view() : buffer.substr(at + 9);
    }
    // A plain buffer is left whole because append_string_arg finds its end from the back. The
    // other shapes may have more quotes after the string, which would be taken for its end.
    if (shape != Buffer::plain)
        buffer = string_token(buffer);
    Io io;
    const std::size_t path_at = into.size();
    io.fd = fd_and_path(fd, into);
    // The path ends and the text begins here. The append below stands left of the || so that it
    // runs for an iovec too.
    const std::size_t text_at = into.size();
    // An iovec's first buffer may be followed by others: its count tells.
    io.cut = append_string_arg(into, buffer, k_shown_bytes) || shape == Buffer::iov;
    // The views are made after both appends, because growing `into` may move its bytes and leave
    // earlier views dangling.
    const std::string_view all(into);
    io.path = all.substr(path_at, text_at - path_at);
    io.text = all.substr(text_at);
    return io;
}

double timespec_arg(std::string_view arg)
{
    // A field's first number, or 0 if the field is missing, so "{tv_sec=1, tv_nsec=500000000}"
    // gives 1 + 0.5 = 1.5.
    const auto field = [&](std::string_view name) {
        const auto at = arg.find(name);
        return at == std::string_view::npos
            ? 0.0
            : static_cast<double>(leading<long>(arg.substr(at + name.size())).value_or(0));
    };
    return field("tv_sec=") + field("tv_nsec=") / 1e9;
}

std::optional<long> field_arg(std::string_view arg, std::string_view name)
{
    // The first match anywhere in the text counts, so `name` should carry its "=", as in
    // "si_pid=".
    const auto at = arg.find(name);
    if (at == std::string_view::npos)
        return std::nullopt;
    return leading<long>(arg.substr(at + name.size()));
}

std::string shell_quoted(const std::string& word)
{
    constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    // An empty word must be quoted, or it would vanish from the command line.
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'.
    for (const char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace timeline
