// pairmeet: two threads meet at a symmetric rendezvous built from two
// semaphores.
//
// Each thread announces its arrival by posting the other's semaphore, then
// waits on its own for the other's announcement. Because each posts before
// it waits, neither can block the other forever, whichever runs first.
// Look for both "finished step 1" lines coming before both "begins step 2"
// lines, and for each thread showing the same identifier in its two lines.
// The four texts differ on purpose in small ways (seven 1s against eight
// 2s, the spaces around "id"): they tell the two threads apart at a glance.

#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

static sem_t sem_arrive1;  // posted by thread 2 when it arrives; awaited by thread 1
static sem_t sem_arrive2;  // posted by thread 1 when it arrives; awaited by thread 2

// Thread 1.
static void *p1(void *)
{
    std::printf("1111111 : Thread 1 with id  %lu finished step 1...\n", pthread_self());
    sem_post(&sem_arrive2);
    sem_wait(&sem_arrive1);
    std::printf("1111111 : thread 1 with id %lu begins step 2... \n", pthread_self());
    pthread_exit(nullptr);
}

// Thread 2.
static void *p2(void *)
{
    std::printf("22222222 : Thread 2 with id  %lu finished step 1...\n", pthread_self());
    sem_post(&sem_arrive1);
    sem_wait(&sem_arrive2);
    std::printf("22222222 : thread 2 with %lu begins step 2... \n", pthread_self());
    pthread_exit(nullptr);
}

// A thread that cannot be made (the system short of resources) ends the
// run at once: the other would wait for it at the rendezvous forever, and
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
    pthread_t threads[2];

    sem_init(&sem_arrive1, 0, 0);
    sem_init(&sem_arrive2, 0, 0);
    start(&threads[0], p1, "cannot create thread 1");
    start(&threads[1], p2, "cannot create thread 2");
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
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
