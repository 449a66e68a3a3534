// muster: five worker threads meet at a rendezvous before their second step.
//
// Each worker announces "finished step 1", then arrives: it adds itself to
// `count` under `mutex`, and the worker whose arrival completes the group
// posts the turnstile `sem_rdv` once. Every worker then waits on the
// turnstile and at once posts it again, letting exactly one more through.
// Look for the five "finished step 1" lines all coming before the five
// "begins step 2" lines, whatever their order within each group, and for
// the same five thread identifiers in both groups.

#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

constexpr std::int32_t n = 5;  // number of workers

static std::int32_t count = 0;  // workers arrived so far; only under `mutex`
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static sem_t sem_rdv;  // the turnstile: closed (0) until the last arrival

// Worker: step 1, the rendezvous, step 2.
static void *samplefunction(void *)
{
    std::printf("Thread %lu finished step 1...\n", pthread_self());

    pthread_mutex_lock(&mutex);
    count = count + 1;
    if (count == n) {
        sem_post(&sem_rdv);  // the last arrival opens the turnstile
    }
    pthread_mutex_unlock(&mutex);

    // Pass the turnstile: take the token and hand it on to the next worker.
    sem_wait(&sem_rdv);
    sem_post(&sem_rdv);

    std::printf("thread %lu begins step 2... \n", pthread_self());
    pthread_exit(nullptr);
}

// A worker that cannot be made (the system short of resources) ends the
// run at once: the others would wait for it at the rendezvous forever, and
// nothing that never started can be joined.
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
    pthread_t workers[n];

    sem_init(&sem_rdv, 0, 0);
    for (int k = 0; k < n; k++) {
        start(&workers[k], samplefunction, "cannot create a worker thread");
    }
    for (int k = 0; k < n; k++) {
        pthread_join(workers[k], nullptr);
    }

    // The trace must have gone out whole: a full disk or a closed standard
    // output would otherwise lose it without a word.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("standard output");
        std::exit(1);
    }
    // The process ends with status 0 once no thread is left.
    pthread_exit(nullptr);
}
