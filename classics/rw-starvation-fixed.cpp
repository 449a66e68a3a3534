// rw-starvation-fixed: a read-write lock, made by hand, that lets a waiting
// writer in before any reader that comes after it.
//
// The writer counts itself in `waiting` as soon as it asks, and a reader
// enters only while nobody writes and nobody waits to: the readers already
// inside leave, the writer writes, then the readers go on. No reader's
// "enters" comes between "the writer asks" and "the writer writes".

#include <pthread.h>

#include <cstdio>

constexpr int readers = 3;
constexpr int reads = 4;

static int numbers[readers] = {1, 2, 3};
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int reading = 0;       // readers inside; under `guard`
static bool writing = false;  // the writer is inside; under `guard`
static int waiting = 0;       // writers waiting to go in; under `guard`

static void read_lock(int me)
{
    pthread_mutex_lock(&guard);
    while (writing || waiting > 0) {
        pthread_cond_wait(&changed, &guard);
    }
    reading = reading + 1;
    std::printf("reader %d enters\n", me);
    pthread_mutex_unlock(&guard);
}

static void read_unlock()
{
    pthread_mutex_lock(&guard);
    reading = reading - 1;
    if (reading == 0) {
        pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&guard);
}

static void write_lock()
{
    pthread_mutex_lock(&guard);
    std::printf("the writer asks\n");
    waiting = waiting + 1;
    while (writing || reading > 0) {
        pthread_cond_wait(&changed, &guard);
    }
    waiting = waiting - 1;
    writing = true;
    std::printf("the writer writes\n");
    pthread_mutex_unlock(&guard);
}

static void write_unlock()
{
    pthread_mutex_lock(&guard);
    writing = false;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&guard);
}

static void *reader(void *number)
{
    int me = *static_cast<int *>(number);
    for (int k = 0; k < reads; k++) {
        read_lock(me);
        read_unlock();
    }
    return nullptr;
}

static void *writer(void *)
{
    write_lock();
    write_unlock();
    return nullptr;
}

int main()
{
    pthread_t made[readers + 1];
    for (int k = 0; k < readers; k++) {
        pthread_create(&made[k], nullptr, reader, &numbers[k]);
    }
    pthread_create(&made[readers], nullptr, writer, nullptr);
    for (pthread_t thread : made) {
        pthread_join(thread, nullptr);
    }
    return 0;
}
