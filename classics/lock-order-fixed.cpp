// lock-order-fixed: two threads take the same two mutexes, in one order.
//
// Both take `first`, then `second`: whoever holds `first` can always go
// on to `second`, so no cycle of waits can form, whatever the schedule.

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
        pthread_mutex_lock(&first);
        pthread_mutex_lock(&second);
        transfers = transfers + 1;
        pthread_mutex_unlock(&second);
        pthread_mutex_unlock(&first);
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
