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
#include <malloc.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// The run's state.
Thread threads[max_threads];
bool enabled_now[max_threads];  // who can go on, kept up to date as the model changes
int thread_count = 0;
long step = 0;         // points so far
long spun_alone = 0;   // choices made in a row while only spinning threads could go on
long handovers = 0;    // times the turn went to another thread
long done = 0;         // steps done so far, the one under way among them
int current = -1;      // the thread that has the turn; -1 before the model starts
bool over = false;     // every modelled thread has ended
bool telling = false;  // the run is being told: nothing more is modelled
char end_words[2048];  // how the scheduler ended the run, in its words, for the record
[[gnu::tls_model("initial-exec")]] thread_local int self = -1;
// While the scheduler itself calls code that may call back (the unwinder
// finding a call's place), those calls are not the program's.
[[gnu::tls_model("initial-exec")]] thread_local bool aside = false;

Object objects[max_objects];
int object_count = 0;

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
    Thread &waiter = threads[me];
    if (spin) {
        for (int k = 0; k < spins; k++) {
            if (waiter.gate.load(std::memory_order_acquire) != 0) {
                waiter.gate.store(0, std::memory_order_relaxed);
                return;
            }
            // Now and then the processor goes to whoever the kernel put
            // beside this thread: it may be the one that has the turn.
            if (k % 64 == 63) {
                syscall(SYS_sched_yield);
            } else {
                __builtin_ia32_pause();
            }
        }
    }
    revive_park(me, waiter.gate, waiter.asleep);
}

void give_turn(int to)
{
    if (buffering()) {
        buffers_switch(to);
    }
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

// Whether thread T could do what it is about to do without blocking. A
// timed wait can always go on once its deadline has come: it times out.
bool can_go_on(int t)
{
    const Thread &candidate = threads[t];
    if (!candidate.live) {
        return false;
    }
    const Pending &next = candidate.next;
    bool (*rule)(int, const Pending &, bool) = operation(next.op).may_go_on;
    return rule == nullptr || rule(t, next, next.deadline >= 0 && clock_now() >= next.deadline);
}

void set_enabled(int t, bool can)
{
    enabled_now[t] = can;
}

// The thread that is ending the process, and the step past which it goes
// on whenever it can: the others may run first for as long as the run had
// run so far (a thousand steps at least), not for ever.
int process_ender = -1;
long process_end_bound = 0;

// Who can go on: a thread that spins waits for a store to its places, and
// is a candidate only with SPINNERS (when nobody else can go on).
int candidates_now(int *candidates, bool spinners = false)
{
    int count = 0;
    for (int t = 0; t < thread_count; t++) {
        if (enabled_now[t] && (spinners || !threads[t].spin_wait)) {
            candidates[count++] = t;
        }
    }
    return count;
}

RunCalls calls;

void count_call(Op op)
{
    switch (op) {
    case Op::create:
        calls.made++;
        break;
    case Op::lock:
    case Op::try_lock:
        calls.locks++;
        break;
    case Op::wait:
        calls.waits++;
        break;
    case Op::signal:
    case Op::broadcast:
        calls.signals++;
        break;
    case Op::sem_wait:
    case Op::sem_try:
        calls.sem_waits++;
        break;
    case Op::sem_post:
        calls.sem_posts++;
        break;
    default:
        break;
    }
}

// The run's record, for the tools; and the search's own, for the explorer.
void write_record(const char *end)
{
    record_write(end, end_words, calls);
    if (exploring() && settings().record != nullptr && *settings().record != '\0') {
        explore_write(settings().record);
    }
}

}  // namespace

void futex_wake(std::atomic<int> *word)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int caller()
{
    return self;
}

long step_doing()
{
    return done;
}

long handovers_so_far()
{
    return handovers;
}

Thread &thread(int t)
{
    return threads[t];
}

int threads_used()
{
    return thread_count;
}

int take_slot(bool &reused)
{
    int slot = 0;
    while (slot < thread_count && !threads[slot].reaped) {
        slot++;
    }
    if (slot == max_threads) {
        return -1;
    }
    reused = slot < thread_count;
    if (!reused) {
        thread_count++;
    }
    return slot;
}

int turn()
{
    return current;
}

bool run_over()
{
    return over;
}

long steps()
{
    return step;
}

bool enabled(int t)
{
    return enabled_now[t];
}

void spin_may_end()
{
    spun_alone = 0;
}

bool modelled()
{
    if (!scheduling() || over || telling) {
        return false;
    }
    if (current < 0) {
        start_model();
    }
    return self >= 0 && threads[self].live && !aside;
}

void note_site(const void *code)
{
    aside = true;
    threads[self].site = program_site(code);
    aside = false;
}

void begin_telling()
{
    telling = true;
}

void set_end_words(const char *words)
{
    // One line: each line of the words joined by "; ", indentation dropped.
    std::size_t at = 0;
    for (const char *line = words; *line != '\0' && at + 1 < sizeof end_words;) {
        line += std::strspn(line, " \n");
        std::size_t length = std::strcspn(line, "\n");
        if (length == 0) {
            break;
        }
        int made = std::snprintf(end_words + at, sizeof end_words - at, "%s%.*s", at == 0 ? "" : "; ",
                                 static_cast<int>(length), line);
        at = std::min(sizeof end_words - 1, at + static_cast<std::size_t>(std::max(made, 0)));
        line += length;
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

void end_of_run(const char *end)
{
    static bool ended = false;
    if (ended) {
        return;
    }
    ended = true;
    // A replay that ends with decisions it never came to is not the run
    // its schedule was made from.
    if (std::strcmp(end, "misfit") != 0 && std::strcmp(end, "foreign") != 0 && replay_left_over()) {
        std::fflush(stdout);
        char words[256];
        std::snprintf(words, sizeof words,
                      "no longer fits this program: the run ended at step %ld with decisions of the schedule still "
                      "to come (was the program changed since the schedule was made?)",
                      step);
        std::fprintf(stderr, "schedule: the schedule %s\n", words);
        set_end_words(words);
        end = "misfit";
    }
    begin_telling();
    write_record(end);
}

namespace {

[[noreturn]] void deadlock()
{
    // No waiting thread is inside stdio: each stopped at a point. The trace
    // so far goes out first, then the report's first line; the rest of it
    // (what the threads wait on and its history, who waits where, who holds
    // what) is told from the record's facts.
    std::fflush(stdout);
    begin_telling();
    char policy[128];
    policy_words(policy, sizeof policy);
    std::fprintf(stderr, "schedule: deadlock: no thread can run (%s, after %ld steps)\n", policy, step);
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].live) {
            record_waiting(t, threads[t].next);
        }
    }
    for (int k = 0; k < object_count; k++) {
        if (objects[k].kind == Kind::mutex && objects[k].owner >= 0) {
            record_held(objects[k].address, objects[k].owner, history_locked_at(objects[k].address));
        }
    }
    end_of_run("deadlock");
    _exit(deadlock_status);
}

// The bounds of the calling thread's own stack.
void note_stack(Thread &own)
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
    own.stack_low = reinterpret_cast<std::uintptr_t>(low);
    own.stack_high = own.stack_low + size;
}

}  // namespace

void ending_process(int t)
{
    process_ender = t;
    process_end_bound = step + std::max(1000L, step);
}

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
    enabled_now[0] = true;
    revive_start();
    note_stack(main_thread);
    // One thread runs at a time, so one arena of the C library's memory
    // is enough: with an arena for each thread, its first allocation maps
    // one, and where the next thread's stack lies (its handle) would hang
    // on whether that came before the thread was made.
    mallopt(M_ARENA_MAX, 1);
    // Asked by the explorer, this process serves it, and each run it asks
    // for goes on from here in a child of its own. Several runs share the
    // processors: a thread waits for its turn in the kernel, not spinning.
    // The first of what exit runs, since it runs the last registered
    // first: main's return is a point where the others may go on.
    std::atexit(process_ends);
    explore_serve();
    if (exploring()) {
        processors = 1;
    }
    start_policy();
    policy_thread(0);
    start_clock();
    start_watch();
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

// Only spinning threads could go on, for so many choices in a row, with
// nothing stored to their places: a spin no store can end.
constexpr long spin_for_good = 4096;

[[noreturn]] void spin_without_end()
{
    std::fflush(stdout);
    char policy[128];
    policy_words(policy, sizeof policy);
    char spins[512] = "";
    std::size_t used = 0;
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].live && threads[t].spin_wait && used + 1 < sizeof spins) {
            char who[96];
            char places[256];
            thread_name(t, who, sizeof who);
            story_spin_places(t, places, sizeof places);
            int wrote = std::snprintf(spins + used, sizeof spins - used, "%s%s spins on %s", used == 0 ? "" : "; ", who,
                                      places);
            used += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
        }
    }
    char words[1024];
    std::snprintf(words, sizeof words, "%s, and no other thread can run to store there: a spin no store can end",
                  spins);
    std::fprintf(stderr, "schedule: no progress for good (%s, after %ld steps): %s\n", policy, step, words);
    set_end_words(words);
    end_of_run("stalled");
    _exit(stalled_status);
}

// Whether another thread than T is about to access a place that T's store
// buffer holds a store to: only then does it matter whether the store
// reaches memory first. A flush commutes with every other step, so one put
// off to the last point before such an access shows all a flush can.
bool flush_matters(int t)
{
    for (int u = 0; u < thread_count; u++) {
        const Pending &next = threads[u].next;
        if (u != t && threads[u].live && is_access(next.op) && buffer_covers(t, next.object, next.size)) {
            return true;
        }
    }
    return false;
}

// With store buffers, the flushes that may come first: one for each thread
// whose buffer holds a store another thread is about to look at.
int add_flushes(int *candidates, int count)
{
    if (!buffers_held()) {
        return count;
    }
    int with = count;
    for (int t = 0; t < thread_count; t++) {
        if (buffered(t) && flush_matters(t)) {
            candidates[with++] = flush_option + t;
        }
    }
    return with;
}

// Whether each of the COUNT CANDIDATES is at a yield.
bool all_yielding(const int *candidates, int count)
{
    for (int k = 0; k < count; k++) {
        if (threads[candidates[k]].next.op != Op::yield) {
            return false;
        }
    }
    return true;
}

// Who can go on, for choose_next. Only the thread whose turn it is chooses,
// so one list serves them all; on each thread's stack it would take pages
// of its own, and every run that forks from the explorer's server would
// fault them in for each thread.
int choosable[2 * max_threads];

// Who goes on after ME, among those who can; a deadlock when nobody can.
int choose_next(int me)
{
    for (;;) {
        int count = candidates_now(choosable);
        // Those who can go on all give the turn away (a yield, a sleep of
        // nothing): they spin, and spinning takes time, so the clock moves
        // on to the earliest wake-up, if anyone waits for one, and the
        // sleeper may go on too. Else a spin with a yield inside would
        // wait for ever for a thread that sleeps.
        if (count > 0 && all_yielding(choosable, count) && advance_clock()) {
            count = candidates_now(choosable);
        }
        if (process_ender >= 0 && step > process_end_bound && count > 1 &&
            std::find(choosable, choosable + count, process_ender) != choosable + count) {
            choosable[0] = process_ender;
            count = 1;
        }
        // Nobody can go on: the store buffers drain, as the processor
        // drains them in the end; then time passes, to the earliest
        // wake-up, if anyone waits for one; otherwise the spinning threads
        // go on, if any, and it is a deadlock when there are none.
        if (count > 0) {
            spun_alone = 0;
        }
        while (count == 0) {
            if (buffers_held()) {
                drain_all();
                count = candidates_now(choosable);
                continue;
            }
            if (advance_clock()) {
                count = candidates_now(choosable);
                continue;
            }
            count = candidates_now(choosable, true);
            if (count == 0) {
                deadlock();
            }
            if (++spun_alone > spin_for_good) {
                spin_without_end();
            }
        }
        int chosen = choose_thread(me, choosable, add_flushes(choosable, count));
        if (chosen < flush_option) {
            return chosen;
        }
        flush_oldest(chosen - flush_option);
    }
}

}  // namespace

[[noreturn]] void unmodelled(const char *what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "schedule: cannot model %s; the run is stopped\n", what);
    set_end_words(what);
    end_of_run("unmodelled");
    _exit(unmodelled_status);
}

namespace {

// ME goes on with its next step, done now: counted, and kept where the
// run keeps its steps.
void step_made(int me)
{
    done++;
    record_step(me, threads[me].next, done);
}

// A synchronisation call, a thread's start or end, drains the thread's
// store buffer before it is made; so does an indivisible access (see
// access.cpp).
void drain_before(int me, const Pending &next)
{
    if (buffering() && !is_access(next.op)) {
        drain(me);
    }
}

}  // namespace

void point(const Pending &next)
{
    int me = self;
    if (buffering()) {
        buffer_settle(me);
    }
    if (threads[me].unsettled) {
        story_settle(me);
    }
    threads[me].next = next;
    if (!is_access(next.op)) {
        threads[me].next.code = threads[me].site;
        // The search's own runs need no history: a failure it finds is
        // told by a replay of it.
        if (!exploring()) {
            history_note(me, threads[me].next);
        }
    }
    step++;
    note_progress(step);
    count_call(next.op);
    if (!is_access(next.op) && next.op != Op::yield) {
        story_act(me);
    }
    // An operation with a rule for going on may have to wait.
    if (operation(next.op).may_go_on != nullptr) {
        refresh_thread(me);
    } else {
        set_enabled(me, true);  // nothing else waits
    }
    // A yield lets the others go first; a spin waits for a store to its
    // places, while anyone else can go on.
    if (next.op == Op::yield) {
        give_way(me);
    }
    if (threads[me].spinning) {
        threads[me].spinning = false;
        story_spin(me);
    }
    // Most policies see at once that the running thread goes on.
    bool ending_due = process_ender >= 0 && process_ender != me && step > process_end_bound;
    if (enabled_now[me] && !threads[me].spin_wait && !ending_due && same_choice(me)) {
        threads[me].accesses += is_access(next.op) ? 1 : 0;
        step_made(me);
        drain_before(me, next);
        return;
    }
    int chosen = choose_next(me);
    if (exploring()) {
        explore_event(chosen, threads[chosen].next);
    }
    if (chosen != me) {
        bool could = can_go_on(me);
        story_switch(me, chosen, preempted_last());
        give_turn(chosen);
        await_turn(me, processors > 1 && could);
    }
    if (is_access(next.op)) {
        threads[me].accesses++;
    }
    step_made(me);
    drain_before(me, next);
}

void finish_self()
{
    int me = self;
    point({Op::exit});
    story_settle(me);
    threads[me].live = false;
    threads[me].finished = true;
    threads[me].reaped = threads[me].detached;
    refresh_thread(me);
    refresh_object(&threads[me]);
    bool anyone = false;
    for (int t = 0; t < thread_count; t++) {
        anyone = anyone || threads[t].live;
    }
    if (!anyone) {
        over = true;
        end_of_run("finished");
        stop_watch();
        return;
    }
    int chosen = choose_next(me);
    if (exploring()) {
        explore_event(chosen, threads[chosen].next);
    }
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

// A handle names the newest thread made with it that is not yet joined:
// the C library gives an ended thread's handle to a later one.
int thread_of(pthread_t handle)
{
    for (int k = thread_count - 1; k >= 0; k--) {
        if (!threads[k].reaped && pthread_equal(threads[k].handle, handle) != 0) {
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
        unmodelled("more than 4096 synchronisation objects");
    }
    Object &made = objects[object_count++];
    made.address = address;
    made.kind = kind;
    if (kind == Kind::mutex) {
        made.type = mutex_type(static_cast<const pthread_mutex_t *>(address));
    }
    return made;
}

void threads_moved()
{
    for (int k = 0; k < object_count; k++) {
        const Object &o = objects[k];
        if (o.owner < 0) {
            continue;
        }
        // What the C library checks a relock or an unlock against.
        if (o.kind == Kind::mutex) {
            static_cast<pthread_mutex_t *>(const_cast<void *>(o.address))->__data.__owner = revive_tid(o.owner);
        } else if (o.kind == Kind::rwlock) {
            static_cast<pthread_rwlock_t *>(const_cast<void *>(o.address))->__data.__cur_writer = revive_tid(o.owner);
        }
    }
}

void acquire(pthread_mutex_t *mutex)
{
    static auto *lock = real<int(pthread_mutex_t *)>("pthread_mutex_lock");
    Object &m = object(mutex, Kind::mutex);
    if (m.owner == self) {
        m.depth++;  // a recursive mutex, taken once more
    } else {
        m.owner = self;
        refresh_object(mutex);
    }
    lock(mutex);  // free in the model, so free for real: it never blocks
}

void release(pthread_mutex_t *mutex)
{
    static auto *unlock = real<int(pthread_mutex_t *)>("pthread_mutex_unlock");
    Object &m = object(mutex, Kind::mutex);
    if (m.owner != self) {
        unmodelled("an unlock of a mutex the thread does not hold");
    }
    if (m.depth > 0) {
        m.depth--;
    } else {
        m.owner = -1;
        refresh_object(mutex);
    }
    unlock(mutex);
}

void *trampoline(void *slot)
{
    int me = static_cast<int>(static_cast<Thread *>(slot) - threads);
    self = me;
    revive_enrol(me);
    await_turn(me, processors > 1);
    step_made(me);
    // Only now, holding the turn: finding the stack may allocate, and the
    // memory a run lays out must not depend on who got there first.
    note_stack(threads[me]);
    threads[me].site = nullptr;
    void *result = threads[me].body(threads[me].argument);
    threads[me].site = nullptr;  // its end is no call of its own
    end_thread_storage();
    finish_self();
    return result;
}

}  // namespace synchro
