// A build without libbpf: --bpf says so, and nothing runs.
#include "bpf/recorder.hpp"

namespace timeline {

std::unique_ptr<BpfRecorder> BpfRecorder::open(std::string& why, int /*string_bytes*/)
{
    why = "this build has no BPF recorder (it was built without libbpf, clang or bpftool)";
    return nullptr;
}

} // namespace timeline
