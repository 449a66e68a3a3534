// A program that ends the way its argument says, for the tests of how the
// scheduling tool tells a run's end: "ok", "assert" (a failed assertion),
// "exit" (status 3), "minus" (exit(-1), status 255), "crash" (a segmentation
// fault), "cancel" (a call the scheduler cannot model), "forever" (yields
// without end, so that the run makes progress but never ends), "system"
// (waits a second and a half for a child process, then ends well).

#include <pthread.h>
#include <sched.h>

#include <cassert>
#include <csignal>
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
    } else if (std::strcmp(how, "minus") == 0) {
        std::exit(-1);
    } else if (std::strcmp(how, "crash") == 0) {
        std::raise(SIGSEGV);
    } else if (std::strcmp(how, "cancel") == 0) {
        pthread_create(&t, nullptr, worker, nullptr);
        pthread_cancel(t);
    } else if (std::strcmp(how, "system") == 0) {
        // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): the child process is the point
        return std::system("sleep 1.5") == 0 ? 0 : 1;
    } else if (std::strcmp(how, "forever") == 0) {
        for (;;) {
            sched_yield();
        }
    }
    return 0;
}
