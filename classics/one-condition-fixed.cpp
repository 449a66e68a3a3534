// one-condition-fixed: a bounded buffer with a condition for each side.
//
// The producer waits on `not_full` and signals `not_empty`; the consumers
// wait on `not_empty` and signal `not_full`. A signal then always wakes a
// thread that can use it, and nobody is left waiting for good.

#include <pthread.h>

#include <cstdio>

constexpr int capacity = 1;
constexpr int items = 6;

static int count = 0;  // items in the buffer; under `guard`
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t not_full = PTHREAD_COND_INITIALIZER;
static pthread_cond_t not_empty = PTHREAD_COND_INITIALIZER;

static void *producer(void *)
{
    for (int k = 0; k < items; k++) {
        pthread_mutex_lock(&guard);
        while (count == capacity) {
            pthread_cond_wait(&not_full, &guard);
        }
        count = count + 1;
        std::printf("put one, %d in the buffer\n", count);
        pthread_cond_signal(&not_empty);
        pthread_mutex_unlock(&guard);
    }
    return nullptr;
}

static void *consumer(void *)
{
    for (int k = 0; k < items / 2; k++) {
        pthread_mutex_lock(&guard);
        while (count == 0) {
            pthread_cond_wait(&not_empty, &guard);
        }
        count = count - 1;
        std::printf("took one, %d in the buffer\n", count);
        pthread_cond_signal(&not_full);
        pthread_mutex_unlock(&guard);
    }
    return nullptr;
}

int main()
{
    pthread_t made[3];
    pthread_create(&made[0], nullptr, producer, nullptr);
    pthread_create(&made[1], nullptr, consumer, nullptr);
    pthread_create(&made[2], nullptr, consumer, nullptr);
    for (pthread_t thread : made) {
        pthread_join(thread, nullptr);
    }
    return 0;
}
