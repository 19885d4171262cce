// The diagram as one standalone SVG sequence diagram: lane headers, dashed
// lifelines, arrows with their labels, and a time axis on the left that
// shows a folded idle stretch as a break.  No scripts, no outside files;
// its text stays text, so it can be selected and searched.

#include "draw.hpp"
#include "glyphs.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace timeline {

namespace {

    constexpr int k_axis = 70; // the time axis, left of the lanes
    constexpr int k_lane = 250;
    constexpr int k_header = 48;
    constexpr int k_row = 22;
    constexpr int k_gap = 34;
    constexpr int k_overflow = 260; // room right of the last lane for its long notes
    constexpr std::size_t k_note_columns = 32; // what fits in a lane at 12px monospace, about 7px each

    std::string escaped(const std::string& text)
    {
        std::string out;
        for (const char c : utf8(visible(text))) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
            }
        }
        return out;
    }

    std::string cut_text(const std::string& text, std::size_t columns)
    {
        return utf8(cut(visible(text), columns));
    }

    // As long as it needs to be: a label is never cut inside its tag.
    std::string format(const char* pattern, auto... values)
    {
        const int size = std::snprintf(nullptr, 0, pattern, values...);
        std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
        (void)std::snprintf(text.data(), text.size(), pattern, values...);
        text.pop_back();
        return text;
    }

    constexpr const char* k_style = R"(<style>
text { font-family: "DejaVu Sans Mono", Menlo, Consolas, monospace; font-size: 12px; fill: #222; }
.head { font-weight: bold; }
rect.head { fill: #eef2f7; stroke: #8a9bb0; }
.time { fill: #666; }
line.life { stroke: #8a9bb0; stroke-dasharray: 4 3; }
line.axis { stroke: #999; }
path.break { fill: none; stroke: #999; stroke-width: 1.5; }
line.fork { stroke: #1b7f8c; } text.fork { fill: #1b7f8c; }
line.signal { stroke: #a86400; } text.signal { fill: #a86400; }
line.outside { stroke-dasharray: 6 3; }
text.output { fill: #2a7a2a; } text.input { fill: #2550a0; }
text.error { fill: #b02020; } text.end { fill: #7a2a8a; font-weight: bold; }
text.gap { fill: #888; font-style: italic; }
#head-fork path { fill: #1b7f8c; } #head-signal path { fill: #a86400; }
</style>
)";

} // namespace

void draw_svg(std::ostream& out, const Diagram& d)
{
    const int lanes = static_cast<int>(d.lanes.size());
    const auto lane_x = [](int lane) { return k_axis + 20 + lane * k_lane; };
    int height = k_header + 10;
    for (const Row& row : d.rows)
        height += row.shape == Shape::gap ? k_gap : k_row;
    height += 10;
    const int width = k_axis + 20 + std::max(lanes, 1) * k_lane + k_overflow;

    // xml:space keeps runs of spaces in the notes, as the program wrote them.
    out << format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" xml:space="preserve" width="%d" height="%d" viewBox="0 0 %d %d">)",
        width, height, width, height);
    out << "\n<title>timeline</title>\n";
    out << k_style;
    out << R"(<defs>
<marker id="head-fork" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z"/></marker>
<marker id="head-signal" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z"/></marker>
</defs>
)";
    out << format(R"(<rect x="0" y="0" width="%d" height="%d" fill="#ffffff"/>)", width, height) + "\n";
    out << format(R"(<text class="time head" x="%d" y="28" text-anchor="end">seconds</text>)", k_axis - 8) +
            "\n";
    for (int i = 0; i < lanes; ++i) {
        const Lane& l = d.lanes[static_cast<std::size_t>(i)];
        out << format(R"(<rect class="head" x="%d" y="10" width="%d" height="26" rx="4"/>)", lane_x(i) - 10,
                   k_lane - 20) +
                "\n";
        out << format(R"(<text class="head" x="%d" y="28">%s</text>)", lane_x(i) - 2,
                   escaped(cut_text(l.title(), k_note_columns - 2)).c_str()) +
                "\n";
    }

    int y = k_header + 10;
    std::string axis_breaks;
    int axis_from = k_header;
    for (const Row& row : d.rows) {
        const int h = row.shape == Shape::gap ? k_gap : k_row;
        const int mid = y + h / 2;
        for (int i = 0; i < lanes; ++i)
            if (row.alive[static_cast<std::size_t>(i)])
                out << format(R"(<line class="life" x1="%d" y1="%d" x2="%d" y2="%d"/>)", lane_x(i), y,
                           lane_x(i), y + h) +
                        "\n";
        if (row.shape == Shape::gap) {
            // The axis breaks here: two zigzags with the idle time between.
            out << format(R"(<line class="axis" x1="%d" y1="%d" x2="%d" y2="%d"/>)", k_axis, axis_from,
                       k_axis, y + 6) +
                    "\n";
            for (const int z : {y + 6, y + h - 6})
                axis_breaks += format(R"(<path class="break" d="M %d %d l 6 -4 l 8 8 l 8 -8 l 8 8 l 6 -4"/>)",
                                   k_axis - 18, z) +
                    "\n";
            out << format(R"(<text class="gap" x="%d" y="%d">%s</text>)", lane_x(0) + 8, mid + 4,
                       escaped(row.label.text).c_str()) +
                    "\n";
            axis_from = y + h - 6;
        } else {
            out << format(R"(<text class="time" x="%d" y="%d" text-anchor="end">%.3f</text>)", k_axis - 8,
                       mid + 4, row.time) +
                    "\n";
        }
        if (row.shape == Shape::notes) {
            for (int i = 0; i < lanes; ++i) {
                const Note& n = row.notes[static_cast<std::size_t>(i)];
                if (n.text.empty())
                    continue;
                const std::size_t room = i + 1 == lanes ? k_note_columns * 2 : k_note_columns;
                out << format(R"(<text class="%s" x="%d" y="%d">%s</text>)", look(n.style).css, lane_x(i) + 8,
                           mid + 4, escaped(cut_text(n.text, room)).c_str()) +
                        "\n";
            }
        } else if (row.shape == Shape::arrow) {
            const int to = lane_x(row.to);
            const int from = row.from == k_outside ? k_axis + 4 : lane_x(row.from);
            const char* style = look(row.label.style).css;
            out << format(
                       R"svg(<line class="%s%s" x1="%d" y1="%d" x2="%d" y2="%d" marker-end="url(#head-%s)"/>)svg",
                       style, row.dashed ? " outside" : "", from, mid, to, mid,
                       row.label.style == Style::fork ? "fork" : "signal") +
                    "\n";
            // The label sits by the sender, clear of the lifelines the arrow crosses.
            const int label_x =
                std::abs(to - from) <= k_lane ? (from + to) / 2 : from + (to > from ? 1 : -1) * k_lane / 2;
            out << format(R"(<text class="%s" x="%d" y="%d" text-anchor="middle">%s</text>)", style, label_x,
                       mid - 3, escaped(row.label.text).c_str()) +
                    "\n";
        }
        y += h;
    }
    out << format(R"(<line class="axis" x1="%d" y1="%d" x2="%d" y2="%d"/>)", k_axis, axis_from, k_axis, y) +
            "\n";
    out << axis_breaks;
    out << "</svg>\n";
}

std::string draw_svg(const Diagram& diagram)
{
    std::ostringstream out;
    draw_svg(out, diagram);
    return out.str();
}

} // namespace timeline
