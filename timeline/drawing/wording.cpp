#include "drawing/wording.hpp"
#include "format.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace timeline::wording {

// Notes in different lanes share a row where they happened in the
// millisecond that the row's time shows: a row's time is its first
// note's, and never more than half a millisecond from any other's.
bool same_moment(double a, double b) { return std::llround(a * 1000) == std::llround(b * 1000); }

namespace {

    // The bytes a read or write moved, as its note quotes them: without the
    // newline that ends most lines; a lone newline as \n.
    std::string_view quotable(std::string_view text)
    {
        if (text == "\n")
            return "\\n";
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        return text;
    }

    // Bytes that are no text: a NUL, or one byte in eight a control other
    // than a tab or a line's end, or not UTF-8.  Shown as a count, not as a
    // row of pictures of controls.
    bool is_binary(std::string_view bytes)
    {
        // Most are ASCII: told eight bytes at a time.  Of eight ASCII bytes,
        // `zeros` marks the high bit of each that is 0; adding 0x60 sets the
        // high bit of each that is no control; neither carries into the next.
        constexpr std::uint64_t k_ones = 0x0101010101010101U;
        constexpr std::uint64_t k_highs = k_ones * 0x80U;
        constexpr std::uint64_t k_lows = k_ones * 0x7fU;
        const auto zeros = [&](std::uint64_t w) { return ~(((w & k_lows) + k_lows) | w) & k_highs; };
        std::size_t controls = 0;
        bool nul = false;
        std::size_t at = 0;
        for (; at + 8 <= bytes.size(); at += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, bytes.data() + at, sizeof w);
            if ((w & k_highs) != 0)
                break;
            const std::uint64_t control = ~(w + k_ones * 0x60U) & k_highs;
            const std::uint64_t allowed =
                zeros(w ^ (k_ones * '\t')) | zeros(w ^ (k_ones * '\n')) | zeros(w ^ (k_ones * '\r'));
            nul = nul || zeros(w) != 0;
            // The marks, moved to each byte's low bit, summed into the top byte.
            controls += static_cast<std::size_t>((((control & ~allowed) >> 7U) * k_ones) >> 56U);
        }
        if (nul)
            return true;
        // From the first eight bytes that are not all ASCII on, one at a time.
        std::size_t odd = controls;
        for (std::size_t i = at; i < bytes.size(); ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == 0)
                return true;
            if (b < 0x80) {
                odd += b < 0x20 && b != '\t' && b != '\n' && b != '\r' ? 1 : 0;
                continue;
            }
            // A UTF-8 sequence: its lead byte says how many follow.
            const std::size_t length = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
            bool valid = length > 0;
            for (std::size_t k = 1; valid && k < length; ++k)
                valid = i + k < bytes.size() ? (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80
                                             : true; // cut at what the drawing shows
            if (!valid) {
                ++odd;
                continue;
            }
            i += length - 1;
        }
        return odd * 8 > bytes.size();
    }

} // namespace

std::string seconds_text(double seconds)
{
    if (std::fabs(seconds - std::round(seconds)) < 1e-3 * std::max(1.0, seconds)) {
        std::string text;
        append_fixed(text, std::round(seconds), 0);
        return text.append(" s");
    }
    char text[32];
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
    std::string text;
    append_fixed(text, value, 1);
    return text.append(" ").append(k_units.at(unit));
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

// Where a signal that no drawn process sent came from: a traced one that
// is not drawn, one outside the trace, or the system.
std::string origin_text(const Event& e, const Plan& plan, const LayoutOptions& options)
{
    if (e.other > 0) {
        const auto hidden = plan.hidden.find(e.whom());
        const std::string name = hidden != plan.hidden.end() ? hidden->second
            : options.sender_name                            ? options.sender_name(e.other)
                                                             : "";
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

// How many characters of the bytes a note quotes: enough to tell what
// they were, and few enough that the place named after them still shows.
constexpr std::size_t k_quoted = 60;

// What a read or write moved, as its note says it: its bytes quoted,
// cut on a character's boundary, or their count where they are no text.
std::string data(std::string_view text, long bytes)
{
    if (is_binary(text))
        return bytes_text(bytes) + " of binary data";
    text = quotable(text);
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size(); ++end) {
        const bool starts = (static_cast<unsigned char>(text[end]) & 0xc0) != 0x80;
        if (starts && chars++ == k_quoted)
            break;
    }
    std::string out = "\"";
    out.append(text.substr(0, end));
    if (end < text.size())
        out.append("…");
    return out.append("\"");
}

// The part of a read's bytes from `offset` on that one write gave it,
// as its note says it: quoted as far as strace's string shows it, else
// counted.
std::string part_of(std::string_view text, long offset, long bytes)
{
    constexpr std::string_view k_more = "…";
    const bool cut = text.ends_with(k_more);
    if (cut)
        text.remove_suffix(k_more.size());
    const auto at = static_cast<std::size_t>(offset);
    const auto size = static_cast<std::size_t>(bytes);
    if (at >= text.size())
        return bytes_text(bytes);
    std::string shown(text.substr(at, size));
    if (cut && at + size > text.size())
        shown += k_more;
    return data(shown, bytes);
}

// Marks `bytes`, at `at` in the note, as what it quotes, if they are quoted.
void quote(Note& note, std::size_t at, std::string_view bytes)
{
    if (bytes.size() >= 2 && bytes.front() == '"' && bytes.back() == '"') {
        note.quoted = at + 1;
        note.quoted_end = at + bytes.size() - 1;
    }
}

// Ends a note with an aside.
void add_aside(Note& note, std::string_view aside)
{
    if (note.aside == std::string::npos)
        note.aside = note.text.size();
    note.text += aside;
}

// Whether a read or write may join a run: a call whose text a note
// could not show anyway, a write whose note shows only its count, or a
// read of a file.
bool joins_runs(const Event& e, PlaceKind where)
{
    constexpr long k_bulk = 64;
    return e.error.empty() && e.result > 0 &&
        (e.result >= k_bulk || (e.kind == Kind::read && where == PlaceKind::file) ||
            (e.kind == Kind::write && e.fd != 1 && e.fd != 2));
}

// What the drawing calls a process at the end of a pipe: its program.
std::string program_of(std::string role)
{
    if (role.starts_with("child") || role.starts_with("thread of") || role == "process")
        return role;
    role = role.substr(0, role.find(' '));
    return role.substr(role.rfind('/') + 1);
}

// A sleep; where a signal interrupted it, what it asked and which
// signal (a handler's, or one the kernel restarted the call after); and
// the same sleep asked again, which goes on to the same end.
std::string sleep_text(const Event& e)
{
    const bool again = e.count > 0;
    std::string slept;
    if (e.seconds >= 0)
        slept.append(" ").append(seconds_text(e.seconds));
    std::string text = again && e.asked < 0 ? "sleeps on" + slept + ", to the same deadline"
        : again                             ? "sleeps again," + slept
        : e.asked >= 0                      ? "sleeps" + slept + " of " + seconds_text(e.asked)
        : e.error.empty()                   ? "sleeps" + slept
                                            : "sleeps" + slept + " toward a deadline";
    if (!e.error.empty())
        text += ", until " + (e.signal.empty() ? std::string("a signal") : e.signal) + " interrupted it";
    return text;
}

} // namespace timeline::wording
