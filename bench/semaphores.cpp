// A counter guarded by a semaphore, counted to by two threads with 20
// million semaphore operations in all: what the scheduler's points cost
// where a program makes nothing but synchronisation calls.

#include <pthread.h>
#include <semaphore.h>

#include <cstdio>

constexpr int rounds = 5000000;  // each: a wait and a post, in each of two threads

static sem_t guard;
static long count = 0;  // under `guard`

static void *counting(void *)
{
    for (int k = 0; k < rounds; k++) {
        sem_wait(&guard);
        count = count + 1;
        sem_post(&guard);
    }
    return nullptr;
}

int main()
{
    sem_init(&guard, 0, 1);
    pthread_t made[2];
    for (pthread_t &thread : made) {
        pthread_create(&thread, nullptr, counting, nullptr);
    }
    for (pthread_t thread : made) {
        pthread_join(thread, nullptr);
    }
    std::printf("%ld\n", count);
    return 0;
}
