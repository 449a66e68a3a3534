// tallyloose: three threads each add one to a shared counter 10000 times,
// with no guard at all.
//
// An increment is three separate steps: load `i`, add one, store. Nothing
// keeps another worker from storing in between, so a worker that loaded an
// older value overwrites the newer one and increments are lost. The counter
// starts at 5. Look for values that fall short of 30005; pinned to a single
// processor (taskset -c 0) the workers rarely interleave mid-increment and
// little or nothing is lost.

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

constexpr int workers = 3;
constexpr int increments = 10000;

// Each access is a single indivisible relaxed load or store: the race below
// loses increments, but it is a race on values, not undefined behaviour,
// and the compiler may not fold the loop into one addition.
static std::atomic<std::int32_t> i{5};

// Worker: 10000 unguarded increments, then report the value seen.
static void *increment(void *)
{
    for (int k = 0; k < increments; k++) {
        i.store(i.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
