// The model: the program's threads and synchronisation objects as the
// scheduler sees them, and the turn that passes from one thread to the
// next.
//
// Exactly one modelled thread holds the turn and runs; every other one
// waits for it, either in the kernel or spinning briefly. A thread stops at
// a point before each operation that another thread could see, and says
// what it is about to do. A thread can go on when that operation would not
// block: a free mutex, a semaphore above 0, a joined thread that has ended,
// a condition wait that was woken. The policy picks who goes on among
// those, and the model hands the turn over. No thread ever really blocks
// while it holds the turn; when none can go on, that is a deadlock, named
// at once.

#include <dlfcn.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "scheduler.hpp"

namespace synchro {

Thread threads[max_threads];
bool enabled[max_threads];
int thread_count = 0;
long step = 0;
long handovers = 0;
int current = -1;
bool over = false;
thread_local int self = -1;

namespace {

Object objects[max_objects];
int object_count = 0;

template <typename Function>
Function *real(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

void futex_wait(std::atomic<int> *word, int expected)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int> *word)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Processors this process may use. A thread that waits for the turn, and
// may get it at the next step, spins a while before it sleeps, since a
// hand-over through the kernel costs several microseconds; it yields the
// processor now and then, in case the kernel put the thread that has the
// turn beside it. On a single processor nothing can run beside it, so it
// sleeps at once, as does a thread that cannot go on.
int processors = 1;
constexpr int spins = 2000;

// Waits until this thread is given the turn.
void await_turn(int me, bool spin)
{
    Thread &thread = threads[me];
    if (spin) {
        for (int k = 0; k < spins; k++) {
            if (thread.gate.load(std::memory_order_acquire) != 0) {
                thread.gate.store(0, std::memory_order_relaxed);
                return;
            }
            // Now and then the processor goes to whoever the kernel put
            // beside this thread: it may be the one that has the turn.
            if (k % 64 == 63) {
                sched_yield();
            } else {
                __builtin_ia32_pause();
            }
        }
    }
    thread.asleep.store(1);
    while (thread.gate.load() == 0) {
        futex_wait(&thread.gate, 0);
    }
    thread.asleep.store(0);
    thread.gate.store(0, std::memory_order_relaxed);
}

void give_turn(int to)
{
    current = to;
    handovers++;
    threads[to].accesses = 0;
    threads[to].gate.store(1);
    // The waiter marks itself asleep before it looks at its gate for the
    // last time, so one of the two always sees the other.
    if (threads[to].asleep.load() != 0) {
        futex_wake(&threads[to].gate);
    }
}

Object *find_object(const void *address)
{
    // Most programs use one object at a time: the last one found first.
    static Object *last = nullptr;
    if (last != nullptr && last->address == address) {
        return last;
    }
    for (int k = 0; k < object_count; k++) {
        if (objects[k].address == address) {
            last = &objects[k];
            return last;
        }
    }
    return nullptr;
}

bool free_mutex(const void *mutex)
{
    const Object *m = find_object(mutex);
    return m == nullptr || m->owner < 0;
}

// Whether thread T could do what it is about to do without blocking.
bool can_go_on(int t)
{
    const Thread &thread = threads[t];
    if (!thread.live) {
        return false;
    }
    switch (thread.next.op) {
    case Op::lock:
        return free_mutex(thread.next.object);
    case Op::relock:
        return thread.woken && free_mutex(thread.next.mutex);
    case Op::sem_wait: {
        const Object *s = find_object(thread.next.object);
        return s != nullptr && s->value > 0;
    }
    case Op::join:
        return static_cast<const Thread *>(thread.next.object)->finished;
    default:
        return true;
    }
}

void set_enabled(int t, bool now)
{
    enabled[t] = now;
}

int candidates_now(int *candidates)
{
    int count = 0;
    for (int t = 0; t < thread_count; t++) {
        if (enabled[t]) {
            candidates[count++] = t;
        }
    }
    return count;
}

// The run's record, for the tools: its steps, what it did to shared data,
// how it ended, and its decisions as a schedule to replay.
void write_record(const char *end)
{
    if (settings().record == nullptr) {
        return;
    }
    std::FILE *file = std::fopen(settings().record, "w");
    if (file == nullptr) {
        return;
    }
    std::fprintf(file, "steps %ld\nhandovers %ld\naccesses %ld\nlost %ld\nend %s\nschedule ", step, handovers,
                 accesses_seen(), lost_updates(), end);
    write_schedule(file);
    std::fprintf(file, "\n");
    std::fclose(file);
}

// The end of the run: its record, and its story when asked for.
void end_of_run(const char *end)
{
    static bool ended = false;
    if (ended) {
        return;
    }
    ended = true;
    if (settings().explain) {
        story_tell(stderr);
    }
    write_record(end);
}

[[noreturn]] void deadlock()
{
    // No waiting thread is inside stdio: each stopped at a point. The trace
    // so far goes out first, then the report.
    std::fflush(stdout);
    char policy[128];
    policy_words(policy, sizeof policy);
    std::fprintf(stderr, "schedule: deadlock: no thread can run (%s, after %ld steps)\n", policy, step);
    for (int t = 0; t < thread_count; t++) {
        const Thread &thread = threads[t];
        if (!thread.live) {
            continue;
        }
        char who[96];
        char what[96];
        char cond[96];
        thread_name(t, who, sizeof who);
        switch (thread.next.op) {
        case Op::join:
            thread_name(static_cast<int>(static_cast<const Thread *>(thread.next.object) - threads), what, sizeof what);
            std::fprintf(stderr, "  %s waits to join %s\n", who, what);
            break;
        case Op::relock:
            object_name(thread.next.object, cond, sizeof cond);
            if (!thread.woken) {
                std::fprintf(stderr, "  %s waits on condition %s\n", who, cond);
            } else {
                object_name(thread.next.mutex, what, sizeof what);
                std::fprintf(stderr, "  %s waits on mutex %s, woken from its wait on condition %s\n", who, what, cond);
            }
            break;
        case Op::sem_wait:
            object_name(thread.next.object, what, sizeof what);
            std::fprintf(stderr, "  %s waits on semaphore %s\n", who, what);
            break;
        case Op::lock:
            object_name(thread.next.object, what, sizeof what);
            std::fprintf(stderr, "  %s waits on mutex %s\n", who, what);
            break;
        default:
            break;
        }
    }
    bool held = false;
    for (int k = 0; k < object_count; k++) {
        if (objects[k].kind == Kind::mutex && objects[k].owner >= 0) {
            char who[96];
            char what[96];
            object_name(objects[k].address, what, sizeof what);
            thread_name(objects[k].owner, who, sizeof who);
            std::fprintf(stderr, "  mutex %s is held by %s\n", what, who);
            held = true;
        }
    }
    if (!held) {
        std::fprintf(stderr, "  no mutex is held\n");
    }
    story_before_deadlock(stderr);
    end_of_run("deadlock");
    _exit(deadlock_status);
}

// The bounds of the calling thread's own stack.
void note_stack(Thread &thread)
{
    pthread_attr_t attributes;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        if (pthread_attr_getstack(&attributes, &low, &size) != 0) {
            low = nullptr;
            size = 0;
        }
        pthread_attr_destroy(&attributes);
    }
    thread.stack_low = reinterpret_cast<std::uintptr_t>(low);
    thread.stack_high = thread.stack_low + size;
}

}  // namespace

void start_model()
{
    Thread &main_thread = threads[0];
    main_thread.handle = pthread_self();
    main_thread.live = true;
    main_thread.next = {Op::start};
    thread_count = 1;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        processors = CPU_COUNT(&allowed);
    }
    self = 0;
    current = 0;
    enabled[0] = true;
    note_stack(main_thread);
    start_policy();
    policy_thread(0);
}

namespace {

// A run that ends with the process, while threads still live (main
// returned from main): its record and story are written on the way out.
[[gnu::destructor]] void at_exit()
{
    if (scheduling() && current >= 0 && !over) {
        end_of_run("exit");
    }
}

// Who goes on after ME, among those who can; a deadlock when nobody can.
int choose_next(int me)
{
    int candidates[max_threads];
    int count = candidates_now(candidates);
    if (count == 0) {
        deadlock();
    }
    return choose_thread(me, candidates, count);
}

}  // namespace

[[noreturn]] void unmodelled(const char *what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "schedule: cannot model %s; the run is stopped\n", what);
    end_of_run("unmodelled");
    _exit(unmodelled_status);
}

void point(const Pending &next)
{
    int me = self;
    if (threads[me].unsettled) {
        story_settle(me);
    }
    threads[me].next = next;
    step++;
    switch (next.op) {
    case Op::lock:
    case Op::relock:
    case Op::sem_wait:
    case Op::join:
        refresh_thread(me);
        break;
    default:
        set_enabled(me, true);  // nothing else waits
        break;
    }
    // Most policies see at once that the running thread goes on.
    if (enabled[me] && same_choice(me)) {
        threads[me].accesses += is_access(next.op) ? 1 : 0;
        return;
    }
    int chosen = choose_next(me);
    if (chosen != me) {
        bool could = can_go_on(me);
        story_switch(me, chosen, could);
        give_turn(chosen);
        await_turn(me, processors > 1 && could);
    }
    if (is_access(next.op)) {
        threads[me].accesses++;
    }
}

void finish_self()
{
    int me = self;
    point({Op::exit});
    story_settle(me);
    threads[me].live = false;
    threads[me].finished = true;
    refresh_thread(me);
    refresh_object(&threads[me]);
    bool anyone = false;
    for (int t = 0; t < thread_count; t++) {
        anyone = anyone || threads[t].live;
    }
    if (!anyone) {
        over = true;
        end_of_run("finished");
        return;
    }
    int chosen = choose_next(me);
    story_switch(me, chosen, false);
    give_turn(chosen);
}

void refresh_thread(int t)
{
    set_enabled(t, can_go_on(t));
}

void refresh_object(const void *object)
{
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].next.object == object || threads[t].next.mutex == object) {
            refresh_thread(t);
        }
    }
}

int thread_of(pthread_t handle)
{
    for (int k = 0; k < thread_count; k++) {
        if (pthread_equal(threads[k].handle, handle) != 0) {
            return k;
        }
    }
    return -1;
}

Object &object(const void *address, Kind kind)
{
    Object *found = find_object(address);
    if (found != nullptr) {
        return *found;
    }
    if (object_count == max_objects) {
        unmodelled("more than 256 synchronisation objects");
    }
    Object &made = objects[object_count++];
    made.address = address;
    made.kind = kind;
    return made;
}

void acquire(pthread_mutex_t *mutex)
{
    static auto *lock = real<int(pthread_mutex_t *)>("pthread_mutex_lock");
    Object &m = object(mutex, Kind::mutex);
    m.owner = self;
    refresh_object(mutex);
    lock(mutex);  // free in the model, so free for real: it never blocks
}

void release(pthread_mutex_t *mutex)
{
    static auto *unlock = real<int(pthread_mutex_t *)>("pthread_mutex_unlock");
    Object &m = object(mutex, Kind::mutex);
    if (m.owner != self) {
        unmodelled("an unlock of a mutex the thread does not hold");
    }
    m.owner = -1;
    refresh_object(mutex);
    unlock(mutex);
}

void *trampoline(void *slot)
{
    int me = static_cast<int>(static_cast<Thread *>(slot) - threads);
    self = me;
    await_turn(me, processors > 1);
    // Only now, holding the turn: finding the stack may allocate, and the
    // memory a run lays out must not depend on who got there first.
    note_stack(threads[me]);
    void *result = threads[me].body(threads[me].argument);
    finish_self();
    return result;
}

}  // namespace synchro
