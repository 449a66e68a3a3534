// join-without-state-fixed: a join built from a condition variable and the
// variable it is about.
//
// The worker sets `done` under the mutex and signals; `main` waits only
// while `done` is not set. Whether the signal comes before the wait or
// after, `main` sees that the worker is done.

#include <pthread.h>

#include <cstdio>

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t finished = PTHREAD_COND_INITIALIZER;
static bool done = false;  // under `guard`

static void *worker(void *)
{
    std::printf("the worker works\n");
    pthread_mutex_lock(&guard);
    done = true;
    pthread_cond_signal(&finished);
    pthread_mutex_unlock(&guard);
    return nullptr;
}

int main()
{
    pthread_t t;
    pthread_create(&t, nullptr, worker, nullptr);
    pthread_mutex_lock(&guard);
    while (!done) {
        pthread_cond_wait(&finished, &guard);
    }
    pthread_mutex_unlock(&guard);
    std::printf("the worker is done\n");
    pthread_join(t, nullptr);
    return 0;
}
