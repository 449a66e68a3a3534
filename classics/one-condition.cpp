// one-condition: a bounded buffer whose producer and two consumers share a
// single condition variable.
//
// `changed` stands for both "a slot is free" and "an item is there", and
// each side signals it after its change, waking one waiter. A consumer's
// signal, meant for the producer, can wake the other consumer instead; that
// one finds the buffer still empty and waits again, and the producer waits
// on for a free slot: everyone waits, nobody signals. The waits are in
// loops, as they should be; the fault is that one signal can wake the wrong
// side.
// The fix (one-condition-fixed.cpp): a condition for each side, so a
// signal always wakes a thread that can use it.

#include <pthread.h>

#include <cstdio>

constexpr int capacity = 1;
constexpr int items = 6;

static int count = 0;  // items in the buffer; under `guard`
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

static void *producer(void *)
{
    for (int k = 0; k < items; k++) {
        pthread_mutex_lock(&guard);
        while (count == capacity) {
            pthread_cond_wait(&changed, &guard);
        }
        count = count + 1;
        std::printf("put one, %d in the buffer\n", count);
        pthread_cond_signal(&changed);
        pthread_mutex_unlock(&guard);
    }
    return nullptr;
}

static void *consumer(void *)
{
    for (int k = 0; k < items / 2; k++) {
        pthread_mutex_lock(&guard);
        while (count == 0) {
            pthread_cond_wait(&changed, &guard);
        }
        count = count - 1;
        std::printf("took one, %d in the buffer\n", count);
        pthread_cond_signal(&changed);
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
