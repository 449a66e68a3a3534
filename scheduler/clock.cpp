// Time, modelled. A sleeping thread does not sleep: it waits, in the
// model, for the virtual clock to reach its wake-up, and the clock moves
// only when no thread can go on, straight to the earliest wake-up. A run
// with sleeps of seconds then takes no real time, and the sleeps order the
// threads as they would with a slow enough machine: whoever does not sleep
// goes first. Timed waits end at their deadline on the same clock.
//
// The program's own clock calls read the virtual clock too, so that a
// deadline it computes from "now" is met when the model says so, and its
// output is the same in every replay: CLOCK_MONOTONIC (and the other
// clocks of elapsed time) starts at 1000 s, CLOCK_REALTIME, time() and
// gettimeofday() at SYNCHRO_EPOCH (seconds since 1970; by default
// 2026-01-01 00:00 UTC), and both move with the virtual clock alone.
// SYNCHRO_CLOCKS=real leaves the clock calls to the C library (sleeps stay
// modelled): a tracer inside the process, as tools/timeline's, needs the
// real time for its own time stamps.

#include <dlfcn.h>
#include <sched.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "intercept.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"
#include "suite.hpp"

namespace synchro {

namespace {

long long now = 0;  // the virtual clock

constexpr long long billion = 1000000000LL;
constexpr long long monotonic_start = 1000 * billion;
long long epoch = 1767225600LL * billion;
bool real_clocks = false;

// Whether the clock calls read the virtual clock.
bool virtual_clocks()
{
    return !real_clocks && modelled();
}

bool elapsed_clock(clockid_t clock)
{
    return clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE && clock != CLOCK_TAI;
}

// A clock's reading at virtual time AT.
long long reading(clockid_t clock, long long at)
{
    return (elapsed_clock(clock) ? monotonic_start : epoch) + at;
}

long long nanoseconds(const struct timespec &t)
{
    return static_cast<long long>(t.tv_sec) * billion + t.tv_nsec;
}

// Sleeps until virtual time WAKE, at a point where others go first. A
// sleep that is over at once gives the turn away, as a yield does.
void sleep_until(long long wake)
{
    if (wake <= now) {
        point({Op::yield});
        return;
    }
    point({.op = Op::sleep, .deadline = wake});
}

bool sleep_may_go_on(int /*t*/, const Pending & /*next*/, bool expired)
{
    return expired;
}

const Operation operations[] = {
    {.op = Op::sleep, .may_go_on = sleep_may_go_on},
    {.op = Op::yield},
};

}  // namespace

long long clock_now()
{
    return now;
}

bool advance_clock()
{
    long long earliest = -1;
    for (int t = 0; t < threads_used(); t++) {
        long long deadline = thread(t).next.deadline;
        if (thread(t).live && deadline > now && (earliest < 0 || deadline < earliest)) {
            earliest = deadline;
        }
    }
    if (earliest < 0) {
        return false;
    }
    now = earliest;
    explore_jumped();
    for (int t = 0; t < threads_used(); t++) {
        if (thread(t).live && thread(t).next.deadline >= 0) {
            refresh_thread(t);
        }
    }
    return true;
}

const Primitive clock_primitive = primitive("clock", operations);

void start_clock()
{
    const char *given = std::getenv(suite::variable::epoch);  // NOLINT(concurrency-mt-unsafe): read once, one thread
    if (given != nullptr && *given != '\0') {
        epoch = std::strtoll(given, nullptr, 10) * billion;
    }
    const char *clocks = std::getenv(suite::variable::clocks);  // NOLINT(concurrency-mt-unsafe): read once, one thread
    real_clocks = clocks != nullptr && std::string_view(clocks) == "real";
}

long long deadline_of(clockid_t clock, const struct timespec *absolute)
{
    if (absolute == nullptr) {
        return -1;
    }
    long long at = nanoseconds(*absolute) - reading(clock, 0);
    return at < 0 ? 0 : at;
}

long long timeout_of(const struct timespec *absolute)
{
    return deadline_of(CLOCK_REALTIME, absolute);
}

}  // namespace synchro

using namespace synchro;

extern "C" {

int clock_gettime(clockid_t clock, struct timespec *into)
{
    static auto *next = real<int(clockid_t, struct timespec *)>("clock_gettime");
    if (!virtual_clocks()) {
        return next(clock, into);
    }
    long long at = reading(clock, now);
    into->tv_sec = static_cast<time_t>(at / billion);
    into->tv_nsec = static_cast<long>(at % billion);
    return 0;
}

time_t time(time_t *into)
{
    static auto *next = real<time_t(time_t *)>("time");
    if (!virtual_clocks()) {
        return next(into);
    }
    auto seconds = static_cast<time_t>(reading(CLOCK_REALTIME, now) / billion);
    if (into != nullptr) {
        *into = seconds;
    }
    return seconds;
}

int gettimeofday(struct timeval *into, void *zone)
{
    static auto *next = real<int(struct timeval *, void *)>("gettimeofday");
    if (!virtual_clocks()) {
        return next(into, zone);
    }
    long long at = reading(CLOCK_REALTIME, now);
    into->tv_sec = static_cast<time_t>(at / billion);
    into->tv_usec = static_cast<suseconds_t>(at % billion / 1000);
    return 0;
}

clock_t clock()
{
    static auto *next = real<clock_t()>("clock");
    if (!virtual_clocks()) {
        return next();
    }
    return static_cast<clock_t>(now / (billion / CLOCKS_PER_SEC));
}

unsigned sleep(unsigned seconds)
{
    PASS_UNLESS_MODELLED(sleep, seconds);
    sleep_until(now + static_cast<long long>(seconds) * billion);
    return 0;
}

int usleep(useconds_t microseconds)
{
    PASS_UNLESS_MODELLED(usleep, microseconds);
    sleep_until(now + static_cast<long long>(microseconds) * 1000);
    return 0;
}

int nanosleep(const struct timespec *request, struct timespec *left)
{
    PASS_UNLESS_MODELLED(nanosleep, request, left);
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= billion) {
        errno = EINVAL;
        return -1;
    }
    sleep_until(now + nanoseconds(*request));
    if (left != nullptr) {
        *left = {0, 0};
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *left)
{
    PASS_UNLESS_MODELLED(clock_nanosleep, clock, flags, request, left);
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= billion) {
        return EINVAL;
    }
    sleep_until((flags & TIMER_ABSTIME) != 0 ? deadline_of(clock, request) : now + nanoseconds(*request));
    if (left != nullptr && (flags & TIMER_ABSTIME) == 0) {
        *left = {0, 0};
    }
    return 0;
}

int sched_yield()
{
    PASS_UNLESS_MODELLED(sched_yield, );
    point({Op::yield});
    return 0;
}

}  // extern "C"
