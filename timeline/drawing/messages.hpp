// The bytes that move between drawn processes, as arrows from their
// writers: the reads of pipes, FIFOs and sockets, of files that another
// process made, and the kernel's copies.
#pragma once

#include "drawing/folds.hpp"

#include <deque>
#include <string>
#include <unordered_map>

namespace timeline {

class Messages {
public:
    Messages(const Plan& plan, Lanes& lanes, Sheet& sheet, Folds& folds, PlaceNames& names);
    // A read from a pipe, FIFO or socket, or of a made file: an arrow from
    // each writer whose bytes it took.  False where each was drawn in the
    // reader's own column, or none is known: then it is drawn as any read is.
    bool place_received(const Event& e, double t);
    // A copy the kernel made from one descriptor to another.
    void place_copy(const Event& e, double t);
    // A drawn write into a stream, in `row`: the arrows of the reads that
    // take its bytes point back at it.
    void wrote(const Event& e, std::size_t row);

private:
    void message(Proc from, Proc to, double t, const std::string& name, const std::string& bytes, long count,
        std::size_t mark, const std::string& path);
    std::size_t row_of(const Source& part) const;

    const Plan& plan_;
    Lanes& lanes_;
    Sheet& sheet_;
    Folds& folds_;
    PlaceNames& names_;
    // The rows of drawn writes into streams, by the write's line; the
    // oldest are let go past so many, as their bytes have long been read
    // or never will be.
    std::unordered_map<std::size_t, std::size_t> written_;
    std::deque<std::size_t> written_order_; // its lines, the oldest first
};

} // namespace timeline
