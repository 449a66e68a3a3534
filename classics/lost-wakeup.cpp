// lost-wakeup: a waiter tests its condition outside the mutex.
//
// The waiter looks at `ready` without `guard`, finds it unset, and only
// then takes the mutex and waits. The signaller can set `ready` and signal
// in between: the signal finds nobody waiting, and the waiter then waits
// for one that has already come and gone.
// The fix (lost-wakeup-fixed.cpp): test `ready` under the mutex, in a
// loop, so that setting it and waiting for it cannot interleave.

#include <pthread.h>

#include <atomic>
#include <cstdio>

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static std::atomic<int> ready{0};

static void *waiter(void *)
{
    if (ready.load(std::memory_order_relaxed) == 0) {
        pthread_mutex_lock(&guard);
        pthread_cond_wait(&changed, &guard);
        pthread_mutex_unlock(&guard);
    }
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
