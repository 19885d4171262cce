// The trace reader with its lines parsed on worker threads: the same
// pieces, parsed by the same code, as TraceReader parses one after
// another, handed to the same reader in the same order.  Only the thread
// that parses each piece differs.
#pragma once

#include "trace.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace timeline {

class ParallelReader {
public:
    ParallelReader(std::function<void(Event&&)> sink, unsigned threads, FifoTest fifos = {});
    ~ParallelReader();
    ParallelReader(const ParallelReader&) = delete;
    ParallelReader& operator=(const ParallelReader&) = delete;

    // A window of the trace that stays readable until the next call to
    // take_window() returns, or finish(): its lines are parsed meanwhile.
    void take_window(std::string_view window);
    // A chunk that is gone once this returns.
    void take_chunk(std::string_view chunk);
    // The trace's end; `cut_short`: where it ends was no end of it, whatever
    // its last line (a compressed stream cut inside a frame).
    void finish(bool cut_short = false);
    const TraceStats& stats() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace timeline
