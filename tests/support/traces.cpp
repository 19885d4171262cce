#include "traces.hpp"

#include <cstdlib>
#include <fstream>

namespace harness {

std::vector<Kill> read_kills(const std::string& path)
{
    std::vector<Kill> kills;
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line)) {
        // "1234  kill(1235, SIGUSR2) = 0"
        const auto call = line.find("kill(");
        if (call == std::string::npos)
            continue;
        Kill k{};
        k.from = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
        const auto comma = line.find(',', call);
        const auto close = line.find(')', call);
        k.to = static_cast<pid_t>(std::strtol(line.c_str() + call + 5, nullptr, 10));
        if (comma != std::string::npos && close != std::string::npos) {
            k.sig = line.substr(comma + 1, close - comma - 1);
            k.sig.erase(0, k.sig.find_first_not_of(' '));
        }
        kills.push_back(k);
    }
    return kills;
}

} // namespace harness
