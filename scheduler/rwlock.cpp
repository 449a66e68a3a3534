// Read-write locks: the readers are counted in the model and the writer
// kept as its owner, so that the real lock, taken once the model says it
// is free, never blocks. A timed lock ends at its deadline on the virtual
// clock.

#include <cerrno>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// A read-write lock, taken for reading or writing, or tried.
int rw_at_point(pthread_rwlock_t *lock, Op op, bool writing, long long deadline)
{
    static auto *read = real<int(pthread_rwlock_t *)>("pthread_rwlock_tryrdlock");
    static auto *write = real<int(pthread_rwlock_t *)>("pthread_rwlock_trywrlock");
    point({.op = op, .object = lock, .deadline = deadline});
    Object &l = object(lock, Kind::rwlock);
    bool free = writing ? l.owner < 0 && l.value == 0 : l.owner < 0;
    if (!free) {
        record_failed(caller());
        return op == Op::try_rw ? EBUSY : ETIMEDOUT;
    }
    if (writing) {
        l.owner = caller();
    } else {
        l.value++;
    }
    refresh_object(lock);
    return writing ? write(lock) : read(lock);
}

bool read_lock_may_go_on(int /*t*/, const Pending &next, bool expired)
{
    const Object *o = find_object(next.object);
    return o == nullptr || o->owner < 0 || expired;
}

bool write_lock_may_go_on(int /*t*/, const Pending &next, bool expired)
{
    const Object *o = find_object(next.object);
    return o == nullptr || (o->owner < 0 && o->value == 0) || expired;
}

const Operation operations[] = {
    {.op = Op::read_lock, .element = sizeof(pthread_rwlock_t), .may_go_on = read_lock_may_go_on},
    {.op = Op::write_lock, .element = sizeof(pthread_rwlock_t), .may_go_on = write_lock_may_go_on},
    {.op = Op::try_rw, .element = sizeof(pthread_rwlock_t)},
    {.op = Op::rw_unlock, .element = sizeof(pthread_rwlock_t)},
};

}  // namespace

const Primitive rwlock_primitive = primitive("read-write lock", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_rwlock_rdlock, lock);
    return rw_at_point(lock, Op::read_lock, false, -1);
}

int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_rwlock_wrlock, lock);
    return rw_at_point(lock, Op::write_lock, true, -1);
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_rwlock_tryrdlock, lock);
    return rw_at_point(lock, Op::try_rw, false, -1);
}

int pthread_rwlock_trywrlock(pthread_rwlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_rwlock_trywrlock, lock);
    return rw_at_point(lock, Op::try_rw, true, -1);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED(pthread_rwlock_timedrdlock, lock, deadline);
    return rw_at_point(lock, Op::read_lock, false, timeout_of(deadline));
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED(pthread_rwlock_timedwrlock, lock, deadline);
    return rw_at_point(lock, Op::write_lock, true, timeout_of(deadline));
}

int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_rwlock_unlock, lock);
    point({Op::rw_unlock, lock});
    Object &l = object(lock, Kind::rwlock);
    if (l.owner == caller()) {
        l.owner = -1;
    } else if (l.value > 0) {
        l.value--;
    } else {
        unmodelled("an unlock of a read-write lock the thread does not hold");
    }
    refresh_object(lock);
    return next(lock);
}

}  // extern "C"
