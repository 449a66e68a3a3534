// peterson: Peterson's lock, with volatile flags, guarding a counter.
//
// Each of two threads raises its flag, gives the turn to the other, and
// waits while the other's flag is up and the turn is the other's. One
// access at a time it is a correct lock. On an x86 processor the two
// stores wait in the thread's store buffer while its load of the other's
// flag goes ahead: both threads can read the other's flag as 0 and be in
// the critical section at once, and an increment is lost. Under the
// scheduler's store buffers (--memory tso) the run ends with a counter
// short of its total, and the story names the flag still in its buffer.
// The fix (peterson-fixed.cpp): a full fence after the stores, before the
// load. The argument is the rounds each thread makes (default 2).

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
