// Threads: a thread is made in the model before it starts (the slot of one
// that has ended and been joined or detached is used again, so that the
// limit is on threads alive at once), ends in the model after the
// destructors of its thread-specific data have run, and is joined in the
// model once it has ended. What the model cannot follow (a cancellation, a
// signal sent to a thread, a fork while several threads live) stops a
// scheduled run with status 91 and a line saying what.

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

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

bool join_may_go_on(int /*t*/, const Pending &next, bool /*expired*/)
{
    return static_cast<const Thread *>(next.object)->finished;
}

const Operation operations[] = {
    {.op = Op::start}, {.op = Op::create},      {.op = Op::join, .may_go_on = join_may_go_on},
    {.op = Op::exit},  {.op = Op::end_process},
};

}  // namespace

void process_ends()
{
    // A process that ends before the model started (no call of its was
    // taken over) ends as it would without it: the model is not started
    // on its way out.
    static bool ended = false;
    if (ended || turn() < 0 || !modelled() || run_over()) {
        return;
    }
    ended = true;
    bool others = false;
    for (int t = 0; t < threads_used(); t++) {
        others = others || (t != caller() && thread(t).live);
    }
    if (others) {
        ending_process(caller());
        point({Op::end_process});
    }
}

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

const Primitive thread_primitive = primitive("thread", operations);

}  // namespace synchro

using namespace synchro;

extern "C" {

int pthread_create(pthread_t *handle, const pthread_attr_t *attributes, void *(*body)(void *), void *argument)
{
    PASS_UNLESS_MODELLED(pthread_create, handle, attributes, body, argument);
    point({Op::create});
    // The slot of a thread that has ended and been joined (or detached) is
    // used again: the limit is on threads alive at once.
    bool again = false;
    int slot = take_slot(again);
    if (slot < 0) {
        unmodelled("more than 1024 threads alive at once");
    }
    Thread &made = thread(slot);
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
    if (exploring()) {
        explore_made(slot);
    }
    made.gate.store(0);
    refresh_thread(slot);
    policy_thread(slot);
    pthread_attr_t kept_stack;
    bool kept = attributes == nullptr && exploring() && explore_stack(&kept_stack);
    int error = next(handle, kept ? &kept_stack : attributes, trampoline, &made);
    if (kept) {
        pthread_attr_destroy(&kept_stack);
    }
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
        note_site(__builtin_return_address(0));
        int target = thread_of(handle);
        if (target < 0) {
            unmodelled("a join of a thread the scheduler did not see start");
        }
        if (target == caller()) {
            return EDEADLK;
        }
        if (thread(target).detached) {
            return EINVAL;
        }
        point({Op::join, &thread(target)});
        thread(target).reaped = true;
    }
    return next(handle, result);
}

int pthread_detach(pthread_t handle)
{
    static auto *next = real<int(pthread_t)>("pthread_detach");
    if (modelled()) {
        int target = thread_of(handle);
        if (target >= 0) {
            thread(target).detached = true;
            thread(target).reaped = thread(target).finished;
        }
    }
    return next(handle);
}

// The process ends with the first exit or quick_exit of a modelled
// thread, or with main's return (the C library calls exit, out of reach:
// start_model has that end run process_ends first of what exit runs).
void exit(int status)
{
    static auto *next = real<void(int)>("exit");
    synchro::process_ends();
    next(status);
    __builtin_unreachable();
}

void quick_exit(int status)
{
    static auto *next = real<void(int)>("quick_exit");
    synchro::process_ends();
    next(status);
    __builtin_unreachable();
}

void pthread_exit(void *result)
{
    static auto *next = real<void(void *)>("pthread_exit");
    if (modelled()) {
        thread(caller()).site = nullptr;  // the end is told as the thread's, not as a call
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

// A fork while several threads live would give the child a model of
// threads it does not have.
pid_t fork() noexcept
{
    static auto *next = real<pid_t()>("fork");
    if (modelled() && threads_used() > 1) {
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
