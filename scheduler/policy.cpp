// The settings, and who goes on at each point.
//
// SYNCHRO_SCHEDULE  random   a uniform choice among the threads that can go on
//                   pct      PCT: random priorities, the highest that can go
//                            on goes on, and at DEPTH - 1 random steps the
//                            running thread's priority drops below all others
//                   every    a round robin: the running thread goes on until
//                            it has made SYNCHRO_EVERY shared accesses, or
//                            cannot; then the next one that can, in the
//                            order of their making. No seed: it is the same
//                            run every time
//                   none     no preemption: the running thread goes on until
//                            it cannot, then the first one that can
//                   replay   the decisions of SYNCHRO_REPLAY, then as none
// SYNCHRO_SEED      the seed (default 1)
// SYNCHRO_PCT_DEPTH PCT's depth (default 3)
// SYNCHRO_PCT_STEPS the steps PCT's change points are drawn from (default
//                   2000; the tools count a run's real steps first)
// SYNCHRO_EVERY     every: the accesses in a turn (default 1)
// SYNCHRO_SPURIOUS  1: a condition wait may also return without a signal,
//                   by one more decision
// SYNCHRO_MEMORY    tso: each thread's stores wait in a store buffer, as on
//                   x86 (see buffers.cpp), and the flush of a buffer's
//                   oldest store is one more option at each choice; sc (the
//                   default): one access at a time, in program order
// SYNCHRO_EXPLAIN   1: the story of the run on standard error at its end
// SYNCHRO_RECORD    a file for the run's record (JSON Lines): how it
//                   ended, its lost updates, its decisions as a schedule to
//                   replay, and its steps when it is explained
// SYNCHRO_RECORD_STEPS  1: the record holds the run's steps even when it
//                   is not explained
// SYNCHRO_SCHEDULE_ONLY  the one program to schedule; any other process
//                   that loads the library (a tracer, say) is left alone
//
// Every decision between two or more (who goes on, which waiter a signal
// wakes, whether a wait wakes for nothing) is kept in one sequence, and a
// replay reads it back: the seed's policies generate it, a replay follows
// it, so each run takes the same road through the model.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "schedule_string.hpp"
#include "scheduler.hpp"
#include "suite.hpp"

namespace synchro {

namespace {

long number(const char *name, long fallback)
{
    const char *text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, before any thread
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// A schedule given as @FILE is read from that file.
const char *schedule_text(const char *given)
{
    if (given == nullptr || given[0] != '@') {
        return given;
    }
    std::FILE *file = std::fopen(given + 1, "r");
    if (file == nullptr) {
        // Read once, before any thread.
        std::fprintf(stderr, "schedule: cannot read the schedule %s: %s\n", given + 1,
                     std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
        _exit(unmodelled_status);
    }
    static char text[1 << 20];
    size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    return text;
}

}  // namespace

namespace {

Settings the_settings;
bool settings_read = false;

void read_settings()
{
    settings_read = true;
    Settings &result = the_settings;
    const char *policy = std::getenv(suite::variable::schedule);     // NOLINT(concurrency-mt-unsafe): read once
    const char *only = std::getenv(suite::variable::schedule_only);  // NOLINT(concurrency-mt-unsafe): read once
    if (only != nullptr && *only != '\0' && std::strcmp(only, program_invocation_short_name) != 0) {
        return;
    }
    const std::pair<const char *, Policy> names[] = {{"random", Policy::random},
                                                     {"pct", Policy::pct},
                                                     {"every", Policy::every},
                                                     {"none", Policy::none},
                                                     {"replay", Policy::replay}};
    for (const auto &[name, value] : names) {
        if (policy != nullptr && std::strcmp(policy, name) == 0) {
            result.policy = value;
        }
    }
    if (result.policy == Policy::off && policy != nullptr && *policy != '\0') {
        std::fprintf(stderr, "schedule: unknown policy \"%s\" (random, pct, every, none or replay)\n", policy);
        _exit(unmodelled_status);
    }
    result.seed = static_cast<std::uint64_t>(number(suite::variable::seed, 1));
    result.depth = static_cast<int>(number(suite::variable::pct_depth, 3));
    result.steps = number(suite::variable::pct_steps, 2000);
    result.every = number(suite::variable::every, 1);
    result.every = result.every < 1 ? 1 : result.every;
    result.spurious = number(suite::variable::spurious, 0) != 0;
    const char *memory = std::getenv(suite::variable::memory);  // NOLINT(concurrency-mt-unsafe): read once
    result.tso = memory != nullptr && std::strcmp(memory, "tso") == 0;
    if (memory != nullptr && *memory != '\0' && !result.tso && std::strcmp(memory, "sc") != 0) {
        std::fprintf(stderr, "schedule: unknown memory model \"%s\" (sc or tso)\n", memory);
        _exit(unmodelled_status);
    }
    result.explain = number(suite::variable::explain, 0) != 0;
    result.record = std::getenv(suite::variable::record);  // NOLINT(concurrency-mt-unsafe): read once
    result.record_steps = number(suite::variable::record_steps, 0) != 0;
    result.keep_steps = result.record != nullptr && *result.record != '\0' && (result.explain || result.record_steps);
    result.replay = schedule_text(std::getenv(suite::variable::replay));  // NOLINT(concurrency-mt-unsafe): read once
    if (result.policy == Policy::replay && result.replay == nullptr) {
        std::fprintf(stderr, "schedule: replay needs SYNCHRO_REPLAY, the schedule to replay\n");
        _exit(unmodelled_status);
    }
}

// Reads the settings while the process still has a single thread.
[[gnu::constructor]] void read_settings_early()
{
    read_settings();
}

}  // namespace

const Settings &settings()
{
    if (!settings_read) {
        read_settings();
    }
    return the_settings;
}

void settings_for_explored_run(const char *record, const char *replay)
{
    the_settings.record = record;
    the_settings.replay = replay;
}

namespace {
void replay_from(const char *schedule, long made);
}

void settings_for_continued_run(const char *record, const char *replay, long made)
{
    settings_for_explored_run(record, replay);
    replay_from(replay, made);
}

void policy_words(char *into, std::size_t room)
{
    const Settings &s = settings();
    auto seed = static_cast<unsigned long long>(s.seed);
    const char *spurious = s.spurious ? ", spurious wake-ups" : "";
    const char *buffers = s.tso ? ", store buffers" : "";
    switch (s.policy) {
    case Policy::random:
        std::snprintf(into, room, "random, seed %llu%s%s", seed, spurious, buffers);
        break;
    case Policy::pct:
        std::snprintf(into, room, "pct %d over %ld steps, seed %llu%s%s", s.depth, s.steps, seed, spurious, buffers);
        break;
    case Policy::every:
        std::snprintf(into, room, "every %ld%s%s", s.every, spurious, buffers);
        break;
    case Policy::none:
        std::snprintf(into, room, "no preemption%s", buffers);
        break;
    default:
        std::snprintf(into, room, "a replayed schedule%s", buffers);
        break;
    }
}

bool is_access(Op op)
{
    return op == Op::load || op == Op::store || op == Op::update;
}

// ---- the seeded choices --------------------------------------------------

namespace {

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

long change_points[16];
int change_count = 0;
long next_change = -1;  // the first change point still to come, or -1

void find_next_change()
{
    next_change = -1;
    for (int k = 0; k < change_count; k++) {
        if (change_points[k] > steps() && (next_change < 0 || change_points[k] < next_change)) {
            next_change = change_points[k];
        }
    }
}

// ---- the sequence of decisions -------------------------------------------

// Kept run by run: a value and how many times in a row it was decided. A
// string that replays it lists the runs, "VALUE" or "VALUExCOUNT", joined
// by dots: "0.1x57.2".
struct Run {
    int value;
    long count;
};
constexpr int max_runs = 1 << 16;
Run runs[max_runs];
int run_count = 0;
bool runs_overflowed = false;

void keep(int value)
{
    if (run_count > 0 && runs[run_count - 1].value == value) {
        runs[run_count - 1].count++;
    } else if (run_count < max_runs) {
        runs[run_count++] = {value, 1};
    } else {
        runs_overflowed = true;
    }
}

// The replayed sequence, read a decision at a time.
const char *replay_at = nullptr;
int replay_value = -1;
long replay_left = 0;

// The next replayed decision, or -1 once the schedule is used up ("-" is
// the schedule of no decision).
int replayed()
{
    if (replay_left == 0) {
        schedule_string::Run run;
        bool bad = false;
        if (!schedule_string::next_run(replay_at, run, bad)) {
            if (bad) {
                std::fflush(stdout);
                std::fprintf(stderr, "schedule: the schedule to replay is not one: \"%.20s\"\n", replay_at);
                _exit(unmodelled_status);
            }
            return -1;
        }
        replay_value = static_cast<int>(run.value);
        replay_left = run.count;
    }
    replay_left--;
    return replay_value;
}

// The replay set to SCHEDULE, its first MADE decisions made already.
void replay_from(const char *schedule, long made)
{
    replay_at = schedule;
    replay_left = 0;
    while (made > 0) {
        schedule_string::Run run;
        bool bad = false;
        if (!schedule_string::next_run(replay_at, run, bad)) {
            return;
        }
        if (run.count > made) {
            replay_value = static_cast<int>(run.value);
            replay_left = run.count - made;
            return;
        }
        made -= run.count;
    }
}

// A replayed decision that none of the options can follow: the run ends
// there, told apart from any verdict. A thread the program has not made
// by then says the schedule is of another program; one that cannot go on,
// that the program changed since the schedule was made.
[[noreturn]] void misfit(char kind, int wanted)
{
    int slot = wanted >= flush_option ? wanted - flush_option : wanted;
    bool never = kind == 's' ? wanted > 1 : slot >= threads_used();
    std::fflush(stdout);
    char words[256];
    if (never) {
        std::snprintf(words, sizeof words,
                      "is not one of this program: at step %ld it names %s %d, and the program has %d threads by then",
                      steps(), kind == 's' ? "the choice" : "thread", wanted, threads_used());
    } else {
        std::snprintf(words, sizeof words,
                      "no longer fits this program: at step %ld it asks for %s %d, which cannot go on then (was the "
                      "program changed since the schedule was made?)",
                      steps(), kind == 'w' ? "waking thread" : "thread", slot);
    }
    std::fprintf(stderr, "schedule: the schedule %s\n", words);
    set_end_words(words);
    end_of_run(never ? "foreign" : "misfit");
    _exit(unmodelled_status);
}

// A decision among COUNT options (OPTIONS[0..COUNT)), by the policy's own
// pick when not replaying; kept when there was a choice at all. KIND, ME
// and VOLUNTARY tell the explorer what it was.
int decide(char kind, int me, bool voluntary, const int *options, int count, int pick)
{
    if (count <= 1) {
        return options[0];
    }
    if (settings().policy == Policy::replay) {
        if (exploring()) {
            explore_branch_point(me);
        }
        int wanted = replayed();
        if (wanted >= 0) {
            bool offered = false;
            for (int k = 0; k < count; k++) {
                offered = offered || options[k] == wanted;
            }
            if (!offered) {
                misfit(kind, wanted);
            }
            pick = wanted;
        } else if (kind == 't' && exploring()) {
            pick = explore_awake(me, voluntary, options, count, pick);
        }
    }
    keep(pick);
    record_choice(kind == 't');
    if (exploring()) {
        explore_decision(kind, me, voluntary, options, count, pick);
    }
    return pick;
}

// Among CANDIDATES, the first after ME in the order of the slots, coming
// round again to the start: ME itself only when it is the only one.
int next_after(int me, const int *candidates, int count)
{
    for (int k = 0; k < count; k++) {
        if (candidates[k] > me) {
            return candidates[k];
        }
    }
    return candidates[0] != me || count == 1 ? candidates[0] : candidates[1];
}

// Preemptions as the search counts them: a choice that puts another
// thread, or a flush of a store buffer, before the running thread while it
// could have gone on and did not give the turn away. Whether the last
// choice of a thread was one (the story counts the switches it makes), and
// the flushes so put first.
bool last_preempted = false;
long flush_preemption_count = 0;

void count_preemption(int me, bool voluntary, const int *candidates, int count, int pick)
{
    last_preempted = false;
    if (count <= 1) {
        return;
    }
    bool offered = false;
    for (int k = 0; k < count; k++) {
        offered = offered || candidates[k] == me;
    }
    if (pick >= flush_option) {
        flush_preemption_count++;
        return;
    }
    last_preempted = !voluntary && pick != me && offered;
}

// Set by give_way for the choice that follows.
bool yielding = false;
int lowest_priority = 0;

bool can(int t, const int *candidates, int count)
{
    for (int k = 0; k < count; k++) {
        if (candidates[k] == t) {
            return true;
        }
    }
    return false;
}

}  // namespace

void start_policy()
{
    const Settings &s = settings();
    state_of_random = s.seed * 0x2545f4914f6cdd1dULL + 1;
    replay_at = s.replay;
    int depth = s.depth < 1 ? 1 : s.depth;
    change_count = depth - 1 < 16 ? depth - 1 : 16;
    for (int k = 0; k < change_count; k++) {
        change_points[k] = 1 + below(s.steps);
    }
    find_next_change();
}

void policy_thread(int slot)
{
    // Random priorities above every change point's, all different.
    thread(slot).priority = settings().depth + static_cast<int>(below(1000)) * max_threads + slot;
}

void give_way(int me)
{
    // PCT: below every other thread, as at a change point, for good.
    thread(me).priority = --lowest_priority;
    yielding = true;
}

bool same_choice(int me)
{
    const Settings &s = settings();
    if (yielding) {
        return false;
    }
    switch (s.policy) {
    case Policy::pct:
        if (steps() == next_change) {
            return false;
        }
        break;
    case Policy::every:
        if (is_access(thread(me).next.op) && thread(me).accesses >= s.every) {
            return false;
        }
        break;
    case Policy::none:
        break;
    default:
        return false;
    }
    // ME goes on; under PCT only while no thread that can go on has a
    // higher priority.
    int count = 0;
    for (int t = 0; t < threads_used(); t++) {
        if (enabled(t)) {
            count++;
            if (s.policy == Policy::pct && thread(t).priority > thread(me).priority) {
                return false;
            }
        }
    }
    if (count > 1) {
        keep(me);
    }
    return true;
}

int choose_thread(int me, const int *candidates, int count)
{
    const Settings &s = settings();
    bool voluntary = yielding;
    bool go_on = can(me, candidates, count) && !yielding;
    // The threads come first among the candidates, then the flushes of
    // store buffers. At random, a flush is drawn at one choice in four
    // where there are any (a store waits a while in its buffer, as it does
    // on the processor); the other policies leave the stores in their
    // buffers for as long as they can.
    int threads_in = 0;
    while (threads_in < count && candidates[threads_in] < flush_option) {
        threads_in++;
    }
    int pick = candidates[0];
    switch (s.policy) {
    case Policy::random:
        pick = threads_in < count && below(4) == 0 ? candidates[threads_in + below(count - threads_in)]
                                                   : candidates[below(threads_in)];
        break;
    case Policy::pct:
        for (int k = 0; k < change_count; k++) {
            if (change_points[k] == steps() && go_on) {
                thread(me).priority = k + 1;  // below every first priority
            }
        }
        if (steps() >= next_change) {
            find_next_change();
        }
        for (int k = 0; k < threads_in; k++) {
            pick = thread(candidates[k]).priority > thread(pick).priority ? candidates[k] : pick;
        }
        break;
    case Policy::every:
        // The turn goes round once the running thread has made its
        // accesses, or when it cannot go on.
        pick = go_on && (!is_access(thread(me).next.op) || thread(me).accesses < s.every)
                   ? me
                   : next_after(me, candidates, threads_in);
        break;
    default:
        // No preemption: the running thread goes on; when it cannot, the
        // first that can, and when it gives way, the next after it.
        pick = go_on ? me : (can(me, candidates, threads_in) ? next_after(me, candidates, threads_in) : candidates[0]);
        break;
    }
    pick = decide('t', me, voluntary, candidates, count, pick);
    count_preemption(me, voluntary, candidates, count, pick);
    // After a flush the same point chooses again, as it was.
    yielding = pick >= flush_option ? voluntary : false;
    return pick;
}

int choose_waiter(const int *waiting, int count)
{
    // The policies with a seed pick at random; the others wake the thread
    // that waited longest, the first in the slots' order being the oldest.
    Policy policy = settings().policy;
    int pick = policy == Policy::random || policy == Policy::pct ? waiting[below(count)] : waiting[0];
    return decide('w', caller(), false, waiting, count, pick);
}

bool wake_spuriously()
{
    if (!settings().spurious) {
        return false;
    }
    // A coin, but a replay past its end lets the wait go on.
    int pick = settings().policy == Policy::replay ? 0 : static_cast<int>(below(2));
    const int options[2] = {0, 1};
    return decide('s', caller(), false, options, 2, pick) == 1;
}

long flush_preemptions()
{
    return flush_preemption_count;
}

bool preempted_last()
{
    return last_preempted;
}

bool replay_left_over()
{
    return settings().policy == Policy::replay && !exploring() && replayed() >= 0;
}

void write_schedule(std::FILE *into)
{
    for (int k = 0; k < run_count; k++) {
        schedule_string::put_run({runs[k].value, runs[k].count}, k == 0,
                                 [&](const char *text) { std::fputs(text, into); });
    }
    if (runs_overflowed) {
        std::fprintf(into, "...(too long to keep)");
    }
}

}  // namespace synchro
