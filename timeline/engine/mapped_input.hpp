// A trace file read through a ParallelReader, mapped a window at a time:
// no byte is copied before it is read, and only two windows are in memory.
#pragma once

#include "engine/parallel_reader.hpp"

#include <sys/types.h>

#include <string>

namespace timeline {

// Reads the first `size` bytes of the trace in `fd` through `reader`, and
// finishes it; with `size` below 0, all it holds, and sets `size` to that.
// False, having said why, if it could not be read through: an error, or a
// file that shrank while it was read (as re-recording over it does), which
// ends no thread by SIGBUS.  What cannot be mapped is read.  A trace
// compressed with zstd or gzip is decoded as it is read; one damaged after
// its start is read to the damage, said, and finished as cut short.
bool read_through(int fd, ParallelReader& reader, const std::string& name, off_t& size);

} // namespace timeline
