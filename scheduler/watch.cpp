// A run that stops making progress, or crashes, told and ended.
//
// A thread that holds the turn and makes no point for a long stretch
// keeps every other thread waiting: in a build without the access points a
// busy-wait on a flag does that, as does a call that really blocks (a
// pipe's read). A watcher thread of the library's own sees no step while
// the thread uses SYNCHRO_STALL_MS milliseconds of processor time (default
// 1000; 0 for never), or, blocked, that long of real time with no child
// process to wait for, asks the running thread where it is, says so, and
// ends the run with status 96 instead of a silent hang. A run a signal ends (a crash, a failed
// assertion) gets its record and story written on the way out.
//
// In the instrumented build a spin on a flag makes points (its loads), so
// the others do run; but a policy that always prefers the spinner (PCT,
// no preemption) would never let the thread that sets the flag go on. A
// thread that loads the same value from the same place many times over,
// with no store anywhere in between, is taken to spin and made to give
// way, as a fair scheduler would make it.

#include <dlfcn.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "intercept.hpp"
#include "scheduler.hpp"
#include "suite.hpp"

namespace synchro {

namespace {

std::atomic<long> progress{0};  // points so far, as the watcher sees them
long stall_ms = 1000;
// Set once every modelled thread has ended: the watcher wakes and ends too,
// so that a process whose main thread left by pthread_exit ends at once.
std::atomic<int> stopped{0};
const int ask_signal = SIGRTMIN + 3;
std::atomic<const void *> asked_where{nullptr};
std::atomic<int> answered{0};

void pause_ms(long ms)
{
    struct timespec span = {ms / 1000, (ms % 1000) * 1000000};
    syscall(SYS_nanosleep, &span, nullptr);
}

// In the running thread: where it was when asked.
void answer(int, siginfo_t *, void *context)
{
    const auto *state = static_cast<const ucontext_t *>(context);
    // The instruction pointer, as the kernel saved it: an address in a register's integer.
    asked_where.store(
        reinterpret_cast<const void *>(state->uc_mcontext.gregs[REG_RIP]));  // NOLINT(performance-no-int-to-ptr)
    answered.store(1);
}

// The trace so far, when nobody holds standard output's lock.
void flush_if_free()
{
    if (ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        funlockfile(stdout);
    }
}

[[noreturn]] void stalled(bool busy)
{
    int who = turn();  // the thread that holds the turn
    char name[96] = "a thread";
    char where[160] = "somewhere";
    if (who >= 0) {
        thread_name(who, name, sizeof name);
        static auto *kill = real<int(pthread_t, int)>("pthread_kill");
        kill(thread(who).handle, ask_signal);
        for (int k = 0; k < 100 && answered.load() == 0; k++) {
            pause_ms(1);
        }
    }
    const void *code = asked_where.load();
    bool own = false;
    char function[96];
    if (code != nullptr && function_at(code, function, sizeof function) != nullptr) {
        std::snprintf(where, sizeof where, "in %s", function);
        own = true;
    } else if (Dl_info info{}; code != nullptr && dladdr(code, &info) != 0) {
        const char *file = info.dli_fname != nullptr ? std::strrchr(info.dli_fname, '/') : nullptr;
        std::snprintf(where, sizeof where, "in %s of %s", info.dli_sname != nullptr ? info.dli_sname : "a function",
                      file != nullptr ? file + 1 : "a library");
    }
    flush_if_free();
    char policy[128];
    policy_words(policy, sizeof policy);
    char words[512];
    std::snprintf(words, sizeof words, "%s, %s, has made no synchronisation call or shared access since: %s", name,
                  where, own ? "a likely busy-wait" : "a call that really blocks, which the scheduler cannot model");
    std::fprintf(stderr, "schedule: no progress for %ld ms%s (%s, after %ld steps): %s\n", stall_ms,
                 busy ? " of processor time" : "", policy, steps(), words);
    set_end_words(words);
    end_of_run("stalled");
    _exit(stalled_status);
}

// The processor time thread T has used, in milliseconds, or -1.
long processor_ms(int t)
{
    clockid_t clock;
    struct timespec used {};
    if (t < 0 || pthread_getcpuclockid(thread(t).handle, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return static_cast<long>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}

// No verdict rests on real time alone, whatever the machine's load: a
// thread that holds the turn and runs is stalled once it has used
// SYNCHRO_STALL_MS of processor time since the last step (a busy machine
// gives it less, and so more time); one that uses none is blocked in the
// kernel, stalled after that long of real time, but never while a child
// process lives that it may be waiting for (system(), popen()): then the
// run's time limit decides.
void *watch(void *)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    revive_enrol_watcher();
    long last = -1;
    int holder = -1;
    long used_at_step = 0;  // its processor time at the last step
    long used_before = 0;   // ... and at the last tick
    long idle = 0;          // real time since it last used any
    constexpr long tick = 20;
    for (;;) {
        struct timespec span = {0, tick * 1000000};
        revive_doze(stopped, span);
        if (run_over() || stopped.load() != 0) {
            revive_leave_watcher();
            return nullptr;
        }
        long now_at = progress.load(std::memory_order_relaxed);
        int who = turn();
        long used = processor_ms(who);
        if (now_at != last || who != holder) {
            last = now_at;
            holder = who;
            used_at_step = used;
            used_before = used;
            idle = 0;
            continue;
        }
        idle = used == used_before ? idle + tick : 0;
        used_before = used;
        bool busy = used >= 0 && used - used_at_step >= stall_ms;
        bool blocked = idle >= stall_ms && !has_children();
        if (busy || blocked) {
            stalled(busy);
        }
    }
}

// A signal that ends the run: its record and story first, then the
// signal's own end, as if nothing had caught it.
void crashed(int signal, siginfo_t *, void *)
{
    if (scheduling() && !run_over()) {
        flush_if_free();
        char who[96] = "a thread";
        if (caller() >= 0) {
            thread_name(caller(), who, sizeof who);
        }
        char policy[128];
        policy_words(policy, sizeof policy);
        std::fprintf(stderr, "schedule: %s was killed by signal %d (SIG%s) (%s, after %ld steps)\n", who, signal,
                     sigabbrev_np(signal), policy, steps());
        // An abort (a failed assertion) leaves the C library sound, and the
        // lines may be read; a fault may have come from its own memory.
        if (signal != SIGABRT) {
            lines_off();
        }
        begin_telling();
        record_crashed(caller());
        end_of_run("crash");
    }
    raise(signal);
}

}  // namespace

void note_progress(long points)
{
    progress.store(points, std::memory_order_relaxed);
}

bool has_children()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void stop_watch()
{
    stopped.store(1);
    futex_wake(&stopped);
}

void start_watch()
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    action.sa_sigaction = crashed;
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        sigaction(signal, &action, nullptr);
    }
    const char *given = std::getenv(suite::variable::stall_ms);  // NOLINT(concurrency-mt-unsafe): read once, one thread
    stall_ms = given != nullptr && *given != '\0' ? std::strtol(given, nullptr, 10) : 1000;
    if (stall_ms <= 0) {
        return;
    }
    struct sigaction asking {};
    sigemptyset(&asking.sa_mask);
    asking.sa_flags = SA_SIGINFO | SA_RESTART;
    asking.sa_sigaction = answer;
    sigaction(ask_signal, &asking, nullptr);
    static auto *create = real<int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    pthread_t watcher;
    revive_made_watcher();
    if (create(&watcher, nullptr, watch, nullptr) != 0) {
        revive_leave_watcher();
    }
}

}  // namespace synchro
