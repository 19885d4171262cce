// savechain: a parent and its child carry out a three-stage handshake by
// signals.  The child works for 5 s and reports it (SIGQUIT); the parent
// announces it and orders the save (SIGUSR2); the child announces the save
// and reports back (SIGINT); the parent announces the end and kills the child.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr std::string_view k_work_done = "Le travail est terminé\n";
constexpr std::string_view k_saving = "Sauvegarde des données en cours...\n";
constexpr std::string_view k_saved = "Sauvegarde terminée...\n";

constexpr int k_parent_waits = 2;
constexpr int k_child_waits = 4;
constexpr int k_work_seconds = 5;

// The fork result: the child's pid in the parent, 0 in the child.  Written
// once, before any handler is installed.
pid_t fils = 0;
// The pid the child was forked from; the child signals nobody else.
pid_t g_parent = 0;
// Signals caught so far; each one ends one wait, whenever it arrived.
volatile std::sig_atomic_t g_caught = 0;

// One write(2) per line, so that the line is never split or held back, and
// survives the SIGKILL that may follow at once.
void write_line(std::string_view line)
{
    while (!line.empty()) {
        ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Only ever the child, never a pid <= 0: a failed fork leaves no one to signal.
void signal_child(int sig)
{
    if (fils > 0)
        kill(fils, sig);
}

// Once the parent has died, getppid() names a reaper that is not ours.
void signal_parent(int sig)
{
    if (g_parent > 1 && getppid() == g_parent)
        kill(g_parent, sig);
}

void work_finished(int /*sig*/)
{
    const int saved_errno = errno;
    write_line(k_work_done);
    signal_child(SIGUSR2);
    g_caught = g_caught + 1;
    errno = saved_errno;
}

void save(int /*sig*/)
{
    const int saved_errno = errno;
    write_line(k_saving);
    signal_parent(SIGINT);
    g_caught = g_caught + 1;
    errno = saved_errno;
}

void save_confirm(int /*sig*/)
{
    const int saved_errno = errno;
    write_line(k_saved);
    signal_child(SIGKILL);
    g_caught = g_caught + 1;
    errno = saved_errno;
}

// strerror's text, without its shared buffer.
const char* error_text(int error)
{
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

void report(std::string_view what)
{
    constexpr std::string_view prog = "savechain: ";
    const char* text = error_text(errno);
    const std::string_view error(text, std::strlen(text));
    std::array<char, 256> line{};
    std::size_t len = 0;
    for (std::string_view part : {prog, what, std::string_view(": "), error, std::string_view("\n")}) {
        const std::size_t n = part.size() < line.size() - len ? part.size() : line.size() - len;
        std::memcpy(line.data() + len, part.data(), n);
        len += n;
    }
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line.data(), len);
}

// The handlers of one process share a mask, so that they never nest.
void install(int sig, void (*handler)(int), const sigset_t& mask)
{
    struct sigaction sa { };
    sa.sa_handler = handler;
    sa.sa_mask = mask;
    sigaction(sig, &sa, nullptr);
}

void sleep_seconds(int seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

// Waits until `count` signals have been caught.  The signals are blocked
// outside sigsuspend, so one that arrives between the test and the call stays
// pending and ends the call at once instead of being lost.
void wait_for(int count, const sigset_t& waitmask)
{
    while (g_caught < count)
        sigsuspend(&waitmask); // NOLINT(concurrency-mt-unsafe): one thread, whose mask it swaps
}

int child_course(const sigset_t& waitmask)
{
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, SIGUSR2);
    install(SIGUSR2, save, own);

    // End with the parent; the re-check covers a parent that died before
    // the prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != g_parent)
        _exit(0);

    // SIGINT and SIGQUIT have no handler here: a Ctrl-C ends the child at
    // once.  SIGUSR2 stays blocked until the wait, so an order to save that
    // comes during the work is kept for it.
    sigset_t working = waitmask;
    sigaddset(&working, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &working, nullptr);
    sleep_seconds(k_work_seconds);
    signal_parent(SIGQUIT);
    wait_for(k_child_waits, waitmask);
    return 0;
}

int parent_course(const sigset_t& handled, const sigset_t& waitmask)
{
    install(SIGQUIT, work_finished, handled);
    install(SIGINT, save_confirm, handled);
    wait_for(k_parent_waits, waitmask);
    return 0;
}

} // namespace

int main()
{
    // The child is never collected, so its pid stays reserved and the
    // parent's SIGKILL cannot reach a stranger; an inherited "ignore" for
    // SIGCHLD would have the kernel reap it at once.
    struct sigaction dfl { };
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGQUIT);
    sigaddset(&handled, SIGUSR2);

    // Blocked before the fork, so that a signal sent before a process has
    // installed its handler, or between its check and its wait, stays pending.
    sigset_t waitmask;
    pthread_sigmask(SIG_BLOCK, &handled, &waitmask);
    sigdelset(&waitmask, SIGINT);
    sigdelset(&waitmask, SIGQUIT);
    sigdelset(&waitmask, SIGUSR2);

    g_parent = getpid();
    fils = fork();
    if (fils < 0) {
        report("fork");
        return 1;
    }
    if (fils == 0)
        return child_course(waitmask);
    return parent_course(handled, waitmask);
}
