// Linked into the programs of the ThreadSanitizer build only.
//
// A process ends once its last thread has exited. Several programs here end
// by exiting their main thread after joining their workers, which leaves no
// thread but ThreadSanitizer's own background thread; that one never exits,
// so the process would never end. This stops it as the main thread leaves.

#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

extern "C" void pthread_exit(void *value)
{
    static auto *next = reinterpret_cast<void (*)(void *)>(dlsym(RTLD_NEXT, "pthread_exit"));
    if (gettid() == getpid()) {
        __sanitizer_sandbox_on_notify(nullptr);
    }
    next(value);
    __builtin_unreachable();
}
