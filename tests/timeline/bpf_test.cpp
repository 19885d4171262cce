// The BPF recorder's stage: what the kernel gave, written as strace's lines,
// and those lines read as strace's own are.
#include "bpf/strace_lines.hpp"
#include "helpers.hpp"

namespace {

// A command recorded with `timeline --bpf` tells, once read, what the same
// command recorded with strace tells.
class BpfRecording : public testing::TestWithParam<const char*> { };

TEST_P(BpfRecording, TellsWhatStracesRecordingTells)
{
    const std::string name = GetParam();
    EXPECT_EQ(story(FIXTURES_DIR "/bpf/" + name + ".trace"),
        story(FIXTURES_DIR "/seccomp-bpf/" + name + ".without.trace"));
}

INSTANTIATE_TEST_SUITE_P(Traces, BpfRecording,
    testing::Values("savechain", "chunkshare", "pairlaunch", "selfsignal", "pipe", "timeout", "group-kill",
        "quiet-exit", "pthread-kill", "thread-exec", "deadline-sleep", "interrupted-sleep", "socketpair", "fifo", "kernel-copy", "make-jobs", "make-fails"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase(name, '-');
        return name;
    });

} // namespace
