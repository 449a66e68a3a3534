// join-by-spinning-fixed: waiting for a thread with pthread_join.
//
// The join blocks until the worker has ended, on any scheduler, and costs
// nothing meanwhile.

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
    pthread_join(t, nullptr);
    std::printf("the worker is done (%d)\n", done.load(std::memory_order_relaxed));
    return 0;
}
