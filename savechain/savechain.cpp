// savechain: a parent and its child carry out a three-stage handshake by
// signals.  The child works for 5 s and reports it (SIGQUIT); the parent
// announces it and orders the save (SIGUSR2); the child announces the save
// and reports back (SIGINT); the parent announces the end and kills the child.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr std::string_view k_work_done = "Le travail est terminé\n";
constexpr std::string_view k_saving = "Sauvegarde des données en cours...\n";
constexpr std::string_view k_saved = "Sauvegarde terminée...\n";

// The parent waits for "work done" and "save done"; any two caught signals
// end it, as a second Ctrl-C does.
constexpr int k_parent_waits = 2;
// The child waits for the order to save, then for its end; four waits leave
// room for stray signals, and the parent's SIGKILL normally ends the second.
constexpr int k_child_waits = 4;
constexpr unsigned k_work_seconds = 5;

// The fork result: the child's pid in the parent, 0 in the child.  Written
// once, before any handler is installed.
pid_t fils = 0;
// The pid the child was forked from; the child signals nobody else.
pid_t g_parent = 0;
// Signals caught so far; each one ends one wait, whenever it arrived.
volatile std::sig_atomic_t g_caught = 0;

// Every line is one write(2), from the handler that prints it: never split,
// never held in a buffer across the fork, and out before a SIGKILL that may
// follow at once.  A line is far under PIPE_BUF, so a pipe takes it whole or
// not at all; a failed write costs the line, not the handshake.
void put_line(std::string_view line)
{
    [[maybe_unused]] const ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
}

// Never a pid <= 0, which would reach a whole group or every process.
void send(pid_t to, int sig)
{
    if (to > 0)
        kill(to, sig);
}

// Once the parent has died, getppid() names a reaper that was never ours.
// The parent may be pid 1 itself, as a PID namespace's first process.
pid_t live_parent() { return getppid() == g_parent ? g_parent : 0; }

// One stage of the handshake: its line, then the signal that starts the next.
void stage(std::string_view line, pid_t to, int sig)
{
    const int saved_errno = errno;
    put_line(line);
    send(to, sig);
    g_caught = g_caught + 1;
    errno = saved_errno;
}

void work_finished(int /*sig*/) { stage(k_work_done, fils, SIGUSR2); }
void save(int /*sig*/) { stage(k_saving, live_parent(), SIGINT); }
void save_confirm(int /*sig*/) { stage(k_saved, fils, SIGKILL); }

// The handlers of one process share a mask, so that they never nest.
void install(int sig, void (*handler)(int), const sigset_t& mask)
{
    struct sigaction sa { };
    sa.sa_handler = handler;
    sa.sa_mask = mask;
    sigaction(sig, &sa, nullptr);
}

// Waits until `count` signals have been caught.  The signals are blocked
// outside sigsuspend, so one that arrives between the test and the call stays
// pending and ends the call at once instead of being lost.
void wait_for(int count, const sigset_t& waitmask)
{
    while (g_caught < count)
        sigsuspend(&waitmask);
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
    if (live_parent() == 0)
        _exit(0);

    // SIGINT and SIGQUIT have no handler here: a Ctrl-C ends the child at
    // once.  SIGUSR2 stays blocked until the wait, so an order to save that
    // comes during the work is kept for it, and no handler can cut the sleep.
    sigset_t working = waitmask;
    sigaddset(&working, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &working, nullptr);
    sleep(k_work_seconds);
    send(live_parent(), SIGQUIT);
    wait_for(k_child_waits, waitmask);
    return 0;
}

int parent_course(const sigset_t& handled, const sigset_t& waitmask)
{
    install(SIGQUIT, work_finished, handled);
    install(SIGINT, save_confirm, handled);
    wait_for(k_parent_waits, waitmask);

    // Alone now: if its reader has gone, it ends as a writer to a closed
    // pipe does, by the SIGPIPE that waited behind the handshake.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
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
    // installed its handler, or between its check and its wait, stays
    // pending.  SIGPIPE stays blocked in the waits too: a reader that leaves
    // early makes a write fail instead of killing a process halfway through
    // the handshake, which would leave the other waiting for ever.
    sigset_t blocked = handled;
    sigaddset(&blocked, SIGPIPE);
    sigset_t waitmask;
    pthread_sigmask(SIG_BLOCK, &blocked, &waitmask);
    sigaddset(&waitmask, SIGPIPE);
    sigdelset(&waitmask, SIGINT);
    sigdelset(&waitmask, SIGQUIT);
    sigdelset(&waitmask, SIGUSR2);

    g_parent = getpid();
    fils = fork();
    if (fils < 0) {
        dprintf(STDERR_FILENO, "savechain: fork: %s\n", strerrordesc_np(errno));
        return 1;
    }
    if (fils == 0)
        return child_course(waitmask);
    return parent_course(handled, waitmask);
}
