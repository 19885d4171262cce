// pairlaunch: two children become the outside program tovik, one with the
// argument "1" and one with "2", side by side.  The launcher waits 5 s and
// ends without waiting for them; instances still running carry on.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::array<char, 2> k_instances{'1', '2'};
constexpr unsigned k_launcher_seconds = 5;

// An instance that did not start gives the launcher's status, as a shell
// gives it for a command: not found, found but not runnable, no process.
constexpr int k_not_found = 127;
constexpr int k_not_runnable = 126;
constexpr int k_fork_failed = 1;

// What a child whose exec failed sends back: one write far under PIPE_BUF,
// so the reports of the two children never mix.
struct Failure {
    int instance;
    int error;
};

void report(const char* what, int error)
{
    dprintf(STDERR_FILENO, "pairlaunch: %s: %s\n", what, strerrordesc_np(error));
}

int status_of(int exec_error) { return exec_error == ENOENT ? k_not_found : k_not_runnable; }

// Started with 0, 1 or 2 closed, the status pipe would take that number:
// an error report meant for stderr would then be read back as an exec
// result.  /dev/null fills each gap first, as OpenSSH's sanitise_stdfd does.
void fill_standard_descriptors()
{
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= STDERR_FILENO)
        fd = open("/dev/null", O_RDWR);
    if (fd > STDERR_FILENO)
        close(fd);
}

// A descriptor of the launcher's own, moved above 2.  Where /dev/null
// cannot be opened (a nodev mount), a closed standard descriptor stays
// closed, and the status pipe would take its number.  Moved up rather
// than refused, the run stays what it is with /dev/null: both instances
// start, and a failed one is still counted in the status.
int above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// In the child: becomes instance `index`, or says why not and ends.
[[noreturn]] void become_instance(int index, int status_fd)
{
    // Its own vector: "tovik" and its instance's argument.
    char name[] = "tovik";
    char arg[] = {k_instances.at(static_cast<std::size_t>(index)), '\0'};
    std::array<char*, 3> argv{name, arg, nullptr};
    execvp(name, argv.data());

    const Failure failure{index, errno};
    report(name, failure.error);
    if (status_fd >= 0) {
        [[maybe_unused]] const ssize_t ignored = write(status_fd, &failure, sizeof failure);
    }
    _exit(status_of(failure.error));
}

} // namespace

int main()
{
    fill_standard_descriptors();

    // One close-on-exec pipe carries both children's exec results, so no
    // instance ever sees it.  It only serves the launcher's status: when it
    // cannot be made, the instances start all the same.
    std::array<int, 2> status_pipe{-1, -1};
    if (pipe2(status_pipe.data(), O_CLOEXEC) == 0) {
        status_pipe = {above_standard(status_pipe[0]), above_standard(status_pipe[1])};
        if (status_pipe[0] < 0 || status_pipe[1] < 0) {
            for (const int fd : status_pipe)
                if (fd >= 0)
                    close(fd);
            status_pipe = {-1, -1};
        }
    } else {
        status_pipe = {-1, -1};
    }

    // Both are forked before either result is awaited, so they start at once.
    std::array<pid_t, k_instances.size()> children{};
    std::array<int, k_instances.size()> results{};
    for (std::size_t i = 0; i < children.size(); ++i) {
        children.at(i) = fork();
        if (children.at(i) == 0)
            become_instance(static_cast<int>(i), status_pipe[1]);
        if (children.at(i) < 0) {
            report("fork", errno);
            results.at(i) = k_fork_failed;
        }
    }

    // The read ends once every child has exec'd or ended, since each one's
    // copy of the write end closes then.  No handler is installed, so
    // neither the read nor the sleep can be cut short by a signal.
    if (status_pipe[1] >= 0)
        close(status_pipe[1]);
    Failure failure{};
    while (status_pipe[0] >= 0 && read(status_pipe[0], &failure, sizeof failure) == sizeof failure) {
        const auto index = static_cast<std::size_t>(failure.instance);
        if (index >= children.size())
            continue;
        results.at(index) = status_of(failure.error);
        // It ends right after its report: collect it, so no zombie stays.
        waitpid(children.at(index), nullptr, 0);
    }
    if (status_pipe[0] >= 0)
        close(status_pipe[0]);

    sleep(k_launcher_seconds);
    return results[0] != 0 ? results[0] : results[1];
}
