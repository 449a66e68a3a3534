// stockroom: a bounded buffer of capacity 100 shared by one producer thread
// and one consumer thread, kept consistent by a monitor: one mutex and two
// condition variables.
//
// The buffer is represented by its occupancy count alone. Every deposit
// prints "P +++++++ <count> " and every withdrawal "C --------- <count>",
// each with the count right after its own change. The lines are written
// while the monitor's mutex is held, so their order is the order in which
// the count changed. Look for a run of deposit lines that climbs to 100 and
// stops (the producer waiting on `libre` for a free slot) and for
// withdrawal lines that reach 0 before the end (the consumer waiting on
// `plein` for an item). The trace always starts with a deposit showing 1 and
// ends with a withdrawal showing 0.

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The monitor's state. `count` is visible outside this file; the rest is
// private to it.
constexpr std::int32_t capacity = 100;
constexpr int items_per_thread = 200;

std::int32_t count = 0;          // items in the buffer, 0..capacity; only under `protect`
static pthread_mutex_t protect;  // guards `count` and the trace lines
static pthread_cond_t libre;     // a slot became free: a depositor waits here while full
static pthread_cond_t plein;     // an item became available: a withdrawer waits here while empty

// Sets up the monitor. Must run once before any thread deposits or withdraws.
static void init_prodcons()
{
    pthread_mutex_init(&protect, nullptr);
    pthread_cond_init(&libre, nullptr);
    pthread_cond_init(&plein, nullptr);
}

// Adds one item, waiting while the buffer is full. The item is not kept:
// the trace depends on the count alone.
static int deposer([[maybe_unused]] const char *item)
{
    pthread_mutex_lock(&protect);
    // A wake-up is only a hint: the condition is tested again every time,
    // so a spurious or stale wake-up just leads to another wait.
    while (count == capacity) {
        pthread_cond_wait(&libre, &protect);
    }
    count = count + 1;
    std::printf("P +++++++ %d \n", count);
    pthread_cond_signal(&plein);  // one waiting withdrawer, if any, may go on
    pthread_mutex_unlock(&protect);
    return 0;
}

// Removes one item, waiting while the buffer is empty.
static void retirer()
{
    pthread_mutex_lock(&protect);
    while (count == 0) {
        pthread_cond_wait(&plein, &protect);
    }
    count = count - 1;
    std::printf("C --------- %d\n", count);
    pthread_cond_signal(&libre);  // one waiting depositor, if any, may go on
    pthread_mutex_unlock(&protect);
}

// Producer thread: deposits the same item 200 times.
static void *prod(void *)
{
    for (int k = 0; k < items_per_thread; k++) {
        deposer("salam");
    }
    return nullptr;
}

// Consumer thread: withdraws 200 items.
static void *cons(void *)
{
    for (int k = 0; k < items_per_thread; k++) {
        retirer();
    }
    return nullptr;
}

// A thread that cannot be made (the system short of resources) ends the
// run at once: the other side would wait for it forever, and nothing that
// never started can be joined.
static void start(pthread_t *thread, void *(*body)(void *), const char *what)
{
    int error = pthread_create(thread, nullptr, body, nullptr);
    if (error != 0) {
        errno = error;
        std::perror(what);
        std::exit(2);
    }
}

int main()
{
    pthread_t producer;
    pthread_t consumer;

    init_prodcons();
    start(&producer, prod, "cannot create the producer thread");
    start(&consumer, cons, "cannot create the consumer thread");
    pthread_join(producer, nullptr);
    pthread_join(consumer, nullptr);

    // The trace must have gone out whole: a full disk or a closed standard
    // output would otherwise lose it without a word.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("standard output");
        return 1;
    }
    return 0;
}
