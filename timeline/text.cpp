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
    constexpr std::size_t k_lane_min = 14;
    constexpr std::size_t k_lane_max = 40;

    constexpr const char* k_bold = "1";

    // One line of the drawing, as code points, each with its colour.
    class Canvas {
    public:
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

        std::string render(bool colour) const
        {
            std::size_t end = chars_.size();
            while (end > 0 && chars_[end - 1] == U' ')
                --end;
            std::string out;
            std::string_view current;
            for (std::size_t i = 0; i < end; ++i) {
                const std::string_view paint = chars_[i] == U' ' ? current : paints_[i];
                if (colour && paint != current) {
                    out += "\x1b[0m";
                    if (!paint.empty())
                        out += "\x1b[" + std::string(paint) + "m";
                    current = paint;
                }
                out += utf8(std::u32string_view(&chars_[i], 1));
            }
            if (colour && !current.empty())
                out += "\x1b[0m";
            return out + "\n";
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

    class TextDrawing {
    public:
        TextDrawing(const Diagram& diagram, const TextOptions& options)
            : d_(diagram)
            , options_(options)
        {
            const std::size_t lanes = std::max<std::size_t>(d_.lanes.size(), 1);
            const std::size_t width = static_cast<std::size_t>(std::max(options.width, 1));
            lane_width_ = std::clamp(
                (width > k_time_columns ? width - k_time_columns : 0) / lanes, k_lane_min, k_lane_max);
            width_ = std::max(width, k_time_columns + lanes * lane_width_);
        }

        void run(std::ostream& out) const
        {
            if (d_.lanes.empty()) {
                out << "(the trace holds no process)\n";
                return;
            }
            out << header();
            for (const Row& row : d_.rows)
                out << line(row).render(options_.colour);
        }

    private:
        const Diagram& d_;
        TextOptions options_;
        std::size_t lane_width_ = 0;
        std::size_t width_ = 0;

        std::size_t x(std::size_t lane) const { return k_time_columns + lane * lane_width_; }

        // Room for a lane's text; the last lane may use the rest of the line.
        std::size_t room(std::size_t lane) const
        {
            const std::size_t own = lane_width_ - 2;
            return lane + 1 == d_.lanes.size() ? std::max(own, width_ - x(lane) - 2) : own;
        }

        std::string header() const
        {
            Canvas names;
            Canvas rule;
            names.put(0, U"   time");
            rule.put(0, U"───────");
            for (std::size_t i = 0; i < d_.lanes.size(); ++i) {
                const std::string name = d_.lanes[i].title();
                names.put(x(i), cut(visible(name), room(i) + 1), k_bold);
                rule.put(x(i), std::u32string(std::min(room(i) + 1, visible(name).size()), U'─'));
            }
            return names.render(options_.colour) + rule.render(options_.colour);
        }

        void lifelines(Canvas& c, const Row& row, char32_t glyph) const
        {
            for (std::size_t i = 0; i < d_.lanes.size(); ++i)
                if (row.alive[i])
                    c.put(x(i), std::u32string(1, glyph));
        }

        Canvas line(const Row& row) const
        {
            Canvas c;
            switch (row.shape) {
            case Shape::notes:
                c.put(0, time_column(row.time));
                lifelines(c, row, U'│');
                for (std::size_t i = 0; i < row.notes.size(); ++i) {
                    const Note& n = row.notes[i];
                    if (!n.text.empty())
                        c.put(x(i) + 2, cut(visible(n.text), room(i)), look(n.style).ansi);
                }
                break;
            case Shape::arrow:
                c.put(0, time_column(row.time));
                lifelines(c, row, U'│');
                arrow(c, row);
                break;
            case Shape::gap: {
                lifelines(c, row, U'┆');
                const auto first = std::find(row.alive.begin(), row.alive.end(), true);
                const std::size_t lane =
                    first == row.alive.end() ? 0 : static_cast<std::size_t>(first - row.alive.begin());
                c.put(x(lane) + 2, visible("~ " + row.label.text + " ~"), look(Style::gap).ansi);
                break;
            }
            }
            return c;
        }

        void arrow(Canvas& c, const Row& row) const
        {
            const char* paint = look(row.label.style).ansi;
            const std::size_t to = x(static_cast<std::size_t>(row.to));
            const std::size_t from =
                row.from == k_outside ? k_time_columns : x(static_cast<std::size_t>(row.from));
            const bool rightwards = from < to;
            const std::size_t left = std::min(from, to);
            const std::size_t right = std::max(from, to);
            const char32_t fill = row.dashed ? U'╌' : U'─';
            std::u32string span(right - left + 1, fill);
            if (rightwards) {
                span.front() = row.dashed ? fill : U'├';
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
            c.put(left, span, paint);
        }
    };

} // namespace

void draw_text(std::ostream& out, const Diagram& diagram, const TextOptions& options)
{
    TextDrawing(diagram, options).run(out);
}

std::string draw_text(const Diagram& diagram, const TextOptions& options)
{
    std::ostringstream out;
    draw_text(out, diagram, options);
    return out.str();
}

} // namespace timeline
