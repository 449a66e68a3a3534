// Spin locks: kept in the model like a mutex, with a mutex's operations
// and words: a thread that would spin waits in the model instead, so that
// the holder can go on.

#include <cerrno>

#include "intercept.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// A spin lock's place, as the model keys its objects.
const void *spin_address(pthread_spinlock_t *lock)
{
    return const_cast<int *>(lock);
}

}  // namespace

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_spin_lock(pthread_spinlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_spin_lock, lock);
    Object &s = object(spin_address(lock), Kind::spin);
    if (s.owner == caller()) {
        unmodelled("a spin lock taken again by its holder");
    }
    point({Op::lock, spin_address(lock)});
    s.owner = caller();
    refresh_object(spin_address(lock));
    return next(lock);
}

int pthread_spin_trylock(pthread_spinlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_spin_trylock, lock);
    point({Op::try_lock, spin_address(lock)});
    Object &s = object(spin_address(lock), Kind::spin);
    if (s.owner >= 0) {
        record_failed(caller());
        return EBUSY;
    }
    s.owner = caller();
    refresh_object(spin_address(lock));
    return next(lock);
}

int pthread_spin_unlock(pthread_spinlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_spin_unlock, lock);
    point({Op::unlock, spin_address(lock)});
    Object &s = object(spin_address(lock), Kind::spin);
    s.owner = -1;
    refresh_object(spin_address(lock));
    return next(lock);
}

}  // extern "C"
