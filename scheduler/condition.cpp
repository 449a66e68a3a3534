// Condition variables: a wait lets go of its mutex and waits in the model
// to be woken, by a signal (the waiter it wakes is a decision), a
// broadcast or, when asked for, by nothing at all; then it takes its mutex
// again. A timed wait ends at its deadline on the virtual clock.

#include <cerrno>
#include <cstdio>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

int wait_on(pthread_cond_t *cond, pthread_mutex_t *mutex, long long deadline)
{
    point({Op::wait, cond, mutex});
    release(mutex);
    Thread &me = thread(caller());
    me.cond = cond;
    // A spurious wake-up, when asked for, is one more decision: the wait
    // returns as if signalled, once the mutex is free again.
    me.woken = wake_spuriously();
    point({.op = Op::relock, .object = cond, .mutex = mutex, .deadline = deadline});
    bool timed_out = !me.woken;
    if (timed_out) {
        record_failed(caller());
    }
    me.cond = nullptr;
    me.woken = false;
    acquire(mutex);
    return timed_out ? ETIMEDOUT : 0;
}

bool relock_may_go_on(int t, const Pending &next, bool expired)
{
    return (thread(t).woken || expired) && may_lock(t, next.mutex);
}

const Operation operations[] = {
    {.op = Op::wait, .element = sizeof(pthread_cond_t)},
    {.op = Op::relock, .element = sizeof(pthread_cond_t), .may_go_on = relock_may_go_on},
    {.op = Op::signal, .element = sizeof(pthread_cond_t)},
    {.op = Op::broadcast, .element = sizeof(pthread_cond_t)},
};

}  // namespace

const Primitive condition_primitive = primitive("condition variable", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    PASS_UNLESS_MODELLED_VERSION(pthread_cond_wait, "GLIBC_2.3.2", cond, mutex);
    return wait_on(cond, mutex, -1);
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED_VERSION(pthread_cond_timedwait, "GLIBC_2.3.2", cond, mutex, deadline);
    // The condition's clock: CLOCK_MONOTONIC when its attributes said so
    // (glibc marks it in the lowest bit of __wrefs), CLOCK_REALTIME else.
    clockid_t clock = (cond->__data.__wrefs & 1U) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
    return wait_on(cond, mutex, deadline_of(clock, deadline));
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED(pthread_cond_clockwait, cond, mutex, clock, deadline);
    return wait_on(cond, mutex, deadline_of(clock, deadline));
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    PASS_UNLESS_MODELLED_VERSION(pthread_cond_signal, "GLIBC_2.3.2", cond);
    point({Op::signal, cond});
    // Only the thread whose turn it is signals: one list serves them all,
    // and spares each thread's stack a page.
    static int waiting[max_threads];
    int count = 0;
    for (int t = 0; t < threads_used(); t++) {
        if (thread(t).live && thread(t).cond == cond && !thread(t).woken) {
            waiting[count++] = t;
        }
    }
    if (count > 0) {
        int woken = choose_waiter(waiting, count);
        thread(woken).woken = true;
        record_woke(woken);
        refresh_thread(woken);
    } else {
        history_unheard(cond);
    }
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    PASS_UNLESS_MODELLED_VERSION(pthread_cond_broadcast, "GLIBC_2.3.2", cond);
    point({Op::broadcast, cond});
    bool heard = false;
    for (int t = 0; t < threads_used(); t++) {
        if (thread(t).live && thread(t).cond == cond) {
            thread(t).woken = true;
            record_woke(t);
            refresh_thread(t);
            heard = true;
        }
    }
    if (!heard) {
        history_unheard(cond);
    }
    return 0;
}

}  // extern "C"
