// Fault injection for the tests, loaded into a program with LD_PRELOAD.
//
// SYNCHRO_FAULTS names, separated by commas, the calls to disturb; every
// other call goes straight to the real one. A name may end in "=N": then
// only the N-th call of the process (from 1) is disturbed, for example
// "pthread_create=2" for the second thread made. What each disturbed call
// does instead stands in the table below. Without SYNCHRO_FAULTS the
// library changes nothing.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "suite.hpp"

namespace {

enum Fault : unsigned {
    cond_wait,   // pthread_cond_wait: every other wait returns at once, as a spurious wake-up
    mutex_init,  // pthread_mutex_init: fails with ENOMEM
    fork_call,   // fork: fails with EAGAIN
    read_call,   // read on a descriptor above 2: fails with EIO
    write_call,  // write on a descriptor above 2: fails with EIO
    create,      // pthread_create: fails with EAGAIN, as when the process limit is reached
    faults,
};

constexpr const char *fault_names[faults] = {"pthread_cond_wait", "pthread_mutex_init", "fork", "read", "write",
                                             "pthread_create"};

// For each call: 0 when SYNCHRO_FAULTS leaves it alone, -1 when every call
// is disturbed, N when only the N-th is. The list is read once.
struct Plan {
    long which[faults] = {};
};

const Plan &plan()
{
    static const Plan read_once = [] {
        Plan result;
        const char *list =
            std::getenv(suite::setting::faults);  // NOLINT(concurrency-mt-unsafe): read once, never changed
        // SYNCHRO_FAULTS_ONLY names the one program to disturb, where the
        // library is also loaded into a program that runs it (valgrind's
        // launcher, which reads the program's file before it starts it).
        const char *only = std::getenv(suite::setting::faults_only);  // NOLINT(concurrency-mt-unsafe): read once
        if (only != nullptr && *only != '\0' && std::strcmp(only, program_invocation_short_name) != 0) {
            return result;
        }
        for (const char *word = list; word != nullptr && *word != '\0';) {
            size_t length = std::strcspn(word, ",");
            size_t name = std::strcspn(word, ",=");
            for (unsigned k = 0; k < faults; k++) {
                if (std::strlen(fault_names[k]) == name && std::strncmp(word, fault_names[k], name) == 0) {
                    result.which[k] = name < length ? std::strtol(word + name + 1, nullptr, 10) : -1;
                }
            }
            word += length;
            word += *word == ',' ? 1 : 0;
        }
        return result;
    }();
    return read_once;
}

// True when this call is to be disturbed. Every call counts, disturbed or
// not, so that "=N" picks the N-th of the process.
bool asked(Fault fault)
{
    static std::atomic<long> calls[faults];
    long which = plan().which[fault];
    if (which == 0) {
        return false;
    }
    long call = calls[fault].fetch_add(1) + 1;
    return which < 0 || call == which;
}

template <typename Function>
Function *real(const char *name, const char *version = nullptr)
{
    void *found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
    return reinterpret_cast<Function *>(found);
}

}  // namespace

extern "C" {

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    // The current condition variables carry this version; a plain dlsym may
    // find the old one.
    static auto *next = real<int(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait", "GLIBC_2.3.2");
    static std::atomic<unsigned> waits{0};
    if (asked(cond_wait) && waits.fetch_add(1) % 2 == 0) {
        // What a real wait does when it wakes for nothing: let go of the
        // mutex and take it back. No yield in between: the waiter must find
        // its condition still false, which is what an `if` would miss.
        pthread_mutex_unlock(mutex);
        pthread_mutex_lock(mutex);
        return 0;
    }
    return next(cond, mutex);
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept
{
    static auto *next = real<int(pthread_mutex_t *, const pthread_mutexattr_t *)>("pthread_mutex_init");
    return asked(mutex_init) ? ENOMEM : next(mutex, attr);
}

pid_t fork() noexcept
{
    static auto *next = real<pid_t()>("fork");
    if (asked(fork_call)) {
        errno = EAGAIN;
        return -1;
    }
    return next();
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *argument)
{
    static auto *next = real<int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    return asked(create) ? EAGAIN : next(thread, attr, body, argument);
}

ssize_t read(int fd, void *buffer, size_t size)
{
    static auto *next = real<ssize_t(int, void *, size_t)>("read");
    if (fd > 2 && asked(read_call)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    static auto *next = real<ssize_t(int, const void *, size_t)>("write");
    if (fd > 2 && asked(write_call)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, size);
}

}  // extern "C"
