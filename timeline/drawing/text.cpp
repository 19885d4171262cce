// The diagram as text: a time column, then one fixed-width column per lane
// with its lifeline at the left edge; arrows run from lifeline to lifeline.

#include "drawing/draw.hpp"
#include "drawing/looks.hpp"
#include "format.hpp"
#include "glyphs.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <sstream>
#include <unordered_map>

namespace timeline {

namespace {

    constexpr std::size_t k_time_columns = 8;
    // 16 columns hold a head such as "sort -rn (1234)", and enough of a
    // note to tell two notes apart; lanes share a column only below that.
    constexpr std::size_t k_lane_min = 16;
    // A lane that only forks and waits: "collects 1234 (exit 0)" whole.
    constexpr std::size_t k_lane_narrow = 22;
    constexpr std::size_t k_lane_max = 40;
    // A note longer than its column goes on for this many lines, then is cut.
    constexpr std::size_t k_note_lines = 3;

    constexpr const char* k_bold = "1";

    // One line of the drawing, as cells, one a column, each with its colour
    // and the marks drawn over it.  One canvas serves every line, so that a
    // line costs no allocation.
    class Canvas {
    public:
        void clear()
        {
            // Copied from blank cells, as one memmove each: filled a cell at
            // a time, this was a sixth of the drawing's time.
            std::copy_n(blank_chars_.begin(), used_, chars_.begin());
            std::copy_n(blank_paints_.begin(), used_, paints_.begin());
            if (marked_)
                for (std::size_t i = 0; i < used_; ++i)
                    marks_[i].clear();
            marked_ = false;
            used_ = 0;
        }

        void put(std::size_t x, char32_t c, const char* paint = "")
        {
            put(x, std::u32string_view(&c, 1), paint);
        }

        // Cells from column `x` on; a mark goes over the cell before it.
        void put(std::size_t x, std::u32string_view text, const char* paint = "")
        {
            put(x, text, paint, is_narrow(text));
        }

        // The same, with whether the text is narrow already known.
        void put(std::size_t x, std::u32string_view text, const char* paint, bool narrow)
        {
            const std::size_t end = x + (narrow ? text.size() : columns_of(text));
            if (chars_.size() < end) {
                chars_.resize(end, U' ');
                paints_.resize(end, "");
                marks_.resize(end);
                blank_chars_.resize(end, U' ');
                blank_paints_.resize(end, "");
            }
            if (narrow && !marked_) {
                std::copy(text.begin(), text.end(), chars_.begin() + static_cast<std::ptrdiff_t>(x));
                std::fill_n(paints_.begin() + static_cast<std::ptrdiff_t>(x), text.size(), paint);
            } else {
                std::size_t at = x;
                for (const char32_t c : text) {
                    if (c >= 0x300 && is_mark(c) && at > x) {
                        marks_[at - 1] += c;
                        marked_ = true;
                        continue;
                    }
                    if (marked_)
                        marks_[at].clear();
                    chars_[at] = c;
                    paints_[at++] = paint;
                }
            }
            // A wide character that this covered half of shows as a space.
            if (x > 0 && x < end && chars_[x] != k_wide_tail && is_wide(chars_[x - 1]))
                chars_[x - 1] = U' ';
            if (end > x && end < chars_.size() && chars_[end] == k_wide_tail && !is_wide(chars_[end - 1]))
                chars_[end] = U' ';
            used_ = std::max(used_, end);
        }

        // Appends the line to `out`, without its trailing spaces.
        void render(std::string& out, bool colour) const
        {
            std::size_t end = used_;
            while (end > 0 && chars_[end - 1] == U' ' && (!marked_ || marks_[end - 1].empty()))
                --end;
            if (!colour && !marked_) {
                // Straight into the string: four bytes at most a cell.
                const std::size_t start = out.size();
                out.resize(start + end * 4 + 1);
                char* p = out.data() + start;
                // The cells read through a pointer of their own: read
                // through the string, each was fetched again after each
                // byte written, which may alias it.
                const char32_t* cell = chars_.data();
                for (const char32_t* last = cell + end; cell != last; ++cell) {
                    const char32_t c = *cell;
                    if (c < 0x80)
                        *p++ = static_cast<char>(c);
                    else if (c != k_wide_tail)
                        p = encode_utf8(p, c);
                }
                *p++ = '\n';
                out.resize(static_cast<std::size_t>(p - out.data()));
                return;
            }
            std::string_view current;
            std::array<char, 4> bytes{};
            for (std::size_t i = 0; i < end; ++i) {
                const std::string_view paint = chars_[i] == U' ' ? current : paints_[i];
                if (colour && paint != current) {
                    out += "\x1b[0m";
                    if (!paint.empty())
                        out.append("\x1b[").append(paint).append("m");
                    current = paint;
                }
                out.append(bytes.data(), static_cast<std::size_t>(put_cell(bytes.data(), i) - bytes.data()));
                if (marked_)
                    for (const char32_t m : marks_[i])
                        append_utf8(out, m);
            }
            if (!current.empty())
                out += "\x1b[0m";
            out += '\n';
        }

    private:
        // Cell `i` as UTF-8 at `p`: what a terminal shows in its column,
        // and nothing for the second column of a wide character.
        char* put_cell(char* p, std::size_t i) const
        {
            const char32_t c = chars_[i];
            return c == k_wide_tail ? p : encode_utf8(p, c);
        }
        static bool is_wide(char32_t c) { return c >= 0x1100 && c != k_wide_tail && display_width(c) == 2; }

        std::u32string chars_;
        std::vector<const char*> paints_;
        std::u32string blank_chars_; // as many as chars_, all spaces
        std::vector<const char*> blank_paints_; // as many as paints_, all unpainted
        std::vector<std::u32string> marks_; // by cell: the marks over it
        bool marked_ = false; // some cell has marks
        std::size_t used_ = 0; // the columns written since the last clear
    };

    // Seven columns whatever the time, so that the lifeline never covers
    // it: fewer decimals as the seconds grow.
    std::u32string time_column(double seconds)
    {
        const int decimals = seconds < 9999.9995 ? 3 : seconds < 99999.995 ? 2 : seconds < 999999.95 ? 1 : 0;
        std::string number;
        append_fixed(number, seconds, decimals);
        std::u32string text(
            k_time_columns - 1 > number.size() ? k_time_columns - 1 - number.size() : 0, U' ');
        for (const char c : number)
            text += static_cast<char32_t>(static_cast<unsigned char>(c));
        text += U' ';
        return text.substr(0, k_time_columns);
    }

    // A note in lines of at most `columns`, broken after a space where one is
    // near the end; the last of k_note_lines is cut with "…".  The lines
    // view the note.
    struct Wrapped {
        std::array<std::u32string_view, k_note_lines> lines;
        std::size_t count = 0;
        bool cut = false; // the last line is followed by "…"
        bool narrow = true; // each cell one code point, as is_narrow() tells
    };

    Wrapped wrapped(std::u32string_view text, std::size_t columns)
    {
        Wrapped out;
        columns = std::max<std::size_t>(columns, 2);
        // Measured by its size where it is narrow, as nearly all text is.
        const bool narrow = is_narrow(text);
        out.narrow = narrow;
        const auto wider = [&](std::u32string_view t) {
            return (narrow ? t.size() : columns_of(t)) > columns;
        };
        while (wider(text) && out.count + 1 < k_note_lines) {
            const LineBreak at = line_break(text, columns, narrow);
            out.lines[out.count++] = text.substr(0, at.end);
            text.remove_prefix(at.next);
        }
        out.cut = wider(text);
        if (out.cut) {
            // Where the cell at the last column starts; a line that would
            // end between a wide character's two cells ends before it.
            const std::size_t at = word_cut(
                text, narrow ? std::min(columns - 1, text.size()) : index_of_column(text, columns - 1));
            text = text.substr(0, at > 0 && at < text.size() && text[at] == k_wide_tail ? at - 1 : at);
        }
        out.lines[out.count++] = text;
        return out;
    }

    // A note too long for its room, as much of it as `fits`: its quoted
    // bytes cut, so that the place after them stays whole; else its aside
    // dropped too.  Empty where neither is enough.
    std::u32string spare_place(const Note& note, const std::function<bool(std::u32string_view)>& fits)
    {
        const auto spared = [&](std::string_view text) -> std::u32string {
            if (note.quoted == std::string::npos || note.quoted_end > text.size() ||
                note.quoted > note.quoted_end)
                return {};
            return cut_within(cells(text.substr(0, note.quoted)),
                cells(text.substr(note.quoted, note.quoted_end - note.quoted)),
                cells(text.substr(note.quoted_end)), fits);
        };
        if (std::u32string out = spared(note.text); !out.empty() || note.aside >= note.text.size())
            return out;
        const std::string_view without = std::string_view(note.text).substr(0, note.aside);
        std::u32string out = cells(without);
        return fits(out) ? out : spared(without);
    }

} // namespace

int text_shows(int width) { return static_cast<int>(k_note_lines) * width; }

int columns_that_fit(int width)
{
    const auto usable = static_cast<std::size_t>(std::max(width, 0));
    return static_cast<int>(
        std::max<std::size_t>(1, (usable > k_time_columns ? usable - k_time_columns : 0) / k_lane_min));
}

namespace {

    // Each column's width: what its lanes want, as far as the line has
    // room, then the rest shared out evenly.  A lane that says what bytes
    // it moved wants the most; one that only forks and waits wants its
    // head; none gets less than k_lane_min.
    std::vector<std::size_t> lane_widths(const Plan& plan, std::size_t width)
    {
        const auto columns = static_cast<std::size_t>(plan.columns.count);
        std::vector<std::size_t> wants(columns, k_lane_min);
        for (std::size_t i = 0; i < plan.lanes.size(); ++i) {
            const int c = plan.columns.of[i];
            if (c < 0)
                continue;
            const std::size_t head = columns_of(cells(plan.lanes[i].title())) + 2;
            const std::size_t want = plan.spans[i].notes || c == plan.columns.shared
                ? k_lane_max
                : std::clamp(head, k_lane_narrow, k_lane_max);
            wants[static_cast<std::size_t>(c)] = std::max(wants[static_cast<std::size_t>(c)], want);
        }
        std::vector<std::size_t> widths(columns, k_lane_min);
        std::size_t left =
            width > k_time_columns + columns * k_lane_min ? width - k_time_columns - columns * k_lane_min : 0;
        // Rounds of even shares: every lane to what it wants, then toward the widest.
        const std::array<std::function<std::size_t(std::size_t)>, 2> caps{
            [&](std::size_t c) { return wants[c]; },
            [](std::size_t) { return k_lane_max; },
        };
        for (const auto& cap : caps)
            while (left > 0) {
                std::size_t short_of = 0;
                for (std::size_t c = 0; c < columns; ++c)
                    short_of += widths[c] < cap(c) ? 1 : 0;
                if (short_of == 0)
                    break;
                const std::size_t share = std::max<std::size_t>(1, left / short_of);
                for (std::size_t c = 0; c < columns && left > 0; ++c) {
                    const std::size_t more = std::min({share, left, cap(c) - std::min(widths[c], cap(c))});
                    widths[c] += more;
                    left -= more;
                }
            }
        return widths;
    }

} // namespace

struct TextDrawing::Painter {
    const Plan& plan;
    TextOptions options;
    std::size_t columns = 0;
    std::size_t width = 0;
    std::vector<std::size_t> starts; // by column: where its lifeline is, and one past the last

    Painter(const Plan& p, const TextOptions& opts)
        : plan(p)
        , options(opts)
        , columns(static_cast<std::size_t>(p.columns.count))
    {
        width = static_cast<std::size_t>(std::max(options.width, 1));
        starts.push_back(k_time_columns);
        for (const std::size_t w : lane_widths(plan, width))
            starts.push_back(starts.back() + w);
    }

    std::size_t x(std::size_t column) const { return starts[std::min(column, starts.size() - 1)]; }

    // The columns of text a lane has; the last one may use the rest of the line.
    std::size_t text_columns(std::size_t column) const
    {
        const std::size_t own = x(column + 1) - x(column) - 2;
        return column + 1 == columns ? (width > x(column) + 2 ? width - x(column) - 2 : 1) : own;
    }

    Canvas canvas; // the line being drawn
    std::vector<std::u32string> texts; // a row's notes, as code points
    std::vector<Wrapped> wraps; // and in lines
    double time_shown = -1; // the time that `time_text` holds
    std::u32string time_text;

    // Appends the canvas to `into` as a line, and clears it for the next.
    void emit(std::string& into)
    {
        canvas.render(into, options.colour);
        canvas.clear();
    }

    // Rows come in runs of the same moment: its time is formatted once.
    const std::u32string& time_of(double seconds)
    {
        if (seconds != time_shown) {
            time_shown = seconds;
            time_text = time_column(seconds);
        }
        return time_text;
    }

    void header(std::string& into)
    {
        if (columns == 0) {
            constexpr std::string_view k_none = "(the trace holds no process)\n";
            into += k_none.size() - 1 <= width ? k_none : "(no process)\n";
            return;
        }
        const auto heads = plan.heads();
        std::vector<std::size_t> widths;
        canvas.put(0, U"   time");
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string name =
                heads[c] != nullptr ? heads[c]->title() : std::to_string(plan.sharing()) + " others";
            const std::u32string shown = cut_title(name, text_columns(c) + 1);
            canvas.put(x(c), shown, k_bold);
            widths.push_back(columns_of(shown));
        }
        emit(into);
        canvas.put(0, U"───────");
        for (std::size_t c = 0; c < columns; ++c)
            canvas.put(x(c), std::u32string(widths[c], U'─'));
        emit(into);
    }

    void lifelines(const Row& row, char32_t glyph)
    {
        for (std::size_t i = 0; i < row.alive.size() && i < columns; ++i)
            if (row.alive[i])
                canvas.put(x(i), glyph);
    }

    void row(const Row& row, std::string& into)
    {
        if (columns == 0)
            return;
        switch (row.shape) {
        case Shape::notes:
            return notes(row, into);
        case Shape::heads:
            lifelines(row, U'│');
            for (const Cell& cell : row.cells) {
                const auto col = static_cast<std::size_t>(cell.column);
                canvas.put(x(col), cut_title(cell.note.text, text_columns(col) + 1), k_bold);
            }
            break;
        case Shape::arrow:
            canvas.put(0, time_of(row.time));
            if (row.critical)
                canvas.put(0, U'*');
            lifelines(row, U'│');
            arrow(row);
            break;
        case Shape::gap: {
            lifelines(row, U'┆');
            const auto first = std::find(row.alive.begin(), row.alive.end(), true);
            const std::size_t col =
                first == row.alive.end() ? 0 : static_cast<std::size_t>(first - row.alive.begin());
            canvas.put(x(col) + 2, cut(cells("~ " + row.label.text + " ~"), text_columns(col)),
                look(Style::gap).ansi);
            break;
        }
        }
        emit(into);
    }

    // A note cut to its lines at `columns`, its place spared, or empty: the
    // same notes come again and again (a build reads the same headers), so
    // the last few hundred are kept.
    std::unordered_map<std::string, std::u32string> spared;
    std::string spared_key;
    const std::u32string& spared_note(const Note& note, std::size_t columns)
    {
        constexpr std::size_t k_kept = 512;
        const std::array<std::size_t, 4> how{columns, note.quoted, note.quoted_end, note.aside};
        spared_key.assign(reinterpret_cast<const char*>(how.data()), sizeof how).append(note.text);
        if (const auto it = spared.find(spared_key); it != spared.end())
            return it->second;
        if (spared.size() >= k_kept)
            spared.clear();
        return spared[spared_key] =
                   spare_place(note, [&](std::u32string_view t) { return !wrapped(t, columns).cut; });
    }

    // A row of notes, and the lines that its longer notes go on on.
    void notes(const Row& row, std::string& into)
    {
        if (texts.size() < row.cells.size())
            texts.resize(row.cells.size());
        std::vector<Wrapped>& lines = wraps;
        lines.clear();
        std::size_t most = 1;
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            const Cell& cell = row.cells[i];
            const std::size_t columns = text_columns(static_cast<std::size_t>(cell.column));
            // What its lines can show, and one more to tell that it goes on.
            cells(cell.note.text, texts[i], k_note_lines * (columns + 1) + 1);
            lines.push_back(wrapped(texts[i], columns));
            if (lines.back().cut)
                if (const std::u32string& spared = spared_note(cell.note, columns); !spared.empty()) {
                    texts[i] = spared;
                    lines.back() = wrapped(texts[i], columns);
                }
            most = std::max(most, lines.back().count);
        }
        for (std::size_t k = 0; k < most; ++k) {
            if (k == 0) {
                canvas.put(0, time_of(row.time));
                // The critical path's notes are marked in the time's column.
                if (std::any_of(row.cells.begin(), row.cells.end(), [](const Cell& c) { return c.critical; }))
                    canvas.put(0, U'*');
            }
            lifelines(row, U'│');
            for (std::size_t i = 0; i < row.cells.size(); ++i) {
                const Wrapped& text = lines[i];
                if (k >= text.count)
                    continue;
                const Cell& cell = row.cells[i];
                const std::size_t at = x(static_cast<std::size_t>(cell.column)) + 2;
                const char* paint = look(cell.note.style).ansi;
                canvas.put(at, text.lines[k], paint, text.narrow);
                if (text.cut && k + 1 == text.count)
                    canvas.put(
                        at + (text.narrow ? text.lines[k].size() : columns_of(text.lines[k])), U'…', paint);
            }
            emit(into);
        }
    }

    void arrow(const Row& row)
    {
        const char* paint = look(row.label.style).ansi;
        const bool outside = row.from == k_outside;
        const std::size_t to = x(static_cast<std::size_t>(row.to));
        const std::size_t from = outside ? k_time_columns : x(static_cast<std::size_t>(row.from));
        const bool rightwards = from < to;
        const std::size_t left = std::min(from, to);
        const std::size_t right = std::max(from, to);
        const char32_t fill = outside ? U'╌' : U'─';
        std::u32string span(right - left + 1, fill);
        if (rightwards) {
            span.front() = outside ? fill : U'├';
            span.back() = U'▶';
        } else {
            span.front() = U'◀';
            span.back() = U'┤';
        }
        canvas.put(left, span, paint);
        // The label sits in the middle, a space on each side.
        if (span.size() > 4) {
            const std::size_t room = span.size() - 4;
            std::u32string shown = cells(row.label.text);
            if (columns_of(shown) > room) {
                std::u32string spared =
                    spare_place(row.label, [&](std::u32string_view t) { return columns_of(t) <= room; });
                shown = spared.empty() ? cut(std::move(shown), room) : std::move(spared);
            }
            const std::u32string label = U" " + shown + U" ";
            canvas.put(left + (span.size() - columns_of(label)) / 2, label, paint);
        }
    }
};

TextDrawing::TextDrawing(const Plan& plan, const TextOptions& options)
    : painter_(std::make_unique<Painter>(plan, options))
{
}

TextDrawing::~TextDrawing() = default;

void TextDrawing::head(std::string& into) { painter_->header(into); }

void TextDrawing::row(const Row& row, std::string& into) { painter_->row(row, into); }

TextWriter::TextWriter(
    std::ostream& out, const Plan& plan, const TextOptions& options, const std::string& before)
    : out_(out)
    , drawing_(plan, options)
    , block_(before)
{
    drawing_.head(block_);
    out_.write(block_.data(), static_cast<std::streamsize>(block_.size()));
}

void TextWriter::row(const Row& row)
{
    block_.clear();
    drawing_.row(row, block_);
    out_.write(block_.data(), static_cast<std::streamsize>(block_.size()));
}

// Under the drawing, as its last row: what it cannot show.
bool TextWriter::finish(const Recorded& recorded)
{
    if (recorded.dropped > 0)
        out_ << "        " << dropped_text(recorded) << ": the drawing misses them\n";
    return true;
}

Drawings draw(
    const Trace& trace, const TextOptions& options, const Selection& selection, const LayoutOptions& layout)
{
    Selection chosen = selection;
    chosen.all = chosen.all || layout.all;
    const Plan plan = timeline::plan(trace, columns_that_fit(options.width), chosen);
    const Plan svg_plan = timeline::plan(trace, k_svg_columns, chosen);
    std::ostringstream text;
    std::ostringstream svg;
    std::ostringstream json;
    {
        TextWriter t(text, plan, options);
        SvgDrawing s(svg, svg_plan, nullptr);
        JsonDrawing j(json, plan, layout.all);
        write_run(trace.events, {{j}, {t, &plan}, {s, &svg_plan}}, layout);
    }
    return {text.str(), svg.str(), json.str()};
}

} // namespace timeline
