// A program that makes, in its main thread, one call the scheduler cannot
// model, named by its argument: "relock" locks a mutex it already holds,
// "trylock" and "timedwait" call what the scheduler does not know. Run
// under the scheduler it must be stopped with its own status, never run
// on under a wrong schedule.

#include <pthread.h>
#include <semaphore.h>

#include <cstdio>
#include <cstring>
#include <ctime>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static sem_t sem;

int main(int argc, char **argv)
{
    const char *call = argc > 1 ? argv[1] : "";
    sem_init(&sem, 0, 0);
    pthread_mutex_lock(&mutex);
    std::printf("before\n");
    if (std::strcmp(call, "relock") == 0) {
        pthread_mutex_lock(&mutex);
    } else if (std::strcmp(call, "trylock") == 0) {
        (void)pthread_mutex_trylock(&mutex);
    } else if (std::strcmp(call, "timedwait") == 0) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        sem_timedwait(&sem, &now);
    }
    std::printf("after\n");
    pthread_mutex_unlock(&mutex);
    return 0;
}
