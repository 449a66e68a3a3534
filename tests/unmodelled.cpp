// A program that makes, in its main thread, one call the scheduler cannot
// model, named by its argument: "cancel" cancels a thread, "fork" forks
// while a second thread lives. Run under the scheduler it must be stopped
// with its own status, never run on under a wrong schedule.

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static sem_t never;

static void *waiter(void *)
{
    sem_wait(&never);
    return nullptr;
}

int main(int argc, char **argv)
{
    const char *call = argc > 1 ? argv[1] : "";
    sem_init(&never, 0, 0);
    pthread_t other;
    pthread_create(&other, nullptr, waiter, nullptr);
    std::printf("before\n");
    if (std::strcmp(call, "cancel") == 0) {
        pthread_cancel(other);
    } else if (std::strcmp(call, "fork") == 0) {
        fork();
    }
    std::printf("after\n");
    sem_post(&never);
    pthread_join(other, nullptr);
    return 0;
}
