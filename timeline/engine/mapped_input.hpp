// A trace file read through a ParallelReader, mapped a window at a time:
// no byte is copied before it is read, and only two windows are in memory.
#pragma once

#include "engine/parallel_reader.hpp"

#include <string>

namespace timeline {

// Reads the trace in `fd` from its start through `reader`, and finishes
// it; false, having said why, if it could not be read through.  What
// cannot be mapped (a pipe, or a file whose mapping fails) is read.
bool read_through(int fd, ParallelReader& reader, const std::string& name);

} // namespace timeline
