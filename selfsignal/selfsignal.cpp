// selfsignal: installs a SIGUSR2 handler, forks, and sends SIGUSR2 to
// itself.  The child, which inherits the handler, waits until a signal
// reaches it from outside.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace {

constexpr std::string_view k_message = "Je recois le signal 5/5";

volatile std::sig_atomic_t g_caught = 0;

// The message, written whole at once with no newline: it reaches a terminal
// or a pipe here, not when a buffer is flushed at exit.
void babouche(int /*sig*/)
{
    const int saved_errno = errno;
    [[maybe_unused]] const ssize_t ignored = write(STDOUT_FILENO, k_message.data(), k_message.size());
    g_caught = 1;
    errno = saved_errno;
}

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
    for (std::string_view part : {std::string_view("selfsignal: "), what, std::string_view(": "),
             std::string_view(text, std::strlen(text)), std::string_view("\n")}) {
        const std::size_t n = part.size() < line.size() - len ? part.size() : line.size() - len;
        std::memcpy(line.data() + len, part.data(), n);
        len += n;
    }
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), len);
}

} // namespace

int main()
{
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);

    // Blocked from before the fork until the child's wait, so that a SIGUSR2
    // sent to the child before it waits stays pending and ends the wait.
    sigset_t waitmask;
    pthread_sigmask(SIG_BLOCK, &usr2, &waitmask);
    sigdelset(&waitmask, SIGUSR2);

    struct sigaction sa { };
    sa.sa_handler = babouche;
    sa.sa_mask = usr2;
    sigaction(SIGUSR2, &sa, nullptr);

    const pid_t fils = fork();
    if (fils == 0) {
        // Only SIGUSR2 is caught; any other signal takes its default action.
        while (g_caught == 0)
            sigsuspend(&waitmask); // NOLINT(concurrency-mt-unsafe): one thread, whose mask it swaps //
                                   // NOLINT(concurrency-mt-unsafe): one thread, whose mask it swaps
        return 0;
    }
    const int fork_error = errno;

    // Unblocked first, so the handler runs before kill() returns.
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    kill(getpid(), SIGUSR2);
    if (fils < 0) {
        report("fork", fork_error);
        return 1;
    }
    return 0;
}
