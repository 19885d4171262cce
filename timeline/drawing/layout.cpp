#include "drawing/layout.hpp"
#include "format.hpp"
#include "links/links.hpp"
#include "pid_cache.hpp"
#include "saturating.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace timeline {

namespace {

    // Notes in different lanes share a row where they happened in the
    // millisecond that the row's time shows: a row's time is its first
    // note's, and never more than half a millisecond from any other's.
    bool same_moment(double a, double b) { return std::llround(a * 1000) == std::llround(b * 1000); }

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

    // A run of the same call on the same descriptor, or of reads of files,
    // with nothing else in its lane in between, drawn as one note; or a run
    // of the messages one process received from another through one place,
    // drawn as one arrow.
    struct Run {
        std::size_t row = 0; // counted from the first row
        Kind kind = Kind::write;
        int fd = -1;
        std::string path;
        std::string name; // what its note calls the place
        std::string first; // a run of files: the first one's name
        int files = 1;
        Proc from; // a run of messages: their writer
        long bytes = 0;
        long other_bytes = 0; // a file read and written in turn: the bytes of the calls of the other kind
        bool both = false; // such a run
        // A copy loop: reads of files, each followed by a write of its bytes
        // into one pipe or socket.  `bytes` are those written, `other_bytes` those read.
        bool copies = false;
        std::string into; // the pipe's or socket's path
        std::string into_name;
        // Its reads since its last write, held until a write shows that
        // they were copied; else they are drawn as they were.
        std::vector<std::pair<Event, double>> held;
        int calls = 0; // 0: ended
    };

    // What the drawing calls a process at the end of a pipe: its program.
    std::string program_of(std::string role)
    {
        if (role.starts_with("child") || role.starts_with("thread of") || role == "process")
            return role;
        role = role.substr(0, role.find(' '));
        return role.substr(role.rfind('/') + 1);
    }

    // A run of reads or writes goes on in one note while its row is one of
    // the last so many rows made: past them, its note no longer changes.
    constexpr std::size_t k_run_rows = 64;

    // Rows held before they are handed on: those that a run may still add
    // to, the last of which a note of the same moment may join.
    constexpr std::size_t k_held_rows = k_run_rows;

    // The rows held, oldest first, in a ring one longer: a row is made for
    // nearly every event, each in the slot, and so the storage, of one
    // handed on.
    class HeldRows {
    public:
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        Row& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
        const Row& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
        Row& front() { return (*this)[0]; }
        Row& back() { return (*this)[count_ - 1]; }
        // The next slot, still holding the row handed on from it, if any.
        Row& push()
        {
            ++count_;
            return back();
        }
        void pop_front()
        {
            head_ = (head_ + 1) % slots_.size();
            --count_;
        }

    private:
        std::vector<Row> slots_ = std::vector<Row>(k_held_rows + 1);
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

} // namespace

namespace {

    // A sleep; where a signal interrupted it, what it asked and which
    // signal (a handler's, or one the kernel restarted the call after); and
    // the same sleep asked again, which goes on to the same end.
    std::string sleep_text(const Event& e)
    {
        const bool again = e.count > 0;
        const std::string slept = e.seconds >= 0 ? " " + seconds_text(e.seconds) : "";
        std::string text = again && e.asked < 0 ? "sleeps on" + slept + ", to the same deadline"
            : again                             ? "sleeps again," + slept
            : e.asked >= 0                      ? "sleeps" + slept + " of " + seconds_text(e.asked)
            : e.error.empty()                   ? "sleeps" + slept
                                                : "sleeps" + slept + " toward a deadline";
        if (!e.error.empty())
            text += ", until " + (e.signal.empty() ? std::string("a signal") : e.signal) + " interrupted it";
        return text;
    }

    // The rows held, the columns and their lanes, and each lane's runs of
    // notes: what every placing of an event draws on.
    struct Canvas {
        const Plan& plan;
        const LayoutOptions& options;
        std::function<void(Row&&)> sink;
        HeldRows held;
        std::vector<std::string> texts; // the notes' texts of rows handed on, for their storage
        std::size_t handed = 0; // rows handed on so far
        std::vector<bool> alive; // by column
        std::vector<Proc> owner; // by column: the lane that holds it, or last held it
        std::vector<int> sharing; // by column: open lanes in it (more than one in the shared column)
        std::unordered_map<Proc, bool> open; // drawn lanes opened, and whether still open
        std::unordered_map<Proc, Run> runs; // by open lane: its last run of notes, ended or not
        std::unordered_map<Proc, Run> received; // by open lane: its last run of messages
        // The rows of drawn writes into streams, by the write's line, for the
        // arrows of the reads that take their bytes; the oldest are let go past
        // so many, as their bytes have long been read or never will be.
        std::unordered_map<std::size_t, std::size_t> written;
        std::deque<std::size_t> written_order; // its lines, the oldest first
        std::unordered_set<const Places::Pipe*> mentioned; // pipes named once already
        // Signals that a drawn lane sent to one process, not yet delivered:
        // their arrow waits for the delivery, but no longer than the sender's
        // next event, so that the sender's own order holds.
        struct InFlight {
            Proc to;
            std::string signal;
            bool drawn = false;
        };
        std::unordered_map<Proc, std::vector<InFlight>> in_flight; // by sender
        std::unordered_map<Proc, std::string> endings; // drawn processes ended and not yet collected: how
        // By drawn lane: when it last forked a drawn child, and the row that shows it.
        std::unordered_map<Proc, std::pair<double, std::size_t>> last_fork;
        double last_time = 0;
        // An event placed after rows later than it: its own time, and its
        // end where it lasted, which its note says; -1 for none.
        double late_from = -1;
        double late_to = -1;
        bool any_row = false;
        double last_row_time = 0;

        Canvas(const Plan& p, const LayoutOptions& o, std::function<void(Row&&)> s)
            : plan(p)
            , options(o)
            , sink(std::move(s))
            , alive(static_cast<std::size_t>(p.columns.count), false)
            , owner(static_cast<std::size_t>(p.columns.count))
            , sharing(static_cast<std::size_t>(p.columns.count), 0)
        {
            const auto heads = plan.heads();
            for (std::size_t c = 0; c < heads.size(); ++c)
                if (heads[c] != nullptr)
                    owner[c] = heads[c]->who;
        }

        double at(const Event& e) const { return e.time > 0 ? e.time - plan.start : 0; }

        // What the plan says of a lane, kept at hand: its column is asked a few
        // times an event, of the few lanes that are busy at once.
        struct Drawn {
            int column = -1; // -1: not drawn
            bool thread = false;
        };
        PidCache<Drawn, 64, Proc> drawn;

        Drawn lookup(Proc who)
        {
            if (const Drawn* known = drawn.find(who))
                return *known;
            const Lane* lane = plan.lane(who);
            const Drawn d{plan.column(who), lane != nullptr && lane->thread};
            drawn.put(who, d);
            return d;
        }

        int column(Proc who) { return lookup(who).column; }
        bool is_thread(Proc who) { return lookup(who).thread; }

        void hand_on(std::size_t keep)
        {
            // A sink that copies leaves the row's storage, for a later row.
            while (held.size() > keep) {
                sink(std::move(held.front()));
                held.pop_front();
                ++handed;
            }
        }

        // A new row, held, in the storage of one handed on where there is one.
        Row& fresh_row(Shape shape, double time)
        {
            Row& row = held.push();
            for (Cell& cell : row.cells)
                keep_text(std::move(cell.note.text));
            row.cells.clear();
            row.shape = shape;
            row.time = time;
            row.from = 0;
            row.to = 0;
            row.since = 0;
            row.critical = false;
            row.label.text.clear();
            row.label.style = Style::plain;
            row.label.quoted = row.label.quoted_end = row.label.aside = std::string::npos;
            row.alive = alive;
            return row;
        }

        // A note's text, once its row has been handed on: the next note is
        // written into its storage.
        void keep_text(std::string&& text)
        {
            constexpr std::size_t k_kept = 256;
            if (texts.size() < k_kept && text.capacity() > std::string().capacity())
                texts.push_back(std::move(text));
        }

        // A note of `who`'s, its parts joined into one string, in the storage
        // of a note handed on where there is one: a note is made for nearly
        // every event.  In the shared column, it starts with whose it is.
        Note note_text(Proc who, std::initializer_list<std::string_view> parts, Style style = Style::plain)
        {
            Note note;
            note.style = style;
            std::string& out = note.text;
            if (!texts.empty()) {
                out = std::move(texts.back());
                texts.pop_back();
                out.clear();
            }
            std::array<char, 24> whose{};
            std::size_t whose_size = 0;
            if (column(who) == plan.columns.shared) {
                char* end = std::to_chars(whose.data(), whose.data() + whose.size() - 2, who.pid).ptr;
                *end++ = ':';
                *end++ = ' ';
                whose_size = static_cast<std::size_t>(end - whose.data());
            }
            std::size_t size = whose_size;
            for (const std::string_view part : parts)
                size += part.size();
            out.reserve(size);
            out.append(whose.data(), whose_size);
            if (late_from >= 0) {
                append_fixed(out, late_from, 3);
                if (late_to >= 0) {
                    out += "–";
                    append_fixed(out, late_to, 3);
                    out += ' ';
                } else {
                    out += " on: ";
                }
            }
            for (const std::string_view part : parts) {
                // The bytes it quotes are the first part in quotes.
                if (note.quoted == std::string::npos)
                    quote(note, out.size(), part);
                out.append(part);
            }
            return note;
        }

        Row& new_row(Shape shape, double time)
        {
            if (any_row && time - last_row_time >= k_fold_seconds)
                fold(time);
            fresh_row(shape, time);
            hand_on(k_held_rows);
            any_row = true;
            last_row_time = time;
            last_time = std::max(last_time, time);
            return held.back();
        }

        // A lane opens in its column, at its fork or its first event; where the
        // column changes hands, a row says so, with the new lane's title.
        void open_lane(Proc who, double time)
        {
            const auto [it, added] = open.try_emplace(who, true);
            if (!added)
                return;
            const int c = column(who);
            if (c < 0)
                return;
            const auto column = static_cast<std::size_t>(c);
            if (c != plan.columns.shared && owner[column] != who) {
                Row& heads = new_row(Shape::heads, time);
                heads.cells.push_back({c, {plan.lane(who)->title(), Style::plain}});
            }
            owner[column] = who;
            ++sharing[column];
            alive[column] = true;
        }

        void close_lane(Proc who)
        {
            auto it = open.find(who);
            if (it == open.end() || !it->second)
                return;
            it->second = false;
            runs.erase(who);
            received.erase(who);
            // What was sent to it and never arrived will not now.
            for (auto it = in_flight.begin(); it != in_flight.end();) {
                std::erase_if(it->second, [who](const InFlight& s) { return s.to == who; });
                it = it->second.empty() ? in_flight.erase(it) : std::next(it);
            }
            const auto c = static_cast<std::size_t>(column(who));
            if (--sharing[c] == 0)
                alive[c] = false;
        }

        void note(Proc who, double time, std::initializer_list<std::string_view> parts, Style style)
        {
            const int c = column(who);
            Note shown = note_text(who, parts, style);
            const bool critical = options.on_path && options.on_path(who, time);
            if (!held.empty()) {
                Row& last = held.back();
                // A row reads left to right in the order things happened: a note
                // joins it only right of every note it has.
                const bool after = last.cells.empty() || last.cells.back().column < c;
                if (last.shape == Shape::notes && after && same_moment(time, last.time)) {
                    last.cells.push_back({c, std::move(shown), critical});
                    last.alive[static_cast<std::size_t>(c)] =
                        last.alive[static_cast<std::size_t>(c)] || alive[static_cast<std::size_t>(c)];
                    return;
                }
            }
            new_row(Shape::notes, time).cells.push_back({c, std::move(shown), critical});
        }

        // From a drawn lane, or from outside where `from` is not one.
        Row& arrow(std::optional<Proc> from, Proc to, double time, const std::string& label, Style style)
        {
            if (from)
                end_run(*from);
            end_run(to);
            return arrow_row(from, to, time, label, style);
        }

        Row& arrow_row(std::optional<Proc> from, Proc to, double time, const std::string& label, Style style)
        {
            Row& row = new_row(Shape::arrow, time);
            row.from = from ? column(*from) : k_outside;
            row.to = column(to);
            // An end in the shared column is told by its pid.
            const auto shared = [&](Proc who) { return column(who) == plan.columns.shared; };
            const std::string whose = shared(to) ? " " + std::to_string(to.pid)
                : from && shared(*from)          ? " from " + std::to_string(from->pid)
                                                 : "";
            row.label = {label + whose, style};
            row.critical = options.on_path && options.on_path(to, time);
            return row;
        }

        std::size_t rows_made() const { return handed + held.size(); }

        // Ends a lane's runs; their records stay, for the next runs' storage.
        void end_run(Proc who)
        {
            end_notes(who);
            if (const auto it = received.find(who); it != received.end())
                it->second.calls = 0;
        }
        void end_notes(Proc who)
        {
            if (const auto it = runs.find(who); it != runs.end())
                it->second.calls = 0;
        }

        // Whether `run` goes on, with a call at `t`: its row is recent, and
        // no fold came between.
        bool going_on(const Run& run, double t) const
        {
            return run.calls > 0 && rows_made() - run.row <= k_run_rows &&
                t - held_row(run.row).time < k_fold_seconds;
        }
        const Row& held_row(std::size_t row) const { return held[row - handed]; }

        // Sets the text of `who`'s note in the run's row, which a call at
        // `t` goes on with: the idle stretch after it begins then.
        void rewrite(Proc who, const Run& run, double t, std::initializer_list<std::string_view> parts)
        {
            last_row_time = std::max(last_row_time, t);
            last_time = std::max(last_time, t);
            const int c = column(who);
            for (Cell& cell : held[run.row - handed].cells)
                if (cell.column == c) {
                    Note note = note_text(who, parts, cell.note.style);
                    std::swap(cell.note, note);
                    keep_text(std::move(note.text));
                }
        }

        // What a read or write touched, as the drawing names it: the first
        // mention of a pipe names the processes at its two ends.
        std::string place_name(const Event& e)
        {
            std::string name = plan.places.name(e.path, e.fd);
            // A file that another process made during the run names its maker.
            if (takes_a_made_file(e, plan.places)) {
                const Proc maker = e.sources.back().writer;
                return name + " (made by " + program_of(plan.role(maker)) + " (" + std::to_string(maker.pid) +
                    "))";
            }
            const Places::Pipe* p = plan.places.pipe(e.path);
            if (p == nullptr || !mentioned.insert(p).second)
                return name;
            const std::string writer = p->writer.pid != 0 ? program_of(plan.role(p->writer)) : "";
            const std::string reader = p->reader.pid != 0 ? program_of(plan.role(p->reader)) : "";
            if (!writer.empty() && !reader.empty())
                return name + " (" + writer + " → " + reader + ")";
            return name +
                (writer.empty() ? reader.empty() ? "" : " (to " + reader + ")" : " (from " + writer + ")");
        }

        void wrote(const Event& e, std::size_t row)
        {
            constexpr std::size_t k_rows_kept = 1 << 16;
            if (written.insert_or_assign(e.line, row).second)
                written_order.push_back(e.line);
            if (written_order.size() > k_rows_kept) {
                written.erase(written_order.front());
                written_order.pop_front();
            }
        }

        // The row of the write that a part of a read's bytes came from; where
        // it was not drawn, the row being made.
        std::size_t row_of(const Source& part) const
        {
            const auto it = written.find(part.line);
            return it != written.end() ? it->second : rows_made();
        }

        // A stretch with nothing new becomes one row, through which run the
        // lifelines of the lanes open on both sides of it.
        void fold(double until)
        {
            Row& gap = fresh_row(Shape::gap, last_row_time);
            char text[32];
            (void)std::snprintf(text, sizeof text, "%.1f s pass", until - last_row_time);
            gap.label = {text, Style::gap};
            hand_on(k_held_rows);
        }

        void finish()
        {
            for (const Lane& lane : plan.lanes)
                if (const auto it = open.find(lane.who); it != open.end() && it->second)
                    note(lane.who, last_time, {"still running"}, Style::end);
            hand_on(0);
        }
    };

} // namespace

namespace {

    // A lane's runs of calls folded into one note, and the noise that
    // joins a note already drawn: a file's or a stream's end, the pipe
    // that tells a parent its child's exec.
    struct Folds : Canvas {
        using Canvas::Canvas;

        // Joins a read or write to its lane's run, if it continues it; returns
        // whether it did.  A read of the end of a file joins the read before it.
        bool extend_run(Proc who, const Event& e, double t, PlaceKind where)
        {
            const auto it = runs.find(who);
            if (it == runs.end())
                return false;
            Run& run = it->second;
            if (turns(run, e, t, where) || copies(run, e, t, where))
                return true;
            const bool live = going_on(run, t) && run.kind == e.kind && !run.both;
            // Reads of files, or writes to them, one file after another.
            const bool file_calls = live && where == PlaceKind::file &&
                plan.places.kind(run.path) == PlaceKind::file &&
                (e.kind == Kind::read || (e.fd != STDOUT_FILENO && e.fd != STDERR_FILENO));
            if (file_calls && e.kind == Kind::read && e.result == 0 && e.error.empty() && e.path == run.path)
                return true; // its end: nothing more to say
            const bool same =
                live && joins_runs(e, where) && (file_calls || (run.fd == e.fd && run.path == e.path));
            if (!same) {
                run.calls = 0;
                return false;
            }
            add_saturating(run.bytes, e.result);
            ++run.calls;
            if (run.path != e.path) {
                ++run.files;
                run.path = e.path;
                run.name = place_name(e);
            }
            if (run.files > 1) {
                rewrite(who, run, t,
                    {e.kind == Kind::write ? "writes " : "reads ", std::to_string(run.files), " files, ",
                        bytes_text(run.bytes), ": ", run.first, run.files == 2 ? ", " : " … ", run.name});
                return true;
            }
            rewrite(who, run, t,
                {e.kind == Kind::write ? "writes " : "reads ", bytes_text(run.bytes),
                    e.kind == Kind::read   ? " from "
                        : is_stream(where) ? " into "
                                           : " to ",
                    run.name, " in ", std::to_string(run.calls), " calls"});
            return true;
        }

        // Starts a run with the read or write just drawn, alone until another
        // joins; returns whether it did.
        bool start_run(const Event& e, PlaceKind where, const std::string& name)
        {
            if (!joins_runs(e, where))
                return false;
            begin_run(e, name, e.result);
            return true;
        }

        // A file read and written in turn through one descriptor, as a
        // linker does its output: one note with both totals.
        bool turns(Run& run, const Event& e, double t, PlaceKind where)
        {
            const bool io = e.kind == Kind::read || e.kind == Kind::write;
            if (!going_on(run, t) || !io || where != PlaceKind::file || run.fd != e.fd ||
                run.path != e.path || (run.kind == e.kind && !run.both) || !e.error.empty() || e.result <= 0)
                return false;
            run.both = true;
            add_saturating(e.kind == run.kind ? run.bytes : run.other_bytes, e.result);
            ++run.calls;
            const long read = run.kind == Kind::read ? run.bytes : run.other_bytes;
            const long written = run.kind == Kind::read ? run.other_bytes : run.bytes;
            rewrite(e.who(), run, t,
                {"reads ", bytes_text(read), " from and writes ", bytes_text(written), " to ", run.name,
                    " in ", std::to_string(run.calls), " calls"});
            return true;
        }

        // Reads of files and writes into one pipe or socket, in turn, as tar
        // or cat does its copy: one note, "copies 208.5 kB from 30 files
        // into pipe 1, in 42 calls".  A run of reads of files becomes one at
        // its first such write.
        bool copies(Run& run, const Event& e, double t, PlaceKind where)
        {
            if (!going_on(run, t) || run.both || !e.error.empty() || e.result < 0)
                return false;
            const bool file_read = e.kind == Kind::read && where == PlaceKind::file;
            const bool stream_write = e.kind == Kind::write && is_stream(where) && e.result > 0;
            const PlaceKind was = plan.places.kind(run.path);
            // A copy carries what it read: make's one-byte tokens into its
            // jobserver's pipe, after reading its makefile, are none.
            constexpr long k_bulk = 64;
            if (!run.copies) {
                if (run.kind != Kind::read || was != PlaceKind::file || !stream_write || e.result < k_bulk ||
                    e.result < run.bytes / 2)
                    return false;
                run.copies = true;
                run.into = e.path;
                run.into_name = place_name(e);
                run.other_bytes = run.bytes;
                run.bytes = 0;
            }
            if (file_read) {
                // Held, until a write shows it was copied; a file's end is no news.
                if (e.result > 0)
                    run.held.emplace_back(e, t);
                return true;
            }
            long read = 0;
            for (const auto& [held, at] : run.held)
                read += held.result;
            if (!stream_write || e.path != run.into || e.result < read / 2) {
                run.copies = false;
                run.calls = 0;
                return false;
            }
            for (const auto& [held, at] : run.held) {
                if (held.path != run.path) {
                    ++run.files;
                    run.path = held.path;
                }
                add_saturating(run.other_bytes, held.result);
                ++run.calls;
            }
            run.held.clear();
            add_saturating(run.bytes, e.result);
            ++run.calls;
            const std::string from = run.files == 1 ? run.first : std::to_string(run.files) + " files";
            rewrite(e.who(), run, t,
                {"copies ", bytes_text(run.bytes), " from ", from, " into ", run.into_name, ", in ",
                    std::to_string(run.calls), " calls"});
            return true;
        }

        // Whether `e` goes on with its lane's copy loop: a read of a file, or a
        // write into its pipe or socket.
        bool goes_on_copying(const Event& e) const
        {
            const auto it = runs.find(e.who());
            if (it == runs.end() || !it->second.copies)
                return false;
            const PlaceKind where = plan.places.kind(e.path);
            return (e.kind == Kind::read && where == PlaceKind::file) ||
                (e.kind == Kind::write && e.path == it->second.into);
        }

        // A lane's run, begun with the note of `e` just made, alone until
        // another call joins it; `amount`: its bytes, or a wait's microseconds.
        void begin_run(const Event& e, const std::string& name, long amount)
        {
            // Assigned field by field, so that its strings keep their storage.
            Run& run = runs[e.who()];
            run.row = rows_made() - 1;
            run.kind = e.kind;
            run.fd = e.fd;
            run.path = e.path;
            run.name = name;
            run.first = name;
            run.files = 1;
            run.bytes = amount;
            run.other_bytes = 0;
            run.both = false;
            run.copies = false;
            run.calls = 1;
        }

        // A stream's end, read right after the message before it: that
        // message's arrow says so, "pipe 7: "3.11.7", then its end".
        bool ends_message(const Event& e, double t)
        {
            const auto it = received.find(e.who());
            if (it == received.end() || !going_on(it->second, t) || it->second.path != e.path)
                return false;
            Row& row = held[it->second.row - handed];
            // Right after: nothing else of the lane's between, and soon.
            constexpr double k_soon = 0.05;
            if (row.shape != Shape::arrow || t - row.time > k_soon)
                return false;
            add_aside(row.label, ", then its end");
            it->second.calls = 0; // nothing more joins it
            return true;
        }

        // The pipe that a parent reads to its end right after it forked, which
        // no one writes: its child's exec closed it, and said so.  Its note
        // would say nothing that the fork's and the exec's do not.
        bool checks_an_exec(const Event& e, double t)
        {
            constexpr double k_right_after = 0.05;
            const Places::Pipe* pipe = plan.places.pipe(e.path);
            const auto forked = last_fork.find(e.who());
            const double began = e.seconds >= 0 ? t - e.seconds : t;
            if (pipe == nullptr || pipe->writer.pid != 0 || forked == last_fork.end() ||
                began < forked->second.first || began - forked->second.first > k_right_after ||
                forked->second.second < handed)
                return false;
            // The fork's arrow, or its note in the shared column, says so.
            Row& row = held[forked->second.second - handed];
            if (row.shape == Shape::arrow) {
                add_aside(row.label, ", exec awaited");
            } else {
                const int c = column(e.who());
                for (Cell& cell : row.cells)
                    if (cell.column == c)
                        add_aside(cell.note, ", exec awaited");
            }
            last_fork.erase(forked);
            return true;
        }

        // What a futex's, a poll's or an accept's wait was on, as a note:
        // "on a futex", "on 3 descriptors", "for a connection to socket 1".
        std::string wait_object(const Event& e)
        {
            if (e.kind == Kind::futex_wait)
                return "on a futex";
            if (e.kind == Kind::poll_wait)
                return e.count > 0
                    ? "on " + std::to_string(e.count) + (e.count == 1 ? " descriptor" : " descriptors")
                    : "on its descriptors";
            return (e.text == "connect" ? "to connect to " : "for a connection to ") + place_name(e);
        }

        // A wait that another ended, told where it returned; a lane's run of
        // such waits on one thing is one note.
        void place_wait(const Event& e, double t)
        {
            const std::string object = wait_object(e);
            const auto it = runs.find(e.who());
            if (it != runs.end() && going_on(it->second, t) && it->second.kind == e.kind &&
                it->second.name == object && e.seconds >= 0) {
                Run& run = it->second;
                add_saturating(run.bytes, std::lround(e.seconds * 1e6));
                ++run.calls;
                rewrite(e.who(), run, t,
                    {"waits ", std::to_string(run.calls), " times ", object, ", ",
                        seconds_text(static_cast<double>(run.bytes) / 1e6), " in all"});
                return;
            }
            end_run(e.who());
            std::string till;
            if (!e.sources.empty()) {
                const Proc by = e.sources.back().writer;
                till = ", till " + std::string(is_thread(by) ? "thread " : "") + std::to_string(by.pid) +
                    " woke it";
            } else if (e.error == "ETIMEDOUT" ||
                (e.kind == Kind::poll_wait && e.error.empty() && e.result == 0)) {
                till = ", and times out";
            } else if (!e.error.empty() && e.seconds >= 0) {
                till = ", and fails: " + e.error;
            }
            note(e.who(), t, {"waits ", e.seconds >= 0 ? seconds_text(e.seconds) + " " : "", object, till},
                Style::plain);
            begin_run(e, object, std::lround(std::max(e.seconds, 0.0) * 1e6));
        }
    };

} // namespace

// Places each event: a note, an arrow, or a run's note rewritten.
struct Layout::Grid : Folds {
    using Folds::Folds;

    void place(const Event& e)
    {
        if (column(e.who()) < 0 || e.kind == Kind::futex_wake)
            return; // not drawn; a wake only links
        // The time column never runs backwards: an event that the reader
        // could hold no longer (a wait open past its window) comes after
        // rows later than it, and is placed at the latest, its times in its note.
        double t = at(e);
        if (any_row && t < last_time) {
            if (!same_moment(t, last_time)) {
                late_from = t;
                late_to = e.seconds >= 0 ? t + e.seconds : -1;
            }
            t = last_time;
        }
        const struct Settled {
            Grid& g;
            ~Settled() { g.late_from = g.late_to = -1; }
        } settled{*this};
        open_lane(e.who(), t);
        if (const auto it = in_flight.find(e.who()); it != in_flight.end())
            for (InFlight& signal : it->second)
                if (!std::exchange(signal.drawn, true))
                    arrow(e.who(), signal.to, t, signal.signal, Style::signal);
        if (e.kind == Kind::read || e.kind == Kind::write) {
            if (shown(e, options.all))
                place_bytes(e, t);
            return;
        }
        let_go(e.who());
        if (e.kind == Kind::futex_wait || e.kind == Kind::poll_wait || e.kind == Kind::connect_wait) {
            if (shown(e, options.all))
                place_wait(e, t);
            return;
        }
        end_run(e.who());
        place_event(e, t);
    }

    // The reads that a copy loop held, which no write into its pipe
    // followed: drawn as they would have been, the loop ended.
    void let_go(Proc who)
    {
        const auto it = runs.find(who);
        if (it == runs.end() || it->second.held.empty())
            return;
        std::vector<std::pair<Event, double>> held;
        std::swap(held, it->second.held);
        it->second.copies = false;
        it->second.calls = 0;
        for (const auto& [read, at] : held)
            place_bytes(read, std::max(at, last_time));
    }

    void finish()
    {
        for (const Lane& lane : plan.lanes)
            let_go(lane.who);
        Folds::finish();
    }

    // A read or write: a message's arrow, a note, or a run's note rewritten.
    void place_bytes(const Event& e, double t)
    {
        if (!goes_on_copying(e))
            let_go(e.who());
        const PlaceKind where = plan.places.kind(e.path);
        const bool message = is_message(e, plan.places);
        // A file another process made is an arrow from its maker where the
        // maker's lane is drawn; elsewhere the note names the maker.
        const bool from_maker = takes_a_made_file(e, plan.places) && column(e.sources.back().writer) >= 0;
        if (e.kind == Kind::read && (message || from_maker) && place_received(e, t))
            return;
        if (e.kind == Kind::read && e.result == 0 && e.error.empty() && is_stream(where) &&
            (ends_message(e, t) || checks_an_exec(e, t)))
            return;
        bool in_run = extend_run(e.who(), e, t, where);
        if (!in_run) {
            const std::string name = place_name(e);
            place_io(e, t, where, name);
            in_run = start_run(e, where, name);
        }
        // What the lane does between the messages it receives ends their
        // run, but a run of writes: what it passes on of them.
        if (e.kind == Kind::read || !in_run)
            if (const auto it = received.find(e.who()); it != received.end())
                it->second.calls = 0;
        if (message && e.kind == Kind::write) {
            const auto run = runs.find(e.who());
            wrote(e, run != runs.end() && run->second.calls > 0 ? run->second.row : rows_made() - 1);
        }
    }

    // Any other event: a note or an arrow of its own.
    void place_event(const Event& e, double t)
    {
        switch (e.kind) {
        case Kind::exec:
            note(e.who(), t, {"exec ", e.text, misses_text(e.count)}, Style::plain);
            break;
        case Kind::exec_failed:
            note(e.who(), t, {"exec ", e.text, " fails: ", e.error, misses_text(e.count)}, Style::error);
            break;
        case Kind::fork:
        case Kind::thread:
            if (column(e.whom()) >= 0) {
                open_lane(e.whom(), t);
                if (column(e.whom()) == column(e.who())) // both in the shared column
                    note(e.who(), t,
                        {e.kind == Kind::fork ? "forks " : "starts thread ", std::to_string(e.other)},
                        Style::fork);
                else
                    arrow(e.who(), e.whom(), t, e.kind == Kind::fork ? "fork" : "thread", Style::fork);
                if (e.kind == Kind::fork)
                    last_fork[e.who()] = {t, rows_made() - 1};
            }
            break;
        case Kind::fork_failed:
            note(e.who(), t, {"fork fails: ", e.error}, Style::error);
            break;
        case Kind::signal_sent:
            place_sent(e, t);
            break;
        case Kind::signal_arrived:
            place_arrived(e, t);
            break;
        case Kind::blocked:
            if (shown(e, options.all))
                note(e.who(), t, {"blocks in ", e.text}, Style::plain);
            break;
        case Kind::sleep:
            note(e.who(), t, {sleep_text(e)}, Style::plain);
            break;
        case Kind::wait_signal:
            note(e.who(), t, {"waits for a signal"}, Style::plain);
            break;
        case Kind::wait_child:
            note(e.who(), t, {e.other > 0 ? "waits for its child" : "waits for a child"}, Style::plain);
            break;
        case Kind::child_collected: {
            // How the child ended, as its own lane said, until its parent collects it.
            const auto ended = endings.find(e.whom());
            note(e.who(), t,
                {"collects ", std::to_string(e.other), ended != endings.end() ? ended->second : ""},
                Style::plain);
            if (ended != endings.end())
                endings.erase(ended);
            break;
        }
        case Kind::superseded:
            note(e.who(), t, {"exec, as pid ", std::to_string(e.other)}, Style::end);
            close_lane(e.who());
            break;
        case Kind::exited:
            note(e.who(), t, {is_thread(e.who()) ? "ends" : "exits " + std::to_string(e.result)}, Style::end);
            if (!is_thread(e.who()))
                endings[e.who()] = " (exit " + std::to_string(e.result) + ")";
            close_lane(e.who());
            break;
        case Kind::killed:
            note(e.who(), t, {"killed by ", e.signal}, Style::end);
            endings[e.who()] = " (killed by " + e.signal + ")";
            close_lane(e.who());
            break;
        case Kind::copy:
            place_copy(e, t);
            break;
        case Kind::call_interrupted:
        case Kind::fifo_made:
        case Kind::read:
        case Kind::write:
        case Kind::futex_wait:
        case Kind::poll_wait:
        case Kind::connect_wait:
        case Kind::futex_wake:
        case Kind::renamed:
        case Kind::off_cpu:
            break;
        }
    }

    // A copy the kernel made from one descriptor to another: its count, and
    // both ends; from a stream, the messages it took, and into one, what it gave.
    void place_copy(const Event& e, double t)
    {
        Event from_end;
        from_end.fd = e.other;
        from_end.path = e.text;
        from_end.result = e.result;
        from_end.pid = e.pid;
        from_end.life = e.life;
        const std::string from = place_name(from_end);
        const std::string to = place_name(e);
        if (!e.error.empty()) {
            note(e.who(), t, {"copy from ", from, " to ", to, " fails: ", e.error}, Style::error);
            return;
        }
        if (e.result <= 0) // 0: the end of what it copied from
            return;
        for (const Source& part : e.sources)
            message(part.writer, e.who(), t, from, bytes_text(part.bytes), part.bytes, row_of(part), e.text);
        note(e.who(), t, {"copies ", bytes_text(e.result), " from ", from, " to ", to}, Style::output);
        wrote(e, rows_made() - 1);
    }

    // A read from a pipe, FIFO or socket: an arrow from each writer whose
    // bytes it took, at the moment they were read.  Returns false where
    // each was drawn in the reader's own column, or none is known: then
    // it is drawn as any read is.
    bool place_received(const Event& e, double t)
    {
        const std::vector<Source>& parts = e.sources;
        const int own = column(e.who());
        if (std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return column(p.writer) == own; }))
            return false;
        // A lane's run of writes goes on past what it receives; a run of reads does not.
        if (const auto it = runs.find(e.who()); it != runs.end() && it->second.kind == Kind::read)
            it->second.calls = 0;
        // A file's arrow says its name and how much: its maker is the arrow's tail.
        const bool file = takes_a_made_file(e, plan.places);
        const std::string name = file ? plan.places.name(e.path, e.fd) : place_name(e);
        long explained = 0;
        for (const auto& part : parts) {
            explained += part.bytes;
            const std::string bytes = file                    ? bytes_text(part.bytes)
                : parts.size() == 1 && part.bytes == e.result ? data(e.text, e.result)
                                                              : part_of(e.text, part.offset, part.bytes);
            // A file was whole before it was read: its reads' arrows go on as one.
            message(part.writer, e.who(), t, name, bytes, part.bytes, file ? 0 : row_of(part), e.path);
        }
        if (explained < e.result) {
            // Bytes that no traced write put there.
            const long rest = e.result - explained;
            note(e.who(), t,
                {"reads ", explained == 0 ? data(e.text, rest) : part_of(e.text, explained, rest), " from ",
                    name},
                Style::input);
        }
        return true;
    }

    // `bytes` that `to` received from `from` through the place `name`: an
    // arrow from the writer, or a note where both are in one column.
    void message(Proc from, Proc to, double t, const std::string& name, const std::string& bytes, long count,
        std::size_t mark, const std::string& path)
    {
        const int fc = column(from);
        // A writer that has ended and whose column another lane holds by now
        // is named; so is one in the reader's own column.
        const auto opened = open.find(from);
        const bool ended = opened != open.end() && !opened->second &&
            (fc == plan.columns.shared || (fc >= 0 && owner[static_cast<std::size_t>(fc)] != from));
        if (fc == column(to) || ended) {
            note(to, t,
                {"reads ", bytes, " from ", name,
                    from != to ? ", written by " + std::to_string(from.pid) : "", ended ? " (ended)" : ""},
                Style::input);
            return;
        }
        if (fc < 0) {
            const std::string who = plan.role(from);
            Row& row = arrow(std::nullopt, to, t,
                name + ": " + bytes + " from " + (who.empty() ? "outside" : who) + ", pid " +
                    std::to_string(from.pid),
                Style::input);
            quote(row.label, name.size() + 2, bytes);
            return;
        }
        Run& run = received[to];
        // The run's arrow goes on while what it adds was written above it.
        if (going_on(run, t) && run.from == from && run.path == path && mark <= run.row) {
            add_saturating(run.bytes, count);
            ++run.calls;
            last_row_time = std::max(last_row_time, t);
            Row& row = held[run.row - handed];
            row.label = {name + ": " + bytes_text(run.bytes) + " in " + std::to_string(run.calls) + " reads" +
                    run.first,
                Style::input};
            return;
        }
        const std::string label = name + ": " + bytes;
        Row& row = arrow_row(from, to, t, label, Style::input);
        quote(row.label, name.size() + 2, bytes);
        const std::size_t made = rows_made() - 1;
        row.since = mark < made ? made - mark : 0;
        run.row = made;
        run.from = from;
        run.path = path;
        run.first = row.label.text.substr(label.size()); // who, of an end in the shared column
        run.bytes = count;
        run.calls = 1;
    }

    // A note's status comes first, so that a cut never hides it.
    void place_io(const Event& e, double t, PlaceKind where, const std::string& name)
    {
        const std::string_view into = is_stream(where) ? " into " : " to ";
        if (e.kind == Kind::read) {
            if (!e.error.empty())
                note(e.who(), t, {"read of ", name, " fails: ", e.error}, Style::error);
            else if (e.result == 0)
                note(e.who(), t, {"reads EOF from ", name}, Style::input);
            else
                note(e.who(), t, {"reads ", data(e.text, e.result), " from ", name}, Style::input);
            return;
        }
        const bool failed = !e.error.empty();
        const std::string_view verb = e.fd == 2 ? "stderr" : failed ? "write" : "writes";
        const Style style = e.fd == 2 || failed ? Style::error : Style::output;
        if (failed)
            note(e.who(), t, {verb, into, name, " fails: ", e.error}, style);
        else if (where == PlaceKind::file && e.fd != 1 && e.fd != 2)
            note(e.who(), t, {verb, " ", bytes_text(e.result), into, name}, style);
        else
            note(e.who(), t, {verb, " ", data(e.text, e.result), into, name}, style);
    }

    void place_sent(const Event& e, double t)
    {
        const std::string failed = e.error.empty() ? "" : " fails: " + e.error;
        const std::string other = std::to_string(e.other);
        if (e.whom() == e.who())
            note(e.who(), t, {"↺ ", e.signal, " to itself", failed}, Style::signal);
        else if (e.other == 0)
            note(e.who(), t, {e.signal, " to its group", failed}, Style::signal);
        else if (e.other == -1)
            note(e.who(), t, {e.signal, " to every process", failed}, Style::signal);
        else if (e.other < 0)
            note(e.who(), t, {e.signal, " to group ", std::string_view(other).substr(1), failed},
                Style::signal);
        else if (column(e.whom()) < 0 && !plan.hidden.contains(e.whom()))
            note(e.who(), t, {e.signal, " to pid ", other, ", outside", failed}, Style::signal);
        else if (const auto hidden = plan.hidden.find(e.whom()); hidden != plan.hidden.end())
            // Traced but not drawn: no arrow can end at it, so none waits for its arrival.
            note(
                e.who(), t, {"▶ ", e.signal, " to ", hidden->second, ", pid ", other, failed}, Style::signal);
        else if (!failed.empty())
            note(e.who(), t, {e.signal, " to ", other, failed}, Style::error);
        else if (const auto it = open.find(e.whom()); it != open.end() && !it->second)
            // A process that has ended, not yet collected: the call succeeds,
            // and nothing arrives to draw it.
            note(e.who(), t, {e.signal, " to ", other, ", which has ended"}, Style::signal);
        else
            in_flight[e.who()].push_back({e.whom(), e.signal});
    }

    // Whether the arrow of a delivered signal was drawn already, at its
    // sender's next event; the sending is settled either way.  A signal
    // sent to a process may arrive at any of its threads.
    bool sent_before(const Event& e)
    {
        const auto it = in_flight.find(e.whom());
        if (it == in_flight.end())
            return false;
        auto& sent = it->second;
        const auto one =
            std::find_if(sent.begin(), sent.end(), [&](const InFlight& s) { return s.signal == e.signal; });
        if (one == sent.end())
            return false;
        const bool drawn = one->drawn;
        sent.erase(one);
        if (sent.empty())
            in_flight.erase(it);
        return drawn;
    }

    // A delivery is an arrow from its sender, then a note of its fate.
    void place_arrived(const Event& e, double t)
    {
        // A child's end, which its own end row shows, unless it woke a wait.
        if ((e.signal == "SIGCHLD" || e.signal == "SIGCLD") && !(e.fate == Fate::caught && e.woke))
            return;
        const bool self = e.whom() == e.who();
        const int from = self || e.other <= 0 ? -1 : column(e.whom());
        const int to = column(e.who());
        if (from >= 0 && from != to) {
            if (!sent_before(e))
                arrow(e.whom(), e.who(), t, e.signal, Style::signal);
        } else if (from >= 0) {
            note(e.who(), t, {"◀ ", e.signal, " from ", std::to_string(e.other)}, Style::signal);
        } else if (!self) {
            const std::string origin = e.signal + " " + origin_text(e, plan, options);
            if (to == 0)
                note(e.who(), t, {"◀ ", origin}, Style::signal);
            else
                arrow(std::nullopt, e.who(), t, origin, Style::signal);
        }
        if (e.signal != "SIGKILL") // its end row says it
            note(e.who(), t, {e.signal, fate_text(e)}, e.fate == Fate::killed ? Style::end : Style::signal);
    }
};

Layout::Layout(const Plan& plan, const LayoutOptions& options, std::function<void(Row&&)> sink)
    : grid_(std::make_unique<Grid>(plan, options, std::move(sink)))
{
}

Layout::~Layout() = default;

void Layout::take(const Event& e) { grid_->place(e); }

void Layout::finish() { grid_->finish(); }

std::vector<Row> lay_out(const Trace& trace, const Plan& plan, const LayoutOptions& options)
{
    std::vector<Row> rows;
    Layout layout(plan, options, [&](const Row& row) { rows.push_back(row); });
    for (const Event& e : trace.events)
        layout.take(e);
    layout.finish();
    return rows;
}

} // namespace timeline
