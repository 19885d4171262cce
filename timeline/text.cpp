// The diagram as text: a time column, then one fixed-width column per lane
// with its lifeline at the left edge; arrows run from lifeline to lifeline.

#include "draw.hpp"
#include "glyphs.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace timeline {

namespace {

    constexpr std::size_t k_time_columns = 8;
    // 24 columns hold a head such as "sleep 0.1 (123456)" whole, and enough
    // of a note ("writes "tovik 1 (pid 12") to tell two notes apart.
    constexpr std::size_t k_lane_min = 24;
    constexpr std::size_t k_lane_max = 40;
    // A note longer than its column goes on for this many lines, then is cut.
    constexpr std::size_t k_note_lines = 3;

    constexpr const char* k_bold = "1";

    // One line of the drawing, as code points, each with its colour.  One
    // canvas serves every line, so that a line costs no allocation.
    class Canvas {
    public:
        void clear()
        {
            chars_.clear();
            paints_.clear();
        }

        void put(std::size_t x, char32_t c, const char* paint = "") { put(x, std::u32string_view(&c, 1), paint); }

        void put(std::size_t x, std::u32string_view text, const char* paint = "")
        {
            if (chars_.size() < x + text.size()) {
                chars_.resize(x + text.size(), U' ');
                paints_.resize(x + text.size(), "");
            }
            for (std::size_t i = 0; i < text.size(); ++i) {
                chars_[x + i] = text[i];
                paints_[x + i] = paint;
            }
        }

        // Appends the line to `out`, without its trailing spaces.
        void render(std::string& out, bool colour) const
        {
            std::size_t end = chars_.size();
            while (end > 0 && chars_[end - 1] == U' ')
                --end;
            if (!colour) {
                for (std::size_t i = 0; i < end; ++i)
                    append_utf8(out, chars_[i]);
                out += '\n';
                return;
            }
            std::string_view current;
            for (std::size_t i = 0; i < end; ++i) {
                const std::string_view paint = chars_[i] == U' ' ? current : paints_[i];
                if (paint != current) {
                    out += "\x1b[0m";
                    if (!paint.empty())
                        out.append("\x1b[").append(paint).append("m");
                    current = paint;
                }
                append_utf8(out, chars_[i]);
            }
            if (!current.empty())
                out += "\x1b[0m";
            out += '\n';
        }

    private:
        std::u32string chars_;
        std::vector<const char*> paints_;
    };

    // Seven columns whatever the time, so that the lifeline never covers
    // it: fewer decimals as the seconds grow.
    std::u32string time_column(double seconds)
    {
        char text[32];
        const int decimals = seconds < 9999.9995 ? 3 : seconds < 99999.995 ? 2 : seconds < 999999.95 ? 1 : 0;
        (void)std::snprintf(text, sizeof text, "%7.*f ", decimals, seconds);
        return visible(std::string_view(text).substr(0, k_time_columns));
    }

    // A note in lines of at most `columns`, broken after a space where one is
    // near the end; the last of k_note_lines is cut with "…".
    std::vector<std::u32string> wrapped(std::u32string text, std::size_t columns)
    {
        std::vector<std::u32string> lines;
        columns = std::max<std::size_t>(columns, 1);
        while (text.size() > columns && lines.size() + 1 < k_note_lines) {
            // A space just past the column ends its line too, and is dropped:
            // kept, it would cover the next lane's lifeline.
            const std::size_t space = text.rfind(U' ', columns);
            const bool at_space = space != std::u32string::npos && space >= columns / 2;
            const std::size_t at = at_space ? std::min(space + 1, columns) : columns;
            lines.push_back(text.substr(0, at));
            text.erase(0, at_space && space == columns ? at + 1 : at);
        }
        lines.push_back(cut(std::move(text), columns));
        return lines;
    }

} // namespace

int columns_that_fit(int width)
{
    const auto room = static_cast<std::size_t>(std::max(width, 0));
    return static_cast<int>(
        std::max<std::size_t>(1, (room > k_time_columns ? room - k_time_columns : 0) / k_lane_min));
}

struct TextDrawing::State {
    std::ostream& out;
    const Plan& plan;
    TextOptions options;
    std::size_t columns = 0;
    std::size_t lane_width = 0;
    std::size_t width = 0;

    State(std::ostream& o, const Plan& p, const TextOptions& opts)
        : out(o)
        , plan(p)
        , options(opts)
        , columns(static_cast<std::size_t>(p.columns.count))
    {
        width = static_cast<std::size_t>(std::max(options.width, 1));
        lane_width = std::clamp(
            (width > k_time_columns ? width - k_time_columns : 0) / std::max<std::size_t>(columns, 1),
            k_lane_min, k_lane_max);
        if (columns == 0) {
            out << "(the trace holds no process)\n";
            return;
        }
        header();
    }

    std::size_t x(std::size_t column) const { return k_time_columns + column * lane_width; }

    // Room for a column's text; the last one may use the rest of the line.
    std::size_t room(std::size_t column) const
    {
        const std::size_t own = lane_width - 2;
        return column + 1 == columns ? (width > x(column) + 2 ? width - x(column) - 2 : 1) : own;
    }

    Canvas canvas; // the line being drawn
    std::string line; // and as UTF-8
    double time_shown = -1; // the time that `time_text` holds
    std::u32string time_text;

    // Writes the canvas out as a line, and clears it for the next.
    void emit()
    {
        line.clear();
        canvas.render(line, options.colour);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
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

    void header()
    {
        const auto heads = plan.heads();
        std::vector<std::size_t> widths;
        canvas.put(0, U"   time");
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string name =
                heads[c] != nullptr ? heads[c]->title() : std::to_string(plan.sharing()) + " others";
            const std::u32string shown = cut(visible(name), room(c) + 1);
            canvas.put(x(c), shown, k_bold);
            widths.push_back(shown.size());
        }
        emit();
        canvas.put(0, U"───────");
        for (std::size_t c = 0; c < columns; ++c)
            canvas.put(x(c), std::u32string(widths[c], U'─'));
        emit();
    }

    void lifelines(const Row& row, char32_t glyph)
    {
        for (std::size_t i = 0; i < row.alive.size() && i < columns; ++i)
            if (row.alive[i])
                canvas.put(x(i), glyph);
    }

    void row(const Row& row)
    {
        if (columns == 0)
            return;
        switch (row.shape) {
        case Shape::notes:
            return notes(row);
        case Shape::heads:
            lifelines(row, U'│');
            for (const Cell& cell : row.cells) {
                const auto col = static_cast<std::size_t>(cell.column);
                canvas.put(x(col), cut(visible(cell.note.text), room(col) + 1), k_bold);
            }
            break;
        case Shape::arrow:
            canvas.put(0, time_of(row.time));
            lifelines(row, U'│');
            arrow(row);
            break;
        case Shape::gap: {
            lifelines(row, U'┆');
            const auto first = std::find(row.alive.begin(), row.alive.end(), true);
            const std::size_t col =
                first == row.alive.end() ? 0 : static_cast<std::size_t>(first - row.alive.begin());
            canvas.put(
                x(col) + 2, cut(visible("~ " + row.label.text + " ~"), room(col)), look(Style::gap).ansi);
            break;
        }
        }
        emit();
    }

    // A row of notes, and the lines that its longer notes go on on.
    void notes(const Row& row)
    {
        std::vector<std::pair<const Cell*, std::vector<std::u32string>>> lines;
        std::size_t most = 1;
        for (const Cell& cell : row.cells) {
            lines.emplace_back(
                &cell, wrapped(visible(cell.note.text), room(static_cast<std::size_t>(cell.column))));
            most = std::max(most, lines.back().second.size());
        }
        for (std::size_t k = 0; k < most; ++k) {
            if (k == 0)
                canvas.put(0, time_of(row.time));
            lifelines(row, U'│');
            for (const auto& [cell, text] : lines)
                if (k < text.size())
                    canvas.put(
                        x(static_cast<std::size_t>(cell->column)) + 2, text[k], look(cell->note.style).ansi);
            emit();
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
        // The label sits in the middle, a space on each side.
        if (span.size() > 4) {
            const std::u32string label = U" " + cut(visible(row.label.text), span.size() - 4) + U" ";
            std::copy(label.begin(), label.end(),
                span.begin() + static_cast<long>((span.size() - label.size()) / 2));
        }
        canvas.put(left, span, paint);
    }
};

TextDrawing::TextDrawing(std::ostream& out, const Plan& plan, const TextOptions& options)
    : state_(std::make_unique<State>(out, plan, options))
{
}

TextDrawing::~TextDrawing() = default;

void TextDrawing::row(const Row& row) { state_->row(row); }

Drawings draw(
    const Trace& trace, const TextOptions& options, const Selection& selection, const LayoutOptions& layout)
{
    const Plan plan = timeline::plan(trace, columns_that_fit(options.width), selection);
    std::ostringstream text;
    std::ostringstream svg;
    std::FILE* body = std::tmpfile();
    {
        TextDrawing t(text, plan, options);
        SvgDrawing s(svg, plan, body);
        Layout l(plan, layout, [&](const Row& row) {
            t.row(row);
            s.row(row);
        });
        for (const Event& e : trace.events)
            l.take(e);
        l.finish();
        s.finish();
    }
    if (body != nullptr)
        (void)std::fclose(body);
    return {text.str(), svg.str()};
}

} // namespace timeline
