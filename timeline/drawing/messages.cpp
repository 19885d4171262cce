#include "drawing/messages.hpp"
#include "drawing/wording.hpp"
#include "links/links.hpp"
#include "saturating.hpp"

#include <algorithm>

namespace timeline {

using namespace wording;

Messages::Messages(const Plan& plan, Lanes& lanes, Sheet& sheet, Folds& folds, PlaceNames& names)
    : plan_(plan)
    , lanes_(lanes)
    , sheet_(sheet)
    , folds_(folds)
    , names_(names)
{
}

// A copy the kernel made from one descriptor to another: its count, and
// both ends; from a stream, the messages it took, and into one, what it gave.
void Messages::place_copy(const Event& e, double t)
{
    Event from_end;
    from_end.fd = e.other;
    from_end.path = e.text;
    from_end.result = e.result;
    from_end.pid = e.pid;
    from_end.life = e.life;
    const std::string from = names_(from_end);
    const std::string to = names_(e);
    if (!e.error.empty()) {
        sheet_.note(e.who(), t, {"copy from ", from, " to ", to, " fails: ", e.error}, Style::error);
        return;
    }
    if (e.result <= 0) // 0: the end of what it copied from
        return;
    for (const Source& part : e.sources)
        message(part.writer, e.who(), t, from, bytes_text(part.bytes), part.bytes, row_of(part), e.text);
    sheet_.note(e.who(), t, {"copies ", bytes_text(e.result), " from ", from, " to ", to}, Style::output);
    wrote(e, sheet_.rows_made() - 1);
}

// A read from a pipe, FIFO or socket: an arrow from each writer whose
// bytes it took, at the moment they were read.  Returns false where
// each was drawn in the reader's own column, or none is known: then
// it is drawn as any read is.
bool Messages::place_received(const Event& e, double t)
{
    const std::vector<Source>& parts = e.sources;
    const int own = lanes_.column(e.who());
    if (std::all_of(
            parts.begin(), parts.end(), [&](const auto& p) { return lanes_.column(p.writer) == own; }))
        return false;
    // A lane's run of writes goes on past what it receives; a run of reads does not.
    folds_.end_reads(e.who());
    // A file's arrow says its name and how much: its maker is the arrow's tail.
    const bool file = takes_a_made_file(e, plan_.places);
    const std::string name = file ? plan_.places.name(e.path, e.fd) : names_(e);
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
        sheet_.note(e.who(), t,
            {"reads ", explained == 0 ? data(e.text, rest) : part_of(e.text, explained, rest), " from ",
                name},
            Style::input);
    }
    return true;
}

// `bytes` that `to` received from `from` through the place `name`: an
// arrow from the writer, or a note where both are in one column.
void Messages::message(Proc from, Proc to, double t, const std::string& name, const std::string& bytes,
    long count, std::size_t mark, const std::string& path)
{
    const int fc = lanes_.column(from);
    // A writer that has ended and whose column another lane holds by now
    // is named; so is one in the reader's own column.
    const bool ended = lanes_.state(from) == Lanes::State::ended &&
        (fc == plan_.columns.shared || (fc >= 0 && lanes_.owner(fc) != from));
    if (fc == lanes_.column(to) || ended) {
        sheet_.note(to, t,
            {"reads ", bytes, " from ", name, from != to ? ", written by " + std::to_string(from.pid) : "",
                ended ? " (ended)" : ""},
            Style::input);
        return;
    }
    if (fc < 0) {
        const std::string who = plan_.role(from);
        Row& row = folds_.arrow(std::nullopt, to, t,
            name + ": " + bytes + " from " + (who.empty() ? "outside" : who) + ", pid " +
                std::to_string(from.pid),
            Style::input);
        quote(row.label, name.size() + 2, bytes);
        return;
    }
    Run& run = folds_.messages(to);
    // The run's arrow goes on while what it adds was written above it.
    if (folds_.going_on(run, t) && run.from == from && run.path == path && mark <= run.row) {
        add_saturating(run.bytes, count);
        ++run.calls;
        sheet_.goes_on(t);
        Row& row = sheet_.row(run.row);
        row.label = {
            name + ": " + bytes_text(run.bytes) + " in " + std::to_string(run.calls) + " reads" + run.first,
            Style::input};
        return;
    }
    const std::string label = name + ": " + bytes;
    Row& row = sheet_.arrow_row(from, to, t, label, Style::input);
    quote(row.label, name.size() + 2, bytes);
    const std::size_t made = sheet_.rows_made() - 1;
    row.since = mark < made ? made - mark : 0;
    run.row = made;
    run.from = from;
    run.path = path;
    run.first = row.label.text.substr(label.size()); // who, of an end in the shared column
    run.bytes = count;
    run.calls = 1;
}

void Messages::wrote(const Event& e, std::size_t row)
{
    constexpr std::size_t k_rows_kept = 1 << 16;
    if (written_.insert_or_assign(e.line, row).second)
        written_order_.push_back(e.line);
    if (written_order_.size() > k_rows_kept) {
        written_.erase(written_order_.front());
        written_order_.pop_front();
    }
}

// The row of the write that a part of a read's bytes came from; where
// it was not drawn, the row being made.
std::size_t Messages::row_of(const Source& part) const
{
    const auto it = written_.find(part.line);
    return it != written_.end() ? it->second : sheet_.rows_made();
}

} // namespace timeline
