// libFuzzer's mutations, and one of its own: a clone's result is given a
// pid that the trace already gave out, that of a process that has ended
// before it, or the caller's own.  A kernel gives a pid out again; random
// byte changes almost never make a trace do so.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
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

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(
    std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed)
{
    std::minstd_rand random(seed);
    if (random() % 4 == 0) {
        const std::string changed =
            reuse_pid(std::string_view(reinterpret_cast<const char*>(data), size), random);
        if (!changed.empty() && changed.size() <= max_size) {
            std::copy(changed.begin(), changed.end(), data); // bytes, not a C string
            return changed.size();
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}
