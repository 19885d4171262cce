// What a program's processes did, as strace recorded it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

struct Kill {
    pid_t from;
    pid_t to;
    std::string sig;
};

// The kill(2) calls in an `strace -f -o path` log, in order.
std::vector<Kill> read_kills(const std::string& path);

} // namespace harness
