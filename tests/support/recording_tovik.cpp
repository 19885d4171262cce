// A recording stand-in for tovik; recorder.hpp describes what it does and
// the log it keeps.

#include "recorder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Read before anything else is opened, so the list is what it inherited.
std::string open_fds()
{
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return "?";
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::strtol(e->d_name, nullptr, 10) == own)
            continue;
        if (!list.empty())
            list += ',';
        list += e->d_name;
    }
    closedir(d);
    return list;
}

// Logging is optional: with no TOVIK_LOG, or a file that cannot be opened, the instance runs on
// without an entry.
void append(const std::string& line)
{
    const char* log = std::getenv("TOVIK_LOG");
    if (log == nullptr)
        return;
    // O_APPEND puts each write at the file's end, so two instances sharing the log do not
    // overwrite each other's lines; each entry goes out in one write.
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    harness::InstanceStart start;
    start.at = now();
    start.fds = open_fds();
    start.pid = getpid();
    start.ppid = getppid();
    start.argv = argv[0];
    // Appended a piece at a time: GCC 12 warns falsely (-Wrestrict) of "literal" + string.
    for (int i = 1; i < argc; ++i) {
        start.argv += '|';
        start.argv += argv[i];
    }
    char cwd[4096] = "?";
    if (getcwd(cwd, sizeof cwd) != nullptr)
        start.cwd = cwd;
    const char* mark = std::getenv("MARK");
    start.mark = mark ? mark : "";
    append(harness::start_entry(start));

    const std::string arg = argc > 1 ? argv[1] : "";
    std::string said = "tovik ";
    said += arg;
    said += '\n';
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, said.data(), said.size());

    std::string setting = "TOVIK_SECONDS_";
    setting += arg;
    const char* seconds = std::getenv(setting.c_str());
    const double run = seconds ? std::strtod(seconds, nullptr) : 1.0;
    timespec left{static_cast<time_t>(run),
        static_cast<long>((run - static_cast<double>(static_cast<time_t>(run))) * 1e9)};
    nanosleep(&left, nullptr); // no handler is installed, so nothing cuts it short
    append(harness::end_entry(getpid(), now()));
    return 0;
}
