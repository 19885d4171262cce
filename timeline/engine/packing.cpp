#include "engine/packing.hpp"

namespace timeline {

namespace {

    // An event's fields but its texts and its sources, which follow it;
    // the widest first, so that it holds no padding but at its end.
    struct PackedEvent {
        double time;
        std::size_t line;
        std::size_t ends_wait;
        long result;
        double seconds;
        double asked;
        double caused_at;
        pid_t pid;
        pid_t other;
        std::uint32_t life;
        std::uint32_t other_life;
        int fd;
        int count;
        std::uint32_t sources;
        std::uint32_t signal;
        std::uint32_t text;
        std::uint32_t path;
        std::uint32_t error;
        std::uint8_t kind;
        std::uint8_t fate;
        std::uint8_t origin;
        bool woke;
        bool caused;
    };

} // namespace

void pack(const Event& e, std::string& into)
{
    const auto byte = [](auto value) { return static_cast<std::uint8_t>(value); };
    packed::put(into,
        PackedEvent{e.time, e.line, e.ends_wait, e.result, e.seconds, e.asked, e.caused_at.value_or(0), e.pid,
            e.other, e.life, e.other_life, e.fd, e.count, packed::size32(e.sources.size()),
            packed::size32(e.signal.size()), packed::size32(e.text.size()), packed::size32(e.path.size()),
            packed::size32(e.error.size()), byte(e.kind), byte(e.fate), byte(e.origin), e.woke,
            e.caused_at.has_value()});
    into.append(e.signal).append(e.text).append(e.path).append(e.error);
    for (const Source& source : e.sources)
        packed::put(into, source);
}

void unpack(std::string_view& from, Event& e)
{
    const auto head = packed::get<PackedEvent>(from);
    e.kind = static_cast<Kind>(head.kind);
    e.pid = head.pid;
    e.time = head.time;
    e.line = head.line;
    e.ends_wait = head.ends_wait;
    e.other = head.other;
    e.life = head.life;
    e.other_life = head.other_life;
    e.fd = head.fd;
    e.result = head.result;
    e.seconds = head.seconds;
    e.asked = head.asked;
    e.count = head.count;
    e.fate = static_cast<Fate>(head.fate);
    e.woke = head.woke;
    e.origin = static_cast<Origin>(head.origin);
    packed::get_text(from, head.signal, e.signal);
    packed::get_text(from, head.text, e.text);
    packed::get_text(from, head.path, e.path);
    packed::get_text(from, head.error, e.error);
    e.caused_at = head.caused ? std::optional(head.caused_at) : std::nullopt;
    e.sources.resize(head.sources);
    for (Source& source : e.sources)
        source = packed::get<Source>(from);
}

namespace {

    // A row's fields but its label's text, its lifelines and its cells,
    // which follow it in that order.
    struct PackedRow {
        Shape shape;
        double time;
        int from;
        int to;
        std::size_t since;
        bool critical;
        Style label_style;
        std::size_t label_quoted;
        std::size_t label_quoted_end;
        std::size_t label_aside;
        std::uint32_t label;
        std::uint32_t columns;
        std::uint32_t cells;
    };

    // A cell's fields but its note's text, which follows it.
    struct PackedCell {
        int column;
        Style style;
        bool critical;
        std::size_t quoted;
        std::size_t quoted_end;
        std::size_t aside;
        std::uint32_t text;
    };

} // namespace

void pack(const Row& row, std::string& into)
{
    using packed::size32;
    packed::put(into,
        PackedRow{row.shape, row.time, row.from, row.to, row.since, row.critical, row.label.style,
            row.label.quoted, row.label.quoted_end, row.label.aside, size32(row.label.text.size()),
            size32(row.alive.size()), size32(row.cells.size())});
    into.append(row.label.text);
    for (const bool alive : row.alive)
        into.push_back(alive ? '\1' : '\0');
    for (const Cell& cell : row.cells) {
        packed::put(into,
            PackedCell{cell.column, cell.note.style, cell.critical, cell.note.quoted, cell.note.quoted_end,
                cell.note.aside, size32(cell.note.text.size())});
        into.append(cell.note.text);
    }
}

void unpack(std::string_view& from, Row& row)
{
    const auto head = packed::get<PackedRow>(from);
    row.shape = head.shape;
    row.time = head.time;
    row.from = head.from;
    row.to = head.to;
    row.since = head.since;
    row.critical = head.critical;
    row.label.style = head.label_style;
    row.label.quoted = head.label_quoted;
    row.label.quoted_end = head.label_quoted_end;
    row.label.aside = head.label_aside;
    packed::get_text(from, head.label, row.label.text);
    row.alive.resize(head.columns);
    for (std::size_t c = 0; c < head.columns; ++c)
        row.alive[c] = from[c] != '\0';
    from.remove_prefix(head.columns);
    row.cells.resize(head.cells);
    for (Cell& cell : row.cells) {
        const auto part = packed::get<PackedCell>(from);
        cell.column = part.column;
        cell.note.style = part.style;
        cell.note.quoted = part.quoted;
        cell.note.quoted_end = part.quoted_end;
        cell.note.aside = part.aside;
        cell.critical = part.critical;
        packed::get_text(from, part.text, cell.note.text);
    }
}

} // namespace timeline
