/* A thread waits in pause(); the main thread wakes it with pthread_kill. */
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void on_usr1(int signo)
{
    (void)signo;
    (void)!write(1, "caught\n", 7);
}

static void *worker(void *arg)
{
    (void)arg;
    pause();
    (void)!write(1, "worker done\n", 12);
    return NULL;
}

int main(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_usr1;
    /* Without this handler, SIGUSR1 sent to the one thread would end the whole process. */
    sigaction(SIGUSR1, &action, NULL);
    pthread_t thread;
    pthread_create(&thread, NULL, worker, NULL);
    /* Allows the worker 100 ms to reach pause(), since a signal handled before that call begins
       does not end it. */
    usleep(100000);
    pthread_kill(thread, SIGUSR1);
    pthread_join(thread, NULL);
    return 0;
}
