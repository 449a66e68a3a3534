// What the scheduler's files share. The scheduler is a library preloaded
// into a threaded program (never linked into the suite's own programs; the
// instrumented copies are linked against it for its access entry points):
// with SYNCHRO_SCHEDULE set, exactly one thread runs at a time, and before
// every operation another thread could see (a synchronisation call, and in
// an instrumented build every load and store of shared data) a choice says
// which thread goes on. Each file holds one concern:
//
//   model.cpp    the threads and objects as the scheduler sees them, and
//                the turn that passes from one thread to the next
//   policy.cpp   the settings, and who goes on: a uniform choice, PCT, a
//                round robin every N accesses, none at all, or a replay;
//                every choice is kept as one sequence of decisions
//   names.cpp    the program's own names for its threads and objects
//   story.cpp    what the run did to shared data: lost updates, and the
//                switches that mattered
//   thread.cpp, mutex.cpp, condition.cpp, semaphore.cpp, rwlock.cpp,
//   barrier.cpp, once.cpp, spin.cpp, output.cpp
//                one primitive each: the POSIX calls it takes over, its
//                rule for when a thread may go on, and its words (see
//                primitive.hpp; primitives.cpp lists them)
//   clock.cpp    time, modelled: a virtual clock, sleeps that wait for it,
//                and the clock calls that read it
//   watch.cpp    a run that stops making progress (a busy-wait, a call
//                that really blocks) or crashes, told and ended
//   server.cpp   what each run tells the explorer of every schedule (its
//                decisions, the states it passed and the places each step
//                touched), and the server that forks a run for each
//                schedule it asks for
//   access.cpp   the entry points the compiler's instrumentation calls
//   buffers.cpp  the processor's store buffers, when asked for (x86-TSO)
//
// intercept.hpp holds what every call taken over from the C library opens
// with. Without SYNCHRO_SCHEDULE, and for any thread it did not see made,
// each call goes straight to the C library; what the model cannot follow
// stops a scheduled run with status 91 and a line saying what.
#pragma once

#include <pthread.h>
#include <time.h>

#include "suite.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace synchro {

constexpr int deadlock_status = suite::status::deadlock;
constexpr int unmodelled_status = suite::status::refused;
constexpr int crash_status = suite::status::crash;  // the tools' own, for a run a signal ended
constexpr int stalled_status = suite::status::no_progress;
constexpr int max_threads = 1024;
constexpr int max_objects = 4096;
constexpr int buffer_room = 16;  // the stores a thread's store buffer holds
// A decision's option at or above this is a flush, of the buffer of the
// thread OPTION - flush_option.
constexpr int flush_option = suite::number::flush_option;
static_assert(max_threads <= flush_option);

// ---- settings and policies (policy.cpp) -----------------------------------

enum class Policy { off, random, pct, every, none, replay };

struct Settings {
    Policy policy = Policy::off;
    std::uint64_t seed = 1;
    int depth = 3;                 // PCT: DEPTH - 1 change points
    long steps = 2000;             // PCT: the steps they are drawn from
    long every = 1;                // every: accesses before the next thread goes on
    bool spurious = false;         // condition waits may wake without a signal
    bool tso = false;              // stores wait in each thread's store buffer (x86-TSO)
    bool explain = false;          // the run is to be told: its record keeps every step
    const char *record = nullptr;  // where the run's record goes, or nullptr
    bool record_steps = false;     // ... with every step, as a story keeps them too
    bool keep_steps = false;       // a record, of every step: asked for, or for a story
    const char *replay = nullptr;  // replay: the schedule, as a string
};

// Read once, by the first thread, before any other starts.
const Settings &settings();
inline bool scheduling()
{
    return settings().policy != Policy::off;
}
// A run the explorer asked for: where its record goes, and its schedule.
void settings_for_explored_run(const char *record, const char *replay);
// A run the explorer continues from a copy made where an earlier one
// branched: its schedule is replayed from decision MADE on, the decisions
// before it made already.
void settings_for_continued_run(const char *record, const char *replay, long made);
// The policy in words, for reports: "pct 3, seed 7", "every 5".
void policy_words(char *into, std::size_t room);

// The operations a thread stops before, so that another may go first.
enum class Op : unsigned char {
    start,        // a new thread's first step
    create,       // pthread_create
    join,         // pthread_join (object: the joined thread's slot)
    exit,         // the thread's end
    end_process,  // main returns, or a thread calls exit or quick_exit, while others live
    lock,         // a mutex lock (object: the mutex)
    unlock,       // a mutex unlock
    wait,         // a condition wait lets go of its mutex (object: the condition)
    relock,       // ... and takes it again once woken (object: the condition)
    signal,       // pthread_cond_signal
    broadcast,    // pthread_cond_broadcast
    sem_wait,     // sem_wait (object: the semaphore)
    sem_post,     // sem_post
    sem_try,      // sem_trywait
    try_lock,     // pthread_mutex_trylock
    read_lock,    // pthread_rwlock_rdlock (object: the lock)
    write_lock,   // pthread_rwlock_wrlock
    try_rw,       // pthread_rwlock_tryrdlock, pthread_rwlock_trywrlock
    rw_unlock,    // pthread_rwlock_unlock
    arrive,       // pthread_barrier_wait: the arrival (object: the barrier)
    depart,       // ... and the wait for the last one
    once,         // pthread_once (object: its control)
    sleep,        // a sleep, until the virtual clock reaches the thread's wake-up
    yield,        // sched_yield: a point, nothing more
    output,       // a write to standard output (object: stdout)
    load,         // a load of shared data (object: its address)
    store,        // a store of shared data
    update,       // an indivisible read-modify-write of shared data
};

struct Pending {
    Op op = Op::start;
    const void *object = nullptr;
    const void *mutex = nullptr;  // wait and relock: the condition's mutex
    unsigned size = 0;            // an access's size in bytes
    long long deadline = -1;      // a sleep or a timed wait: when it ends on the virtual clock; -1 never
    long generation = 0;          // depart: the barrier's round it arrived in
    const void *code = nullptr;   // a call's: where in the program it was made (its return address)
};

bool is_access(Op op);

// Who goes on at a point, among the threads that can (CANDIDATES, COUNT of
// them, in the order of their slots); ME is the thread at the point, or
// the one that has just ended. Every choice between two or more is kept in the
// run's sequence of decisions.
int choose_thread(int me, const int *candidates, int count);
// Which of the waiting threads a signal wakes.
int choose_waiter(const int *waiting, int count);
// Whether a condition wait returns without a signal (only when asked for).
bool wake_spuriously();
// At a point where ME can go on: true when the policy sees at once that ME
// goes on (no preemption, a round robin short of its turn, PCT with no
// change point and no higher priority that can go on), the choice kept as
// usual; false when it must choose among all.
bool same_choice(int me);
// ME yields (sched_yield), or spins on a flag: at the next choice another
// thread goes first if one can, and under PCT ME drops below all others.
void give_way(int me);
// A new thread got its slot; the policy gives it what it needs (a priority).
void policy_thread(int slot);
// The policy's start, once the model starts.
void start_policy();
// The sequence of decisions so far, as a string that replays them.
void write_schedule(std::FILE *into);
// The process is about to end (main returned, or exit or quick_exit was
// called): while threads other than the caller live, a point where they
// may go on first, as they run until the process is gone.
void process_ends();
// Thread T is about to end the process: the others may go on first, for a
// while.
void ending_process(int t);

// Preemptions, as the search counts them: whether the last choice of a
// thread was one, and how many choices put a flush of a store buffer
// before a thread that could go on.
bool preempted_last();
long flush_preemptions();

// The decisions of a replayed schedule that the run has not used, and
// whether there are any.
bool replay_left_over();

// ---- store buffers (buffers.cpp) --------------------------------------------

// Stores go through store buffers: asked for, in a build with access points.
bool buffering();
// Thread T holds a buffered store; some thread does.
bool buffered(int t);
bool buffers_held();
// One of T's buffered stores covers some of SIZE bytes at ADDRESS.
bool buffer_covers(int t, const void *address, unsigned size);
// The step of T's newest store in its buffer, made or about to be, to
// exactly SIZE bytes at ADDRESS: 0 when none covers them, -1 when the
// newest that does covers only some.
long buffered_step(int t, const void *address, unsigned size);
// T, which runs, is about to store SIZE bytes at ADDRESS (at CODE): once
// made, the store waits in its buffer (one the buffer does not take is
// made at once, after the buffer drains).
void buffer_store(int t, const void *address, unsigned size, const void *code);
// T's store is made: its value goes into the buffer.
void buffer_settle(int t);
// The oldest store in T's buffer reaches the memory every thread sees.
void flush_oldest(int t);
// Every store in T's buffer, or in every buffer, does.
void drain(int t);
void drain_all();
// The turn passes to TO: the memory holds its view.
void buffers_switch(int to);
// T, which runs, loads SIZE bytes at ADDRESS: for the record, whether an
// older value was read while another thread's store there waited (the
// reordering the processor made).
void buffer_load(int t, const void *address, unsigned size);

// ---- exploring every schedule (server.cpp) ---------------------------------

// This run is one of the explorer's (SYNCHRO_EXPLORE).
bool exploring();
// The program calls the access entry points (access.cpp).
bool instrumented();
// The model's start, when the explorer asks: the server, which returns in
// each run it forks and never in itself.
void explore_serve();
// Before a decision of ME's: where the server asked for it, the run leaves
// a copy of itself there, from which runs that branch there go on.
void explore_branch_point(int me);
// Thread T does OP, chosen at a point: a step of the run's state.
void explore_event(int t, const Pending &op);
// A store of T's that had not loaded its place since its own last store
// (no order of it loses an update) left VALUE, of SIZE bytes at ADDRESS.
void explore_stored(int t, const void *address, unsigned size, std::uint64_t value);
// The oldest store in T's buffer, of SIZE bytes at ADDRESS, was flushed.
void explore_flush(int t, const void *address, unsigned size);
// The step under way (a pthread_create) made the thread in SLOT.
void explore_made(int slot);
// Attributes for a thread made without any: the next of the stacks the
// server kept for its runs, if one is left (ATTRIBUTES made, to be
// destroyed once the thread is made), else false.
bool explore_stack(pthread_attr_t *attributes);
// Nobody could go on, and the clock jumped to the next wake-up.
void explore_jumped();
// Who goes on where the policy picked PICK among OPTIONS, once the
// schedule given is used up: a thread awake in PICK's stead, if PICK is
// asleep and the switch costs no preemption (ME gave way, or cannot go
// on), else PICK.
int explore_awake(int me, bool voluntary, const int *options, int count, int pick);
// A decision among COUNT options: what it was, and where the run stood.
void explore_decision(char kind, int me, bool voluntary, const int *options, int count, int chosen);
// The decisions and the steps, beside the run's record (RECORD.run).
void explore_write(const char *record);
// The step thread T takes now, as the explorer numbers steps; -1 when
// it is not told as one (always, in a run that is not the explorer's).
long explore_step_of(int t);
// What a load or a read-modify-write turned out to be once made (STEP,
// when it is not -1): a read-modify-write that left the value as it was
// reads it (reads); a load that repeats a spin's load, nothing new since,
// is no step of the trace (idle); a load that sees the one store made
// there since the thread's last load there ends its spin, and could not
// have come before that store (awaited); and that last load, the spin's
// first turn, could not have come after it either (first_turn).
enum class Turned { reads, idle, awaited, first_turn };
void explore_turned(long step, Turned what);

// ---- the model (model.cpp) -------------------------------------------------

struct Thread {
    pthread_t handle{};
    bool live = false;           // made and not yet ended
    bool finished = false;       // ended
    Pending next;                // what it does at its next step
    const void *cond = nullptr;  // the condition it waits on, or nullptr
    bool woken = false;          // ... and whether a signal (or nothing) woke it
    void *(*body)(void *) = nullptr;
    void *argument = nullptr;
    int priority = 0;        // PCT
    long accesses = 0;       // every: accesses since it got the turn
    bool unsettled = false;  // its last store's value is yet to be read
    bool spinning = false;   // it loads the same places at the same code, none changed, over and over
    bool spin_wait = false;  // ... and so waits for a store there by another thread
    bool reaped = false;     // ended, and joined or detached: its slot may be used again
    bool detached = false;
    const void *site = nullptr;    // where its call under way was made in the program, or nullptr
    std::uintptr_t stack_low = 0;  // its own stack, whose accesses are private
    std::uintptr_t stack_high = 0;
    std::atomic<int> gate{0};    // 1 once it has the turn
    std::atomic<int> asleep{0};  // 1 while it waits in the kernel for the turn
};

enum class Kind { mutex, cond, sem, rwlock, barrier, once, spin };

enum class MutexType { normal, recursive, errorcheck };

struct Object {
    const void *address = nullptr;
    Kind kind = Kind::mutex;
    int owner = -1;        // mutex: the thread that holds it; rwlock: the writer
    long value = 0;        // semaphore: its value; rwlock: its readers; barrier: who arrived;
                           // once: 0 not run, 1 running, 2 done
    bool counted = false;  // semaphore: its value is known, from sem_init
    MutexType type = MutexType::normal;
    long depth = 0;       // a recursive mutex: how many more times its owner holds it
    long count = 0;       // barrier: how many it waits for
    long generation = 0;  // barrier: its rounds so far
};

// ---- the run's state (model.cpp) -------------------------------------------
//
// The model alone keeps the run's state: the slots of its threads, who has
// the turn, how many points it has passed. The other files read it through
// these calls, and write a thread's slot only in the fields their own
// concern keeps (a condition wait's, a spin's, a priority, a join's).

// The calling thread's slot, or -1 for a thread the model did not make.
int caller();
// The thread in slot T.
Thread &thread(int t);
// Slots used so far, those of ended threads among them.
int threads_used();
// A slot for a new thread: the first whose thread ended and was reaped
// (REUSED says so), or a new one; -1 when every slot holds a thread.
int take_slot(bool &reused);
// The thread that has the turn; -1 before the model starts.
int turn();
// Every modelled thread has ended: calls go straight through.
bool run_over();
// Points so far.
long steps();
// Whether thread T can go on, as the model keeps it up to date.
bool enabled(int t);
// A store was made that a spin may wait for: the choices made while only
// spinning threads could go on are counted again from none.
void spin_may_end();

void start_model();

// True when the call should be modelled: the scheduler is on, the model
// still runs, and the caller is one of its threads.
bool modelled();
// The modelled call under way was made at CODE (its return address).
void note_site(const void *code);
// The run is being told (its end's first line, its record): what the
// telling calls goes straight to the C library, as no thread makes
// another step.
void begin_telling();
// How the scheduler ends the run, in its words (the call it cannot
// model, the spin that stalled it, a schedule that does not fit): for the
// record's `why`,
// the lines joined into one.
void set_end_words(const char *words);
// A scheduling point: the calling thread, which holds the turn, is about to
// do NEXT; the policy says who goes on, and the caller waits for the turn
// again unless it is itself. It returns once NEXT may be done.
void point(const Pending &next);
// The calling thread's end: its joiners may go on, and the turn passes.
void finish_self();
// What decides who can go on changed: for thread T (it was woken, or
// made), or for every thread about to act on OBJECT (a mutex, a semaphore,
// a thread's slot for its joiners).
void refresh_thread(int t);
void refresh_object(const void *object);
// The virtual clock, in nanoseconds since the model started (clock.cpp):
// it moves only when no thread can go on, to the earliest wake-up.
long long clock_now();
// Moves the clock to the earliest deadline of a thread that waits with
// one; false when none does (a deadlock).
bool advance_clock();
// A timed wait's deadline on the virtual clock, from an absolute time on
// CLOCK (as pthread_cond_timedwait takes one); -1 for none.
long long deadline_of(clockid_t clock, const struct timespec *absolute);
// The start of the clocks and the watch, once the model starts.
void start_clock();
void start_watch();
// A thread's own mutexes and write locks, held by the kernel ids of a
// copy's threads (revive.cpp): the C library checks a relock against them.
void threads_moved();
void stop_watch();  // every modelled thread has ended
// Whether this process has a child process (alive, or ended and not yet
// waited for): what a thread blocked in the kernel may be waiting for,
// and what a copy of the run cannot have.
bool has_children();
// Wakes one thread waiting on WORD in the kernel (a futex).
void futex_wake(std::atomic<int> *word);
// The slot of a thread, or -1.
int thread_of(pthread_t handle);
Object &object(const void *address, Kind kind);
Object *find_object(const void *address);  // nullptr: none yet
// A mutex's type, as its initialisation (or static initialiser) set it.
MutexType mutex_type(const pthread_mutex_t *mutex);
// Takes a mutex, or lets go of it, in the model and for real.
void acquire(pthread_mutex_t *mutex);
void release(pthread_mutex_t *mutex);
// The calling thread's thread-specific data, destroyed as at its end, while
// it is still modelled.
void end_thread_storage();
// The start of a made thread, run by pthread_create.
void *trampoline(void *slot);
[[noreturn]] void unmodelled(const char *what);
// The run's end, however it came (END: finished, exit, deadlock,
// unmodelled, crash, stalled): its record, and its story when asked for.
void end_of_run(const char *end);
// Points so far, for the watcher in another thread (watch.cpp).
void note_progress(long points);

// ---- names (names.cpp) -----------------------------------------------------

// A thread's name for a reader: main, or its body, numbered when several
// run the same one ("increment 2").
void thread_name(int t, char *into, std::size_t room);
// An object's name from the program's symbols: "i", "count", "forks[3]",
// or where it lies when it has none. ELEMENT is the size of one object of
// its kind (a mutex's, an access's), to name it inside an array.
void object_name(const void *address, char *into, std::size_t room, std::size_t element = 0);
// The program's own symbol at CODE as the symbol table has it (mangled),
// or nullptr.
const char *symbol_at_code(const void *code);
// Whether some function of the program's has a name that MATCH keeps.
bool any_function(bool (*match)(const char *name));
// The name of the program's function at CODE, or nullptr.
const char *function_at(const void *code, char *into, std::size_t room);

// ---- source lines (lines.cpp) ---------------------------------------------

// The text of the source line BEFORE lines above the one where the call
// that returns to CODE was made, and its number; false where the program's
// source cannot be read.
bool source_text(const void *code, int before, char *into, std::size_t room, long *number);
// No line is read from now on where none was read yet (a fault's handler:
// loading libdw there is not safe); places are told by function.
void lines_off();
// A copy of the run goes on in another process (server.cpp).
void lines_moved();
// What finding a call's place needs, found before the explorer's server
// forks its runs (elsewhere when first needed): where the program lies,
// and whether it holds code of the C++ library's headers at all.
void start_lines();
// The place in the program's own code of a call that returns to CODE: CODE
// itself, or where the program called the system's code that made the
// call (std::mutex::lock, not inlined; std::condition_variable::wait).
const void *program_site(const void *code);
// The same as fields: the file's name without its folder, the line (0
// where the debug information has none) and the function; false where
// nothing is known of CODE.
struct SourcePlace {
    char file[128] = "";
    long line = 0;
    char function[128] = "";
};
bool source_place(const void *code, SourcePlace &into);

// ---- what each object saw (history.cpp) -------------------------------------

// Thread T makes the call NEXT at a point: who waits on, signals, posts,
// locks each object, and where, for a deadlock's report.
void history_note(int t, const Pending &next);
// A signal or a broadcast on COND found nobody waiting.
void history_unheard(const void *cond);
// Where the holder of MUTEX last locked it, or nullptr.
const void *history_locked_at(const void *mutex);
// What an object saw, as facts for a deadlock's record: each call made
// on it by each thread at each place, how often, and whether that thread
// is stuck at it now.
constexpr int history_acts = 16;
struct ActFacts {
    Op op = Op::start;
    int t = -1;
    const void *code = nullptr;
    long count = 0;
    bool stuck = false;
};
struct ObjectFacts {
    const void *object = nullptr;
    bool semaphore = false;  // else a condition variable
    bool counted = false;    // a semaphore whose value is known ...
    long value = 0;          // ... and that value
    long unheard = 0;        // signals and broadcasts that found nobody waiting
    int acts = 0;
    ActFacts act[history_acts];
};
// The objects the threads wait on at a deadlock (a semaphore, a condition
// not signalled yet), each once, in the order of the threads that wait on
// them; and the conditions signalled that nobody ever waited on. At most
// ROOM of each.
int history_waited(ObjectFacts *into, int room);
int history_unwaited(ObjectFacts *into, int room);

// ---- the story of the run (story.cpp) --------------------------------------

// A thread is about to do an access (after its point): what it reads now,
// or what it is about to overwrite. VALUE is the value stored, when known.
// CODE is where in the program the access is made.
void story_access(int t, Op op, const void *address, unsigned size, bool known, std::uint64_t value, const void *code);
// A thread's step is over: what its last store wrote can be read now.
void story_settle(int t);
// The turn passed from FROM (which could have gone on, or not) to TO.
void story_switch(int from, int to, bool preempted);
// The oldest store in T's buffer, of SIZE bytes at ADDRESS, reached the
// memory the others see: a thread spinning there may see it now.
void story_flushed(int t, const void *address, unsigned size);
// Thread T spins: it waits until another thread stores to a place of its
// spin (story_access wakes it then, and sets spun_alone to 0).
void story_spin(int t);
// The places thread T spins on, in words: "flag[1] and turn".
void story_spin_places(int t, char *into, std::size_t room);
// Slot T is about to hold a new thread: what the story knew of the last
// one there is forgotten.
void story_forget_thread(int t);
// Thread T does something other than a load at its point (a call, an
// output, a sleep): a repeated load after it is no spin's.
void story_act(int t);
long lost_updates();
// The stores by other threads the lost updates wiped out, and how far
// short of what the threads added to those places their values end (-1
// unless every store to them followed its thread's load), BY_ONE when
// every such store added one: the increments lost.
long wiped_stores();
long lost_shortfall(bool &by_one);
long accesses_seen();
// The switches so far from a thread that could have gone on.
long preemptions_made();
// The first lost updates, at most ROOM of them, as facts for the record.
struct LostFacts {
    int thread = -1;
    const void *address = nullptr;
    unsigned size = 0;
    long loaded_step = 0;
    long stored_step = 0;
    std::int64_t loaded = 0;
    std::int64_t stored = 0;
    long wiped = 0;
    const void *loaded_code = nullptr;
    const void *stored_code = nullptr;
    long out_step = -1;  // when the thread was switched out after its load, or -1
    int out_to = -1;     // ... and who went on
    int other = -1;      // who stored there last before it
    std::int64_t other_value = 0;
};
int story_lost_facts(LostFacts *into, int room);

// ---- the run's record (record.cpp) ------------------------------------------

// Whether the run keeps its steps, checked where each step is made: the
// search's runs, which keep none, never reach the code that keeps them.
inline bool keeping_steps()
{
    return settings().keep_steps;
}
// What the record keeps of each step, for a run that keeps its steps
// (record.cpp). The record_ calls below check that first, where they are
// made, so that the search's runs, which keep none, run none of it.
void keep_step(int t, const Pending &done, long number);
void keep_access(int t, Op op, const void *address, unsigned size, bool has_read, std::uint64_t read, bool has_wrote,
                 std::uint64_t wrote, const void *code);
void keep_settled(int t, const void *address, unsigned size, std::uint64_t value);
void keep_woke(int woken);
void keep_failed(int t);
void keep_choice(bool of_next);
void keep_posted(int t, const void *sem, long value_before);
void keep_took(int t, const void *sem, long value_before);
void keep_output(int t, long bytes);
void keep_flushed(int t, const void *address, unsigned size, long store, std::uint64_t value);
void keep_stored_at_once(int t, const void *address);
void keep_switch(bool preempted, bool spinning);
void keep_lost(int t, const void *address, long wiped);
void keep_stale(int t, long store);

// T goes on with DONE, as step NUMBER. Steps are numbered in the order they
// are done (a thread that came to its point and waited makes its step when
// it is given the turn back), a new thread's start among them.
inline void record_step(int t, const Pending &done, long number)
{
    if (keeping_steps()) {
        keep_step(t, done, number);
    }
}
// What the access T has just made read and wrote, and where it was made.
inline void record_access(int t, Op op, const void *address, unsigned size, bool has_read, std::uint64_t read,
                          bool has_wrote, std::uint64_t wrote, const void *code)
{
    if (keeping_steps()) {
        keep_access(t, op, address, size, has_read, read, has_wrote, wrote, code);
    }
}
// The value a store of T's left, known at its next step.
inline void record_settled(int t, const void *address, unsigned size, std::uint64_t value)
{
    if (keeping_steps()) {
        keep_settled(t, address, size, value);
    }
}
// The step under way (a signal, a broadcast) wakes WOKEN's wait.
inline void record_woke(int woken)
{
    if (keeping_steps()) {
        keep_woke(woken);
    }
}
// T's call under way took nothing: a try found its object taken, a timed
// wait ran out.
inline void record_failed(int t)
{
    if (keeping_steps()) {
        keep_failed(t);
    }
}
// A choice between two or more was made: of who makes the next step
// (OF_NEXT), or within the step under way (which waiter a signal wakes).
inline void record_choice(bool of_next)
{
    if (keeping_steps()) {
        keep_choice(of_next);
    }
}
// T's step under way posts SEM, of VALUE_BEFORE; T's semaphore wait takes
// one of SEM's tokens, of VALUE_BEFORE.
inline void record_posted(int t, const void *sem, long value_before)
{
    if (keeping_steps()) {
        keep_posted(t, sem, value_before);
    }
}
inline void record_took(int t, const void *sem, long value_before)
{
    if (keeping_steps()) {
        keep_took(t, sem, value_before);
    }
}
// T's write to standard output, its step under way, wrote BYTES.
inline void record_output(int t, long bytes)
{
    if (keeping_steps()) {
        keep_output(t, bytes);
    }
}
// The oldest store in T's buffer, made at step STORE, reached memory: SIZE
// bytes at ADDRESS, of VALUE.
inline void record_flushed(int t, const void *address, unsigned size, long store, std::uint64_t value)
{
    if (keeping_steps()) {
        keep_flushed(t, address, size, store, value);
    }
}
// Under store buffers, T's store under way to ADDRESS was made at once,
// past its buffer (drained first).
inline void record_stored_at_once(int t, const void *address)
{
    if (keeping_steps()) {
        keep_stored_at_once(t, address);
    }
}
// The turn goes to another thread, from one that could have gone on
// (PREEMPTED) or that spins, waiting for a store (SPINNING).
inline void record_switch(bool preempted, bool spinning)
{
    if (keeping_steps()) {
        keep_switch(preempted, spinning);
    }
}
// T's store under way to ADDRESS is a lost update: it wipes out WIPED
// stores by other threads since its load.
inline void record_lost(int t, const void *address, long wiped)
{
    if (keeping_steps()) {
        keep_lost(t, address, wiped);
    }
}
// T's load under way read an older value while the store of step STORE,
// another thread's, still waited in that thread's buffer.
inline void record_stale(int t, long store)
{
    if (keeping_steps()) {
        keep_stale(t, store);
    }
}
// A deadlock's facts: T waits at NEXT; MUTEX is held by OWNER, locked at CODE.
void record_waiting(int t, const Pending &next);
void record_held(const void *mutex, int owner, const void *code);
// The run ends as a signal kills thread T.
void record_crashed(int t);
// The calls the run's threads made, by kind: what a program's rules say
// it uses.
struct RunCalls {
    long made = 0;  // threads made
    long locks = 0;
    long waits = 0;
    long signals = 0;  // signals and broadcasts
    long sem_waits = 0;
    long sem_posts = 0;
};
// Writes the record, once the run is over: END is how it ended, WHY the
// scheduler's words for it (or empty).
void record_write(const char *end, const char *why, const RunCalls &calls);
const char *op_word(Op op);
long handovers_so_far();
// The number of the step under way, as the record numbers it: the steps
// done so far, in the order they were done.
long step_doing();

// ---- a run copied where it stands (revive.cpp) ------------------------------
//
// Each thread enrols as it starts, and waits for the turn in revive_park,
// where a copy of the process can bring it back.
void revive_start();  // the model's start, in its first thread
void revive_enrol(int slot);
void revive_made_watcher();  // before it starts
void revive_enrol_watcher();
void revive_leave_watcher();
void revive_park(int slot, std::atomic<int> &gate, std::atomic<int> &asleep);
// The watcher's wait of SPAN on WORD, where a copy can bring it back too.
void revive_doze(std::atomic<int> &word, const struct timespec &span);
// Why a copy made now by thread ME, which holds the turn, could not bring
// every thread back; nullptr when it can.
const char *revive_unsafe(int me);
// A fork by ME (the new process is a child of this one's parent): 0 in the
// copy, where ME runs alone; revive_all then brings the others back.
pid_t revive_fork(int me);
void revive_all(int me);
// The kernel id of the thread in SLOT, as its thread structure keeps it.
int revive_tid(int slot);

}  // namespace synchro
