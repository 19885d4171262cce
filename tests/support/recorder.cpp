/*
 * Turns an instance's start and end into log lines and parses such a log back. Both entry
 * functions write space-separated key=value words after the event name, and read_recording looks
 * the same keys up again, so a key has to change on both sides together. Starts are indexed by
 * argv and ends by pid.
 */
#include "recorder.hpp"

#include "scratch.hpp"

#include <cstdio>
#include <sstream>

namespace harness {

namespace {

    std::string seconds(double at)
    {
        // Six decimals keep microseconds: 1.5 becomes 1.500000.
        char text[64];
        (void)std::snprintf(text, sizeof text, "%.6f", at);
        return text;
    }

} // namespace

std::string start_entry(const InstanceStart& s)
{
    return "start pid=" + std::to_string(s.pid) + " ppid=" + std::to_string(s.ppid) + " argv=" + s.argv +
        " fds=" + s.fds + " cwd=" + s.cwd + " mark=" + s.mark + " at=" + seconds(s.at) + "\n";
}

std::string end_entry(pid_t pid, double at)
{
    return "end pid=" + std::to_string(pid) + " at=" + seconds(at) + "\n";
}

Recording read_recording(const std::string& log_path)
{
    Recording recording;
    std::istringstream log(read_file(log_path));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        std::string event;
        words >> event;
        std::map<std::string, std::string> f;
        std::string word;
        while (words >> word) {
            // The first '=' splits, so cwd=/a=b keeps the value /a=b.
            const auto eq = word.find('=');
            if (eq != std::string::npos)
                f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        if (event == "start") {
            // A later start with the same argv replaces the earlier one.
            recording.started[f["argv"]] = {static_cast<pid_t>(std::stoi(f["pid"])),
                static_cast<pid_t>(std::stoi(f["ppid"])), f["argv"], f["fds"], f["cwd"], f["mark"],
                std::stod(f["at"])};
        } else if (event == "end") {
            recording.ended[static_cast<pid_t>(std::stoi(f["pid"]))] = std::stod(f["at"]);
        }
    }
    return recording;
}

} // namespace harness
