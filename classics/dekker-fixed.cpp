// dekker-fixed: Dekker's lock, with volatile flags and full fences,
// guarding a counter.
//
// A full fence (__sync_synchronize, an mfence on x86) after each raising
// of a thread's flag drains its store buffer before it loads the other's
// flag, so the two threads are never in the critical section at once,
// with or without the scheduler's store buffers. The argument is the
// rounds each thread makes (default 2).

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

static volatile int flag[2] = {0, 0};
static volatile int turn = 0;
static volatile long counter = 0;
static long rounds = 2;

static void lock(int me)
{
    int other = 1 - me;
    flag[me] = 1;
    __sync_synchronize();
    while (flag[other] == 1) {
        if (turn != me) {
            flag[me] = 0;
            while (turn != me) {
            }
            flag[me] = 1;
            __sync_synchronize();
        }
    }
}

static void unlock(int me)
{
    turn = 1 - me;
    flag[me] = 0;
}

static void *body(void *arg)
{
    int me = *static_cast<int *>(arg);
    for (long k = 0; k < rounds; k++) {
        lock(me);
        counter = counter + 1;
        unlock(me);
    }
    return nullptr;
}

int main(int argc, char **argv)
{
    if (argc > 1) {
        rounds = std::strtol(argv[1], nullptr, 10);
    }
    static int ids[2] = {0, 1};
    pthread_t threads[2];
    for (int k = 0; k < 2; k++) {
        pthread_create(&threads[k], nullptr, body, &ids[k]);
    }
    for (pthread_t t : threads) {
        pthread_join(t, nullptr);
    }
    std::printf("counter = %ld of %ld\n", counter, 2 * rounds);
    return counter == 2 * rounds ? 0 : 1;
}
