#include "drawing/folds.hpp"
#include "drawing/wording.hpp"
#include "saturating.hpp"

#include <unistd.h>

#include <cmath>

namespace timeline {

using namespace wording;

Folds::Folds(const Plan& plan, Lanes& lanes, Sheet& sheet, PlaceNames& names)
    : plan_(plan)
    , lanes_(lanes)
    , sheet_(sheet)
    , names_(names)
{
}

// Joins a read or write to its lane's run, if it continues it; returns
// whether it did.  A read of the end of a file joins the read before it.
bool Folds::extend_run(Proc who, const Event& e, double t, PlaceKind where)
{
    Runs* runs = runs_of(who);
    if (runs == nullptr)
        return false;
    Run& run = runs->notes;
    if (turns(run, e, t, where) || copies(run, e, t, where))
        return true;
    const bool live = going_on(run, t) && run.kind == e.kind && !run.both;
    // Reads of files, or writes to them, one file after another.
    const bool file_calls = live && where == PlaceKind::file &&
        plan_.places.kind(run.path) == PlaceKind::file &&
        (e.kind == Kind::read || (e.fd != STDOUT_FILENO && e.fd != STDERR_FILENO));
    if (file_calls && e.kind == Kind::read && e.result == 0 && e.error.empty() && e.path == run.path)
        return true; // its end: nothing more to say
    const bool same = live && joins_runs(e, where) && (file_calls || (run.fd == e.fd && run.path == e.path));
    if (!same) {
        run.calls = 0;
        return false;
    }
    add_saturating(run.bytes, e.result);
    ++run.calls;
    if (run.path != e.path) {
        ++run.files;
        run.path = e.path;
        run.name = names_(e);
    }
    if (run.files > 1) {
        sheet_.rewrite(who, run.row, t,
            {e.kind == Kind::write ? "writes " : "reads ", std::to_string(run.files), " files, ",
                bytes_text(run.bytes), ": ", run.first, run.files == 2 ? ", " : " … ", run.name});
        return true;
    }
    sheet_.rewrite(who, run.row, t,
        {e.kind == Kind::write ? "writes " : "reads ", bytes_text(run.bytes),
            e.kind == Kind::read   ? " from "
                : is_stream(where) ? " into "
                                   : " to ",
            run.name, " in ", std::to_string(run.calls), " calls"});
    return true;
}

// Starts a run with the read or write just drawn, alone until another
// joins; returns whether it did.
bool Folds::start_run(const Event& e, PlaceKind where, const std::string& name)
{
    if (!joins_runs(e, where))
        return false;
    begin_run(e, name, e.result);
    return true;
}

// A file read and written in turn through one descriptor, as a
// linker does its output: one note with both totals.
inline bool Folds::turns(Run& run, const Event& e, double t, PlaceKind where)
{
    const bool io = e.kind == Kind::read || e.kind == Kind::write;
    if (!going_on(run, t) || !io || where != PlaceKind::file || run.fd != e.fd || run.path != e.path ||
        (run.kind == e.kind && !run.both) || !e.error.empty() || e.result <= 0)
        return false;
    run.both = true;
    add_saturating(e.kind == run.kind ? run.bytes : run.other_bytes, e.result);
    ++run.calls;
    const long read = run.kind == Kind::read ? run.bytes : run.other_bytes;
    const long written = run.kind == Kind::read ? run.other_bytes : run.bytes;
    sheet_.rewrite(e.who(), run.row, t,
        {"reads ", bytes_text(read), " from and writes ", bytes_text(written), " to ", run.name, " in ",
            std::to_string(run.calls), " calls"});
    return true;
}

// Reads of files and writes into one pipe or socket, in turn, as tar
// or cat does its copy: one note, "copies 208.5 kB from 30 files
// into pipe 1, in 42 calls".  A run of reads of files becomes one at
// its first such write.
inline bool Folds::copies(Run& run, const Event& e, double t, PlaceKind where)
{
    if (!going_on(run, t) || run.both || !e.error.empty() || e.result < 0)
        return false;
    const bool file_read = e.kind == Kind::read && where == PlaceKind::file;
    const bool stream_write = e.kind == Kind::write && is_stream(where) && e.result > 0;
    const PlaceKind was = plan_.places.kind(run.path);
    // A copy carries what it read: make's one-byte tokens into its
    // jobserver's pipe, after reading its makefile, are none.
    constexpr long k_bulk = 64;
    if (!run.copies) {
        if (run.kind != Kind::read || was != PlaceKind::file || !stream_write || e.result < k_bulk ||
            e.result < run.bytes / 2)
            return false;
        run.copies = true;
        run.into = e.path;
        run.into_name = names_(e);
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
    sheet_.rewrite(e.who(), run.row, t,
        {"copies ", bytes_text(run.bytes), " from ", from, " into ", run.into_name, ", in ",
            std::to_string(run.calls), " calls"});
    return true;
}

// Whether `e` goes on with its lane's copy loop: a read of a file, or a
// write into its pipe or socket.
bool Folds::goes_on_copying(const Event& e)
{
    const Runs* runs = runs_of(e.who());
    if (runs == nullptr || !runs->notes.copies)
        return false;
    const PlaceKind where = plan_.places.kind(e.path);
    return (e.kind == Kind::read && where == PlaceKind::file) ||
        (e.kind == Kind::write && e.path == runs->notes.into);
}

// A lane's run, begun with the note of `e` just made, alone until
// another call joins it; `amount`: its bytes, or a wait's microseconds.
inline void Folds::begin_run(const Event& e, const std::string& name, long amount)
{
    // Assigned field by field, so that its strings keep their storage.
    Run& run = runs_for(e.who()).notes;
    run.row = sheet_.rows_made() - 1;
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
bool Folds::ends_message(const Event& e, double t)
{
    Runs* runs = runs_of(e.who());
    if (runs == nullptr || !going_on(runs->messages, t) || runs->messages.path != e.path)
        return false;
    Row& row = sheet_.row(runs->messages.row);
    // Right after: nothing else of the lane's between, and soon.
    constexpr double k_soon = 0.05;
    if (row.shape != Shape::arrow || t - row.time > k_soon)
        return false;
    add_aside(row.label, ", then its end");
    runs->messages.calls = 0; // nothing more joins it
    return true;
}

// The pipe that a parent reads to its end right after it forked, which
// no one writes: its child's exec closed it, and said so.  Its note
// would say nothing that the fork's and the exec's do not.
bool Folds::checks_an_exec(const Event& e, double t)
{
    constexpr double k_right_after = 0.05;
    const Places::Pipe* pipe = plan_.places.pipe(e.path);
    const auto forked = last_fork_.find(e.who());
    const double began = e.seconds >= 0 ? t - e.seconds : t;
    if (pipe == nullptr || pipe->writer.pid != 0 || forked == last_fork_.end() ||
        began < forked->second.first || began - forked->second.first > k_right_after ||
        !sheet_.holds(forked->second.second))
        return false;
    // The fork's arrow, or its note in the shared column, says so.
    Row& row = sheet_.row(forked->second.second);
    if (row.shape == Shape::arrow) {
        add_aside(row.label, ", exec awaited");
    } else {
        const int c = lanes_.column(e.who());
        for (Cell& cell : row.cells)
            if (cell.column == c)
                add_aside(cell.note, ", exec awaited");
    }
    last_fork_.erase(forked);
    return true;
}

// What a futex's, a poll's or an accept's wait was on, as a note:
// "on a futex", "on 3 descriptors", "for a connection to socket 1".
std::string Folds::wait_object(const Event& e)
{
    if (e.kind == Kind::futex_wait)
        return "on a futex";
    if (e.kind == Kind::poll_wait)
        return e.count > 0 ? "on " + std::to_string(e.count) + (e.count == 1 ? " descriptor" : " descriptors")
                           : "on its descriptors";
    return (e.text == "connect" ? "to connect to " : "for a connection to ") + names_(e);
}

// A wait that another ended, told where it returned; a lane's run of
// such waits on one thing is one note.
void Folds::place_wait(const Event& e, double t)
{
    const std::string object = wait_object(e);
    Runs* runs = runs_of(e.who());
    if (runs != nullptr && going_on(runs->notes, t) && runs->notes.kind == e.kind &&
        runs->notes.name == object && e.seconds >= 0) {
        Run& run = runs->notes;
        add_saturating(run.bytes, std::lround(e.seconds * 1e6));
        ++run.calls;
        sheet_.rewrite(e.who(), run.row, t,
            {"waits ", std::to_string(run.calls), " times ", object, ", ",
                seconds_text(static_cast<double>(run.bytes) / 1e6), " in all"});
        return;
    }
    end_run(e.who());
    std::string till;
    if (!e.sources.empty()) {
        const Proc by = e.sources.back().writer;
        till = ", till " + std::string(lanes_.is_thread(by) ? "thread " : "") + std::to_string(by.pid) +
            " woke it";
    } else if (e.error == "ETIMEDOUT" || (e.kind == Kind::poll_wait && e.error.empty() && e.result == 0)) {
        till = ", and times out";
    } else if (!e.error.empty() && e.seconds >= 0) {
        till = ", and fails: " + e.error;
    }
    sheet_.note(e.who(), t, {"waits ", e.seconds >= 0 ? seconds_text(e.seconds) + " " : "", object, till},
        Style::plain);
    begin_run(e, object, std::lround(std::max(e.seconds, 0.0) * 1e6));
}

Row& Folds::arrow(std::optional<Proc> from, Proc to, double time, const std::string& label, Style style)
{
    if (from)
        end_run(*from);
    end_run(to);
    return sheet_.arrow_row(from, to, time, label, style);
}

void Folds::end_run(Proc who)
{
    end_notes(who);
    end_messages(who);
}

void Folds::end_notes(Proc who)
{
    if (Runs* runs = runs_of(who))
        runs->notes.calls = 0;
}

void Folds::end_messages(Proc who)
{
    if (Runs* runs = runs_of(who))
        runs->messages.calls = 0;
}

void Folds::end_reads(Proc who)
{
    if (Runs* runs = runs_of(who); runs != nullptr && runs->notes.kind == Kind::read)
        runs->notes.calls = 0;
}

std::optional<std::size_t> Folds::run_row(Proc who)
{
    const Runs* runs = runs_of(who);
    if (runs == nullptr || runs->notes.calls == 0)
        return std::nullopt;
    return runs->notes.row;
}

std::vector<std::pair<Event, double>> Folds::let_go(Proc who)
{
    std::vector<std::pair<Event, double>> held;
    Runs* runs = runs_of(who);
    if (runs == nullptr || runs->notes.held.empty())
        return held;
    std::swap(held, runs->notes.held);
    runs->notes.copies = false;
    runs->notes.calls = 0;
    return held;
}

inline Folds::Runs* Folds::runs_of(Proc who)
{
    if (Runs* const* known = recent_.find(who))
        return *known;
    const auto it = runs_.find(who);
    if (it == runs_.end())
        return nullptr;
    recent_.put(who, &it->second);
    return &it->second;
}

Folds::Runs& Folds::runs_for(Proc who)
{
    if (Runs* known = runs_of(who))
        return *known;
    Runs* made = &runs_[who];
    recent_.put(who, made);
    return *made;
}

void Folds::close(Proc who)
{
    runs_.erase(who);
    recent_.forget(who);
}

} // namespace timeline
