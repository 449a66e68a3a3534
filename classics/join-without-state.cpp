// join-without-state: waiting for a thread to finish with a condition
// variable, but without a variable that says it has.
//
// `main` waits on `finished`; the worker signals it at its end. A signal
// wakes only a thread that waits at that moment: if the worker ends before
// `main` reaches its wait, the signal is lost and `main` waits for ever.
// A condition variable is not a flag: it remembers nothing.
// The fix (join-without-state-fixed.cpp): a `done` variable, set under
// the mutex before the signal and tested in a loop before each wait.

#include <pthread.h>

#include <cstdio>

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t finished = PTHREAD_COND_INITIALIZER;

static void *worker(void *)
{
    std::printf("the worker works\n");
    pthread_mutex_lock(&guard);
    pthread_cond_signal(&finished);
    pthread_mutex_unlock(&guard);
    return nullptr;
}

int main()
{
    pthread_t t;
    pthread_create(&t, nullptr, worker, nullptr);
    pthread_mutex_lock(&guard);
    pthread_cond_wait(&finished, &guard);
    pthread_mutex_unlock(&guard);
    std::printf("the worker is done\n");
    pthread_join(t, nullptr);
    return 0;
}
