// Mutexes: a lock takes a mutex that is free in the model, so that the
// real lock never blocks; a thread that would wait for it waits in the
// model, and a normal mutex its owner locks again can never be had. A
// timed lock ends at its deadline on the virtual clock.

#include <cerrno>
#include <cstdio>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// Takes a mutex in the model at a point, waiting (in the model) while
// another holds it, or until DEADLINE; 0, EDEADLK for an error-checking
// mutex its owner takes again, or ETIMEDOUT.
int lock_at_point(pthread_mutex_t *mutex, long long deadline)
{
    point({.op = Op::lock, .object = mutex, .deadline = deadline});
    const Object &m = object(mutex, Kind::mutex);
    if (m.owner == caller() && m.type == MutexType::errorcheck) {
        record_failed(caller());
        return EDEADLK;
    }
    if (m.owner >= 0 && !(m.owner == caller() && m.type == MutexType::recursive)) {
        record_failed(caller());
        return ETIMEDOUT;
    }
    acquire(mutex);
    return 0;
}

bool lock_may_go_on(int t, const Pending &next, bool expired)
{
    return may_lock(t, next.object) || expired;
}

const Operation operations[] = {
    {.op = Op::lock, .element = sizeof(pthread_mutex_t), .may_go_on = lock_may_go_on},
    {.op = Op::unlock, .element = sizeof(pthread_mutex_t)},
    {.op = Op::try_lock, .element = sizeof(pthread_mutex_t)},
};

}  // namespace

MutexType mutex_type(const pthread_mutex_t *mutex)
{
    // glibc keeps the type in the low bits of the mutex's kind, as
    // pthread_mutex_init or a static initialiser set it.
    switch (mutex->__data.__kind & 3) {
    case PTHREAD_MUTEX_RECURSIVE_NP:
        return MutexType::recursive;
    case PTHREAD_MUTEX_ERRORCHECK_NP:
        return MutexType::errorcheck;
    default:
        return MutexType::normal;
    }
}

// Whether thread T may take the mutex now: it is free, or T holds it
// already and may take it again (a recursive mutex) or be told so (an
// error-checking one).
bool may_lock(int t, const void *mutex)
{
    const Object *m = find_object(mutex);
    return m == nullptr || m->owner < 0 || (m->owner == t && m->type != MutexType::normal);
}

const Primitive mutex_primitive = primitive("mutex", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attributes) noexcept
{
    static auto *next = real<int(pthread_mutex_t *, const pthread_mutexattr_t *)>("pthread_mutex_init");
    int result = next(mutex, attributes);
    if (result == 0 && modelled()) {
        Object &m = object(mutex, Kind::mutex);
        m.type = mutex_type(mutex);
        m.owner = -1;
        m.depth = 0;
        refresh_object(mutex);
    }
    return result;
}

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    PASS_UNLESS_MODELLED(pthread_mutex_lock, mutex);
    // A normal mutex locked again by its owner can never be had: the point
    // cannot go on, and if nothing else can either, it is a deadlock.
    return lock_at_point(mutex, -1);
}

int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED(pthread_mutex_timedlock, mutex, deadline);
    return lock_at_point(mutex, timeout_of(deadline));
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED(pthread_mutex_clocklock, mutex, clock, deadline);
    return lock_at_point(mutex, deadline_of(clock, deadline));
}

int pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    PASS_UNLESS_MODELLED(pthread_mutex_trylock, mutex);
    point({Op::try_lock, mutex});
    const Object &m = object(mutex, Kind::mutex);
    if (m.owner >= 0 && !(m.owner == caller() && m.type == MutexType::recursive)) {
        record_failed(caller());
        return EBUSY;
    }
    acquire(mutex);
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    PASS_UNLESS_MODELLED(pthread_mutex_unlock, mutex);
    point({Op::unlock, mutex});
    const Object &m = object(mutex, Kind::mutex);
    if (m.owner != caller() && m.type == MutexType::errorcheck) {
        return EPERM;
    }
    release(mutex);
    return 0;
}

}  // extern "C"
