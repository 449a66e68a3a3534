// order-violation: a thread uses what its maker has not set up yet.
//
// `main` makes the worker, then sets up `settings` (after a moment's work)
// and points `config` at them. The worker assumes the set-up came first and
// reads `config->size` at once: it follows a null pointer and crashes. The
// order the program needs (set up, then use) is written nowhere: the
// threads just happen to run in the other one.
// The fix (order-violation-fixed.cpp): the worker waits, under a mutex and
// a condition variable, until `config` is set.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

struct Settings {
    int size;
};

static Settings settings;
// Left visible outside this file on purpose: were it static, an optimising
// compiler could see that it only ever holds null or &settings and quietly
// read settings instead of following the null pointer.
Settings *config = nullptr;

static void *worker(void *)
{
    std::printf("working with %d\n", config->size);
    return nullptr;
}

int main()
{
    pthread_t t;
    pthread_create(&t, nullptr, worker, nullptr);
    // cppcheck-suppress usleepCalled ; students call it, and the scheduler models it
    usleep(1000);  // reading the settings takes a moment
    settings.size = 42;
    config = &settings;
    pthread_join(t, nullptr);
    return 0;
}
