// selfsignal: installs a SIGUSR2 handler, forks, and sends SIGUSR2 to
// itself.  The child, which inherits the handler, waits until a signal
// reaches it from outside.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace {

constexpr std::string_view k_message = "Je recois le signal 5/5";

volatile std::sig_atomic_t g_caught = 0;

// The message is one write(2), with no newline: it reaches a terminal or a
// pipe at once, not when a buffer is flushed at exit.
void put_message(std::string_view text)
{
    [[maybe_unused]] const ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
}

void babouche(int /*sig*/)
{
    const int saved_errno = errno;
    put_message(k_message);
    g_caught = 1;
    errno = saved_errno;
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

    const pid_t child = fork();
    if (child == 0) {
        // Only SIGUSR2 is caught; any other signal takes its default action.
        while (g_caught == 0)
            sigsuspend(&waitmask);
        return 0;
    }
    const int fork_error = errno;

    // Unblocked first, so the handler runs before kill() returns.
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    kill(getpid(), SIGUSR2);
    if (child < 0) {
        dprintf(STDERR_FILENO, "selfsignal: fork: %s\n", strerrordesc_np(fork_error));
        return 1;
    }
    return 0;
}
