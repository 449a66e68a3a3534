// Barriers: kept in the model alone. Each arrival is counted; the last of
// a round lets the round go and is the one told so, and the others wait in
// the model for their round to end.

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

bool depart_may_go_on(int /*t*/, const Pending &next, bool /*expired*/)
{
    const Object *o = find_object(next.object);
    return o != nullptr && o->generation != next.generation;
}

const Operation operations[] = {
    {.op = Op::arrive, .element = sizeof(pthread_barrier_t)},
    {.op = Op::depart, .element = sizeof(pthread_barrier_t), .may_go_on = depart_may_go_on},
};

}  // namespace

const Primitive barrier_primitive = primitive("barrier", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attributes, unsigned count)
{
    static auto *next = real<int(pthread_barrier_t *, const pthread_barrierattr_t *, unsigned)>("pthread_barrier_init");
    int result = next(barrier, attributes, count);
    if (result == 0 && modelled()) {
        Object &b = object(barrier, Kind::barrier);
        b.count = count;
        b.value = 0;
        b.counted = true;
    }
    return result;
}

int pthread_barrier_wait(pthread_barrier_t *barrier)
{
    PASS_UNLESS_MODELLED(pthread_barrier_wait, barrier);
    Object &b = object(barrier, Kind::barrier);
    if (!b.counted) {
        unmodelled("a barrier set up before the scheduler started");
    }
    point({Op::arrive, barrier});
    // Kept in the model alone: the last arrival lets the round go, and is
    // the one that is told so.
    long round = b.generation;
    if (++b.value == b.count) {
        b.value = 0;
        b.generation++;
        refresh_object(barrier);
        return PTHREAD_BARRIER_SERIAL_THREAD;
    }
    point({.op = Op::depart, .object = barrier, .generation = round});
    return 0;
}

}  // extern "C"
