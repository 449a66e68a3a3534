// A scheduler for the threaded programs, preloaded with LD_PRELOAD and never
// linked into them. With SYNCHRO_SCHEDULE set, exactly one thread runs at a
// time, and at every synchronisation call (thread creation, join and exit,
// mutex lock and unlock, condition wait and signal, semaphore wait and
// post) a seeded choice says which thread goes next. The library models
// the blocking itself: a thread that would block is set aside until the
// model lets it go, so no thread ever really blocks while it holds the
// turn, and the same seed gives the same interleaving, run after run.
//
// SYNCHRO_SCHEDULE  random   a uniform choice among the threads that can run
//                   pct      PCT: random priorities, and DEPTH - 1 points at
//                            which the running thread's priority drops
// SYNCHRO_SEED      the seed (default 1)
// SYNCHRO_PCT_DEPTH the depth for pct (default 3)
// SYNCHRO_PCT_STEPS how many steps the change points are drawn from
//                   (default 2000)
// SYNCHRO_SPURIOUS  1: a condition wait may also return without a signal,
//                   as POSIX allows, by one more seeded choice
// SYNCHRO_SCHEDULE_ONLY  the program name to schedule; any other process
//                   that loads the library (a tracer, say) is left alone
//
// When no thread can run, the trace so far is flushed and a report of who
// waits on what goes to standard error, with the names of the program's
// own symbols; the process ends with status 90. A call the scheduler cannot
// model (a timed wait, a recursive relock, ...) ends it with status 91.
// Without SYNCHRO_SCHEDULE every call goes straight to the C library.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int deadlock_status = 90;
constexpr int unmodelled_status = 91;
constexpr int max_threads = 64;
constexpr int max_objects = 256;

// ---- the C library's own functions ---------------------------------------

template <typename Function>
Function *real(const char *name, const char *version = nullptr)
{
    void *found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        found = dlsym(RTLD_NEXT, name);
    }
    return reinterpret_cast<Function *>(found);
}

// ---- settings ------------------------------------------------------------

enum class Policy { off, random, pct };

struct Settings {
    Policy policy = Policy::off;
    std::uint64_t seed = 1;
    int depth = 3;
    long steps = 2000;
    bool spurious = false;
};

long number(const char *name, long fallback)
{
    const char *text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, before any thread
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

const Settings &settings()
{
    static const Settings read_once = [] {
        Settings result;
        const char *policy = std::getenv("SYNCHRO_SCHEDULE");     // NOLINT(concurrency-mt-unsafe): read once
        const char *only = std::getenv("SYNCHRO_SCHEDULE_ONLY");  // NOLINT(concurrency-mt-unsafe): read once
        if (only != nullptr && *only != '\0' && std::strcmp(only, program_invocation_short_name) != 0) {
            return result;
        }
        if (policy != nullptr && std::strcmp(policy, "random") == 0) {
            result.policy = Policy::random;
        } else if (policy != nullptr && std::strcmp(policy, "pct") == 0) {
            result.policy = Policy::pct;
        } else if (policy != nullptr && *policy != '\0') {
            std::fprintf(stderr, "schedule: unknown policy \"%s\" (random or pct)\n", policy);
            _exit(unmodelled_status);
        }
        result.seed = static_cast<std::uint64_t>(number("SYNCHRO_SEED", 1));
        result.depth = static_cast<int>(number("SYNCHRO_PCT_DEPTH", 3));
        result.steps = number("SYNCHRO_PCT_STEPS", 2000);
        result.spurious = number("SYNCHRO_SPURIOUS", 0) != 0;
        return result;
    }();
    return read_once;
}

bool scheduling()
{
    return settings().policy != Policy::off;
}

// ---- the model -----------------------------------------------------------

enum class Kind { mutex, cond, sem, thread };
enum class State { runnable, on_mutex, on_cond, on_sem, on_join, finished };

struct Thread {
    pthread_t handle{};
    State state = State::finished;
    const void *on = nullptr;  // what it waits on
    void *(*body)(void *) = nullptr;
    void *argument = nullptr;
    int priority = 0;
    std::atomic<int> gate{0};    // 1 once it has the turn
    std::atomic<int> asleep{0};  // 1 while it waits in the kernel for the turn
};

struct Object {
    const void *address = nullptr;
    Kind kind = Kind::mutex;
    int owner = -1;        // mutex: the thread that holds it
    long value = 0;        // semaphore: its value
    bool counted = false;  // semaphore: its value is known, from sem_init
};

Thread threads[max_threads];
int thread_count = 0;
Object objects[max_objects];
int object_count = 0;
int current = -1;   // the thread that has the turn; -1 before the model starts
bool over = false;  // every modelled thread has ended: calls go straight through
long step = 0;
long handovers = 0;
long change_points[16];
int change_count = 0;
thread_local int self = -1;

std::uint64_t state_of_random = 0;

std::uint64_t next_random()
{
    // splitmix64: small, fast and the same everywhere.
    std::uint64_t z = (state_of_random += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

long below(long limit)
{
    return limit <= 0 ? 0 : static_cast<long>(next_random() % static_cast<std::uint64_t>(limit));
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
// sleeps at once, as does a thread set aside in the model (on a mutex, a
// condition, a semaphore, a join).
int processors = 1;
constexpr int spins = 2000;

bool worth_spinning(int me)
{
    return processors > 1 && threads[me].state == State::runnable;
}

// Waits until this thread is given the turn.
void await_turn(int me)
{
    Thread &thread = threads[me];
    if (worth_spinning(me)) {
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
    threads[to].gate.store(1);
    // The waiter marks itself asleep before it looks at its gate for the
    // last time, so one of the two always sees the other.
    if (threads[to].asleep.load() != 0) {
        futex_wake(&threads[to].gate);
    }
}

[[noreturn]] void unmodelled(const char *what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "schedule: cannot model %s; the run is stopped\n", what);
    _exit(unmodelled_status);
}

Object &object(const void *address, Kind kind)
{
    for (int k = 0; k < object_count; k++) {
        if (objects[k].address == address) {
            return objects[k];
        }
    }
    if (object_count == max_objects) {
        unmodelled("more than 256 synchronisation objects");
    }
    Object &made = objects[object_count++];
    made.address = address;
    made.kind = kind;
    return made;
}

// ---- names from the program's own symbols --------------------------------

// The name of the program's symbol at ADDRESS (a function or a variable,
// static ones included), or nullptr. Read from the executable's symbol
// table, which the programs keep.
const char *symbol_at(const void *address)
{
    static const unsigned char *image = nullptr;
    static std::uintptr_t base = 0;
    if (image == nullptr) {
        int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            return nullptr;
        }
        auto size = static_cast<size_t>(st.st_size);
        void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        image = static_cast<const unsigned char *>(mapped);
        dl_iterate_phdr(
            [](struct dl_phdr_info *info, size_t, void *data) {
                *static_cast<std::uintptr_t *>(data) = info->dlpi_addr;
                return 1;  // the first object is the program itself
            },
            &base);
    }
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image);
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(image + header->e_shoff);
    auto wanted = reinterpret_cast<std::uintptr_t>(address) - base;
    for (int k = 0; k < header->e_shnum; k++) {
        if (sections[k].sh_type != SHT_SYMTAB) {
            continue;
        }
        const auto *symbols = reinterpret_cast<const Elf64_Sym *>(image + sections[k].sh_offset);
        const char *names = reinterpret_cast<const char *>(image + sections[sections[k].sh_link].sh_offset);
        size_t count = sections[k].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 0; s < count; s++) {
            const Elf64_Sym &symbol = symbols[s];
            int type = ELF64_ST_TYPE(symbol.st_info);
            if ((type == STT_FUNC || type == STT_OBJECT) && symbol.st_value <= wanted &&
                wanted < symbol.st_value + (symbol.st_size > 0 ? symbol.st_size : 1)) {
                return names + symbol.st_name;
            }
        }
    }
    return nullptr;
}

// The plain name in a C++ symbol of a function or variable at namespace
// scope ("_ZL4prodPv" is prod, "_ZL5libre" is libre); other names as they
// are. Written into INTO, which has ROOM bytes.
void plain_name(const char *symbol, char *into, size_t room)
{
    const char *at = symbol;
    if (std::strncmp(at, "_Z", 2) == 0) {
        at += 2;
        at += *at == 'L' ? 1 : 0;
        char *end = nullptr;
        long length = std::strtol(at, &end, 10);
        if (end != at && length > 0 && static_cast<size_t>(length) <= std::strlen(end)) {
            std::snprintf(into, room, "%.*s", static_cast<int>(length), end);
            return;
        }
    }
    std::snprintf(into, room, "%s", symbol);
}

// A thread's name for a reader: main, or its body, numbered when several
// threads run the same one.
void thread_name(int t, char *into, size_t room)
{
    if (t == 0) {
        std::snprintf(into, room, "main");
        return;
    }
    const char *body = symbol_at(reinterpret_cast<const void *>(threads[t].body));
    int same = 0;
    int mine = 0;
    for (int k = 1; k < thread_count; k++) {
        if (threads[k].body == threads[t].body) {
            same++;
            mine = k == t ? same : mine;
        }
    }
    char name[64];
    plain_name(body != nullptr ? body : "thread", name, sizeof name);
    if (body == nullptr) {
        std::snprintf(into, room, "thread %d", t);
    } else if (same > 1) {
        std::snprintf(into, room, "%s %d", name, mine);
    } else {
        std::snprintf(into, room, "%s", name);
    }
}

void object_name(const void *address, char *into, size_t room)
{
    const char *name = symbol_at(address);
    if (name != nullptr) {
        plain_name(name, into, room);
    } else {
        std::snprintf(into, room, "%p", address);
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

[[noreturn]] void deadlock()
{
    // No waiting thread is inside stdio: each stopped at a synchronisation
    // call. The trace so far goes out first, then the report.
    std::fflush(stdout);
    const char *policy = settings().policy == Policy::pct ? "pct" : "random";
    std::fprintf(stderr, "schedule: deadlock: no thread can run (%s, seed %llu, after %ld steps)\n", policy,
                 static_cast<unsigned long long>(settings().seed), step);
    for (int t = 0; t < thread_count; t++) {
        char who[96];
        char what[96];
        thread_name(t, who, sizeof who);
        const Thread &thread = threads[t];
        if (thread.state == State::on_join) {
            thread_name(thread_of(*static_cast<const pthread_t *>(thread.on)), what, sizeof what);
            std::fprintf(stderr, "  %s waits to join %s\n", who, what);
        } else if (thread.state == State::on_cond || thread.state == State::on_sem || thread.state == State::on_mutex) {
            object_name(thread.on, what, sizeof what);
            const char *kind = thread.state == State::on_cond  ? "condition"
                               : thread.state == State::on_sem ? "semaphore"
                                                               : "mutex";
            std::fprintf(stderr, "  %s waits on %s %s\n", who, kind, what);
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
    _exit(deadlock_status);
}

bool can_run(int t)
{
    return threads[t].state == State::runnable;
}

// Chooses the thread that goes next, by the policy.
int choose()
{
    int runnable[max_threads];
    int count = 0;
    for (int t = 0; t < thread_count; t++) {
        if (can_run(t)) {
            runnable[count++] = t;
        }
    }
    if (count == 0) {
        deadlock();
    }
    if (settings().policy == Policy::random) {
        return runnable[below(count)];
    }
    int best = runnable[0];
    for (int k = 1; k < count; k++) {
        if (threads[runnable[k]].priority > threads[best].priority) {
            best = runnable[k];
        }
    }
    return best;
}

// A scheduling point: the caller (which holds the turn) lets the policy
// choose who goes next, and waits for the turn again if it is not itself.
// A caller that cannot run (it just blocked) always gives the turn away.
void point()
{
    int me = self;
    step++;
    if (settings().policy == Policy::pct) {
        for (int k = 0; k < change_count; k++) {
            if (change_points[k] == step && can_run(me)) {
                threads[me].priority = k + 1;  // below every initial priority
            }
        }
    }
    int next = choose();
    if (next == me) {
        return;
    }
    give_turn(next);
    await_turn(me);
}

void start_model()
{
    state_of_random = settings().seed * 0x2545f4914f6cdd1dULL + 1;
    Thread &main_thread = threads[0];
    main_thread.handle = pthread_self();
    main_thread.state = State::runnable;
    thread_count = 1;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        processors = CPU_COUNT(&allowed);
    }
    self = 0;
    current = 0;
    int depth = settings().depth < 1 ? 1 : settings().depth;
    change_count = depth - 1 < 16 ? depth - 1 : 16;
    for (int k = 0; k < change_count; k++) {
        change_points[k] = 1 + below(settings().steps);
    }
    main_thread.priority = depth + static_cast<int>(below(1000)) * max_threads;
}

// True when the call should be modelled: the scheduler is on, the model
// still runs, and the caller is one of its threads.
bool modelled()
{
    if (!scheduling() || over) {
        return false;
    }
    if (current < 0) {
        start_model();
    }
    return self >= 0 && threads[self].state != State::finished;
}

// Marks the calling thread ended, lets its joiners go and hands the turn
// on; after the last one, every call goes straight through.
void finish_self()
{
    int me = self;
    threads[me].state = State::finished;
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].state == State::on_join &&
            pthread_equal(*static_cast<const pthread_t *>(threads[t].on), threads[me].handle) != 0) {
            threads[t].state = State::runnable;
        }
    }
    bool anyone = false;
    for (int t = 0; t < thread_count; t++) {
        anyone = anyone || threads[t].state != State::finished;
    }
    if (!anyone) {
        over = true;
        return;
    }
    give_turn(choose());
}

void *trampoline(void *slot)
{
    int me = static_cast<int>(static_cast<Thread *>(slot) - threads);
    self = me;
    await_turn(me);
    void *result = threads[me].body(threads[me].argument);
    finish_self();
    return result;
}

// Takes a mutex in the model, waiting (in the model) while another holds
// it; the real lock then never blocks.
void acquire(pthread_mutex_t *mutex)
{
    static auto *lock = real<int(pthread_mutex_t *)>("pthread_mutex_lock");
    Object &m = object(mutex, Kind::mutex);
    if (m.owner == self) {
        unmodelled("a recursive relock of a mutex");
    }
    while (m.owner >= 0) {
        threads[self].state = State::on_mutex;
        threads[self].on = mutex;
        point();
    }
    m.owner = self;
    lock(mutex);
}

void release(pthread_mutex_t *mutex)
{
    static auto *unlock = real<int(pthread_mutex_t *)>("pthread_mutex_unlock");
    Object &m = object(mutex, Kind::mutex);
    if (m.owner != self) {
        unmodelled("an unlock of a mutex the thread does not hold");
    }
    m.owner = -1;
    unlock(mutex);
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].state == State::on_mutex && threads[t].on == mutex) {
            threads[t].state = State::runnable;
        }
    }
}

// Reads the settings while the process still has a single thread.
[[gnu::constructor]] void read_settings_early()
{
    settings();
}

}  // namespace

// ---- the calls -----------------------------------------------------------

extern "C" {

int pthread_create(pthread_t *handle, const pthread_attr_t *attributes, void *(*body)(void *), void *argument)
{
    static auto *next = real<int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    if (!modelled()) {
        return next(handle, attributes, body, argument);
    }
    if (thread_count == max_threads) {
        unmodelled("more than 64 threads");
    }
    int slot = thread_count++;
    Thread &made = threads[slot];
    made.body = body;
    made.argument = argument;
    made.state = State::runnable;
    made.gate.store(0);
    made.priority = settings().depth + static_cast<int>(below(1000)) * max_threads + slot;
    int error = next(handle, attributes, trampoline, &made);
    if (error != 0) {
        made.state = State::finished;
        thread_count--;
        return error;
    }
    made.handle = *handle;
    point();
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
        static pthread_t joined[max_threads];
        joined[self] = handle;
        while (threads[target].state != State::finished) {
            threads[self].state = State::on_join;
            threads[self].on = &joined[self];
            point();
        }
        point();
    }
    return next(handle, result);
}

void pthread_exit(void *result)
{
    static auto *next = real<void(void *)>("pthread_exit");
    if (modelled()) {
        finish_self();
    }
    next(result);
    __builtin_unreachable();
}

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    static auto *next = real<int(pthread_mutex_t *)>("pthread_mutex_lock");
    if (!modelled()) {
        return next(mutex);
    }
    point();
    acquire(mutex);
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    static auto *next = real<int(pthread_mutex_t *)>("pthread_mutex_unlock");
    if (!modelled()) {
        return next(mutex);
    }
    release(mutex);
    point();
    return 0;
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    static auto *next = real<int(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait", "GLIBC_2.3.2");
    if (!modelled()) {
        return next(cond, mutex);
    }
    release(mutex);
    // A spurious wake-up, when asked for, is one more seeded choice: the
    // wait returns as if signalled, the mutex taken again.
    if (!(settings().spurious && below(2) == 0)) {
        threads[self].state = State::on_cond;
        threads[self].on = cond;
    }
    point();
    acquire(mutex);
    return 0;
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    static auto *next = real<int(pthread_cond_t *)>("pthread_cond_signal", "GLIBC_2.3.2");
    if (!modelled()) {
        return next(cond);
    }
    int waiting[max_threads];
    int count = 0;
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].state == State::on_cond && threads[t].on == cond) {
            waiting[count++] = t;
        }
    }
    if (count > 0) {
        threads[waiting[below(count)]].state = State::runnable;
    }
    point();
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    static auto *next = real<int(pthread_cond_t *)>("pthread_cond_broadcast", "GLIBC_2.3.2");
    if (!modelled()) {
        return next(cond);
    }
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].state == State::on_cond && threads[t].on == cond) {
            threads[t].state = State::runnable;
        }
    }
    point();
    return 0;
}

int sem_init(sem_t *sem, int shared, unsigned value)
{
    static auto *next = real<int(sem_t *, int, unsigned)>("sem_init", "GLIBC_2.34");
    if (modelled()) {
        Object &s = object(sem, Kind::sem);
        s.value = value;
        s.counted = true;
    }
    return next(sem, shared, value);
}

int sem_wait(sem_t *sem)
{
    static auto *next = real<int(sem_t *)>("sem_wait", "GLIBC_2.34");
    if (!modelled()) {
        return next(sem);
    }
    point();
    Object &s = object(sem, Kind::sem);
    if (!s.counted) {
        unmodelled("a semaphore set up before the scheduler started");
    }
    while (s.value == 0) {
        threads[self].state = State::on_sem;
        threads[self].on = sem;
        point();
    }
    s.value--;
    return next(sem);  // the real value matches the model's: no wait
}

int sem_post(sem_t *sem)
{
    static auto *next = real<int(sem_t *)>("sem_post", "GLIBC_2.34");
    if (!modelled()) {
        return next(sem);
    }
    Object &s = object(sem, Kind::sem);
    if (!s.counted) {
        unmodelled("a semaphore set up before the scheduler started");
    }
    s.value++;
    next(sem);
    for (int t = 0; t < thread_count; t++) {
        if (threads[t].state == State::on_sem && threads[t].on == sem) {
            threads[t].state = State::runnable;
        }
    }
    point();
    return 0;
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

SYNCHRO_UNMODELLED(pthread_mutex_trylock, int, (pthread_mutex_t * m), (m))
SYNCHRO_UNMODELLED(pthread_mutex_timedlock, int, (pthread_mutex_t * m, const struct timespec *t), (m, t))
SYNCHRO_UNMODELLED(pthread_cond_timedwait, int, (pthread_cond_t * c, pthread_mutex_t *m, const struct timespec *t),
                   (c, m, t))
SYNCHRO_UNMODELLED(sem_trywait, int, (sem_t * s), (s))
SYNCHRO_UNMODELLED(sem_timedwait, int, (sem_t * s, const struct timespec *t), (s, t))
SYNCHRO_UNMODELLED(pthread_detach, int, (pthread_t t), (t))

}  // extern "C"
