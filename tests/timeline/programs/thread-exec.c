/* A thread that is not the main one execs, which ends the other threads. */
#include <pthread.h>
#include <unistd.h>

static void *worker(void *arg)
{
    (void)arg;
    execl("/bin/echo", "echo", "from a thread", (char *)0);
    return NULL;
}

int main(void)
{
    pthread_t thread;
    pthread_create(&thread, NULL, worker, NULL);
    pause();
    return 0;
}
