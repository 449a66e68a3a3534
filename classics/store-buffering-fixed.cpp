// store-buffering-fixed: each of two threads stores to its own flag, then
// loads the other's, with a full fence in between.
//
// The fence (__sync_synchronize, an mfence on x86) drains the thread's
// store buffer before the load, so at least one thread sees the other's 1
// under every schedule, with and without the scheduler's store buffers.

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
    __sync_synchronize();
    seen_by_first = y;
    return nullptr;
}

static void *second(void *)
{
    pthread_barrier_wait(&start);
    y = 1;
    __sync_synchronize();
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
