// rw-starvation: a read-write lock, made by hand, that lets readers starve
// a writer.
//
// Readers may enter whenever nobody writes, so while one reader is in,
// the next may come in too, however long the writer has been waiting: as
// long as readers keep overlapping, the writer never gets in. The trace
// shows it: a reader that enters after "the writer asks" and before "the
// writer writes" went in ahead of a writer that was already waiting
// (rw-starvation.awk checks a trace for that).
// The fix (rw-starvation-fixed.cpp): a waiting writer keeps new readers
// out, so it gets in once the readers already inside have left.

#include <pthread.h>

#include <cstdio>

constexpr int readers = 3;
constexpr int reads = 4;

static int numbers[readers] = {1, 2, 3};
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int reading = 0;       // readers inside; under `guard`
static bool writing = false;  // the writer is inside; under `guard`

static void read_lock(int me)
{
    pthread_mutex_lock(&guard);
    while (writing) {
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
    while (writing || reading > 0) {
        pthread_cond_wait(&changed, &guard);
    }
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
