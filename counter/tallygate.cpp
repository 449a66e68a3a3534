// tallygate: three threads each add one to a shared counter 10000 times,
// every increment under a semaphore of value 1.
//
// A semaphore that starts at 1 lets at most one worker between its wait and
// its post, so it guards the increment (load `i`, add one, store) just as a
// mutex would, and no increment is lost. Each worker then reads `i` once,
// outside the guard, and prints it. Look for three lines whose values lie
// between 10000 and 30000, the largest exactly 30000.

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

constexpr int workers = 3;
constexpr int increments = 10000;

// Single indivisible relaxed loads and stores: each access is well defined,
// yet the increment stays three separate steps that only the guard keeps
// whole.
static std::atomic<std::int32_t> i{0};
static sem_t s;  // the guard: 1 while no worker is incrementing

// Worker: 10000 guarded increments, then report the value seen.
static void *increment(void *)
{
    for (int k = 0; k < increments; k++) {
        sem_wait(&s);
        i.store(i.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sem_post(&s);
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

    sem_init(&s, 0, 1);
    for (int k = 0; k < workers; k++) {
        start(&tid[k], increment, "cannot create a worker thread");
    }
    for (int k = 0; k < workers; k++) {
        pthread_join(tid[k], nullptr);
    }

    // The trace must have gone out whole: a full disk or a closed standard
    // output would otherwise lose it without a word.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("standard output");
        std::exit(1);
    }
    pthread_exit(nullptr);
}
