// store-buffering: each of two threads stores to its own flag, then loads
// the other's.
//
// One access at a time, whatever the order, the second load comes after
// both stores, so at least one thread sees the other's 1. An x86 processor
// lets a load go ahead of an earlier store to another place: the store
// waits in the thread's store buffer, and both threads can load 0. Under
// the scheduler's store buffers (--memory tso) the trace ends with both
// loads 0, and the story names the store that was still in its buffer.
// The fix (store-buffering-fixed.cpp): a full fence between each store and
// the load after it, which drains the buffer.

#include <pthread.h>

#include <cstdio>

static volatile int x = 0;
static volatile int y = 0;
static int seen_by_first = -1;
static int seen_by_second = -1;
static pthread_barrier_t start;  // the two threads begin together

static void *first(void *)
{
    pthread_barrier_wait(&start);
    x = 1;
    seen_by_first = y;
    return nullptr;
}

static void *second(void *)
{
    pthread_barrier_wait(&start);
    y = 1;
    seen_by_second = x;
    return nullptr;
}

int main()
{
    pthread_t a;
    pthread_t b;
    pthread_barrier_init(&start, nullptr, 2);
    pthread_create(&a, nullptr, first, nullptr);
    pthread_create(&b, nullptr, second, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    std::printf("first saw y = %d, second saw x = %d\n", seen_by_first, seen_by_second);
    if (seen_by_first == 0 && seen_by_second == 0) {
        std::printf("both loads went ahead of the stores before them\n");
        return 1;
    }
    return 0;
}
