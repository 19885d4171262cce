#include "glyphs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <mutex>

#include <locale.h>

namespace timeline {

namespace {

    // Bidi controls and the other invisible format characters: they would
    // reorder, join or hide the text around them.
    bool is_format(char32_t c)
    {
        return c == 0x61c || c == 0x180e || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
            (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) || c == 0xfeff ||
            (c >= 0xfff9 && c <= 0xfffb);
    }

    // The C library's UTF-8 locale, whatever the locale timeline runs in.
    locale_t utf8()
    {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return utf8;
    }

    // The C library's widths of `count` characters from `first`, as a UTF-8
    // terminal has them: 0, 1 or 2.
    template <typename Out> void library_widths(char32_t first, std::size_t count, Out&& out)
    {
        const locale_t before = utf8() != static_cast<locale_t>(nullptr) ? uselocale(utf8()) : nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const int width = before != nullptr ? wcwidth(static_cast<wchar_t>(first + i)) : 1;
            out(i, width < 0 ? 1 : std::min(width, 2));
        }
        if (before != nullptr)
            uselocale(before);
    }

    int library_width(char32_t c)
    {
        int width = 1;
        library_widths(c, 1, [&](std::size_t, int w) { width = w; });
        return width;
    }

    // The widths of the Basic Multilingual Plane, asked a block of 256 at a
    // time, the first time one of the block is: the drawings ask for every
    // character of every note past U+02FF, and a short run's drawing uses a
    // few blocks (lines, arrows, "…") of the plane's 256.
    class PlaneWidths {
    public:
        int operator[](char32_t c)
        {
            const std::uint8_t* block = blocks_[c >> 8].load(std::memory_order_acquire);
            return (block != nullptr ? block : fill(c >> 8))[c & 0xff];
        }

    private:
        const std::uint8_t* fill(std::size_t b)
        {
            const std::lock_guard lock(filling_);
            if (const std::uint8_t* block = blocks_[b].load(std::memory_order_relaxed))
                return block;
            std::array<std::uint8_t, 256>& widths = storage_[b];
            library_widths(static_cast<char32_t>(b << 8), widths.size(),
                [&](std::size_t i, int w) { widths[i] = static_cast<std::uint8_t>(w); });
            blocks_[b].store(widths.data(), std::memory_order_release);
            return widths.data();
        }

        std::array<std::atomic<const std::uint8_t*>, 256> blocks_{};
        std::array<std::array<std::uint8_t, 256>, 256> storage_{};
        std::mutex filling_;
    };

    PlaneWidths& plane_widths()
    {
        static PlaneWidths widths;
        return widths;
    }

} // namespace

int display_width(char32_t c)
{
    if (c < 0x300)
        return 1; // Latin, and what visible() made of controls
    if (c < 0x10000)
        return plane_widths()[c];
    return library_width(c);
}

void cells(std::string_view s, std::u32string& out, std::size_t limit)
{
    visible(s, out, limit);
    bool narrow = true;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] < 0x300)
            continue;
        const int width = display_width(out[i]);
        narrow = narrow && width == 1;
        if (width == 2)
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(++i), k_wide_tail);
        else if (width == 0 && i == 0)
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(i++), U'\u25CC');
    }
    if (!narrow)
        out.resize(index_of_column(out, limit));
}

std::size_t columns_of(std::u32string_view text)
{
    std::size_t columns = 0;
    for (const char32_t c : text)
        columns += is_mark(c) ? 0 : 1;
    return columns;
}

std::size_t index_of_column(std::u32string_view text, std::size_t column)
{
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if (is_mark(text[i]))
            continue;
        if (seen++ == column)
            return i;
    }
    return i;
}

std::u32string cells(std::string_view s)
{
    std::u32string out;
    cells(s, out);
    return out;
}

std::u32string visible(std::string_view s)
{
    std::u32string out;
    visible(s, out);
    return out;
}

void visible(std::string_view s, std::u32string& out, std::size_t limit)
{
    out.clear();
    for (std::size_t i = 0; i < s.size() && out.size() < limit;) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7f) { // most of any note: a run of plain ASCII at once
            std::size_t n = i + 1;
            const std::size_t end = i + std::min(s.size() - i, limit - out.size());
            while (n < end && s[n] >= 0x20 && s[n] < 0x7f)
                ++n;
            const std::size_t at = out.size();
            out.resize(at + n - i);
            std::transform(s.begin() + static_cast<std::ptrdiff_t>(i),
                s.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(at),
                [](char c) { return static_cast<char32_t>(static_cast<unsigned char>(c)); });
            i = n;
            continue;
        }
        const std::size_t length = b < 0x80 ? 1
            : (b >> 5) == 0x6               ? 2
            : (b >> 4) == 0xe               ? 3
            : (b >> 3) == 0x1e              ? 4
                                            : 0;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1fU : length == 3 ? b & 0x0fU : b & 0x07U;
        bool valid = length > 0 && i + length <= s.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            valid = (next & 0xc0U) == 0x80;
            c = (c << 6) | (next & 0x3fU);
        }
        // The shortest form only, and only what XML and a terminal take as
        // text: no surrogates, U+FFFE, U+FFFF, or values past U+10FFFF.
        constexpr std::array<char32_t, 5> k_least{0, 0, 0x80, 0x800, 0x10000};
        valid = valid && c >= k_least.at(length) && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff) &&
            c != 0xfffe && c != 0xffff;
        if (!valid) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        i += length;
        if (c == U'\n')
            out += U'↵';
        else if (c == U'\t')
            out += U'⇥'; // the tab key's arrow: monospace fonts have it, and few have ␉
        else if (c < 0x20)
            out += static_cast<char32_t>(0x2400 + c);
        else if (c == 0x7f)
            out += U'\u2421';
        else if ((c >= 0x80 && c <= 0x9f) || is_format(c))
            out += U'\uFFFD'; // a control, which a terminal would obey
        else
            out += c;
    }
}

void append_json_string(std::string& out, std::string_view text)
{
    // Runs of printable ASCII, as nearly all of it is, go out as they are
    // but for their quotes and backslashes; what lies between them as it
    // shows.  A run ends at a byte that no UTF-8 sequence holds inside it,
    // so the pieces between show as they would in the whole.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
    // A lone ASCII control, as most between runs are (a line's end), as
    // visible() shows it alone.
    static const std::array<std::string, 0x80> k_alone = [] {
        std::array<std::string, 0x80> shown;
        for (std::size_t c = 0; c < shown.size(); ++c)
            shown.at(c) = utf8(visible(std::string(1, static_cast<char>(c))));
        return shown;
    }();
    thread_local std::u32string shown;
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::size_t stop = i;
        while (stop < text.size() && plain(text[stop]) && text[stop] != '"' && text[stop] != '\\')
            ++stop;
        out.append(text.data() + i, stop - i);
        i = stop;
        if (i == text.size())
            break;
        if (text[i] == '"' || text[i] == '\\') {
            out.append(1, '\\').append(1, text[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !plain(text[end]))
            ++end;
        if (end == i + 1 && static_cast<unsigned char>(text[i]) < 0x80) {
            out += k_alone.at(static_cast<unsigned char>(text[i]));
        } else {
            visible(text.substr(i, end - i), shown);
            for (const char32_t c : shown)
                append_utf8(out, c);
        }
        i = end;
    }
    out += '"';
}

void append_utf8(std::string& out, char32_t c)
{
    std::array<char, 4> bytes{};
    out.append(bytes.data(), static_cast<std::size_t>(encode_utf8(bytes.data(), c) - bytes.data()));
}

std::string utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text)
        append_utf8(out, c);
    return out;
}

std::u32string cut_within(std::u32string_view before, std::u32string_view part, std::u32string_view after,
    const std::function<bool(std::u32string_view)>& fits)
{
    if (part.ends_with(U'…'))
        part.remove_suffix(1);
    std::u32string out;
    // The first k cells of the part, ended where a cell begins.
    const auto keep = [&](std::size_t k) {
        while (k > 0 && k < part.size() && (part[k] == k_wide_tail || is_mark(part[k])))
            --k;
        out.assign(before);
        out.append(part.substr(0, k));
        out += U'…';
        out.append(after);
        return fits(out);
    };
    if (part.empty() || !keep(0))
        return {};
    std::size_t fit = 0;
    for (std::size_t too_many = part.size(); fit + 1 < too_many;) {
        const std::size_t mid = fit + (too_many - fit) / 2;
        (keep(mid) ? fit : too_many) = mid;
    }
    keep(fit);
    return out;
}

std::string cut_middle(std::string_view name, std::size_t columns)
{
    std::u32string text = cells(name);
    if (columns_of(text) > columns) {
        const std::size_t head = columns * 2 / 5;
        std::u32string start = text.substr(0, word_cut(text, index_of_column(text, head)));
        // The end from a word's start: the words skipped give the start their room.
        std::size_t from = index_of_column(text, columns_of(text) - (columns - columns_of(start) - 1));
        while (from < text.size() && word_cut(text, from) != from && word_cut(text, from) < from)
            ++from;
        text = start + U'…' + text.substr(from);
    }
    std::erase(text, k_wide_tail);
    return utf8(text);
}

std::u32string cut_title(std::string_view title, std::size_t columns)
{
    std::u32string all = cells(title);
    const std::size_t open = all.rfind(U" (");
    const bool pid = columns_of(all) > columns && open != std::u32string::npos && all.back() == U')' &&
        open + 3 < all.size() &&
        std::all_of(all.begin() + static_cast<std::ptrdiff_t>(open) + 2, all.end() - 1,
            [](char32_t c) { return c >= U'0' && c <= U'9'; });
    const std::size_t suffix = pid ? all.size() - open : 0;
    if (!pid || suffix + 2 > columns)
        return cut(std::move(all), columns);
    return cut(all.substr(0, open), columns - suffix) + all.substr(open);
}

std::string wrap(std::u32string_view text, std::size_t columns, std::size_t indent)
{
    const bool narrow = is_narrow(text);
    const auto wider = [&](std::u32string_view t, std::size_t room) {
        return (narrow ? t.size() : columns_of(t)) > room;
    };
    std::string out;
    std::size_t room = std::max<std::size_t>(columns, 2);
    while (wider(text, room)) {
        const LineBreak at = line_break(text, room, narrow);
        std::u32string line(text.substr(0, std::max<std::size_t>(at.end, 1)));
        std::erase(line, k_wide_tail);
        if (line.size() > 1 && line.back() == U' ')
            line.pop_back();
        out += utf8(line) + "\n" + std::string(indent, ' ');
        text.remove_prefix(std::max<std::size_t>(at.next, 1));
        room = std::max<std::size_t>(columns > indent ? columns - indent : 0, 2);
    }
    std::u32string line(text);
    std::erase(line, k_wide_tail);
    return out + utf8(line) + "\n";
}

std::size_t word_cut(std::u32string_view text, std::size_t at)
{
    // Letters, digits, and what joins them into one word or number: "588.25", "x86_64".
    const auto in_word = [](char32_t c) {
        return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
            c == U'.' || c == U'_' || c >= 0x80;
    };
    if (at == 0 || at >= text.size() || !in_word(text[at - 1]) || !in_word(text[at]))
        return at;
    std::size_t start = at;
    while (start > 0 && in_word(text[start - 1]))
        --start;
    return start > 0 && start >= at / 2 ? start : at;
}

std::u32string cut(std::u32string text, std::size_t columns)
{
    const bool narrow = is_narrow(text);
    if ((narrow ? text.size() : columns_of(text)) <= columns)
        return text;
    if (columns == 0)
        return {};
    text.resize(word_cut(text, narrow ? columns - 1 : index_of_column(text, columns - 1)));
    if (narrow)
        return text + U'…';
    // A wide character whose tail is cut off gives way to a space, its marks with it.
    const std::size_t last = text.empty() ? 0 : index_of_column(text, columns_of(text) - 1);
    if (last < text.size() && text[last] != k_wide_tail && display_width(text[last]) == 2) {
        text.resize(last);
        text += U' ';
    }
    return text + U'…';
}

} // namespace timeline
