// check-then-use-fixed: the check and the use of a shared pointer under
// one mutex.
//
// The reader holds `guard` from its check to its use, and the closer takes
// `guard` to change the pointer: the closer now comes either before the
// check (and the reader prints nothing) or after the use, never between.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

struct Reading {
    int degrees;
};

static Reading today = {21};
static Reading *current = &today;
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;

static void *reader(void *)
{
    pthread_mutex_lock(&guard);
    if (current != nullptr) {
        sleep(2);  // a moment's work between the check and the use
        std::printf("it is %d degrees\n", current->degrees);
    }
    pthread_mutex_unlock(&guard);
    return nullptr;
}

static void *closer(void *)
{
    sleep(1);
    pthread_mutex_lock(&guard);
    current = nullptr;
    pthread_mutex_unlock(&guard);
    return nullptr;
}

int main()
{
    pthread_t a;
    pthread_t b;
    pthread_create(&a, nullptr, reader, nullptr);
    pthread_create(&b, nullptr, closer, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    std::printf("closed\n");
    return 0;
}
