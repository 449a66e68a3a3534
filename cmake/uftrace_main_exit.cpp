// Preloaded into a program while tools/timeline records it, never linked
// into one.
//
// uftrace 0.13 crashes at the end of a process whose main thread left by
// pthread_exit while others ran on: its own clean-up reads the main
// thread's records, which are gone by then. Every program here that ends
// that way has joined all its workers first, so nothing else is left, and
// the process would end with status 0 at once; here the main thread's
// pthread_exit does just that, through exit.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

extern "C" void pthread_exit(void *value)
{
    static auto *next = reinterpret_cast<void (*)(void *)>(dlsym(RTLD_NEXT, "pthread_exit"));
    if (gettid() == getpid()) {
        std::exit(0);
    }
    next(value);
    __builtin_unreachable();
}
