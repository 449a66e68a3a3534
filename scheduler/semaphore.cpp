// Semaphores: the value is kept in the model beside the real one, which
// always matches it, so that the real call never waits; a wait on a
// semaphore at 0 waits in the model. A semaphore set up before the
// scheduler started has a value the model does not know, and is refused.

#include <semaphore.h>

#include <cerrno>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

Object &counted_semaphore(sem_t *sem)
{
    Object &s = object(sem, Kind::sem);
    if (!s.counted) {
        unmodelled("a semaphore set up before the scheduler started");
    }
    return s;
}
int sem_wait_at_point(sem_t *sem, long long deadline)
{
    Object &s = counted_semaphore(sem);
    point({.op = Op::sem_wait, .object = sem, .deadline = deadline});
    if (s.value == 0) {
        record_failed(caller());
        errno = ETIMEDOUT;
        return -1;
    }
    record_took(caller(), sem, s.value);
    s.value--;
    refresh_object(sem);
    static auto *next = real<int(sem_t *)>("sem_trywait", "GLIBC_2.34");
    next(sem);  // the real value matches the model's: it never waits
    return 0;
}

bool sem_wait_may_go_on(int /*t*/, const Pending &next, bool expired)
{
    const Object *o = find_object(next.object);
    return (o != nullptr && o->value > 0) || expired;
}

const Operation operations[] = {
    {.op = Op::sem_wait, .element = sizeof(sem_t), .may_go_on = sem_wait_may_go_on},
    {.op = Op::sem_post, .element = sizeof(sem_t)},
    {.op = Op::sem_try, .element = sizeof(sem_t)},
};

}  // namespace

const Primitive semaphore_primitive = primitive("semaphore", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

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
    PASS_UNLESS_MODELLED_VERSION(sem_wait, "GLIBC_2.34", sem);
    return sem_wait_at_point(sem, -1);
}

int sem_timedwait(sem_t *sem, const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED_VERSION(sem_timedwait, "GLIBC_2.34", sem, deadline);
    return sem_wait_at_point(sem, timeout_of(deadline));
}

int sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *deadline)
{
    PASS_UNLESS_MODELLED(sem_clockwait, sem, clock, deadline);
    return sem_wait_at_point(sem, deadline_of(clock, deadline));
}

int sem_trywait(sem_t *sem)
{
    PASS_UNLESS_MODELLED_VERSION(sem_trywait, "GLIBC_2.34", sem);
    Object &s = counted_semaphore(sem);
    point({Op::sem_try, sem});
    if (s.value == 0) {
        record_failed(caller());
        errno = EAGAIN;
        return -1;
    }
    record_took(caller(), sem, s.value);
    s.value--;
    refresh_object(sem);
    return next(sem);
}

int sem_post(sem_t *sem)
{
    PASS_UNLESS_MODELLED_VERSION(sem_post, "GLIBC_2.34", sem);
    Object &s = counted_semaphore(sem);
    point({Op::sem_post, sem});
    record_posted(caller(), sem, s.value);
    s.value++;
    refresh_object(sem);
    return next(sem);
}

}  // extern "C"
