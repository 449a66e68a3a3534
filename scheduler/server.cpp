// Exploring every schedule (tools/schedule --all): what each run tells the
// explorer, and the server that makes the runs.
//
// A run's decisions are one sequence (see policy.cpp); the explorer walks
// it. For each decision it needs the choices there were, which of them
// would have been a preemption, and where the run stood: a fingerprint of
// its state. Two runs whose operations came in orders that differ only by
// operations that commute (steps on different objects, loads of a place
// between the same two stores) have reached the same state, and the same
// fingerprint, and what can follow from it needs exploring once. The fingerprint is built from
// each object's history: its writes in order, and for each write the
// loads that saw it, in any order. Every operation of a thread counts: a
// synchronisation call writes its object, an access reads or writes its
// place, a write to standard output writes stdout. A build without the
// access points cannot see its memory: there every step also writes one
// shared place, and no two steps commute. The reduction orders steps by
// what they touch, not by states: with SYNCHRO_EXPLORE_STATES=0 the runs
// keep no fingerprint.
//
// With SYNCHRO_EXPLORE=IN,OUT the model's start becomes a server: it reads
// "run ID SCHEDULE" lines on IN, forks a child for each that replays
// SCHEDULE (then goes on without preemption, taking a thread awake where
// the line names threads asleep: see below) with its output in
// SYNCHRO_EXPLORE_DIR/ID.out and .err, its record in ID.rec and its
// decisions and steps in ID.rec.run (see explored.hpp), and writes
// "done ID STATUS" on OUT once the child has ended ("stop WHY", and no
// more, when it cannot make one: see stop_serving). The explorer gives an
// ID again once it has read what the run with it left: the files are
// written over, and the record emptied first, so that a run that ends
// before it writes one leaves none. Each child starts from
// the same point of the same process, so each run costs a fork, not a
// program's start, and the runs lay their memory out alike, down to the
// stacks of their first threads, which the server maps once for all.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "explored.hpp"
#include "intercept.hpp"
#include "schedule_string.hpp"
#include "scheduler.hpp"
#include "suite.hpp"

namespace synchro {

namespace {

bool explorer_asked = false;  // SYNCHRO_EXPLORE: this run is one of the explorer's
bool states_asked = true;     // SYNCHRO_EXPLORE_STATES: the explorer reads the fingerprints

// ---- the fingerprint -------------------------------------------------------

using explored::mix;

// Blind stores of one value to the same bytes (see explore_stored), one
// after another with no load between, leave the same memory in any order:
// they are one set of writes, its events summed.
struct History {
    const void *object = nullptr;
    std::uint64_t writes = 0;   // a rolling hash of its writes, in order
    std::uint64_t loads = 0;    // the sum of its loads' hashes, each with the writes it saw
    std::uint64_t set = 0;      // the open set of blind stores, if any
    std::uint64_t set_key = 0;  // ... of these bytes and this value
    bool open = false;
    void close()
    {
        if (open) {
            writes = writes * 0x100000001b3ULL + mix(set ^ set_key);
            open = false;
        }
    }
};

constexpr int history_count = 1 << 14;
History histories[history_count];
std::uint64_t fingerprint = 0;
long events[max_threads];  // each thread's operations so far

// Stand-ins for what several operations share without an object of the
// program's: the making of threads, the clock, a build's unseen memory.
char making_threads;
char the_clock;
char unseen_memory;

History *history(const void *object)
{
    auto key = reinterpret_cast<std::uintptr_t>(object);
    for (std::uintptr_t k = 0; k < history_count; k++) {
        History &h = histories[(mix(key) + k) & (history_count - 1)];
        if (h.object == object || h.object == nullptr) {
            h.object = object;
            return &h;
        }
    }
    return nullptr;
}

std::uint64_t contribution(const History &h)
{
    std::uint64_t writes = h.open ? h.writes * 0x100000001b3ULL + mix(h.set ^ h.set_key) : h.writes;
    return mix(reinterpret_cast<std::uintptr_t>(h.object) ^ mix(writes + 0x9e3779b97f4a7c15ULL * h.loads));
}

long flushes[max_threads];  // each thread's flushes of its store buffer so far

// EVENT names the operation: a thread's own, or a flush of its buffer.
// KEY, when not 0, names the bytes and the value of a blind store.
void touch(const void *object, bool writes, std::uint64_t event, std::uint64_t key = 0)
{
    if (!states_asked) {
        return;
    }
    History *h = history(object);
    if (h == nullptr) {
        return;
    }
    fingerprint -= contribution(*h);
    if (key != 0 && h->open && h->set_key == key) {
        h->set += event;
    } else if (key != 0) {
        h->close();
        h->set = event;
        h->set_key = key;
        h->open = true;
    } else if (writes) {
        h->close();
        h->writes = h->writes * 0x100000001b3ULL + event;
    } else {
        h->close();
        h->loads += mix(event ^ h->writes);
    }
    fingerprint += contribution(*h);
}

std::uint64_t event_of(int t)
{
    return mix((static_cast<std::uint64_t>(t) << 40U) ^ static_cast<std::uint64_t>(events[t]));
}

void touch(int t, const void *object, bool writes)
{
    touch(object, writes, event_of(t));
}

// A store's writes to the fingerprint wait until its value is known (see
// explore_stored), at the latest until the next step or decision.
struct {
    const void *address = nullptr;
    unsigned size = 0;
    std::uint64_t event = 0;
} unsettled_store;

// Each aligned UNIT bytes that SIZE bytes at ADDRESS cover, so that
// accesses that overlap meet in one history whatever their sizes.
template <typename Each>
void each_word(const void *address, unsigned size, Each each, std::uintptr_t unit = 8)
{
    auto first = reinterpret_cast<std::uintptr_t>(address) & ~(unit - 1);
    auto end = reinterpret_cast<std::uintptr_t>(address) + (size == 0 ? 1 : size);
    for (std::uintptr_t at = first; at < end; at += unit) {
        each(reinterpret_cast<const void *>(at));  // NOLINT(performance-no-int-to-ptr)
    }
}

// The store that waits writes its word as any write does, or, BLIND, as a
// blind store of VALUE: one of a set with the stores of the same value to
// the same bytes.
void settle_store(bool blind, std::uint64_t value)
{
    const void *stored = unsettled_store.address;
    if (stored == nullptr) {
        return;
    }
    const unsigned size = unsettled_store.size;
    auto at = reinterpret_cast<std::uintptr_t>(stored);
    bool whole = (size == 1 || size == 2 || size == 4 || size == 8) && at % size == 0;
    std::uint64_t key = 0;
    if (blind && whole) {
        std::uint64_t bytes = size == 8 ? value : value & ((std::uint64_t{1} << (8 * size)) - 1);
        key = mix(mix(bytes) ^ ((at % 8) << 8U) ^ size) | 1U;
    }
    each_word(stored, size, [&](const void *word) { touch(word, true, unsettled_store.event, key); });
    unsettled_store = {};
}

// ---- the decisions -----------------------------------------------------------

using Decision = explored::Decision;

constexpr int max_decisions = 1 << 18;
constexpr int max_options = 1 << 20;
Decision decisions[max_decisions];
int options_pool[max_options];
int decision_count = 0;
int option_count = 0;
bool truncated = false;

// ---- the steps -------------------------------------------------------------
//
// Each step of the run, for the explorer's reduction: the thread, the
// decisions made before it, whether it waits for another's release of
// what it takes (a lock, a semaphore's wait, a join, the wait at a
// barrier, a condition's wake-up) or releases what another waits for, and
// the places it reads and writes. A lock does not wait for the unlock that
// came before it so much as follow the lock that came before that: the
// explorer weighs a taking against the taking before, not against the
// release between them.

using Step = explored::Step;
using Touch = explored::Touch;

constexpr int max_steps = 1 << 18;
constexpr int max_touches = 1 << 20;
struct {
    Step made[max_steps];
    Touch touched[max_touches];  // what each step touched, in order
    int steps = 0;
    int touches = 0;
} so_far;

void step_touch(const void *place, bool writes)
{
    if (so_far.touches < max_touches) {
        so_far.touched[so_far.touches++] = {reinterpret_cast<std::uintptr_t>(place), writes ? 1U : 0U, 0};
    } else {
        truncated = true;  // a step without all it touched would hide its races
    }
}

char step_kind(Op op)
{
    switch (op) {
    case Op::lock:
    case Op::relock:
    case Op::sem_wait:
    case Op::join:
    case Op::depart:
    case Op::read_lock:
    case Op::write_lock:
        return 'a';
    case Op::unlock:
    case Op::rw_unlock:
    case Op::sem_post:
    case Op::exit:
    case Op::signal:
    case Op::broadcast:
    case Op::wait:
    case Op::arrive:
        return 'r';
    default:
        return 'o';
    }
}

// The places an operation of thread T touches, and whether it writes
// each: for the fingerprint, or (ORDERING) for the order of steps, where a
// thread's start follows its making and touches nothing else, a yield
// touches nothing, a barrier's departures, a lock's readers and a
// semaphore's posts only read it, and the reaping of an ended thread (a
// join, or the end of a detached one) writes the making of threads: it
// frees a slot, and a stack, for the next thread made.
template <typename Each>
void each_place(int t, const Pending &op, bool ordering, Each each)
{
    if (!instrumented()) {
        each(&unseen_memory, true);
    }
    switch (op.op) {
    case Op::load:
    case Op::store:
    case Op::update:
        // The order of steps is kept by aligned 4 bytes, so that two
        // ints side by side are two places; the state by aligned 8.
        each_word(
            op.object, op.size, [&](const void *word) { each(word, op.op != Op::load); }, ordering ? 4 : 8);
        break;
    case Op::start:
        if (!ordering) {
            each(&thread(t), true);
        }
        break;
    case Op::exit:
        each(&thread(t), true);
        if (ordering && thread(t).detached) {
            each(&making_threads, true);
        }
        break;
    case Op::join:
        each(op.object, true);
        if (ordering) {
            each(&making_threads, true);
        }
        break;
    case Op::create:
        each(&making_threads, true);
        break;
    case Op::sleep:
        // Time passes only when the clock jumps, and the explorer orders
        // what follows a jump after all that came before it: to the order
        // of steps, the end of a sleep only reads the clock.
        each(&the_clock, !ordering);
        break;
    case Op::yield:
        if (!ordering) {
            each(&the_clock, true);
        }
        break;
    case Op::wait:
    case Op::relock:
        each(op.object, true);
        each(op.mutex, true);
        break;
    case Op::depart:
    case Op::read_lock:
    case Op::sem_post:
        each(op.object, !ordering);
        break;
    case Op::sem_wait: {
        // A wait that leaves a unit for the next commutes with a post and
        // with another such wait; the one that takes the last unit does
        // not.
        const Object *sem = ordering ? find_object(op.object) : nullptr;
        each(op.object, sem == nullptr || !sem->counted || sem->value < 2);
        break;
    }
    default:
        each(op.object, true);
        break;
    }
}

// ---- the threads asleep -------------------------------------------------------
//
// Where a run branches, the explorer may name threads that need not go
// on: each was explored from there or before, and until a step that does
// not commute with its next one wakes it, taking it would repeat a trace.
// Where switching costs no preemption, the run takes a thread awake.

constexpr int max_sleepers = 64;
constexpr int max_sleeper_touches = 16;
struct Sleeper {
    int thread = -1;
    int count = 0;
    Touch next[max_sleeper_touches];
};
Sleeper sleepers[max_sleepers];
int sleeper_count = 0;
int sleep_from = 0;  // the steps after this many decisions may wake them

// Reads " asleep FROM THREAD:PLACE(r|w[=VALUE]),... ..." (see the
// explorer); a thread told with more places than are kept is left awake.
void read_sleepers(const char *text)
{
    char *end = nullptr;
    sleep_from = static_cast<int>(std::strtol(text, &end, 10));
    while (*end == ' ' && sleeper_count < max_sleepers) {
        Sleeper &s = sleepers[sleeper_count];
        s.thread = static_cast<int>(std::strtol(end + 1, &end, 10));
        s.count = 0;
        bool kept = *end == ':';
        while (kept && (*end == ':' || *end == ',') && end[1] != ' ' && end[1] != '\0') {
            std::uint64_t place = std::strtoull(end + 1, &end, 16);
            Touch told{place, *end == 'w' ? 1U : 0U, 0};
            end += *end == 'w' || *end == 'r' ? 1 : 0;
            if (told.writes != 0 && *end == '=') {
                told = {place, 2, static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 16))};
            }
            if (s.count == max_sleeper_touches) {
                kept = false;
            } else {
                s.next[s.count++] = told;
            }
        }
        while (*end != ' ' && *end != '\0') {
            end++;
        }
        sleeper_count += kept ? 1 : 0;
    }
}

// STEP was made: the sleepers it does not commute with wake, and so does
// its own thread.
void wake_sleepers(const Step &step)
{
    if (step.decisions < sleep_from) {
        return;
    }
    for (int k = 0; k < sleeper_count; k++) {
        Sleeper &s = sleepers[k];
        bool wakes = s.thread == step.thread;
        for (int i = step.first; i < step.end && !wakes; i++) {
            for (int n = 0; n < s.count && !wakes; n++) {
                wakes = explored::conflict(so_far.touched[i], s.next[n]);
            }
        }
        if (wakes) {
            sleepers[k--] = sleepers[--sleeper_count];
        }
    }
}

// A store's step wakes the sleepers once its value is known (see
// explore_stored): until then, the step it is.
long unwoken = -1;

void wake_for_store()
{
    if (unwoken >= 0 && unwoken < so_far.steps) {
        wake_sleepers(so_far.made[unwoken]);
    }
    unwoken = -1;
}

bool asleep(int thread)
{
    for (int k = 0; k < sleeper_count; k++) {
        if (sleepers[k].thread == thread) {
            return true;
        }
    }
    return false;
}

void note_step(int t, const Pending &op)
{
    wake_for_store();
    if (so_far.steps == max_steps) {
        truncated = true;
        return;
    }
    Step &made = so_far.made[so_far.steps++];
    made = {step_kind(op.op), 0, static_cast<std::int16_t>(t), decision_count, so_far.touches, so_far.touches};
    each_place(t, op, true, step_touch);
    made.end = so_far.touches;
    if (sleeper_count > 0 && op.op == Op::store && !buffering()) {
        unwoken = so_far.steps - 1;
    } else if (sleeper_count > 0) {
        wake_sleepers(made);
    }
}

// ---- the server ----------------------------------------------------------------

char directory[512];
char record_path[600];
char schedule_text_buffer[1 << 22];

// The requests, read a chunk at a time: a schedule string is read whole,
// not one byte a call.
char requests[1 << 16];
size_t request_start = 0;
size_t request_end = 0;

bool read_line(int fd, char *into, size_t room)
{
    size_t at = 0;
    while (at + 1 < room) {
        if (request_start == request_end) {
            ssize_t got = read(fd, requests, sizeof requests);
            if (got <= 0) {
                return false;
            }
            request_start = 0;
            request_end = static_cast<size_t>(got);
        }
        char c = requests[request_start++];
        if (c == '\n') {
            into[at] = '\0';
            return true;
        }
        into[at++] = c;
    }
    into[at] = '\0';
    return true;
}

// Cuts " asleep ..." off the request whose schedule is in TEXT: what
// follows it (see read_sleepers), or nullptr when there is none.
const char *cut_sleepers(char *text)
{
    char *sleeping = std::strstr(text, " asleep ");
    if (sleeping == nullptr) {
        return nullptr;
    }
    *sleeping = '\0';
    return sleeping + 8;
}

// Whether a whole request waits in what was read already.
bool request_waiting()
{
    return std::memchr(requests + request_start, '\n', request_end - request_start) != nullptr;
}

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    long id = 0;
    long long deadline = 0;  // in milliseconds of CLOCK_MONOTONIC, real time
    char from = 's';         // forked at the start, or ('b') from a copy where it branched
};

long long real_ms()
{
    struct timespec t {};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- the stacks --------------------------------------------------------------
//
// A thread made without attributes gets a stack of the C library's
// default size, mapped when it is made and unmapped when it is joined: a
// few system calls each, in every run. The server maps the stacks of a
// run's first threads once, each with its guard page below it, and never
// touches them: each run forked from it finds them there, untouched, and
// its first touch of each page is as fresh as a stack mapped in the run.
// A run makes its threads anew, so no stack is given twice in one run.

constexpr int stacks_kept = 8;
char *stack_region = nullptr;
size_t stack_size = 0;  // as the C library gives a thread made without attributes
size_t guard_size = 0;
int stacks_given = 0;

void keep_stacks()
{
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) != 0) {
        return;
    }
    bool sized = pthread_attr_getstacksize(&defaults, &stack_size) == 0 &&
                 pthread_attr_getguardsize(&defaults, &guard_size) == 0;
    pthread_attr_destroy(&defaults);
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (!sized || stack_size % page != 0 || guard_size % page != 0) {
        return;
    }
    size_t each = guard_size + stack_size;
    size_t length = each * stacks_kept;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK;
    // An anonymous mapping has no descriptor: -1 is the one POSIX asks for.
    // cppcheck-suppress invalidFunctionArg
    void *region = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (region == MAP_FAILED) {
        return;
    }
    for (int k = 0; k < stacks_kept && guard_size > 0; k++) {
        if (mprotect(static_cast<char *>(region) + each * static_cast<size_t>(k), guard_size, PROT_NONE) != 0) {
            munmap(region, length);
            return;
        }
    }
    stack_region = static_cast<char *>(region);
}

// The C library loads its unwinder (libgcc_s) and looks its functions up
// at the first thread that leaves by pthread_exit, and the unwinder sorts
// its tables at the first stack it unwinds: one thread leaves so here,
// outside the model, so that every run forked from here finds all that
// done and no run does it again.
void *leave(void * /*unused*/)
{
    static auto *exit_thread = real<void(void *)>("pthread_exit");
    exit_thread(nullptr);
    return nullptr;
}

void end_one_thread()
{
    static auto *create = real<int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    static auto *join = real<int(pthread_t, void **)>("pthread_join");
    pthread_t left{};
    if (create(&left, nullptr, leave, nullptr) == 0) {
        join(left, nullptr);
    }
}

// A run that cannot be made, or whose end the server could not see: the
// server says why on OUT ("stop WHY") and stops, with no run of its own
// left behind, and the explorer, its answers ended, stops the search.
// Waiting for such a run's end would wait for ever.
[[noreturn]] void stop_serving(int out, const Child *children, int running, pid_t made)
{
    char line[200];
    int length = std::snprintf(line, sizeof line, "stop cannot make a run: %s\n",
                               std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): the server has one thread
    ssize_t told = write(out, line, static_cast<size_t>(length));  // unheard if the explorer is gone too
    (void)told;
    if (made > 0) {
        kill(made, SIGKILL);
        waitpid(made, nullptr, 0);
    }
    for (int k = 0; k < running; k++) {
        kill(children[k].pid, SIGKILL);
        waitpid(children[k].pid, nullptr, 0);
    }
    _exit(unmodelled_status);
}

// In a child: its output and record in the explorer's folder, and the
// schedule to replay.
// ---- the files the program had open ------------------------------------------
//
// A run forked from the server shares with it, and with every other run,
// each file the program opened before its threads: its offset moves for
// all of them at once, and a run would read where another left off, as
// no run of the program alone does. Each run gets its own opening of each
// such file, at the offset the server had.

struct Opened {
    int fd = -1;
    off_t offset = 0;
    int status = 0;  // its open flags
    int flags = 0;   // its descriptor flags (close-on-exec)
};
constexpr int opened_kept = 64;
Opened opened[opened_kept];
int opened_count = 0;

void keep_offsets(int in, int out)
{
    DIR *fds = opendir("/proc/thread-self/fd");
    if (fds == nullptr) {
        return;
    }
    int own = dirfd(fds);
    // One thread, its own stream.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        struct stat about {};
        if (end == entry->d_name || *end != '\0' || fd == own || fd == in || fd == out ||
            fstat(static_cast<int>(fd), &about) != 0 || !S_ISREG(about.st_mode) || opened_count == opened_kept) {
            continue;
        }
        Opened &o = opened[opened_count];
        o.fd = static_cast<int>(fd);
        o.offset = lseek(o.fd, 0, SEEK_CUR);
        o.status = fcntl(o.fd, F_GETFL);
        o.flags = fcntl(o.fd, F_GETFD);
        if (o.offset >= 0 && o.status >= 0 && o.flags >= 0) {
            opened_count++;
        }
    }
    closedir(fds);
}

// In a run: an opening of its own of each file kept, where the server was
// (or the copy it goes on from).
void own_offsets(const Opened *table, int count)
{
    for (int k = 0; k < count; k++) {
        const Opened &o = table[k];
        char path[64];
        std::snprintf(path, sizeof path, "/proc/thread-self/fd/%d", o.fd);
        int again = open(path, (o.status & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
        if (again < 0) {
            continue;  // it keeps the shared one
        }
        if (lseek(again, o.offset, SEEK_SET) == o.offset) {
            dup3(again, o.fd, (o.flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
        }
        close(again);
    }
}

// The run's output and record files, as the explorer numbers them.
void own_files(long id)
{
    char path[600];
    std::snprintf(path, sizeof path, "%s/%ld.out", directory, id);
    int to = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::snprintf(path, sizeof path, "%s/%ld.err", directory, id);
    int err = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Held shared by every process that has them (see the explorer's
    // unheld): the run's number is given again once nobody has.
    if (to < 0 || err < 0 || dup2(to, 1) < 0 || dup2(err, 2) < 0 || flock(1, LOCK_SH) != 0 || flock(2, LOCK_SH) != 0) {
        _exit(unmodelled_status);
    }
    close(to);
    close(err);
    std::snprintf(record_path, sizeof record_path, "%s/%ld.rec", directory, id);
    char run_path[700];
    std::snprintf(run_path, sizeof run_path, "%.600s.run", record_path);
    // The first time there is none to empty.
    if ((truncate(record_path, 0) != 0 && errno != ENOENT) || (truncate(run_path, 0) != 0 && errno != ENOENT)) {
        _exit(unmodelled_status);
    }
}

int announce_in = -1;   // the server's end of where copies are told
int announce_out = -1;  // ... and the runs'

void become_run(long id, const char *schedule, const char *sleeping, int in, int out)
{
    own_offsets(opened, opened_count);
    if (sleeping != nullptr) {
        read_sleepers(sleeping);
    }
    close(in);
    close(out);
    close(announce_in);
    own_files(id);
    settings_for_explored_run(record_path, schedule);
}

// ---- runs forked where they branch -------------------------------------------
//
// A run the server forks from the program's start replays its schedule's
// decisions, then goes on by itself. Where the explorer asks (a run's
// last given decision, where it branches from the run before it), the
// run leaves a copy of itself: a fork, with every other thread waiting for
// the turn (see revive.cpp), which waits as one process and, told so,
// forks again, brings the run's threads back in the new process and goes
// on there with another schedule that shares its decisions so far. The
// server keeps a few such copies, each known by how many decisions it
// made and a hash of them, and forks a run from the deepest one whose
// decisions it shares, or from the start when none does or the run could
// not be copied (revive_unsafe, files_unsafe): the explorer is told which
// ("done ID STATUS b" or "s"), and why on the first refusal ("fell WHY").

bool forks_asked = true;  // SYNCHRO_EXPLORE_FORKS is not "start"
// A run leaves a copy only this many decisions past the one it came from
// (or the start): a copy costs a fork, and replaying a decision a few
// microseconds.
long copy_gap = 1000;
long branch_at = -1;            // the decision before which this run leaves a copy
bool started_with[1024];        // the descriptors the program had at its start
Opened at_branch[opened_kept];  // the copy's regular files, where it was in each
int at_branch_count = 0;
int saved_out = -1;  // the copy's output and errors so far
int saved_err = -1;

struct Announce {
    pid_t pid = 0;
    long position = -1;  // decisions the copy made; -1: none was made
    std::uint64_t hash = 0;
    char why[160] = {};
};

// An announcement as a message of the socket, with room for the one
// descriptor a copy sends along with it.
struct Letter {
    Announce told;
    char room[CMSG_SPACE(sizeof(int))] = {};
    struct iovec part {};
    struct msghdr message {};
};

void address(Letter &letter)
{
    letter.part = {&letter.told, sizeof letter.told};
    letter.message.msg_iov = &letter.part;
    letter.message.msg_iovlen = 1;
    letter.message.msg_control = letter.room;
    letter.message.msg_controllen = sizeof letter.room;
}

std::uint64_t hash_step(std::uint64_t hash, long value)
{
    return hash * 0x100000001b3ULL + static_cast<std::uint64_t>(value) + 1;
}

std::uint64_t hash_so_far()
{
    std::uint64_t hash = 0;
    for (int k = 0; k < decision_count; k++) {
        hash = hash_step(hash, decisions[k].chosen);
    }
    return hash;
}

void refuse(const char *why)
{
    Announce told;
    std::snprintf(told.why, sizeof told.why, "%s", why);
    send(announce_out, &told, sizeof told, MSG_NOSIGNAL);
}

// Why the run's descriptors could not be shared by its copies: each copy
// gets its own opening of a file the run reads, where the run was, but a
// file it writes, a pipe or a socket it opened would be one for all.
const char *files_unsafe()
{
    at_branch_count = 0;
    DIR *fds = opendir("/proc/thread-self/fd");
    if (fds == nullptr) {
        return "its descriptors cannot be read";
    }
    int own = dirfd(fds);
    const char *why = nullptr;
    // One thread, its own stream.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        struct stat about {};
        if (end == entry->d_name || *end != '\0' || fd == own || fd <= 2 || fd == announce_out ||
            fstat(static_cast<int>(fd), &about) != 0) {
            continue;
        }
        bool old = fd < 1024 && started_with[fd];
        int status = fcntl(static_cast<int>(fd), F_GETFL);
        struct statfs kind {};
        if (fstatfs(static_cast<int>(fd), &kind) == 0 && kind.f_type == PROC_SUPER_MAGIC && !old) {
            // Opened again by a copy, it would be the run's own, not the copy's.
            why = "the program opened a file of /proc";
        } else if (!S_ISREG(about.st_mode)) {
            why = old ? nullptr : "the program opened a pipe, a socket or a folder";
        } else if ((status & O_ACCMODE) != O_RDONLY && !old) {
            why = "the program opened a file for writing";
        } else if (at_branch_count < opened_kept) {
            Opened &o = at_branch[at_branch_count++];
            o = {static_cast<int>(fd), lseek(static_cast<int>(fd), 0, SEEK_CUR), status,
                 fcntl(static_cast<int>(fd), F_GETFD)};
        } else {
            why = "the program has too many files open";
        }
        if (why != nullptr) {
            break;
        }
    }
    closedir(fds);
    return why;
}

// Writes the first SIZE bytes of FROM's file on TO: false when they
// could not all be read or written.
bool copy_bytes(int from, int to, off_t size)
{
    char chunk[1 << 14];
    off_t at = 0;
    while (at < size) {
        ssize_t got = pread(from, chunk, std::min(sizeof chunk, static_cast<size_t>(size - at)), at);
        if (got <= 0 || write(to, chunk, static_cast<size_t>(got)) != got) {
            return false;
        }
        at += got;
    }
    return true;
}

// The first SIZE bytes of descriptor FD's file, in a file of memory, or
// -1. The run goes on writing there, but none of it comes before SIZE;
// and the explorer gives the file to another run only once nobody holds
// it.
int saved(int fd, off_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/thread-self/fd/%d", fd);
    int from = open(path, O_RDONLY | O_CLOEXEC);
    int into = static_cast<int>(syscall(SYS_memfd_create, "run", MFD_CLOEXEC));
    bool whole = from >= 0 && into >= 0 && copy_bytes(from, into, size);
    if (from >= 0) {
        close(from);
    }
    if (!whole && into >= 0) {
        close(into);
        into = -1;
    }
    return into;
}

// What a file of memory SAVED holds, on TO.
void write_back(int saved, int to)
{
    if (!copy_bytes(saved, to, lseek(saved, 0, SEEK_END))) {
        _exit(unmodelled_status);
    }
}

void continue_run(long id, long make, const char *schedule, const char *sleeping)
{
    own_offsets(at_branch, at_branch_count);
    sleeper_count = 0;
    unwoken = -1;
    if (sleeping != nullptr) {
        read_sleepers(sleeping);
    }
    own_files(id);
    write_back(saved_out, 1);
    write_back(saved_err, 2);
    close(saved_out);
    close(saved_err);
    branch_at = make;
    settings_for_continued_run(record_path, schedule, decision_count);
}

// The copy: it tells the server of itself, then forks a run for each
// "ID MAKE SCHEDULE[ asleep ...]" it is asked for on MINE, and answers
// with the run's process id. It returns only in such a run.
void be_copy(int me, int mine, int theirs, off_t out_size, off_t err_size)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    saved_out = saved(1, out_size);
    saved_err = saved(2, err_size);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_out < 0 || saved_err < 0 || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
        _exit(0);
    }
    close(null);
    Letter letter;
    address(letter);
    letter.told.pid = getpid();
    letter.told.position = decision_count;
    letter.told.hash = hash_so_far();
    struct cmsghdr *given = CMSG_FIRSTHDR(&letter.message);
    given->cmsg_level = SOL_SOCKET;
    given->cmsg_type = SCM_RIGHTS;
    given->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(given), &theirs, sizeof theirs);
    if (sendmsg(announce_out, &letter.message, MSG_NOSIGNAL) < 0) {
        _exit(0);
    }
    close(theirs);
    request_start = 0;
    request_end = 0;
    for (;;) {
        if (!read_line(mine, schedule_text_buffer, sizeof schedule_text_buffer)) {
            _exit(0);  // the server let it go
        }
        char *end = nullptr;
        long id = std::strtol(schedule_text_buffer, &end, 10);
        long make = std::strtol(end, &end, 10);
        const char *schedule = *end == ' ' ? end + 1 : end;
        const char *sleeping = cut_sleepers(end);
        pid_t pid = revive_fork(me);
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(mine);
            revive_all(me);
            lines_moved();
            continue_run(id, make, schedule, sleeping);
            return;
        }
        char line[32];
        int length = std::snprintf(line, sizeof line, "%d\n", pid < 0 ? 0 : static_cast<int>(pid));
        if (write(mine, line, static_cast<size_t>(length)) != length) {
            _exit(0);
        }
    }
}

}  // namespace

void explore_branch_point(int me)
{
    if (decision_count != branch_at) {
        return;
    }
    branch_at = -1;
    const char *why = revive_unsafe(me);
    why = why != nullptr ? why : files_unsafe();
    int pair[2] = {-1, -1};
    if (why == nullptr && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = "no socket could be made";
    }
    if (why != nullptr) {
        refuse(why);
        return;
    }
    std::fflush(nullptr);
    off_t out_size = lseek(1, 0, SEEK_CUR);
    off_t err_size = lseek(2, 0, SEEK_CUR);
    pid_t pid = revive_fork(me);
    if (pid != 0) {
        close(pair[0]);
        close(pair[1]);
        if (pid < 0) {
            refuse("the run could not be forked");
        }
        return;
    }
    be_copy(me, pair[0], pair[1], out_size, err_size);
}

namespace {

// ---- the server's copies -------------------------------------------------------

struct Copy {
    pid_t pid = -1;
    int channel = -1;
    long position = 0;
    std::uint64_t hash = 0;
    long used = 0;  // when it last made a run, in requests served
};
constexpr int copies_kept = 24;
Copy copies[copies_kept];
int copy_count = 0;
long requests_served = 0;
long refusals = 0;
long branched = 0;

void drop_copy(int k)
{
    close(copies[k].channel);
    kill(copies[k].pid, SIGKILL);
    waitpid(copies[k].pid, nullptr, 0);
    copies[k] = copies[--copy_count];
}

// A copy told of, or a run that could not leave one.
void take_announcement(int out)
{
    Letter letter;
    address(letter);
    Announce &told = letter.told;
    ssize_t got = recvmsg(announce_in, &letter.message, MSG_CMSG_CLOEXEC);
    struct cmsghdr *given = got > 0 ? CMSG_FIRSTHDR(&letter.message) : nullptr;
    int channel = -1;
    if (given != nullptr && given->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&channel, CMSG_DATA(given), sizeof channel);
    }
    if (got != static_cast<ssize_t>(sizeof told)) {
        if (channel >= 0) {
            close(channel);
        }
        return;
    }
    if (told.position < 0 || channel < 0) {
        told.why[sizeof told.why - 1] = '\0';
        if (refusals++ == 0) {
            char line[200];
            int length = std::snprintf(line, sizeof line, "fell %s\n", told.why);
            ssize_t wrote = write(out, line, static_cast<size_t>(length));
            (void)wrote;
        }
        // A program that cannot be copied is not asked again.
        forks_asked = forks_asked && (branched > 0 || refusals < 3);
        return;
    }
    int k = copy_count;
    for (int c = 0; c < copy_count; c++) {
        if (copies[c].position == told.position && copies[c].hash == told.hash) {
            k = -1;  // a copy of the same decisions is kept already
        }
    }
    if (k >= 0 && copy_count == copies_kept) {
        k = 0;
        for (int c = 1; c < copy_count; c++) {
            k = copies[c].used < copies[k].used ? c : k;
        }
        drop_copy(k);
        k = copy_count;
    }
    if (k < 0) {
        close(channel);
        kill(told.pid, SIGKILL);
        waitpid(told.pid, nullptr, 0);
        return;
    }
    copies[copy_count++] = {told.pid, channel, told.position, told.hash, requests_served};
}

// The decisions SCHEDULE gives.
long decisions_in(const char *schedule)
{
    long count = 0;
    schedule_string::Run run;
    bool bad = false;
    for (const char *at = schedule; schedule_string::next_run(at, run, bad);) {
        count += run.count;
    }
    return count;
}

// The deepest copy whose decisions are SCHEDULE's first ones, before its
// decision BRANCH; -1 for none. One walk of the schedule hashes its
// decisions, checked against each copy as it reaches the copy's number of
// decisions.
int copy_for(const char *schedule, long branch)
{
    int order[copies_kept];
    int count = 0;
    for (int c = 0; c < copy_count; c++) {
        if (copies[c].position <= branch) {
            order[count++] = c;
        }
    }
    std::sort(order, order + count, [](int a, int b) { return copies[a].position < copies[b].position; });
    int best = -1;
    int next = 0;
    long made = 0;
    std::uint64_t hash = 0;
    auto check = [&] {
        for (; next < count && copies[order[next]].position == made; next++) {
            best = copies[order[next]].hash == hash ? order[next] : best;
        }
    };
    check();
    schedule_string::Run run;
    bool bad = false;
    for (const char *at = schedule; next < count && schedule_string::next_run(at, run, bad);) {
        for (long n = 0; n < run.count && next < count; n++) {
            hash = hash_step(hash, run.value);
            made++;
            check();
        }
    }
    return best;
}

// A run from copy C: its process id, or -1 (the copy is dropped).
pid_t run_from_copy(int c, long id, long make, const char *schedule, const char *sleeping)
{
    Copy &copy = copies[c];
    copy.used = requests_served;
    std::string_view asleep = sleeping != nullptr ? " asleep " : "";
    if (dprintf(copy.channel, "%ld %ld %s%s%s\n", id, make, schedule, asleep.data(),
                sleeping != nullptr ? sleeping : "") < 0) {
        drop_copy(c);
        return -1;
    }
    char answer[32];
    size_t at = 0;
    while (at + 1 < sizeof answer) {
        ssize_t got = read(copy.channel, answer + at, 1);
        if (got <= 0) {
            break;
        }
        if (answer[at++] == '\n') {
            break;
        }
    }
    answer[at] = '\0';
    long pid = std::strtol(answer, nullptr, 10);
    if (pid <= 0) {
        drop_copy(c);
        return -1;
    }
    return static_cast<pid_t>(pid);
}

// The program's own descriptors at its start: not the explorer's pipes,
// which each run closes.
void note_started_with(int in, int out)
{
    DIR *fds = opendir("/proc/thread-self/fd");
    if (fds == nullptr) {
        return;
    }
    // One thread, its own stream.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
        long fd = std::strtol(entry->d_name, nullptr, 10);
        if (fd >= 0 && fd < 1024 && fd != in && fd != out && fd != dirfd(fds)) {
            started_with[fd] = true;
        }
    }
    closedir(fds);
}

}  // namespace

bool exploring()
{
    return explorer_asked;
}

bool explore_stack(pthread_attr_t *attributes)
{
    if (stack_region == nullptr || stacks_given == stacks_kept || pthread_attr_init(attributes) != 0) {
        return false;
    }
    char *low = stack_region + (guard_size + stack_size) * static_cast<size_t>(stacks_given) + guard_size;
    if (pthread_attr_setstack(attributes, low, stack_size) != 0) {
        pthread_attr_destroy(attributes);
        return false;
    }
    stacks_given++;
    return true;
}

void explore_event(int t, const Pending &op)
{
    events[t]++;
    settle_store(false, 0);
    note_step(t, op);
    if (op.op == Op::store && !buffering() && states_asked) {
        unsettled_store = {op.object, op.size, event_of(t)};
        return;
    }
    each_place(t, op, false, [&](const void *place, bool writes) { touch(t, place, writes); });
}

long explore_step_of(int t)
{
    if (!exploring() || truncated) {
        return -1;  // no steps are told, or the step under way was not
    }
    long last = so_far.steps - 1;
    return last >= 0 && so_far.made[last].thread == t ? last : -1;
}

void explore_turned(long step, Turned what)
{
    if (step < 0 || step >= so_far.steps) {
        return;
    }
    Step &made = so_far.made[step];
    switch (what) {
    case Turned::reads:
        for (int k = made.first; k < made.end; k++) {
            so_far.touched[k].writes = 0;
        }
        break;
    case Turned::idle:
        if (made.end == so_far.touches) {
            so_far.touches = made.first;
        }
        made.end = made.first;
        break;
    case Turned::awaited:
        made.kind = 'w';
        break;
    case Turned::first_turn:
        made.kind = made.kind == 'o' ? 'f' : made.kind;
        break;
    }
}

void explore_made(int slot)
{
    if (so_far.steps < max_steps) {
        so_far.made[so_far.steps++] = {
            'm', 0, static_cast<std::int16_t>(slot), decision_count, so_far.touches, so_far.touches};
    }
}

void explore_jumped()
{
    if (exploring() && so_far.steps < max_steps) {
        so_far.made[so_far.steps++] = {'c', 0, -1, decision_count, so_far.touches, so_far.touches};
    }
}

void explore_flush(int t, const void *address, unsigned size)
{
    // Not one of the thread's own operations: what it does next is the
    // same whether the flush came before or after it.
    std::uint64_t event = mix((static_cast<std::uint64_t>(t) << 40U) ^ (std::uint64_t{1} << 39U) ^
                              static_cast<std::uint64_t>(flushes[t]++));
    each_word(address, size, [&](const void *word) { touch(word, true, event); });
}

void explore_stored(int t, const void *address, unsigned size, std::uint64_t value)
{
    long step = explore_step_of(t);
    auto at = reinterpret_cast<std::uintptr_t>(address);
    if (step >= 0 && !buffering() && (size == 4 || size == 8) && at % size == 0) {
        const Step &made = so_far.made[step];
        for (int k = made.first; k < made.end; k++) {
            Touch &touch = so_far.touched[k];
            if (touch.writes != 0 && touch.place >= at && touch.place < at + size) {
                touch.writes = 2;
                touch.value = static_cast<std::uint32_t>(value >> (8 * (touch.place - at)));
            }
        }
    }
    if (step == unwoken) {
        wake_for_store();
    }
    if (unsettled_store.address == address) {
        settle_store(true, value);
    }
}

int explore_awake(int me, bool voluntary, const int *options, int count, int pick)
{
    wake_for_store();
    if (sleeper_count == 0 || !asleep(pick) ||
        (!voluntary && std::find(options, options + count, me) != options + count)) {
        return pick;
    }
    int at = static_cast<int>(std::find(options, options + count, pick) - options);
    for (int k = 1; k < count; k++) {
        int option = options[(at + k) % count];
        if (option < flush_option && !asleep(option)) {
            return option;
        }
    }
    return pick;
}

void explore_decision(char kind, int me, bool voluntary, const int *options, int count, int chosen)
{
    settle_store(false, 0);
    if (decision_count == max_decisions || option_count + count > max_options) {
        truncated = true;
        return;
    }
    decisions[decision_count++] = {kind,  voluntary,  static_cast<std::int16_t>(me), chosen, option_count,
                                   count, fingerprint};
    std::memcpy(options_pool + option_count, options, sizeof(int) * static_cast<size_t>(count));
    option_count += count;
}

void explore_write(const char *record)
{
    char path[700];
    std::snprintf(path, sizeof path, "%.600s.run", record);
    int into = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (into < 0) {
        return;
    }
    settle_store(false, 0);
    explored::Header header{static_cast<std::uint32_t>(decision_count),
                            static_cast<std::uint32_t>(option_count),
                            static_cast<std::uint32_t>(so_far.steps),
                            static_cast<std::uint32_t>(so_far.touches),
                            fingerprint,
                            truncated ? 1U : 0U,
                            0};
    struct Part {
        const void *from;
        size_t size;
    };
    const Part parts[] = {{&header, sizeof header},
                          {decisions, sizeof(Decision) * static_cast<size_t>(decision_count)},
                          {options_pool, sizeof(int) * static_cast<size_t>(option_count)},
                          {so_far.made, sizeof(Step) * static_cast<size_t>(so_far.steps)},
                          {so_far.touched, sizeof(Touch) * static_cast<size_t>(so_far.touches)}};
    for (const Part &part : parts) {
        const char *at = static_cast<const char *>(part.from);
        size_t left = part.size;
        while (left > 0) {
            ssize_t wrote = write(into, at, left);
            if (wrote <= 0) {
                break;
            }
            at += wrote;
            left -= static_cast<size_t>(wrote);
        }
    }
    close(into);
}

void explore_serve()
{
    const char *given = std::getenv(suite::variable::explore);  // NOLINT(concurrency-mt-unsafe): one thread, read once
    const char *dir =
        std::getenv(suite::variable::explore_dir);  // NOLINT(concurrency-mt-unsafe): one thread, read once
    if (given == nullptr || dir == nullptr) {
        return;
    }
    explorer_asked = true;
    std::snprintf(directory, sizeof directory, "%s", dir);
    start_lines();  // what each run would otherwise find again
    // The explorer starts the server with every symbol bound at once
    // (LD_BIND_NOW), so that no run binds them again, each in its own
    // copy; the program itself never sees the variable.
    unsetenv("LD_BIND_NOW");  // NOLINT(concurrency-mt-unsafe): one thread
    end_one_thread();
    keep_stacks();
    char *end = nullptr;
    int in = static_cast<int>(std::strtol(given, &end, 10));
    int out = static_cast<int>(std::strtol(end + 1, nullptr, 10));
    keep_offsets(in, out);
    const char *limit_text =
        std::getenv(suite::variable::explore_limit_ms);  // NOLINT(concurrency-mt-unsafe): read once
    long long limit = limit_text != nullptr ? std::strtoll(limit_text, nullptr, 10) : 10000;
    // Without the fingerprint a run spares the histories, spread over
    // pages of their table that each run would otherwise copy or clear.
    const char *states_text = std::getenv(suite::variable::explore_states);  // NOLINT(concurrency-mt-unsafe): read once
    states_asked = states_text == nullptr || std::strcmp(states_text, "0") != 0;
    const char *forks_text = std::getenv(suite::variable::explore_forks);  // NOLINT(concurrency-mt-unsafe): read once
    forks_asked = forks_text == nullptr || std::strcmp(forks_text, "start") != 0;
    // "branch" or "branch:GAP".
    copy_gap = forks_text != nullptr && std::strncmp(forks_text, "branch:", 7) == 0
                   ? std::max(1L, std::strtol(forks_text + 7, nullptr, 10))
                   : copy_gap;
    note_started_with(in, out);
    int pair[2];
    if (forks_asked && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
        announce_in = pair[0];
        announce_out = pair[1];
    } else {
        forks_asked = false;
    }
    constexpr int most = 16;
    Child children[most];
    int running = 0;
    bool asking = true;
    for (;;) {
        if (!asking && running == 0) {
            _exit(0);
        }
        struct pollfd watch[most + 2];
        int count = 0;
        if (asking && running < most) {
            watch[count++] = {in, POLLIN, 0};
        }
        int announcing = count;
        if (announce_in >= 0) {
            watch[count++] = {announce_in, POLLIN, 0};
        }
        int watched = running;
        // A request read already is served without waiting.
        bool waiting = asking && running < most && request_waiting();
        long long wait = waiting ? 0 : -1;
        for (int k = 0; k < running; k++) {
            watch[count++] = {children[k].pidfd, POLLIN, 0};
            long long left = children[k].deadline - real_ms();
            wait = wait < 0 || left < wait ? (left < 0 ? 0 : left) : wait;
        }
        if (poll(watch, static_cast<nfds_t>(count), static_cast<int>(wait)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            _exit(unmodelled_status);
        }
        if (announce_in >= 0 && watch[announcing].revents != 0) {
            take_announcement(out);
        }
        int at = 0;  // the first of the children's
        if (asking && running < most) {
            if (watch[0].revents != 0 || waiting) {
                // "run ID SCHEDULE": a child for it.
                if (!read_line(in, schedule_text_buffer, sizeof schedule_text_buffer)) {
                    asking = false;
                } else {
                    long id = std::strtol(schedule_text_buffer + 4, &end, 10);
                    const char *schedule = *end == ' ' ? end + 1 : end;
                    const char *sleeping = cut_sleepers(end);
                    requests_served++;
                    // The run branches before its last decision given: it
                    // goes on from a copy that made some of the decisions
                    // before, and leaves one there itself.
                    long branch = decisions_in(schedule) - 1;
                    int copy = forks_asked && branch > 0 ? copy_for(schedule, branch) : -1;
                    long source = copy >= 0 ? copies[copy].position : 0;
                    long make = forks_asked && branch - source >= copy_gap ? branch : -1;
                    pid_t pid = copy >= 0 ? run_from_copy(copy, id, make, schedule, sleeping) : -1;
                    char from = pid > 0 ? 'b' : 's';
                    branched += pid > 0 ? 1 : 0;
                    if (pid <= 0) {
                        std::fflush(nullptr);
                        // The C library's own fork: the model's would start the model.
                        static auto *real_fork = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
                        pid = real_fork();
                    }
                    if (pid == 0) {
                        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a run ends with its server
                        for (int k = 0; k < running; k++) {
                            close(children[k].pidfd);
                        }
                        for (int k = 0; k < copy_count; k++) {
                            close(copies[k].channel);
                        }
                        branch_at = make;
                        become_run(id, std::strcmp(schedule, "-") == 0 ? "" : schedule, sleeping, in, out);
                        return;  // the run goes on, in the child
                    }
                    int pidfd = pid < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
                    if (pidfd < 0) {
                        stop_serving(out, children, running, pid);
                    }
                    children[running++] = {pid, pidfd, id, real_ms() + limit, from};
                }
            }
        }
        at = announcing + (announce_in >= 0 ? 1 : 0);
        for (int k = 0; k < watched; k++) {
            if (watch[at + k].revents == 0) {
                if (real_ms() > children[k].deadline) {
                    kill(children[k].pid, SIGKILL);  // past its time: its end comes next round
                    children[k].deadline = real_ms() + limit;
                }
                continue;
            }
            int status = 0;
            waitpid(children[k].pid, &status, 0);
            close(children[k].pidfd);
            char line[64];
            int length = std::snprintf(line, sizeof line, "done %ld %d %c\n", children[k].id, status, children[k].from);
            if (write(out, line, static_cast<size_t>(length)) != length) {
                _exit(unmodelled_status);
            }
            children[k].pid = -1;
        }
        int kept = 0;
        for (int k = 0; k < running; k++) {
            if (children[k].pid >= 0) {
                children[kept++] = children[k];
            }
        }
        running = kept;
    }
}

}  // namespace synchro
