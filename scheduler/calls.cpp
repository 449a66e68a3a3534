// The POSIX calls the scheduler takes over. Without SYNCHRO_SCHEDULE, and
// for any thread it did not see made, each goes straight to the C library.
// Otherwise each stops at a point before it acts, and acts in the model:
// a lock takes a mutex that is free in the model (so the real lock never
// blocks), a condition wait lets go of its mutex and waits in the model to
// be woken, a semaphore's value is kept beside the real one.

#include <dlfcn.h>
#include <semaphore.h>

#include "scheduler.hpp"

namespace synchro {

namespace {

template <typename Function>
Function *real(const char *name, const char *version = nullptr)
{
    void *found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        found = dlsym(RTLD_NEXT, name);
    }
    return reinterpret_cast<Function *>(found);
}

// Reads the settings while the process still has a single thread.
[[gnu::constructor]] void read_settings_early()
{
    read_settings();
}

}  // namespace

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_create(pthread_t *handle, const pthread_attr_t *attributes, void *(*body)(void *), void *argument)
{
    static auto *next = real<int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    if (!modelled()) {
        return next(handle, attributes, body, argument);
    }
    point({Op::create});
    if (thread_count == max_threads) {
        unmodelled("more than 64 threads");
    }
    int slot = thread_count++;
    Thread &made = threads[slot];
    made.body = body;
    made.argument = argument;
    made.live = true;
    made.finished = false;
    made.next = {Op::start};
    made.gate.store(0);
    refresh_thread(slot);
    policy_thread(slot);
    int error = next(handle, attributes, trampoline, &made);
    if (error != 0) {
        made.live = false;
        thread_count--;
        return error;
    }
    made.handle = *handle;
    return 0;
}

int pthread_join(pthread_t handle, void **result)
{
    static auto *next = real<int(pthread_t, void **)>("pthread_join");
    if (modelled()) {
        int target = thread_of(handle);
        if (target < 0) {
            unmodelled("a join of a thread the scheduler did not see start");
        }
        point({Op::join, &threads[target]});
    }
    return next(handle, result);
}

void pthread_exit(void *result)
{
    static auto *next = real<void(void *)>("pthread_exit");
    if (modelled()) {
        finish_self();
    }
    next(result);
    __builtin_unreachable();
}

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    static auto *next = real<int(pthread_mutex_t *)>("pthread_mutex_lock");
    if (!modelled()) {
        return next(mutex);
    }
    if (object(mutex, Kind::mutex).owner == self) {
        unmodelled("a recursive relock of a mutex");
    }
    point({Op::lock, mutex});
    acquire(mutex);
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    static auto *next = real<int(pthread_mutex_t *)>("pthread_mutex_unlock");
    if (!modelled()) {
        return next(mutex);
    }
    point({Op::unlock, mutex});
    release(mutex);
    return 0;
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    static auto *next = real<int(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait", "GLIBC_2.3.2");
    if (!modelled()) {
        return next(cond, mutex);
    }
    point({Op::wait, cond, mutex});
    release(mutex);
    Thread &me = threads[self];
    me.cond = cond;
    // A spurious wake-up, when asked for, is one more decision: the wait
    // returns as if signalled, once the mutex is free again.
    me.woken = wake_spuriously();
    point({Op::relock, cond, mutex});
    me.cond = nullptr;
    me.woken = false;
    acquire(mutex);
    return 0;
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    static auto *next = real<int(pthread_cond_t *)>("pthread_cond_signal", "GLIBC_2.3.2");
    if (!modelled()) {
        return next(cond);
    }
    point({Op::signal, cond});
    int waiting[max_threads];
    int count = 0;
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].live && threads[t].cond == cond && !threads[t].woken) {
            waiting[count++] = t;
        }
    }
    if (count > 0) {
        int woken = choose_waiter(waiting, count);
        threads[woken].woken = true;
        refresh_thread(woken);
    }
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    static auto *next = real<int(pthread_cond_t *)>("pthread_cond_broadcast", "GLIBC_2.3.2");
    if (!modelled()) {
        return next(cond);
    }
    point({Op::broadcast, cond});
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].live && threads[t].cond == cond) {
            threads[t].woken = true;
            refresh_thread(t);
        }
    }
    return 0;
}

int sem_init(sem_t *sem, int shared, unsigned value)
{
    static auto *next = real<int(sem_t *, int, unsigned)>("sem_init", "GLIBC_2.34");
    if (modelled()) {
        Object &s = object(sem, Kind::sem);
        s.value = value;
        s.counted = true;
        refresh_object(sem);
    }
    return next(sem, shared, value);
}

int sem_wait(sem_t *sem)
{
    static auto *next = real<int(sem_t *)>("sem_wait", "GLIBC_2.34");
    if (!modelled()) {
        return next(sem);
    }
    Object &s = object(sem, Kind::sem);
    if (!s.counted) {
        unmodelled("a semaphore set up before the scheduler started");
    }
    point({Op::sem_wait, sem});
    s.value--;
    refresh_object(sem);
    return next(sem);  // the real value matches the model's: no wait
}

int sem_post(sem_t *sem)
{
    static auto *next = real<int(sem_t *)>("sem_post", "GLIBC_2.34");
    if (!modelled()) {
        return next(sem);
    }
    Object &s = object(sem, Kind::sem);
    if (!s.counted) {
        unmodelled("a semaphore set up before the scheduler started");
    }
    point({Op::sem_post, sem});
    s.value++;
    refresh_object(sem);
    return next(sem);
}

// Calls the model does not know: each stops a scheduled run at once.
#define SYNCHRO_UNMODELLED(name, result, parameters, arguments)                                                        \
    result name parameters                                                                                             \
    {                                                                                                                  \
        static auto *next = real<result parameters>(#name);                                                            \
        if (modelled()) {                                                                                              \
            unmodelled(#name);                                                                                         \
        }                                                                                                              \
        return next arguments;                                                                                         \
    }

SYNCHRO_UNMODELLED(pthread_mutex_trylock, int, (pthread_mutex_t * m), (m))
SYNCHRO_UNMODELLED(pthread_mutex_timedlock, int, (pthread_mutex_t * m, const struct timespec *t), (m, t))
SYNCHRO_UNMODELLED(pthread_cond_timedwait, int, (pthread_cond_t * c, pthread_mutex_t *m, const struct timespec *t),
                   (c, m, t))
SYNCHRO_UNMODELLED(sem_trywait, int, (sem_t * s), (s))
SYNCHRO_UNMODELLED(sem_timedwait, int, (sem_t * s, const struct timespec *t), (s, t))
SYNCHRO_UNMODELLED(pthread_detach, int, (pthread_t t), (t))

}  // extern "C"
