// tallygate: three threads each add one to a shared counter 10000 times,
// every increment under a semaphore of value 1.
//
// A semaphore that starts at 1 lets at most one worker between its wait and
// its post, so it guards the increment (load `i`, add one, store) just as a
// mutex would, and no increment is lost. Each worker then reads `i` once,
// outside the guard, and prints it. Look for three lines whose values lie
// between 10000 and 30000, the largest exactly 30000.

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

constexpr int workers = 3;
constexpr int increments = 10000;

// Single indivisible relaxed loads and stores: each access is well defined,
// yet the increment stays three separate steps that only the guard keeps
// whole.
static std::atomic<std::int32_t> i{0};
static sem_t s;  // the guard: 1 while no worker is incrementing

// Worker: 10000 guarded increments, then report the value seen.
static void *increment(void *)
{
    for (int k = 0; k < increments; k++) {
        sem_wait(&s);
        i.store(i.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sem_post(&s);
    }
    std::printf("the value of i is %d\n", i.load(std::memory_order_relaxed));
    pthread_exit(nullptr);
}

int main()
{
    pthread_t tid[workers];

    sem_init(&s, 0, 1);
    for (int k = 0; k < workers; k++) {
        pthread_create(&tid[k], nullptr, increment, nullptr);
    }
    for (int k = 0; k < workers; k++) {
        pthread_join(tid[k], nullptr);
    }
    pthread_exit(nullptr);
}
