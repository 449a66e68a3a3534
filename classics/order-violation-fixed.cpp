// order-violation-fixed: the worker waits until its maker has set up what
// it uses.
//
// `config` is set under `guard`, and `ready` is signalled; the worker waits
// on `ready`, in a loop that tests `config` again after every wake-up.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

struct Settings {
    int size;
};

static Settings settings;
static Settings *config = nullptr;
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;

static void *worker(void *)
{
    pthread_mutex_lock(&guard);
    while (config == nullptr) {
        pthread_cond_wait(&ready, &guard);
    }
    std::printf("working with %d\n", config->size);
    pthread_mutex_unlock(&guard);
    return nullptr;
}

int main()
{
    pthread_t t;
    pthread_create(&t, nullptr, worker, nullptr);
    // cppcheck-suppress usleepCalled ; students call it, and the scheduler models it
    usleep(1000);  // reading the settings takes a moment
    pthread_mutex_lock(&guard);
    settings.size = 42;
    config = &settings;
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&guard);
    pthread_join(t, nullptr);
    return 0;
}
