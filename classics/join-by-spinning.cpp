// join-by-spinning: waiting for a thread by testing a flag over and over.
//
// `main` loops until the worker sets `done`. On a real machine it works,
// wasting a processor meanwhile. Under a scheduler that runs one thread at
// a time and switches only at synchronisation calls, the loop never lets
// the worker run: the scheduler sees no progress and calls it a likely
// busy-wait. In the instrumented build each load of `done` is a point, so
// the worker does get its turn.
// The fix (join-by-spinning-fixed.cpp): wait for the thread with
// pthread_join, which blocks instead of spinning.

#include <pthread.h>

#include <atomic>
#include <cstdio>

static std::atomic<int> done{0};

static void *worker(void *)
{
    std::printf("the worker works\n");
    done.store(1, std::memory_order_relaxed);
    return nullptr;
}

int main()
{
    pthread_t t;
    pthread_create(&t, nullptr, worker, nullptr);
    while (done.load(std::memory_order_relaxed) == 0) {
    }
    std::printf("the worker is done\n");
    pthread_join(t, nullptr);
    return 0;
}
