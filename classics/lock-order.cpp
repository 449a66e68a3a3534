// lock-order: two threads take the same two mutexes in opposite orders.
//
// `left` takes `first` then `second`; `right` takes `second` then `first`.
// If each gets its first mutex before the other gets its second, each
// waits for the one the other holds, for ever: a deadlock. Most real runs
// never hit it, since each thread is done in a few microseconds; under the
// scheduler a preemption between the two locks is enough.
// The fix (lock-order-fixed.cpp): every thread takes the mutexes in one
// order, the same for all.

#include <pthread.h>

#include <cstdio>

static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
static int transfers = 0;  // under both mutexes

static void *left(void *)
{
    for (int k = 0; k < 3; k++) {
        pthread_mutex_lock(&first);
        pthread_mutex_lock(&second);
        transfers = transfers + 1;
        pthread_mutex_unlock(&second);
        pthread_mutex_unlock(&first);
    }
    return nullptr;
}

static void *right(void *)
{
    for (int k = 0; k < 3; k++) {
        pthread_mutex_lock(&second);
        pthread_mutex_lock(&first);
        transfers = transfers + 1;
        pthread_mutex_unlock(&first);
        pthread_mutex_unlock(&second);
    }
    return nullptr;
}

int main()
{
    pthread_t a;
    pthread_t b;
    pthread_create(&a, nullptr, left, nullptr);
    pthread_create(&b, nullptr, right, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    std::printf("%d transfers\n", transfers);
    return 0;
}
