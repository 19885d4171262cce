// pairlaunch: two children become the outside program tovik, one with the
// argument "1" and one with "2", side by side.  The launcher waits 5 s and
// ends without waiting for them; instances still running carry on.

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int k_launcher_seconds = 5;
constexpr int k_fork_failed = 1;

char g_name[] = "tovik";
// Built once; the second child changes its own copy to "2".
char g_instance[] = "1";
std::array<char*, 3> g_argv{g_name, g_instance, nullptr};

// strerror's text, without its shared buffer.
const char* error_text(int error)
{
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

void report(std::string_view what, int error)
{
    const char* text = error_text(error);
    std::array<char, 256> line{};
    std::size_t len = 0;
    for (std::string_view part : {std::string_view("pairlaunch: "), what, std::string_view(": "),
             std::string_view(text, std::strlen(text)), std::string_view("\n")}) {
        const std::size_t n = part.size() < line.size() - len ? part.size() : line.size() - len;
        std::memcpy(line.data() + len, part.data(), n);
        len += n;
    }
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), len);
}

struct Start {
    pid_t pid = -1;
    int status_fd = -1; // closes with nothing in it once the exec went through
};

// Forks a child that becomes one instance.  Its exec result comes back on a
// close-on-exec pipe, which no instance ever sees.
Start launch(char instance)
{
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        report("pipe", errno);
        return {};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        report("fork", errno);
        close(status[0]);
        close(status[1]);
        return {};
    }
    if (pid == 0) {
        close(status[0]);
        g_instance[0] = instance;
        execvp(g_name, g_argv.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = write(status[1], &error, sizeof error);
        _exit(error == ENOENT ? 127 : 126);
    }
    close(status[1]);
    return {pid, status[0]};
}

// 0 once the instance runs, else the exit status that tells why it did not.
int confirm(const Start& start)
{
    if (start.pid < 0)
        return k_fork_failed;
    int error = 0;
    ssize_t got = 0;
    do
        got = read(start.status_fd, &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(start.status_fd);
    if (got != sizeof error)
        return 0;
    report(g_name, error);
    // The child ends right after writing: collect it, so no zombie stays.
    while (waitpid(start.pid, nullptr, 0) < 0 && errno == EINTR) { }
    return error == ENOENT ? 127 : 126;
}

void sleep_seconds(int seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

} // namespace

int main()
{
    // Both are forked before either result is awaited, so they start at once.
    const Start first = launch('1');
    const Start second = launch('2');
    const int first_status = confirm(first);
    const int second_status = confirm(second);

    sleep_seconds(k_launcher_seconds);
    return first_status != 0 ? first_status : second_status;
}
