// The reader: takes a trace's lines in order, as entries, joins the calls
// that strace split in two, follows the processes, and hands on events in
// the order they happened, through a reorder window.  One small handler
// for each family of calls.  Plain single-threaded code.
#pragma once

#include "reading/lines.hpp"
#include "trace.hpp"

#include <functional>
#include <memory>

namespace timeline {

class Reader {
public:
    explicit Reader(std::function<void(Event&&)> sink, FifoTest fifos = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next entry of the trace: a line, or a run of lines.
    void take(const LineEntry& entry);
    // The trace has ended: what is still open is shown as it stands.
    void finish(bool cut);
    const TraceStats& stats() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace timeline
