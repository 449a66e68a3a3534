// dekker: Dekker's lock, with volatile flags, guarding a counter.
//
// Each of two threads raises its flag and, while the other's is up, backs
// off if the turn is not its own: it lowers its flag, waits for the turn,
// and raises it again. The thread leaving gives the turn away. One access
// at a time it is a correct lock. On an x86 processor a thread's raised
// flag waits in its store buffer while its load of the other's flag goes
// ahead: both threads can read the other's flag as 0 and be in the
// critical section at once, and an increment is lost. Under the
// scheduler's store buffers (--memory tso) the run ends with a counter
// short of its total, and the story names the flag still in its buffer.
// The fix (dekker-fixed.cpp): a full fence after each raising of the flag,
// before the load. The argument is the rounds each thread makes (default
// 2).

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
    while (flag[other] == 1) {
        if (turn != me) {
            flag[me] = 0;
            while (turn != me) {
            }
            flag[me] = 1;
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
