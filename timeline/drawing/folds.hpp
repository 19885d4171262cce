// A lane's calls folded into one note as they come: a run of reads or
// writes, a copy loop, a file read and written in turn, a run of waits;
// and the noise that joins a note already drawn: a stream's end, the
// pipe that tells a parent its child's exec.
#pragma once

#include "drawing/lanes.hpp"
#include "drawing/place_names.hpp"
#include "drawing/sheet.hpp"
#include "pid_cache.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace timeline {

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

class Folds {
public:
    Folds(const Plan& plan, Lanes& lanes, Sheet& sheet, PlaceNames& names);

    // Joins a read or write to its lane's run, if it continues it; returns
    // whether it did.  A read of the end of a file joins the read before it.
    bool extend_run(Proc who, const Event& e, double t, PlaceKind where);
    // Starts a run with the read or write just drawn, alone until another
    // joins; returns whether it did.
    bool start_run(const Event& e, PlaceKind where, const std::string& name);
    // Whether `e` goes on with its lane's copy loop: a read of a file, or a
    // write into its pipe or socket.
    bool goes_on_copying(const Event& e);
    // The reads that a copy loop held, which no write into its pipe
    // followed, for drawing as they were; the loop ends.
    std::vector<std::pair<Event, double>> let_go(Proc who);
    // A stream's end, read right after the message before it: that
    // message's arrow says so, "pipe 7: "3.11.7", then its end".
    bool ends_message(const Event& e, double t);
    // The pipe that a parent reads to its end right after it forked, which
    // no one writes: its child's exec closed it, and the fork says so.
    bool checks_an_exec(const Event& e, double t);
    // A wait that another ended, told where it returned; a lane's run of
    // such waits on one thing is one note.
    void place_wait(const Event& e, double t);

    // The row just made shows `who`'s fork.
    void forked(Proc who, double t) { last_fork_[who] = {t, sheet_.rows_made() - 1}; }
    // An arrow, which ends the runs of both its ends.
    Row& arrow(std::optional<Proc> from, Proc to, double time, const std::string& label, Style style);
    // Ends a lane's runs; their records stay, for the next runs' storage.
    void end_run(Proc who);
    void end_notes(Proc who);
    void end_messages(Proc who);
    // Ends its run of reads, not of writes: what a lane receives goes on
    // past a run of writes.
    void end_reads(Proc who);
    // The row of `who`'s run of notes, where one goes on.
    std::optional<std::size_t> run_row(Proc who);
    // Its last run of messages, ended or not.
    Run& messages(Proc who) { return runs_for(who).messages; }
    // Whether `run` goes on, with a call at `t`: its row is recent, and
    // no fold came between.
    bool going_on(const Run& run, double t) const
    {
        return run.calls > 0 && sheet_.rows_made() - run.row <= k_run_rows &&
            t - sheet_.row(run.row).time < k_fold_seconds;
    }
    void close(Proc who);

private:
    bool turns(Run& run, const Event& e, double t, PlaceKind where);
    bool copies(Run& run, const Event& e, double t, PlaceKind where);
    void begin_run(const Event& e, const std::string& name, long amount);
    std::string wait_object(const Event& e);

    const Plan& plan_;
    Lanes& lanes_;
    Sheet& sheet_;
    PlaceNames& names_;
    // A lane's last run of notes and its last run of messages, ended or
    // not; one that never began is ended, and joins nothing.
    struct Runs {
        Run notes;
        Run messages;
    };
    Runs* runs_of(Proc who);
    Runs& runs_for(Proc who);
    std::unordered_map<Proc, Runs> runs_; // by open lane
    // The last lanes asked after: a few calls of an event ask, of the few busy lanes.
    PidCache<Runs*, 64, Proc> recent_;
    // By drawn lane: when it last forked a drawn child, and the row that shows it.
    std::unordered_map<Proc, std::pair<double, std::size_t>> last_fork_;
};

} // namespace timeline
