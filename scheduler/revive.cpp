// A run copied where it stands, its threads and all (server.cpp forks a
// run where the search will branch, and goes on from the copy).
//
// A fork copies the memory of every thread but only the one that made it
// runs in the copy. Under the scheduler every other thread waits at one
// place, revive_park, where it saved its frame and stack pointer before it
// slept; the watcher waits at revive_doze. The copy starts one kernel
// thread for each, with that thread's own thread pointer, and each jumps
// back to where it saved itself, as if it had just woken: it waits for the
// turn again. What the kernel keeps per thread is set again by hand: the
// thread structure's kernel id (found once, by matching gettid against
// its words), the address the kernel clears at the thread's end (a join
// waits on it), the robust futex list, the rseq registration, the signal
// mask. The C library's own fork is not used: its clean-up in the child
// (malloc's per-thread arenas) counts threads it then finds gone.
//
// A copy is safe only where every thread is the scheduler's: a thread
// being made or ending is waited for (an ended first thread by its kernel
// id, as the kernel counts it till the process ends), and revive_unsafe
// says why a copy would not be one (a thread the scheduler did not make,
// or that waits anywhere else, a child process). The server refuses one
// for the files the run opened (server.cpp).

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/rseq.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scheduler.hpp"

#if defined(__x86_64__)
// flags, stack, parent's tid, child's tid, thread pointer, then FN(ARG) in
// the new thread, on STACK, never returning. The kernel's argument order.
extern "C" [[gnu::visibility("hidden")]] long synchro_raw_clone(unsigned long flags, void *stack, int *parent_tid,
                                                                int *child_tid, unsigned long tls, void (*fn)(void *),
                                                                void *arg);
asm(R"(
    .text
    .p2align 4
    .globl synchro_raw_clone
    .hidden synchro_raw_clone
    .type synchro_raw_clone, @function
synchro_raw_clone:
    movq 8(%rsp), %rax
    subq $16, %rsi
    movq %rax, 8(%rsi)
    movq %r9, 0(%rsi)
    movq %rcx, %r10
    movl $56, %eax
    syscall
    testq %rax, %rax
    jnz 1f
    xorl %ebp, %ebp
    popq %rax
    popq %rdi
    andq $-16, %rsp
    callq *%rax
    hlt
1:
    ret
    .size synchro_raw_clone, .-synchro_raw_clone
)");
#endif

namespace synchro {

namespace {

struct Kept {
    void *jump[5] = {};        // where it waits: __builtin_setjmp's frame, label and stack
    std::uintptr_t below = 0;  // free stack under its waiting frame, for its first steps back
    pthread_t handle{};        // its thread pointer
    void *robust = nullptr;    // its robust futex list
    size_t robust_length = 0;
    sigset_t mask{};                // its signal mask
    std::atomic<bool> made{false};  // the watcher: made, and not yet gone
    std::atomic<int> parked{0};     // model threads: 1 while waiting in revive_park
    std::atomic<int> dozing{0};     // the watcher: 1 waiting, 0 busy, 2 held still for a copy
};

constexpr int watcher_slot = max_threads;
Kept kept[max_threads + 1];
long tid_offset = -1;    // where the thread structure keeps its kernel id
int leader = 0;          // the slot of the thread the process's id is of
bool alone = false;      // a copy, whose other threads, the watcher's too, are not brought back
bool understood = true;  // the kernel id was found in every thread's structure

long tid_now()
{
    return syscall(SYS_gettid);
}

int *tid_word(pthread_t handle)
{
    return reinterpret_cast<int *>(reinterpret_cast<char *>(handle) + tid_offset);  // NOLINT(performance-no-int-to-ptr)
}

void find_tid_offset()
{
    auto tid = static_cast<int>(tid_now());
    const char *at = reinterpret_cast<const char *>(pthread_self());  // NOLINT(performance-no-int-to-ptr)
    for (long k = 0; k < 2048; k += 4) {
        int word = 0;
        std::memcpy(&word, at + k, sizeof word);
        if (word == tid) {
            tid_offset = k;
            return;
        }
    }
    understood = false;
}

void enrol(int slot)
{
    Kept &k = kept[slot];
    k.handle = pthread_self();
    syscall(SYS_get_robust_list, 0, &k.robust, &k.robust_length);
    pthread_sigmask(SIG_SETMASK, nullptr, &k.mask);
    if (tid_offset < 0 || *tid_word(k.handle) != static_cast<int>(tid_now())) {
        understood = false;
    }
}

void futex_wait(std::atomic<int> *word, int expected, const struct timespec *span)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, span, nullptr, 0);
}

// What a thread brought back does first, on the free stack under its
// waiting frame: what the kernel forgot of it, then back to its wait.
[[noreturn]] void revived(void *slot)
{
    Kept &k = *static_cast<Kept *>(slot);
    syscall(SYS_set_robust_list, k.robust, k.robust_length);
    if (__rseq_size > 0) {
        auto *area = reinterpret_cast<char *>(__builtin_thread_pointer()) + __rseq_offset;
        syscall(SYS_rseq, area, 32, 0, RSEQ_SIG);
    }
    pthread_sigmask(SIG_SETMASK, &k.mask, nullptr);
    __builtin_longjmp(k.jump, 1);
}

// The processes's threads, as the kernel counts them.
long kernel_threads()
{
    int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[4096];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    text[got] = '\0';
    const char *at = std::strstr(text, "\nThreads:");
    return at == nullptr ? -1 : std::strtol(at + 9, nullptr, 10);
}

void hold_watcher()
{
    Kept &w = kept[watcher_slot];
    for (;;) {
        int state = w.dozing.load();
        if (!w.made || alone || state == 2) {
            return;
        }
        if (state == 1 && w.dozing.compare_exchange_strong(state, 2)) {
            return;
        }
        syscall(SYS_sched_yield);
    }
}

void free_watcher()
{
    Kept &w = kept[watcher_slot];
    if (w.made) {
        w.dozing.store(1);
        futex_wake(&w.dozing);
    }
}

}  // namespace

void revive_start()
{
    find_tid_offset();
    enrol(0);
}

void revive_enrol(int slot)
{
    enrol(slot);
}

void revive_enrol_watcher()
{
    enrol(watcher_slot);
}

void revive_made_watcher()
{
    kept[watcher_slot].made = true;
}

void revive_leave_watcher()
{
    kept[watcher_slot].made = false;
}

[[gnu::noinline]] void revive_park(int slot, std::atomic<int> &gate, std::atomic<int> &asleep)
{
    Kept &k = kept[slot];
    // A copy of the process brings the thread back here, with its frame
    // as it was when the copy was made.
    __builtin_setjmp(k.jump);
    char here = 0;
    k.below = (reinterpret_cast<std::uintptr_t>(&here) - 16384) & ~std::uintptr_t{15};
    asleep.store(1);
    k.parked.store(1);
    while (gate.load() == 0) {
        futex_wait(&gate, 0, nullptr);
    }
    k.parked.store(0);
    asleep.store(0);
    gate.store(0, std::memory_order_relaxed);
}

[[gnu::noinline]] void revive_doze(std::atomic<int> &word, const struct timespec &span)
{
    Kept &k = kept[watcher_slot];
    __builtin_setjmp(k.jump);
    char here = 0;
    k.below = (reinterpret_cast<std::uintptr_t>(&here) - 16384) & ~std::uintptr_t{15};
    k.dozing.store(1);
    futex_wait(&word, 0, &span);
    // Not on while a copy is made.
    for (int one = 1; !k.dozing.compare_exchange_strong(one, 0); one = 1) {
        futex_wait(&k.dozing, 2, nullptr);
    }
}

const char *revive_unsafe(int me)
{
#if !defined(__x86_64__)
    (void)me;
    return "this processor is not one the scheduler copies runs on";
#else
    if (!understood) {
        return "the C library's thread structure is not one the scheduler knows";
    }
    if (has_children()) {
        return "the program has a child process";
    }
    // Every other thread of the model waits for the turn, or is on its
    // way there (made, or just given the turn away).
    long expected = 1;
    for (int t = 0; t < threads_used(); t++) {
        if (t != me && thread(t).live) {
            for (int round = 0; kept[t].parked.load() == 0; round++) {
                if (round == 100000) {
                    return "a thread of the program is outside the scheduler's wait";
                }
                syscall(SYS_sched_yield);  // the program's sched_yield is a point of the model
            }
            expected++;
        }
    }
    expected += kept[watcher_slot].made ? 1 : 0;
    // The process's first thread, ended, stays till the process ends, and
    // the kernel counts it: whether it is still on its way out only its
    // kernel id tells, cleared once it is gone.
    bool leader_ended = leader != me && !thread(leader).live;
    if (leader_ended && !thread(leader).reaped) {
        if (thread(leader).detached) {
            return "a thread of the program is ending";
        }
        for (int round = 0; __atomic_load_n(tid_word(kept[leader].handle), __ATOMIC_ACQUIRE) > 0; round++) {
            if (round == 100000) {
                return "a thread of the program is ending";
            }
            syscall(SYS_sched_yield);
        }
    }
    expected += leader_ended ? 1 : 0;
    // A thread that ended may still be in the C library's way out.
    for (int round = 0;; round++) {
        long now = kernel_threads();
        if (now == expected) {
            return nullptr;
        }
        if (now < expected || round == 2000) {
            return "the program has a thread the scheduler did not make";
        }
        syscall(SYS_sched_yield);
    }
#endif
}

pid_t revive_fork(int me)
{
    sigset_t mask;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    hold_watcher();
    auto pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid != 0) {
        free_watcher();
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        return pid;
    }
    // The forking thread, alone in the copy, is its first thread now.
    Kept &k = kept[me];
    int *word = tid_word(k.handle);
    *word = static_cast<int>(tid_now());
    syscall(SYS_set_tid_address, word);
    syscall(SYS_set_robust_list, k.robust, k.robust_length);
    leader = me;
    alone = true;
    return 0;
}

void revive_all(int me)
{
#if defined(__x86_64__)
    alone = false;
    unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                          CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    auto bring_back = [&](Kept &k) {
        int *word = tid_word(k.handle);
        // cppcheck-suppress cstyleCast
        auto *stack = reinterpret_cast<void *>(k.below);  // NOLINT(performance-no-int-to-ptr)
        long made = synchro_raw_clone(flags, stack, word, word, reinterpret_cast<unsigned long>(k.handle), revived, &k);
        if (made < 0) {
            unmodelled("a copy of the run that could not bring its threads back");
        }
    };
    for (int t = 0; t < threads_used(); t++) {
        if (t != me && thread(t).live) {
            bring_back(kept[t]);
        }
    }
    if (kept[watcher_slot].made) {
        kept[watcher_slot].dozing.store(1);
        bring_back(kept[watcher_slot]);
    }
    threads_moved();
#endif
    pthread_sigmask(SIG_SETMASK, &kept[me].mask, nullptr);
}

int revive_tid(int slot)
{
    return *tid_word(kept[slot].handle);
}

}  // namespace synchro
