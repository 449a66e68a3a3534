// The calls textbooks use beyond the suite's own, each in a case of its
// own named by the argument, printing what it saw: the same under every
// schedule, whatever the seed, and with no real time spent on its sleeps
// and timeouts (the virtual clock moves instead).

#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

// The first argument picks one branch of main, which prepares the shared objects, starts threads
// on the small bodies and prints what the calls returned. The bodies take no argument, so objects
// and counters are global. A process runs a single case, which is why plain, again and inside can
// serve several cases without being reset. An unknown or absent argument prints nothing and exits
// with 0.
static pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t again;
// Nothing here signals this condition, so a wait on it can report ETIMEDOUT only by reaching its
// deadline.
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
static sem_t tokens;
static pthread_barrier_t meeting;
static pthread_rwlock_t table = PTHREAD_RWLOCK_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static std::atomic<int> inits{0};
static std::atomic<int> inside{0};
// The highest number of readers seen inside the lock together.
static std::atomic<int> most{0};
static std::atomic<int> serial{0};

// The nanoseconds become the fraction: tv_sec 5 with tv_nsec 250000000 gives 5.25.
static double seconds(clockid_t clock)
{
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The timed calls take a point in time on the realtime clock, not a duration, so each wait needs a
// deadline computed just before it; one already used has passed.
static struct timespec in_a_second()
{
    struct timespec at {};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += 1;
    return at;
}

static void *holder(void *)
{
    pthread_mutex_lock(&plain);
    // Two seconds outlast the one-second deadline of main's timedlock, so that call must give up
    // while the mutex is still held.
    sleep(2);
    pthread_mutex_unlock(&plain);
    return nullptr;
}

static void *trier(void *)
{
    std::printf("trylock while held: %s\n", pthread_mutex_trylock(&plain) == EBUSY ? "EBUSY" : "taken");
    return nullptr;
}

static void *arriving(void *)
{
    std::printf("arrived\n");
    // The one thread of the round told so gets PTHREAD_BARRIER_SERIAL_THREAD (-1).
    if (pthread_barrier_wait(&meeting) == PTHREAD_BARRIER_SERIAL_THREAD) {  // NOLINT(bugprone-posix-return)
        serial++;
    }
    std::printf("left\n");
    return nullptr;
}

static void *reading(void *)
{
    pthread_rwlock_rdlock(&table);
    // The new value counts this reader too, so the third one to enter gets 3.
    int now = ++inside;
    most = now > most ? now : most.load();
    // Holding the read lock through the sleep lets the other readers enter before the first
    // leaves; without it each might find itself alone.
    sleep(1);
    // Counting out comes before the unlock. The other way round, the writer could get the lock and
    // still see a reader in the count.
    --inside;
    pthread_rwlock_unlock(&table);
    return nullptr;
}

static void *writing(void *)
{
    pthread_rwlock_wrlock(&table);
    std::printf("the writer is alone: %s\n", inside.load() == 0 ? "yes" : "no");
    pthread_rwlock_unlock(&table);
    return nullptr;
}

static void *initialising(void *)
{
    // The threads share one once object, so the lambda runs a single time and inits ends at 1
    // however many call.
    pthread_once(&once, [] { inits++; });
    return nullptr;
}

static void *detached(void *)
{
    std::printf("the detached thread runs\n");
    return nullptr;
}

static void *counting(void *)
{
    inside++;
    return nullptr;
}

// Starts count threads on the same body and returns when all have ended. The array bounds count at
// 128; the largest use here is 100.
static void run(void *(*body)(void *), int count)
{
    pthread_t made[128];
    for (int k = 0; k < count; k++) {
        pthread_create(&made[k], nullptr, body, nullptr);
    }
    for (int k = 0; k < count; k++) {
        pthread_join(made[k], nullptr);
    }
}

int main(int argc, char **argv)
{
    const char *which = argc > 1 ? argv[1] : "";
    if (std::strcmp(which, "recursive") == 0) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&again, &attributes);
        // Each call returns 0 or a positive error number, so the sum is 0 only if all four
        // succeed.
        int results = pthread_mutex_lock(&again) + pthread_mutex_lock(&again) + pthread_mutex_unlock(&again) +
                      pthread_mutex_unlock(&again);
        std::printf("taken twice, given back twice: %d\n", results);
    } else if (std::strcmp(which, "errorcheck") == 0) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&again, &attributes);
        pthread_mutex_lock(&again);
        // The refused lock adds no second hold, so the first unlock below frees the mutex and the
        // next one gets EPERM.
        std::printf("taken again: %s\n", pthread_mutex_lock(&again) == EDEADLK ? "EDEADLK" : "?");
        pthread_mutex_unlock(&again);
        std::printf("given back again: %s\n", pthread_mutex_unlock(&again) == EPERM ? "EPERM" : "?");
    } else if (std::strcmp(which, "trylock") == 0) {
        pthread_mutex_lock(&plain);
        run(trier, 1);
        pthread_mutex_unlock(&plain);
        std::printf("trylock when free: %d\n", pthread_mutex_trylock(&plain));
    } else if (std::strcmp(which, "timedwait") == 0) {
        double before = seconds(CLOCK_MONOTONIC);
        struct timespec at = in_a_second();
        pthread_mutex_lock(&plain);
        // The wait gives up plain while it sleeps and takes it back before returning, on a timeout
        // too, so main must unlock it afterwards.
        int waited = pthread_cond_timedwait(&never, &plain, &at);
        pthread_mutex_unlock(&plain);
        std::printf("the wait: %s after %.3f s\n", waited == ETIMEDOUT ? "ETIMEDOUT" : "?",
                    seconds(CLOCK_MONOTONIC) - before);
        // The semaphore starts at 0 and nobody posts to it, so both calls below fail. Semaphore
        // calls return -1 and set errno, where the pthread calls return the error number itself.
        sem_init(&tokens, 0, 0);
        at = in_a_second();
        std::printf("sem_timedwait: %s\n", sem_timedwait(&tokens, &at) == -1 && errno == ETIMEDOUT ? "ETIMEDOUT" : "?");
        std::printf("sem_trywait: %s\n", sem_trywait(&tokens) == -1 && errno == EAGAIN ? "EAGAIN" : "?");
        pthread_t t;
        pthread_create(&t, nullptr, holder, nullptr);
        // cppcheck-suppress usleepCalled ; students call it, and the scheduler models it
        usleep(1000);
        // The short sleep above lets holder take plain first; the deadline is computed after it so
        // that the full second remains.
        at = in_a_second();
        std::printf("timedlock while held: %s\n",
                    pthread_mutex_timedlock(&plain, &at) == ETIMEDOUT ? "ETIMEDOUT" : "?");
        pthread_join(t, nullptr);
        // About 4 s: one for each of the first two timed waits, then the holder's two, within
        // which the timedlock's second also falls.
        std::printf("in all %.3f s\n", seconds(CLOCK_MONOTONIC) - before);
    } else if (std::strcmp(which, "barrier") == 0) {
        // The barrier opens at the third arrival, so this number must match the threads started
        // below; with fewer they would wait forever.
        pthread_barrier_init(&meeting, nullptr, 3);
        run(arriving, 3);
        std::printf("serial threads: %d\n", serial.load());
    } else if (std::strcmp(which, "rwlock") == 0) {
        pthread_t made[4];
        for (int k = 0; k < 3; k++) {
            pthread_create(&made[k], nullptr, reading, nullptr);
        }
        // cppcheck-suppress usleepCalled ; students call it, and the scheduler models it
        usleep(1);
        // The writer starts after a short sleep, so that the readers hold the lock first and it
        // has to wait for them.
        pthread_create(&made[3], nullptr, writing, nullptr);
        for (pthread_t thread : made) {
            pthread_join(thread, nullptr);
        }
        std::printf("readers inside at once: %d\n", most.load());
    } else if (std::strcmp(which, "once") == 0) {
        run(initialising, 4);
        std::printf("initialised %d time\n", inits.load());
    } else if (std::strcmp(which, "detach") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, detached, nullptr);
        pthread_detach(t);
        // A detached thread cannot be joined, and returning from main ends the process, so the
        // sleep gives the thread time to print.
        sleep(1);
        std::printf("main goes on\n");
    } else if (std::strcmp(which, "many") == 0) {
        run(counting, 100);
        std::printf("%d threads counted\n", inside.load());
    } else if (std::strcmp(which, "relock") == 0) {
        pthread_mutex_lock(&plain);
        std::printf("before\n");
        // plain is an ordinary mutex without owner checks: the thread waits here for itself, and
        // the case ends in a deadlock, not at the return below.
        pthread_mutex_lock(&plain);
    } else if (std::strcmp(which, "clocks") == 0) {
        time_t start = time(nullptr);
        // The same clock is read before and after the sleep, so the difference shows whether sleep
        // moves it by 5 s.
        double before = seconds(CLOCK_REALTIME);
        sleep(5);
        std::printf("started at %ld, 5 s later %.3f s had passed\n", static_cast<long>(start),
                    seconds(CLOCK_REALTIME) - before);
    }
    return 0;
}
