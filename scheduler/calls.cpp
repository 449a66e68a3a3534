// The POSIX calls the scheduler takes over. Without SYNCHRO_SCHEDULE, and
// for any thread it did not see made, each goes straight to the C library.
// Otherwise each stops at a point before it acts, and acts in the model:
// a lock takes a mutex that is free in the model (so the real lock never
// blocks), a condition wait lets go of its mutex and waits in the model to
// be woken, a semaphore's value is kept beside the real one, a barrier and
// a pthread_once are kept in the model alone. A timed wait ends at its
// deadline on the virtual clock (see clock.cpp). What it cannot model it
// refuses, with status 91 and a line saying what.

#include <dlfcn.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "intercept.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// Reads the settings while the process still has a single thread.
[[gnu::constructor]] void read_settings_early()
{
    read_settings();
}

Object &counted_semaphore(sem_t *sem)
{
    Object &s = object(sem, Kind::sem);
    if (!s.counted) {
        unmodelled("a semaphore set up before the scheduler started");
    }
    return s;
}

// Takes a mutex in the model at a point, waiting (in the model) while
// another holds it, or until DEADLINE; 0, EDEADLK for an error-checking
// mutex its owner takes again, or ETIMEDOUT.
int lock_at_point(pthread_mutex_t *mutex, long long deadline)
{
    point({.op = Op::lock, .object = mutex, .deadline = deadline});
    const Object &m = object(mutex, Kind::mutex);
    if (m.owner == self && m.type == MutexType::errorcheck) {
        return EDEADLK;
    }
    if (m.owner >= 0 && !(m.owner == self && m.type == MutexType::recursive)) {
        return ETIMEDOUT;
    }
    acquire(mutex);
    return 0;
}

int wait_on(pthread_cond_t *cond, pthread_mutex_t *mutex, long long deadline)
{
    point({Op::wait, cond, mutex});
    release(mutex);
    Thread &me = threads[self];
    me.cond = cond;
    // A spurious wake-up, when asked for, is one more decision: the wait
    // returns as if signalled, once the mutex is free again.
    me.woken = wake_spuriously();
    if (me.woken) {
        story_wakeup(self, cond);
    }
    point({.op = Op::relock, .object = cond, .mutex = mutex, .deadline = deadline});
    bool timed_out = !me.woken;
    me.cond = nullptr;
    me.woken = false;
    acquire(mutex);
    return timed_out ? ETIMEDOUT : 0;
}

int sem_wait_at_point(sem_t *sem, long long deadline)
{
    Object &s = counted_semaphore(sem);
    point({.op = Op::sem_wait, .object = sem, .deadline = deadline});
    if (s.value == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    s.value--;
    refresh_object(sem);
    static auto *next = real<int(sem_t *)>("sem_trywait", "GLIBC_2.34");
    next(sem);  // the real value matches the model's: it never waits
    return 0;
}

// A read-write lock, taken for reading or writing, or tried.
int rw_at_point(pthread_rwlock_t *lock, Op op, bool writing, long long deadline)
{
    static auto *read = real<int(pthread_rwlock_t *)>("pthread_rwlock_tryrdlock");
    static auto *write = real<int(pthread_rwlock_t *)>("pthread_rwlock_trywrlock");
    point({.op = op, .object = lock, .deadline = deadline});
    Object &l = object(lock, Kind::rwlock);
    bool free = writing ? l.owner < 0 && l.value == 0 : l.owner < 0;
    if (!free) {
        return op == Op::try_rw ? EBUSY : ETIMEDOUT;
    }
    if (writing) {
        l.owner = self;
    } else {
        l.value++;
    }
    refresh_object(lock);
    return writing ? write(lock) : read(lock);
}

// A spin lock's place, as the model keys its objects.
const void *spin_address(pthread_spinlock_t *lock)
{
    return const_cast<int *>(lock);
}

long long timeout_of(const struct timespec *absolute)
{
    return deadline_of(CLOCK_REALTIME, absolute);
}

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

namespace {

// Whether OBJECT belongs to the recorder that tools/timeline runs the
// program under (uftrace's libmcount, which makes a pthread_once of its own
// in every thread): its calls are not the program's, and a drawn run must
// be the run tools/schedule makes.
bool recorders(const void *object)
{
    Dl_info info{};
    if (dladdr(object, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    const char *file = std::strrchr(info.dli_fname, '/');
    return std::strncmp(file != nullptr ? file + 1 : info.dli_fname, "libmcount", 9) == 0;
}

struct Key {
    pthread_key_t key{};
    void (*destructor)(void *) = nullptr;
};
constexpr int keys_kept = 128;  // as many as the C library allows (PTHREAD_KEYS_MAX is 1024)
Key keys[keys_kept];
std::atomic<int> key_count{0};
pthread_mutex_t keys_guard = PTHREAD_MUTEX_INITIALIZER;

void keep_key(pthread_key_t key, void (*destructor)(void *))
{
    static auto *lock = real<int(pthread_mutex_t *)>("pthread_mutex_lock");
    static auto *unlock = real<int(pthread_mutex_t *)>("pthread_mutex_unlock");
    lock(&keys_guard);
    int k = 0;
    int count = key_count.load();
    while (k < count && keys[k].key != key) {
        k++;
    }
    if (k < count) {
        keys[k].destructor = destructor;
    } else if (destructor != nullptr && count < keys_kept) {
        keys[count] = {key, destructor};
        key_count.store(count + 1);
    }
    unlock(&keys_guard);
}

}  // namespace

void end_thread_storage()
{
    // As the C library does: each value set to null, then its destructor,
    // a few rounds while destructors set values again.
    for (int round = 0; round < PTHREAD_DESTRUCTOR_ITERATIONS; round++) {
        bool any = false;
        for (int k = 0; k < key_count.load(); k++) {
            void (*destructor)(void *) = keys[k].destructor;
            void *value = destructor != nullptr ? pthread_getspecific(keys[k].key) : nullptr;
            if (value != nullptr) {
                pthread_setspecific(keys[k].key, nullptr);
                destructor(value);
                any = true;
            }
        }
        if (!any) {
            return;
        }
    }
}

}  // namespace synchro

using namespace synchro;

extern "C" {

// ---- threads ---------------------------------------------------------------

int pthread_create(pthread_t *handle, const pthread_attr_t *attributes, void *(*body)(void *), void *argument)
{
    PASS_UNLESS_MODELLED(pthread_create, handle, attributes, body, argument);
    point({Op::create});
    // The slot of a thread that has ended and been joined (or detached) is
    // used again: the limit is on threads alive at once.
    int slot = 0;
    while (slot < thread_count && !threads[slot].reaped) {
        slot++;
    }
    if (slot == max_threads) {
        unmodelled("more than 1024 threads alive at once");
    }
    bool again = slot < thread_count;
    if (!again) {
        thread_count++;
    }
    Thread &made = threads[slot];
    if (again) {
        story_forget_thread(slot);
        made.cond = nullptr;
        made.woken = false;
        made.accesses = 0;
        made.unsettled = false;
        made.spinning = false;
    }
    made.reaped = false;
    made.detached = false;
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
        made.finished = true;
        made.reaped = true;
        refresh_thread(slot);
        return error;
    }
    made.handle = *handle;
    int state = PTHREAD_CREATE_JOINABLE;
    if (attributes != nullptr && pthread_attr_getdetachstate(attributes, &state) == 0) {
        made.detached = state == PTHREAD_CREATE_DETACHED;
    }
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
        if (target == self) {
            return EDEADLK;
        }
        if (threads[target].detached) {
            return EINVAL;
        }
        point({Op::join, &threads[target]});
        threads[target].reaped = true;
    }
    return next(handle, result);
}

int pthread_detach(pthread_t handle)
{
    static auto *next = real<int(pthread_t)>("pthread_detach");
    if (modelled()) {
        int target = thread_of(handle);
        if (target >= 0) {
            threads[target].detached = true;
            threads[target].reaped = threads[target].finished;
        }
    }
    return next(handle);
}

void pthread_exit(void *result)
{
    static auto *next = real<void(void *)>("pthread_exit");
    if (modelled()) {
        end_thread_storage();
        finish_self();
    }
    next(result);
    __builtin_unreachable();
}

// Keys with a destructor: a modelled thread runs them at its end, before
// it leaves the model, so that what they do (the C++ library's
// notify_all_at_thread_exit unlocks a mutex and notifies a condition) is
// modelled like the rest of the thread. The C library then finds them done.
int pthread_key_create(pthread_key_t *key, void (*destructor)(void *))
{
    static auto *next = real<int(pthread_key_t *, void (*)(void *))>("pthread_key_create");
    int error = next(key, destructor);
    if (error == 0 && destructor != nullptr) {
        keep_key(*key, destructor);
    }
    return error;
}

int pthread_key_delete(pthread_key_t key)
{
    static auto *next = real<int(pthread_key_t)>("pthread_key_delete");
    keep_key(key, nullptr);
    return next(key);
}

int pthread_once(pthread_once_t *control, void (*routine)())
{
    static auto *next = real<int(pthread_once_t *, void (*)())>("pthread_once");
    if (!modelled() || recorders(control)) {
        return next(control, routine);
    }
    point({Op::once, control});
    Object &o = object(control, Kind::once);
    if (o.value == 0) {
        // The first caller runs the routine; the others wait in the model
        // (their point cannot go on while it runs), then return.
        o.value = 1;
        refresh_object(control);
        routine();
        o.value = 2;
        refresh_object(control);
        next(control, [] {});  // done for the C library too, after the run
    }
    return 0;
}

// ---- mutexes ----------------------------------------------------------------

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
    if (m.owner >= 0 && !(m.owner == self && m.type == MutexType::recursive)) {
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
    if (m.owner != self && m.type == MutexType::errorcheck) {
        return EPERM;
    }
    release(mutex);
    return 0;
}

// ---- condition variables ------------------------------------------------------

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
    } else {
        story_unheard(self, cond, false);
    }
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    PASS_UNLESS_MODELLED_VERSION(pthread_cond_broadcast, "GLIBC_2.3.2", cond);
    point({Op::broadcast, cond});
    bool heard = false;
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].live && threads[t].cond == cond) {
            threads[t].woken = true;
            refresh_thread(t);
            heard = true;
        }
    }
    if (!heard) {
        story_unheard(self, cond, true);
    }
    return 0;
}

// ---- semaphores ---------------------------------------------------------------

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
        errno = EAGAIN;
        return -1;
    }
    s.value--;
    refresh_object(sem);
    return next(sem);
}

int sem_post(sem_t *sem)
{
    PASS_UNLESS_MODELLED_VERSION(sem_post, "GLIBC_2.34", sem);
    Object &s = counted_semaphore(sem);
    point({Op::sem_post, sem});
    s.value++;
    refresh_object(sem);
    return next(sem);
}

// ---- read-write locks -----------------------------------------------------------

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
    if (l.owner == self) {
        l.owner = -1;
    } else if (l.value > 0) {
        l.value--;
    } else {
        unmodelled("an unlock of a read-write lock the thread does not hold");
    }
    refresh_object(lock);
    return next(lock);
}

// ---- barriers -------------------------------------------------------------------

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

// ---- spin locks --------------------------------------------------------------------

// Kept in the model like a mutex: a thread that would spin waits there
// instead, so the holder can go on.
int pthread_spin_lock(pthread_spinlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_spin_lock, lock);
    Object &s = object(spin_address(lock), Kind::spin);
    if (s.owner == self) {
        unmodelled("a spin lock taken again by its holder");
    }
    point({Op::lock, spin_address(lock)});
    s.owner = self;
    refresh_object(spin_address(lock));
    return next(lock);
}

int pthread_spin_trylock(pthread_spinlock_t *lock)
{
    PASS_UNLESS_MODELLED(pthread_spin_trylock, lock);
    point({Op::try_lock, spin_address(lock)});
    Object &s = object(spin_address(lock), Kind::spin);
    if (s.owner >= 0) {
        return EBUSY;
    }
    s.owner = self;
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

// ---- output ----------------------------------------------------------------------------

// Writing to standard output is an operation other threads see: the order
// of two threads' lines is the schedule's. Each write is a point.
namespace synchro {
namespace {

void output_point(const FILE *stream)
{
    if (stream == stdout && modelled()) {
        point({Op::output, stdout});
        story_output(self);
    }
}

}  // namespace
}  // namespace synchro

// vprintf and putchar are also inline functions of the C library's header
// when optimising; these define the library's symbols under other names.
int synchro_vprintf(const char *format, va_list arguments) __asm__("vprintf");
int synchro_putchar(int c) __asm__("putchar");

int synchro_vprintf(const char *format, va_list arguments)
{
    static auto *next = real<int(const char *, va_list)>("vprintf");
    output_point(stdout);
    return next(format, arguments);
}

int printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int written = synchro_vprintf(format, arguments);
    va_end(arguments);
    return written;
}

int vfprintf(FILE *stream, const char *format, va_list arguments)
{
    static auto *next = real<int(FILE *, const char *, va_list)>("vfprintf");
    output_point(stream);
    return next(stream, format, arguments);
}

int fprintf(FILE *stream, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int written = vfprintf(stream, format, arguments);
    va_end(arguments);
    return written;
}

int puts(const char *text)
{
    static auto *next = real<int(const char *)>("puts");
    output_point(stdout);
    return next(text);
}

int synchro_putchar(int c)
{
    static auto *next = real<int(int)>("putchar");
    output_point(stdout);
    return next(c);
}

int fputs(const char *text, FILE *stream)
{
    static auto *next = real<int(const char *, FILE *)>("fputs");
    output_point(stream);
    return next(text, stream);
}

int fputc(int c, FILE *stream)
{
    static auto *next = real<int(int, FILE *)>("fputc");
    output_point(stream);
    return next(c, stream);
}

int putc(int c, FILE *stream)
{
    static auto *next = real<int(int, FILE *)>("putc");
    output_point(stream);
    return next(c, stream);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    static auto *next = real<size_t(const void *, size_t, size_t, FILE *)>("fwrite");
    output_point(stream);
    return next(data, size, count, stream);
}

// ---- what it cannot model ------------------------------------------------------------

// A fork while several threads live would give the child a model of
// threads it does not have.
pid_t fork() noexcept
{
    static auto *next = real<pid_t()>("fork");
    if (modelled() && thread_count > 1) {
        unmodelled("a fork while several threads live");
    }
    return next();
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

SYNCHRO_UNMODELLED(pthread_cancel, int, (pthread_t t), (t))
SYNCHRO_UNMODELLED(pthread_kill, int, (pthread_t t, int s), (t, s))

}  // extern "C"
