// The diagram as one standalone SVG sequence diagram: lane headers, dashed
// lifelines, arrows with their labels, and a time axis on the left that
// shows a folded idle stretch as a break.  No scripts, no outside files;
// its text stays text, so it can be selected and searched.

#include "drawing/blocks.hpp"
#include "drawing/draw.hpp"
#include "drawing/looks.hpp"
#include "format.hpp"
#include "glyphs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace timeline {

namespace {

    constexpr int k_axis = 70; // the time axis, left of the lanes
    constexpr int k_lane = 250;
    constexpr int k_header = 48;
    constexpr int k_row = 22;
    constexpr int k_gap = 34;
    constexpr int k_overflow = 260; // room right of the last lane for its long notes
    constexpr std::size_t k_note_columns = 32; // what fits in a lane at 12px monospace, about 7px each
    constexpr std::size_t k_head_columns = k_note_columns - 2; // in a head's box, in bold
    constexpr int k_line = 15; // a note's further lines
    constexpr double k_glyph = 7.25; // a glyph's advance at 12px: DejaVu Sans Mono's, 0.602 em, and Menlo's
    constexpr int k_head = 8; // an arrowhead's length, at a line's width of 1
    constexpr std::size_t k_bottoms = 64; // rows back that a message's arrow may start

    // Text as XML takes it: visible code points, with its markup characters
    // escaped.  Written in place, at most six bytes a code point ("&quot;"):
    // the SVG is mostly notes, and appending byte by byte was most of it.
    void append_escaped(std::string& out, std::u32string_view text)
    {
        const std::size_t at = out.size();
        out.resize(at + text.size() * 6);
        char* p = out.data() + at;
        const auto put = [&p](std::string_view s) {
            std::copy(s.begin(), s.end(), p);
            p += s.size();
        };
        for (const char32_t c : text) {
            if (c == k_wide_tail)
                continue; // a title cut to a terminal's cells
            if (c < 0x80) {
                switch (c) {
                case U'&':
                    put("&amp;");
                    break;
                case U'<':
                    put("&lt;");
                    break;
                case U'>':
                    put("&gt;");
                    break;
                case U'"':
                    put("&quot;");
                    break;
                default:
                    *p++ = static_cast<char>(c);
                }
            } else {
                p = encode_utf8(p, c);
            }
        }
        out.resize(static_cast<std::size_t>(p - out.data()));
    }

    std::string escaped(std::u32string_view text)
    {
        std::string out;
        append_escaped(out, text);
        return out;
    }

    std::string escaped(const std::string& text) { return escaped(visible(text)); }

    // Hands each line of a whole note, of `columns` code points at most, to
    // `take`: broken at a space in the line's second half where there is
    // one, which is dropped, else at the width; never inside a word that fits.
    template <typename Take> void each_line(std::u32string_view note, std::size_t columns, Take&& take)
    {
        columns = std::max<std::size_t>(columns, 2);
        while (note.size() > columns) {
            const std::size_t space = note.rfind(U' ', columns);
            const bool at_space = space != std::u32string_view::npos && space >= columns / 2;
            const std::size_t at = at_space ? space : columns;
            take(note.substr(0, at));
            note.remove_prefix(at_space ? at + 1 : at);
        }
        take(note);
    }

    std::size_t line_count(std::u32string_view note, std::size_t columns)
    {
        std::size_t count = 0;
        each_line(note, columns, [&](std::u32string_view) { ++count; });
        return count;
    }

    // Appends `pattern` to `out`, each "%d" and "%s" in it replaced by the
    // next value: every row writes a few elements, and snprintf parses its
    // format anew each time.
    struct Value {
        Value(int n)
            : number(n)
        {
        }
        Value(const char* s)
            : text(s)
        {
        }
        int number = 0;
        const char* text = nullptr;
    };

    void append(std::string& out, std::string_view pattern, std::initializer_list<Value> values)
    {
        auto value = values.begin();
        for (std::size_t at = 0; at < pattern.size();) {
            const std::size_t mark = pattern.find('%', at);
            out.append(pattern.substr(at, mark - at));
            if (mark == std::string_view::npos || mark + 1 == pattern.size() || value == values.end())
                return;
            if (pattern[mark + 1] == 's') {
                out += value->text;
            } else {
                std::array<char, 16> digits{};
                const auto [end, error] =
                    std::to_chars(digits.data(), digits.data() + digits.size(), value->number);
                out.append(
                    digits.data(), error == std::errc() ? static_cast<std::size_t>(end - digits.data()) : 0);
            }
            ++value;
            at = mark + 2;
        }
    }

    // As long as it needs to be: a label is never cut inside its tag.
    std::string format(const char* pattern, auto... values)
    {
        std::array<char, 256> small{};
        const int size = std::snprintf(small.data(), small.size(), pattern, values...);
        if (size >= 0 && static_cast<std::size_t>(size) < small.size())
            return std::string(small.data(), static_cast<std::size_t>(size));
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
line.input { stroke: #2550a0; }
line.outside { stroke-dasharray: 6 3; }
text.output { fill: #2a7a2a; } text.input { fill: #2550a0; }
text.error { fill: #b02020; } text.end { fill: #7a2a8a; font-weight: bold; }
text.gap { fill: #888; font-style: italic; }
text.critical { font-weight: bold; } line.critical { stroke-width: 2; }
rect.busy { fill: #c9d8ea; }
#head-fork path { fill: #1b7f8c; } #head-signal path { fill: #a86400; } #head-input path { fill: #2550a0; }
</style>
)";

    int lane_x(int column) { return k_axis + 20 + column * k_lane; }

} // namespace

struct SvgDrawing::Document {
    std::ostream& out;
    const Plan& plan;
    std::FILE* body;
    // Without a body file, rows go straight to `out` after a start whose
    // height is written last, over its first form: the numbers have room
    // for any height, in spaces the document ignores.
    bool direct;
    std::streampos start;
    int columns;
    int y = 0; // where the next row begins: under the heads at first
    int axis_from = 0;
    // The bottoms of the last rows placed, newest last, for a message's
    // arrow to slant from the row of its write.
    std::deque<int> bottoms;
    bool failed = false;
    int error = 0; // why the body failed, where it did
    std::vector<int> life_from; // by column: where its lifeline's stretch began, or -1
    std::unique_ptr<Block> one; // for a row at a time
    const Concurrency* at_work = nullptr; // with --summary: a band by the axis

    Document(std::ostream& o, const Plan& p, std::FILE* b)
        : out(o)
        , plan(p)
        , body(b)
        , direct(b == nullptr)
        , start(o.tellp())
        , columns(p.columns.count)
        , life_from(static_cast<std::size_t>(std::max(p.columns.count, 0)), -1)
    {
        axis_from = top_heads_height() + 16;
        y = axis_from + 10;
        direct = direct && start != std::streampos(-1);
        failed = !direct && body == nullptr;
        if (direct)
            out << opening(0);
    }

    // Rows, a batch's block at a time: into `out`, or the body.
    void write(std::string_view rows)
    {
        if (direct)
            out.write(rows.data(), static_cast<std::streamsize>(rows.size()));
        else if (!failed && std::fwrite(rows.data(), 1, rows.size(), body) != rows.size())
            fail();
    }

    void fail()
    {
        error = errno;
        failed = true;
    }

    std::size_t note_columns(int column) const
    {
        return column + 1 == columns ? k_note_columns * 2 : k_note_columns;
    }

    // One line for each stretch of a lifeline, drawn into `into` when the
    // stretch ends, at the top of the row at `y`.
    void lifelines(const Row* row, std::string& into)
    {
        for (int c = 0; c < columns; ++c) {
            const auto column = static_cast<std::size_t>(c);
            const bool alive = row != nullptr && column < row->alive.size() && row->alive[column];
            int& from = life_from[column];
            if (alive && from < 0)
                from = y;
            if (!alive && from >= 0) {
                append(into, "<line class=\"life\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
                    {lane_x(c), from, lane_x(c), y});
                from = -1;
            }
        }
    }

    // A lane's head: its title whole, in a box of as many lines as it
    // takes, at the top or where its column changes hands.
    static std::string head(int column, int top, const std::string& title)
    {
        const std::u32string text = visible(title);
        std::string out = format(R"(<rect class="head" x="%d" y="%d" width="%d" height="%d" rx="4"/>)",
                              lane_x(column) - 10, top, k_lane - 20, head_height(title) - 6) +
            "\n" + format(R"(<text class="head" x="%d" y="%d">)", lane_x(column) - 2, top + 18);
        bool first = true;
        each_line(text, k_head_columns, [&](std::u32string_view line) {
            if (!first)
                out += format(R"(<tspan x="%d" dy="%d">)", lane_x(column) - 2, k_line);
            append_escaped(out, line);
            if (!first)
                out += "</tspan>";
            first = false;
        });
        return out + "</text>\n";
    }

    // The room a head takes, its box and the space under it.
    static int head_height(const std::string& title)
    {
        return k_header - 16 + static_cast<int>(line_count(visible(title), k_head_columns) - 1) * k_line;
    }

    // The heads at the top: the tallest decides where the rows begin.
    int top_heads_height() const
    {
        int most = 0;
        const auto heads = plan.heads();
        for (int c = 0; c < columns; ++c)
            most = std::max(most, head_height(top_title(heads[static_cast<std::size_t>(c)])));
        return most;
    }

    std::string top_title(const Lane* lane) const
    {
        return lane != nullptr ? lane->title() : std::to_string(plan.sharing()) + " others";
    }

    // The document's start, as long for any `height`.
    std::string opening(int height) const
    {
        const int width = k_axis + 20 + std::max(columns, 1) * k_lane + k_overflow;
        // Spaces after a number, so that the opening keeps its length whatever
        // the height, and can be written again in place once it is known.
        const auto padding = [](long number) {
            std::array<char, 24> digits{};
            const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
            return &"          "[std::min<std::ptrdiff_t>(end - digits.data(), 10)];
        };
        // Its size is its viewBox's, so that its text is read at 100 % as
        // the style sets it: a wide run scrolls rather than shrinks.
        // xml:space keeps runs of spaces in the notes, as the program wrote them.
        std::string text = format(
            R"(<svg xmlns="http://www.w3.org/2000/svg" xml:space="preserve" width="%d" height="%d"%s viewBox="0 0 %d %d"%s>)",
            width, height, padding(height), width, height, padding(height));
        text += "\n<title>timeline</title>\n";
        text += k_style;
        text += R"(<defs>
<marker id="head-fork" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z"/></marker>
<marker id="head-signal" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z"/></marker>
<marker id="head-input" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z"/></marker>
</defs>
)";
        text += format(
            R"(<rect x="0" y="0" width="%d" height="%d"%s fill="#ffffff"/>)", width, height, padding(height));
        text += "\n";
        text +=
            format(R"(<text class="time head" x="%d" y="28" text-anchor="end">seconds</text>)", k_axis - 8);
        text += "\n";
        if (columns == 0)
            text +=
                format(R"(<text class="gap" x="%d" y="28">(the trace holds no process)</text>)", k_axis + 8) +
                "\n";
        const auto heads = plan.heads();
        for (int c = 0; c < columns; ++c)
            text += head(c, 10, top_title(heads[static_cast<std::size_t>(c)]));
        return text;
    }

    // The rows' end, and the document's start, now that its height is known.
    bool finish()
    {
        std::string end;
        lifelines(nullptr, end);
        append(end, "<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
            {k_axis, axis_from, k_axis, y + 10});
        write(end);
        if (direct) {
            out.seekp(start);
            out << opening(y + 20);
            out.seekp(0, std::ios::end);
        } else {
            if (!failed && (std::fflush(body) != 0 || std::fseek(body, 0, SEEK_SET) != 0))
                fail();
            // Rows lost: no document, rather than one that looks whole.
            if (failed)
                return false;
            out << opening(y + 20);
            std::array<char, 1 << 16> chunk{};
            for (std::size_t n = 0; (n = std::fread(chunk.data(), 1, chunk.size(), body)) > 0;)
                out.write(chunk.data(), static_cast<std::streamsize>(n));
            if (std::ferror(body) != 0)
                fail();
        }
        out << "</svg>\n";
        return !failed;
    }
};

// A batch of rows: measured, placed in the batches' order, drawn into a
// block of its own, and written in that order.  Only placing and writing
// need the drawing's state; measuring and drawing, most of the work, can
// go on for several batches at once.
struct SvgDrawing::Block::Parts {
    const Document& drawing;
    std::span<const Row> rows;
    std::vector<std::vector<std::u32string>> shown; // by row, its notes, as code points
    std::vector<int> heights; // by row
    std::vector<int> tops; // by row, once placed
    std::vector<int> axes; // by row: where the axis before a gap began
    std::vector<int> starts; // by row: where its arrow begins, for a message the row of its write
    std::vector<std::string> before; // by row: the lifelines that end at it
    std::string block;

    explicit Parts(const Document& d)
        : drawing(d)
    {
    }

    int height_of(const Row& row, const std::vector<std::u32string>& notes) const
    {
        if (row.shape == Shape::gap)
            return k_gap;
        if (row.shape == Shape::heads) {
            int most = 0;
            for (const Cell& cell : row.cells)
                most = std::max(most, Document::head_height(cell.note.text));
            return most + 4;
        }
        std::size_t lines = 1;
        for (std::size_t i = 0; i < row.cells.size(); ++i)
            lines = std::max(lines, line_count(notes[i], drawing.note_columns(row.cells[i].column)));
        return k_row + static_cast<int>(lines - 1) * k_line;
    }

    // Beside the axis, as wide as the share of the peak at work at the row's time.
    void busy(const Row& row, int top, int height)
    {
        constexpr int k_widest = 14;
        const Concurrency* c = drawing.at_work;
        if (c == nullptr || c->peak == 0 || row.shape == Shape::heads)
            return;
        const int count = c->at(row.time);
        if (count > 0)
            append(block, "<rect class=\"busy\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>\n",
                {k_axis + 2, top, std::max(1, k_widest * count / c->peak), height});
    }

    void time(const Row& row, int mid)
    {
        append(block, "<text class=\"time\" x=\"%d\" y=\"%d\" text-anchor=\"end\">", {k_axis - 8, mid + 4});
        append_fixed(block, row.time, 3);
        block += "</text>\n";
    }

    // A note whole, its lines one under the other.
    void notes(const Row& row, const std::vector<std::u32string>& notes, int top)
    {
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            const Cell& cell = row.cells[i];
            const std::u32string_view all = notes[i];
            const std::size_t columns_here = drawing.note_columns(cell.column);
            append(block, "<text class=\"%s%s\" x=\"%d\" y=\"%d\">",
                {look(cell.note.style).css, cell.critical ? " critical" : "", lane_x(cell.column) + 8,
                    top + k_row / 2 + 4});
            bool first = true;
            each_line(all, columns_here, [&](std::u32string_view line) {
                if (!first)
                    append(block, "<tspan x=\"%d\" dy=\"%d\">", {lane_x(cell.column) + 8, k_line});
                append_escaped(block, line);
                if (!first)
                    block += "</tspan>";
                first = false;
            });
            block += "</text>\n";
        }
    }

    // Where an arrow from outside starts: at the time axis, dashed.
    // A message's arrow slants down from the row of its write.
    void arrow(const Row& row, int start, int mid)
    {
        const int to = lane_x(row.to);
        const bool outside = row.from == k_outside;
        const int from = outside ? k_axis + 4 : lane_x(row.from);
        const char* style = look(row.label.style).css;
        block += format(
            R"svg(<line class="%s%s%s" x1="%d" y1="%d" x2="%d" y2="%d" marker-end="url(#head-%s)"/>)svg",
            style, outside ? " outside" : "", row.critical ? " critical" : "", from, start, to, mid,
            row.label.style == Style::fork        ? "fork"
                : row.label.style == Style::input ? "input"
                                                  : "signal");
        block += "\n";
        // The label sits by the sender, above a level arrow and under a
        // slanted one's end, in its own row, clear of the notes in the rows
        // it crosses; it is whole, and ends short of the head, past the
        // tail if it must.
        const int toward = to > from ? 1 : -1;
        const int centre = start != mid     ? to - toward * std::min(k_lane / 3, std::abs(to - from) / 2)
            : std::abs(to - from) <= k_lane ? (from + to) / 2
                                            : from + toward * k_lane / 2;
        const int width =
            static_cast<int>(static_cast<double>(columns_of(cells(row.label.text))) * k_glyph + 1);
        const int head = k_head * (row.critical ? 2 : 1) + 3;
        const int left = toward > 0 ? std::min(centre - width / 2, to - head - width)
                                    : std::max(centre - width / 2, to + head);
        const int label_y = start != mid ? mid + k_row / 2 : mid - 5;
        block += format(R"(<text class="%s" x="%d" y="%d">%s</text>)", style, left, label_y,
            escaped(row.label.text).c_str());
        block += "\n";
    }

    // The axis breaks at a gap: two zigzags with the idle time between.
    void gap(const Row& row, int top, int h, int axis_from)
    {
        block += format(
            R"(<line class="axis" x1="%d" y1="%d" x2="%d" y2="%d"/>)", k_axis, axis_from, k_axis, top + 6);
        block += "\n";
        for (const int z : {top + 6, top + h - 6}) {
            block += format(
                R"(<path class="break" d="M %d %d l 6 -4 l 8 8 l 8 -8 l 8 8 l 6 -4"/>)", k_axis - 18, z);
            block += "\n";
        }
        block += format(R"(<text class="gap" x="%d" y="%d">%s</text>)", lane_x(0) + 8, top + h / 2 + 4,
            escaped(row.label.text).c_str());
        block += "\n";
    }
};

SvgDrawing::Block::Block(const SvgDrawing& drawing)
    : parts_(std::make_unique<Parts>(*drawing.document_))
{
}

SvgDrawing::Block::~Block() = default;

void SvgDrawing::Block::measure(std::span<const Row> rows)
{
    Parts& b = *parts_;
    b.rows = rows;
    if (b.shown.size() < rows.size())
        b.shown.resize(rows.size());
    b.heights.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        std::vector<std::u32string>& notes = b.shown[r];
        if (notes.size() < row.cells.size())
            notes.resize(row.cells.size());
        for (std::size_t i = 0; i < row.cells.size(); ++i)
            visible(row.cells[i].note.text, notes[i]);
        b.heights[r] = b.height_of(row, notes);
    }
}

void SvgDrawing::Block::place(SvgDrawing& drawing)
{
    Parts& b = *parts_;
    Document& d = *drawing.document_;
    const std::size_t n = b.rows.size();
    b.tops.resize(n);
    b.axes.resize(n);
    b.starts.resize(n);
    if (b.before.size() < n)
        b.before.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        b.before[r].clear();
        d.lifelines(&b.rows[r], b.before[r]);
        b.tops[r] = d.y;
        b.axes[r] = d.axis_from;
        // A message's arrow starts under its write's note, clear of its text.
        const std::size_t since = b.rows[r].since;
        b.starts[r] =
            since > 0 && since <= d.bottoms.size() ? d.bottoms[d.bottoms.size() - since] : d.y + k_row / 2;
        d.bottoms.push_back(d.y + b.heights[r] - 4);
        if (d.bottoms.size() > k_bottoms)
            d.bottoms.pop_front();
        if (b.rows[r].shape == Shape::gap)
            d.axis_from = d.y + b.heights[r] - 6;
        d.y += b.heights[r];
    }
}

void SvgDrawing::Block::draw()
{
    Parts& b = *parts_;
    b.block.clear();
    for (std::size_t r = 0; r < b.rows.size(); ++r) {
        const Row& row = b.rows[r];
        const int top = b.tops[r];
        const int mid = top + k_row / 2;
        b.block += b.before[r];
        b.busy(row, top, b.heights[r]);
        switch (row.shape) {
        case Shape::gap:
            b.gap(row, top, b.heights[r], b.axes[r]);
            break;
        case Shape::heads:
            for (const Cell& cell : row.cells)
                b.block += Document::head(cell.column, top + 4, cell.note.text);
            break;
        case Shape::notes:
            b.time(row, mid);
            b.notes(row, b.shown[r], top);
            break;
        case Shape::arrow:
            b.time(row, mid);
            b.arrow(row, b.starts[r], mid);
            break;
        }
    }
}

void SvgDrawing::Block::write(SvgDrawing& drawing) { drawing.document_->write(parts_->block); }

SvgDrawing::SvgDrawing(std::ostream& out, const Plan& plan, std::FILE* body)
    : document_(std::make_unique<Document>(out, plan, body))
{
}

SvgDrawing::~SvgDrawing() = default;

void SvgDrawing::show_at_work(const Concurrency& at_work) { document_->at_work = &at_work; }

void SvgDrawing::row(const Row& row)
{
    if (!document_->one)
        document_->one = std::make_unique<Block>(*this);
    Block& one = *document_->one;
    one.measure(std::span(&row, 1));
    one.place(*this);
    one.draw();
    one.write(*this);
}

bool SvgDrawing::finish(const Recorded& /*recorded*/) { return document_->finish(); }

int SvgDrawing::body_error() const { return document_->error; }

} // namespace timeline
