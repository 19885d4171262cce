/* Two sleeps of 1 s that a signal interrupts 0.3 s in: a relative one,
 * which a stop and a continue resume (restart_syscall), and one to a
 * deadline, as Python's time.sleep does, which a caught SIGUSR1 ends early
 * and which then sleeps again to the same deadline. */
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void caught(int signo) { (void)signo; }

int main(void)
{
    struct sigaction sa = {0};
    sa.sa_handler = caught;
    sigaction(SIGUSR1, &sa, NULL);
    pid_t relative = fork();
    if (relative == 0) {
        struct timespec second = {1, 0};
        nanosleep(&second, NULL);
        _exit(0);
    }
    pid_t deadline = fork();
    if (deadline == 0) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) != 0) { }
        _exit(0);
    }
    struct timespec pause = {0, 300000000};
    nanosleep(&pause, NULL);
    kill(relative, SIGSTOP);
    kill(deadline, SIGUSR1);
    pause.tv_nsec = 200000000;
    nanosleep(&pause, NULL);
    kill(relative, SIGCONT);
    while (wait(NULL) > 0) { }
    return 0;
}
