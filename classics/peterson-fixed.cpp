// peterson-fixed: Peterson's lock, with volatile flags and a full fence,
// guarding a counter.
//
// The fence (__sync_synchronize, an mfence on x86) after a thread raises
// its flag and gives the turn away drains its store buffer before it loads
// the other's flag, so the two threads are never in the critical section
// at once, with or without the scheduler's store buffers. The argument is
// the rounds each thread makes (default 2).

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
    turn = other;
    __sync_synchronize();
    // The other thread changes the volatile turn; it is no constant.
    // cppcheck-suppress knownConditionTrueFalse
    while (flag[other] == 1 && turn == other) {
    }
}

static void unlock(int me)
{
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
