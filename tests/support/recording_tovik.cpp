// A recording stand-in for tovik.  It appends to the file named by
// $TOVIK_LOG one line when it starts and one when it ends:
//   start pid=P ppid=Q argv=tovik|1 fds=0,1,2 cwd=DIR mark=M at=T
//   end pid=P at=T
// and says "tovik ARG" on stdout.  It runs $TOVIK_SECONDS_<ARG> seconds
// (default 1).  T is on the monotonic clock, which the tests share.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

std::string open_fds()
{
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return "?";
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::strtol(e->d_name, nullptr, 10) == own)
            continue;
        list += (list.empty() ? "" : ",") + std::string(e->d_name);
    }
    closedir(d);
    return list;
}

void append(const std::string& line)
{
    const char* log = std::getenv("TOVIK_LOG");
    if (log == nullptr)
        return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const double started = now();
    const std::string fds = open_fds();
    std::string args = argv[0];
    for (int i = 1; i < argc; ++i)
        args += "|" + std::string(argv[i]);
    char cwd[4096] = "?";
    if (getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '?';
    const char* mark = std::getenv("MARK");
    char at[64];
    (void)std::snprintf(at, sizeof at, "%.6f", started);
    append("start pid=" + std::to_string(getpid()) + " ppid=" + std::to_string(getppid()) + " argv=" + args +
        " fds=" + fds + " cwd=" + cwd + " mark=" + (mark ? mark : "") + " at=" + at + "\n");

    const std::string arg = argc > 1 ? argv[1] : "";
    const std::string said = "tovik " + arg + "\n";
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, said.data(), said.size());

    const char* seconds = std::getenv(("TOVIK_SECONDS_" + arg).c_str());
    const double run = seconds ? std::strtod(seconds, nullptr) : 1.0;
    timespec left{static_cast<time_t>(run),
        static_cast<long>((run - static_cast<double>(static_cast<time_t>(run))) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
    (void)std::snprintf(at, sizeof at, "%.6f", now());
    append("end pid=" + std::to_string(getpid()) + " at=" + at + "\n");
    return 0;
}
