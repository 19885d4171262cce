// libFuzzer's mutations, and three of its own, which random byte changes
// almost never make: a clone's result is given a pid that the trace already
// gave out, that of a process that has ended before it, or the caller's own,
// as a kernel gives a pid out again; two lines swap their pids, as a trace
// of interleaved processes may seem to; and a line is cut short, as strace
// killed mid-write leaves it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

// The pid that a line starts with, or "".
std::string_view pid_of(std::string_view line)
{
    const std::size_t end = line.find_first_not_of("0123456789");
    return line.substr(0, end == std::string_view::npos ? 0 : end);
}

// Where a clone's result is on a line: the digits after its last "= ".
struct Result {
    std::size_t at;
    std::size_t size;
};

bool clone_result(std::string_view line, Result& r)
{
    if (line.find("clone") == std::string_view::npos && line.find("fork(") == std::string_view::npos)
        return false;
    const std::size_t eq = line.rfind("= ");
    if (eq == std::string_view::npos)
        return false;
    r.at = eq + 2;
    r.size = 0;
    while (r.at + r.size < line.size() && line[r.at + r.size] >= '0' && line[r.at + r.size] <= '9')
        ++r.size;
    return r.size > 0;
}

// A trace with one clone's result changed, or "" if it has none to change.
std::string reuse_pid(std::string_view text, std::minstd_rand& random)
{
    std::vector<std::string> ended; // pids of "+++ exited" and "+++ killed" lines so far
    struct Clone {
        std::size_t at; // in the text
        std::size_t size;
        std::vector<std::string> ended;
        std::string caller;
    };
    std::vector<Clone> clones;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (line.find("+++ exited") != std::string_view::npos ||
            line.find("+++ killed") != std::string_view::npos)
            ended.emplace_back(pid_of(line));
        else if (Result r{}; clone_result(line, r))
            clones.push_back({start + r.at, r.size, ended, std::string(pid_of(line))});
        start = end + 1;
    }
    if (clones.empty())
        return {};
    const Clone& c = clones[random() % clones.size()];
    const bool caller = c.ended.empty() || random() % 3 == 0;
    const std::string& pid = caller ? c.caller : c.ended[random() % c.ended.size()];
    if (pid.empty())
        return {};
    std::string out(text);
    out.replace(c.at, c.size, pid);
    return out;
}

// Where each line starts, and where it ends (before its newline).
std::vector<std::pair<std::size_t, std::size_t>> lines_of(std::string_view text)
{
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(start, end);
        start = end + 1;
    }
    return lines;
}

// A trace in which two lines have swapped the pids they start with.
std::string swap_pids(std::string_view text, std::minstd_rand& random)
{
    const auto lines = lines_of(text);
    if (lines.size() < 2)
        return {};
    auto a = lines[random() % lines.size()];
    auto b = lines[random() % lines.size()];
    if (a.first > b.first)
        std::swap(a, b);
    const std::string_view pa = pid_of(text.substr(a.first, a.second - a.first));
    const std::string_view pb = pid_of(text.substr(b.first, b.second - b.first));
    if (pa.empty() || pb.empty() || pa == pb)
        return {};
    std::string out(text);
    out.replace(b.first, pb.size(), pa); // the later first: the earlier's place stays put
    out.replace(a.first, pa.size(), pb);
    return out;
}

// A trace with one line cut short, its newline kept.
std::string cut_line(std::string_view text, std::minstd_rand& random)
{
    const auto lines = lines_of(text);
    if (lines.empty())
        return {};
    const auto [start, end] = lines[random() % lines.size()];
    if (end - start < 2)
        return {};
    const std::size_t keep = 1 + random() % (end - start - 1);
    std::string out(text.substr(0, start + keep));
    out.append(text.substr(end));
    return out;
}

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(
    std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed)
{
    std::minstd_rand random(seed);
    if (const auto pick = random() % 8; pick < 3) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        const std::string changed = pick == 0 ? reuse_pid(text, random)
            : pick == 1                       ? swap_pids(text, random)
                                              : cut_line(text, random);
        if (!changed.empty() && changed.size() <= max_size) {
            std::copy(changed.begin(), changed.end(), data); // bytes, not a C string
            return changed.size();
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}
