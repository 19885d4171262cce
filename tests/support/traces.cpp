#include "traces.hpp"

#include "scratch.hpp"
#include "trace.hpp"

namespace harness {

std::vector<Kill> read_kills(const std::string& path)
{
    std::vector<Kill> kills;
    for (const timeline::Event& e : timeline::read_trace(read_file(path)).events)
        if (e.kind == timeline::Kind::signal_sent)
            kills.push_back({e.pid, e.other, e.signal});
    return kills;
}

} // namespace harness
