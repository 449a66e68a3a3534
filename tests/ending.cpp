// A program that ends the way its argument says, for the tests of how the
// scheduling tool tells a run's end: "ok", "assert" (a failed assertion),
// "exit" (status 3), "forever" (yields without end, so that the run makes
// progress but never ends).

#include <pthread.h>
#include <sched.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *worker(void *)
{
    return nullptr;
}

int main(int argc, char **argv)
{
    const char *how = argc > 1 ? argv[1] : "ok";
    pthread_t t;
    pthread_create(&t, nullptr, worker, nullptr);
    pthread_join(t, nullptr);
    std::printf("ending: %s\n", how);
    if (std::strcmp(how, "assert") == 0) {
        assert(std::strcmp(how, "ok") == 0);
    } else if (std::strcmp(how, "exit") == 0) {
        std::exit(3);
    } else if (std::strcmp(how, "forever") == 0) {
        for (;;) {
            sched_yield();
        }
    }
    return 0;
}
