// lost-wakeup-fixed: the condition tested under the mutex, in a loop.
//
// The waiter holds `guard` from its test of `ready` to its wait, which
// lets go of the mutex only as it starts waiting: the signaller, which
// needs the mutex to set `ready`, comes either before the test (and the
// waiter never waits) or after the wait has begun (and wakes it).

#include <pthread.h>

#include <atomic>
#include <cstdio>

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static std::atomic<int> ready{0};

static void *waiter(void *)
{
    pthread_mutex_lock(&guard);
    while (ready.load(std::memory_order_relaxed) == 0) {
        pthread_cond_wait(&changed, &guard);
    }
    pthread_mutex_unlock(&guard);
    std::printf("the waiter goes on\n");
    return nullptr;
}

static void *signaller(void *)
{
    pthread_mutex_lock(&guard);
    ready.store(1, std::memory_order_relaxed);
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&guard);
    return nullptr;
}

int main()
{
    pthread_t a;
    pthread_t b;
    pthread_create(&a, nullptr, waiter, nullptr);
    pthread_create(&b, nullptr, signaller, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    return 0;
}
