// tallylatch: three threads each add one to a shared counter 10000 times,
// every increment under a mutex.
//
// An increment is three separate steps (load `i`, add one, store), so
// without a guard two threads could interleave them and lose an increment.
// Here the mutex `lock` is taken and released around each increment, so no
// increment is lost. Each worker then reads `i` once, outside the lock, and
// prints it. Look for three lines whose values lie between 10000 and 30000,
// the largest exactly 30000: the worker that made the last increment sees
// the final value. The lines need not come out in order of their values.

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

constexpr int workers = 3;
constexpr int increments = 10000;

// The counter is read and written by single indivisible loads and stores
// that impose no ordering (relaxed). That keeps each access well defined
// while still leaving the increment as three separate steps: only the guard
// decides whether increments can be lost.
static std::atomic<std::int32_t> i{0};
static pthread_mutex_t lock;

// Worker: 10000 guarded increments, then report the value seen.
static void *increment(void *)
{
    for (int k = 0; k < increments; k++) {
        pthread_mutex_lock(&lock);
        i.store(i.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        pthread_mutex_unlock(&lock);
    }
    std::printf("the value of i is %d\n", i.load(std::memory_order_relaxed));
    pthread_exit(nullptr);
}

// A worker that cannot be made (the system short of resources) ends the
// run at once: the reports would fall short of the total without a word,
// and nothing that never started can be joined.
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
    pthread_t tid[workers];

    if (pthread_mutex_init(&lock, nullptr) != 0) {
        std::puts("\n mutex init failed");
        return 1;
    }
    for (int k = 0; k < workers; k++) {
        start(&tid[k], increment, "cannot create a worker thread");
    }
    for (int k = 0; k < workers; k++) {
        pthread_join(tid[k], nullptr);
    }

    // The mutex outlives every worker: it goes only once all are joined.
    pthread_mutex_destroy(&lock);

    // The trace must have gone out whole: a full disk or a closed standard
    // output would otherwise lose it without a word.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("standard output");
        std::exit(1);
    }
    pthread_exit(nullptr);
}
