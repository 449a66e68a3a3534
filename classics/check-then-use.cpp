// check-then-use: a thread checks a shared pointer, then uses it, while
// another thread may change it in between.
//
// `reader` sees that `current` points to a reading, takes a moment, then
// prints what it points to; `closer` takes a moment, then sets `current`
// to nothing. The check and the use are two steps, and the closer fits
// between them: the reader follows a null pointer and crashes. The sleeps
// make it happen in every real run; under the scheduler they take no real
// time, and the virtual clock orders the threads the same way.
// The fix (check-then-use-fixed.cpp): check and use under one mutex, and
// change the pointer under the same mutex.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

struct Reading {
    int degrees;
};

static Reading today = {21};
static Reading *current = &today;

static void *reader(void *)
{
    if (current != nullptr) {
        sleep(2);  // a moment's work between the check and the use
        std::printf("it is %d degrees\n", current->degrees);
    }
    return nullptr;
}

static void *closer(void *)
{
    sleep(1);
    current = nullptr;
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
