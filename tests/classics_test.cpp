// Any pthread program under the scheduler: the gallery of classic programs
// (each textbook mistake caught in a good share of seeds, named as what it
// is, and its fix clean under every policy), the tool that runs any
// program and says how each run ended, and the wrapper that builds a
// program with the access points.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "expect.hpp"
#include "judge.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace {

// A scheduled run made, and how it ended, as the one judgement of a run
// tells it (from the run and the scheduler's record of it): its kind, and a
// time limit struck as a hang. Lost updates count, as in every mode.
std::string ending_of(child::Options options, const std::string &check, child::Result &result)
{
    std::string dir = child::make_temp_dir();
    options.env.emplace_back(suite::variable::record, dir + "/record");
    result = child::run(options);
    std::string record = child::read_file(dir + "/record");
    child::remove_tree(dir);
    judge::Settings settings;
    if (!check.empty()) {
        settings.check = "awk -f " + child::source(check);
    }
    judge::Verdict verdict = judge::of(settings, result, record);
    if (verdict.kind == "timeout") {
        return "hang";
    }
    return verdict.kind == "exit" ? "exit " + std::to_string(result.status) : verdict.kind;
}

child::Options scheduled(const std::string &path, const char *policy, int seed)
{
    child::Options options = child::scheduled_run(path, policy, seed);
    options.env.emplace_back(suite::variable::stall_ms, "300");
    options.timeout = std::chrono::seconds(10);
    return options;
}

// The judgement reads the record, never the scheduler's sentences: each
// way the scheduler ends a run judged twice, as the run told it and with
// every line the scheduler wrote on standard error reworded, gives the
// same verdict, word for word.
TEST(Judgement, ReadsTheRecordNotTheSchedulersSentences)
{
    struct Case {
        child::Options options;
        const char *kind;
    };
    const std::string ending = child::build_dir() + "/tests/ending";
    child::Options refused = scheduled(ending, "random", 1);
    refused.args.emplace_back("cancel");
    const Case cases[] = {
        {scheduled(child::classic("lock-order", false), "random", 1), "deadlock"},
        {scheduled(child::classic("join-by-spinning", false), "random", 1), "busy-wait"},
        {refused, "refused"},
    };
    for (const Case &c : cases) {
        std::string dir = child::make_temp_dir();
        child::Options options = c.options;
        options.env.emplace_back(suite::variable::record, dir + "/record");
        child::Result result = child::run(options);
        std::string record = child::read_file(dir + "/record");
        child::remove_tree(dir);
        judge::Verdict told = judge::of({}, result, record);
        EXPECT_EQ(told.kind, c.kind) << child::describe(result);
        child::Result reworded = result;
        reworded.err.clear();
        for (const std::string &line : trace::lines(result.err)) {
            bool schedulers = line.starts_with("schedule: ") || line.starts_with("  ");
            reworded.err += (schedulers ? "the scheduler said something else" : line) + "\n";
        }
        judge::Verdict again = judge::of({}, reworded, record);
        EXPECT_EQ(again.status, told.status) << c.kind;
        EXPECT_EQ(again.kind, told.kind) << c.kind;
        EXPECT_EQ(again.line, told.line) << c.kind;
    }
}

struct Classic {
    const char *name;
    const char *caught_as;   // how the mistake shows
    const char *policy;      // the policy that shows it
    bool instrumented;       // in the build with the access points
    const char *check = "";  // a check of the output, when the mistake shows there
    int seeds = 100;         // how many are tried (a busy-wait takes its time to be named)
    // Every schedule: the preemptions of the simplest failing one (-1: more
    // than a minute's search reaches), and whether the fix's whole space is
    // small enough to explore with no bound.
    int preemptions = -1;
    bool whole_fix = false;
};

const Classic classics[] = {
    {"lock-order", "deadlock", "random", true, "", 100, 1, true},
    {"philosophers", "deadlock", "random", false, "", 100, -1, false},
    {"check-then-use", "crash", "random", false, "", 100, 0, true},
    {"order-violation", "crash", "random", false, "", 100, 0, true},
    {"one-condition", "deadlock", "random", false, "", 100, 0, false},
    {"join-without-state", "deadlock", "pct", false, "", 100, 1, true},
    {"join-by-spinning", "busy-wait", "random", false, "", 20, 0, true},
    {"lost-wakeup", "deadlock", "random", true, "", 100, 1, true},
    {"rw-starvation", "check", "random", false, "classics/rw-starvation.awk", 100, 1, false},
};

// The explorer with OPTIONS on COMMAND, as tools/schedule --all runs it.
child::Result explore(const std::vector<std::string> &options, const std::vector<std::string> &command)
{
    std::vector<std::string> args = {"--library", child::scheduler_library(), "--time", "60"};
    args.insert(args.end(), options.begin(), options.end());
    args.emplace_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return child::run(
        {.program = child::build_dir() + "/engine/explorer", .args = args, .timeout = std::chrono::seconds(120)});
}

// The explorer on a classic (its instrumented copy, but for a busy-wait,
// which only the plain build shows).
child::Result explored(const Classic &c, const std::string &name, bool busy_wait, bool by_trace)
{
    std::vector<std::string> options;
    if (*c.check != '\0') {
        options = {"--check", "awk -f " + child::source(c.check)};
    }
    if (by_trace) {
        options.emplace_back("--reduction");
    }
    return explore(options, {child::classic(name, !busy_wait)});
}

// A test's name, from its program's: lock_order.
template <typename Param>
std::string name_of(const testing::TestParamInfo<Param> &info)
{
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class Classics : public testing::TestWithParam<Classic> {};

// The mistake shows in at least a fifth of the seeds (20 of seeds 1 to
// 100), as what it is.
TEST_P(Classics, TheMistakeIsCaughtInManySeeds)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Classic &c = GetParam();
    int caught = 0;
    for (int seed = 1; seed <= c.seeds; seed++) {
        child::Result result;
        std::string ending =
            ending_of(scheduled(child::classic(c.name, c.instrumented), c.policy, seed), c.check, result);
        ASSERT_TRUE(ending == "ok" || ending == c.caught_as) << c.name << ", seed " << seed << ": " << ending << "\n"
                                                             << child::describe(result);
        caught += ending == c.caught_as ? 1 : 0;
    }
    std::printf("[ observed ] %s: %s in %d of %d seeds (%s)\n", c.name, c.caught_as, caught, c.seeds, c.policy);
    EXPECT_GE(caught * 5, c.seeds);
}

// The fix keeps every rule under every policy, in both builds.
TEST_P(Classics, TheFixIsCleanUnderEveryPolicy)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Classic &c = GetParam();
    std::string fixed = std::string(c.name) + "-fixed";
    int runs = child::runs(200);
    for (bool instrumented : {false, true}) {
        for (const char *policy : {"random", "pct", "none"}) {
            for (int seed = 1; seed <= runs; seed++) {
                child::Result result;
                ASSERT_EQ(ending_of(scheduled(child::classic(fixed, instrumented), policy, seed), c.check, result),
                          "ok")
                    << fixed << (instrumented ? " (instrumented)" : "") << ", " << policy << ", seed " << seed << "\n"
                    << child::describe(result);
            }
        }
    }
}

// Every schedule, and every trace: the mistake's simplest failing schedule
// has the preemptions the table of docs/gallery.md gives, and a small fix
// keeps every rule in every schedule there is.
TEST_P(Classics, EveryScheduleFindsTheMistakeAndClearsTheFix)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Classic &c = GetParam();
    bool busy_wait = std::string(c.caught_as) == "busy-wait";
    for (bool by_trace : {false, true}) {
        const char *how = by_trace ? " (by trace)" : "";
        if (c.preemptions >= 0) {
            child::Result result = explored(c, c.name, busy_wait, by_trace);
            std::string says = "\nthe first failing schedule has " + std::to_string(c.preemptions) +
                               (c.preemptions == 1 ? " preemption: " : " preemptions: ");
            EXPECT_NE(result.out.find(says), std::string::npos) << c.name << how << ": " << says << "\n" << result.out;
            EXPECT_NE(result.out.find("\nreplay it: --replay "), std::string::npos) << result.out;
        }
        if (c.whole_fix) {
            child::Result result = explored(c, std::string(c.name) + "-fixed", false, by_trace);
            EXPECT_TRUE(child::ended(result, 0)) << how << child::describe(result);
            EXPECT_NE(result.out.find(" run (with no bound), "), std::string::npos) << result.out;
            EXPECT_TRUE(result.out.ends_with(by_trace ? "\nevery trace kept every rule\n"
                                                      : "\nevery schedule kept every rule\n"))
                << result.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gallery, Classics, testing::ValuesIn(classics), name_of<Classic>);

// ---- the processor's store buffers ------------------------------------------

// A classic the processor's reordering breaks: correct one access at a
// time, broken on x86, where a store waits in the thread's store buffer
// while a later load goes ahead. Its fix is a full fence.
struct Reordering {
    const char *name;
    const char *policy;  // the policy that shows it
    // Every schedule of one round each, one access at a time for the
    // mistake, under the store buffers for its fix: the bound within which
    // each is explored whole (-1: none).
    int sc_bound = -1;
    int fix_bound = -1;
    // Another way it fails: Dekker's lock, once both threads were in, can
    // leave one waiting for a turn the other, ended, will never give.
    const char *or_else = "exit 1";
};

const Reordering reorderings[] = {
    {"store-buffering", "random"},
    {"peterson", "random", -1, 4},
    {"dekker", "random", 3, 3, "busy-wait"},
};

child::Options under(const std::string &path, const char *policy, int seed, const char *memory)
{
    child::Options options = scheduled(path, policy, seed);
    options.env.emplace_back(suite::variable::memory, memory);
    return options;
}

class StoreBuffers : public testing::TestWithParam<Reordering> {};

// Under the store buffers the mistake shows in at least a fifth of seeds 1
// to 100, as the program's own failing status, and the story names the
// store that still waited in its buffer and the fence that drains it. One
// access at a time it never shows.
TEST_P(StoreBuffers, TheReorderingIsCaughtInManySeedsAndNeverOneAccessAtATime)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Reordering &r = GetParam();
    std::string path = child::classic(r.name, true);
    int caught = 0;
    int first = 0;
    for (int seed = 1; seed <= 100; seed++) {
        child::Result result;
        std::string ending = ending_of(under(path, r.policy, seed, "tso"), "", result);
        bool failed = ending == "exit 1" || ending == r.or_else;
        ASSERT_TRUE(ending == "ok" || failed) << r.name << ", seed " << seed << ": " << ending << "\n"
                                              << child::describe(result);
        caught += failed ? 1 : 0;
        first = first == 0 && failed ? seed : first;
    }
    std::printf("[ observed ] %s: caught in %d of 100 seeds (%s, store buffers)\n", r.name, caught, r.policy);
    EXPECT_GE(caught, 20);
    ASSERT_GT(first, 0);
    child::Result story = child::reported_run(under(path, r.policy, first, "tso"), true);
    EXPECT_NE(story.err.find("(random, seed " + std::to_string(first) + ", store buffers)"), std::string::npos)
        << story.err;
    EXPECT_NE(story.err.find("\n  the store buffers: "), std::string::npos) << story.err;
    EXPECT_NE(story.err.find("'s store buffer\n"), std::string::npos) << story.err;
    EXPECT_NE(story.err.find(" still waits in "), std::string::npos) << story.err;
    EXPECT_NE(story.err.find("\n  a full fence in "), std::string::npos) << story.err;
    EXPECT_NE(story.err.find(", before its next load (__sync_synchronize(), or "
                             "std::atomic_thread_fence(std::memory_order_seq_cst)), would have drained that store "
                             "first\n"),
              std::string::npos)
        << story.err;
    for (const char *policy : {"random", "pct"}) {
        for (int seed = 1; seed <= 100; seed++) {
            child::Result result;
            ASSERT_EQ(ending_of(under(path, policy, seed, "sc"), "", result), "ok")
                << r.name << ", " << policy << ", seed " << seed << ", one access at a time\n"
                << child::describe(result);
        }
    }
}

// The fence mends it: every rule kept over 1000 seeds under the store
// buffers, and under PCT and one access at a time.
TEST_P(StoreBuffers, TheFenceMendsIt)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Reordering &r = GetParam();
    std::string path = child::classic(std::string(r.name) + "-fixed", true);
    const std::tuple<const char *, const char *, int> placements[] = {
        {"random", "tso", child::runs(1000)}, {"pct", "tso", child::runs(200)}, {"random", "sc", child::runs(200)}};
    for (const auto &[policy, memory, runs] : placements) {
        for (int seed = 1; seed <= runs; seed++) {
            child::Result result;
            ASSERT_EQ(ending_of(under(path, policy, seed, memory), "", result), "ok")
                << r.name << "-fixed, " << policy << ", " << memory << ", seed " << seed << "\n"
                << child::describe(result);
        }
    }
}

// Every schedule, the flushes of the buffers among the choices: the
// mistake found at once with 1 preemption and its story; every schedule of
// one round each, within its bound, keeps every rule: the mistake's one
// access at a time, its fix's under the store buffers.
TEST_P(StoreBuffers, EveryScheduleFindsTheReorderingAndClearsTheFence)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Reordering &r = GetParam();
    child::Result found = explore({"--memory", "tso", "--time", "10"}, {child::classic(r.name, true)});
    EXPECT_TRUE(child::ended(found, 94)) << child::describe(found);
    EXPECT_NE(found.out.find("\nthe first failing schedule has 1 preemption: EXIT STATUS 1\n"), std::string::npos)
        << found.out;
    EXPECT_NE(found.out.find(" still waits in "), std::string::npos) << found.out;
    auto within = [](int bound, std::vector<std::string> options) {
        if (bound >= 0) {
            options.insert(options.end(), {"--preemptions", std::to_string(bound)});
        }
        return options;
    };
    child::Result sc = explore(within(r.sc_bound, {"--memory", "sc"}), {child::classic(r.name, true), "1"});
    EXPECT_TRUE(child::ended(sc, 0)) << child::describe(sc);
    EXPECT_TRUE(sc.out.ends_with("\nevery schedule kept every rule\n")) << sc.out;
    child::Result fixed =
        explore(within(r.fix_bound, {"--memory", "tso"}), {child::classic(std::string(r.name) + "-fixed", true), "1"});
    EXPECT_TRUE(child::ended(fixed, 0)) << child::describe(fixed);
    EXPECT_TRUE(fixed.out.ends_with("\nevery schedule kept every rule\n")) << fixed.out;
    for (const auto &[bound, result] : {std::pair{r.sc_bound, &sc}, std::pair{r.fix_bound, &fixed}}) {
        if (bound < 0) {
            EXPECT_NE(result->out.find(" run (with no bound), "), std::string::npos) << result->out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gallery, StoreBuffers, testing::ValuesIn(reorderings), name_of<Reordering>);

// The check-then-use, made visible by sleeps of 3 s in all, crashes under
// the scheduler in its first seed, and the sleeps take no real time: the
// run ends well within a limit shorter than they are.
TEST(VirtualTime, ASleepHiddenCheckThenUseCrashesAtOnce)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Options options = scheduled(child::classic("check-then-use", false), "random", 1);
    options.timeout = std::chrono::seconds(2);
    child::Result result = child::run(options);
    EXPECT_FALSE(result.hung) << "the sleeps were slept for real";
    EXPECT_EQ(result.signal, SIGSEGV) << child::describe(result);
    EXPECT_NE(result.err.find("schedule: reader was killed by signal 11 (SIGSEGV)"), std::string::npos) << result.err;
}

// A spin on a flag: named as a likely busy-wait within a second in the
// plain build, with the thread and where it spins; run through in the
// instrumented build, where its loads are points.
TEST(BusyWait, IsNamedInThePlainBuildAndRunsThroughWithTheAccessPoints)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Options plain = scheduled(child::classic("join-by-spinning", false), "random", 1);
    plain.env[3] = {suite::variable::stall_ms, "1000"};
    plain.timeout = std::chrono::seconds(5);
    child::Result stalled = child::run(plain);
    EXPECT_TRUE(child::ended(stalled, 96)) << child::describe(stalled);
    EXPECT_NE(stalled.err.find("schedule: no progress for 1000 ms"), std::string::npos) << stalled.err;
    EXPECT_NE(stalled.err.find(": main, in main, has made no synchronisation call or shared access since: a likely "
                               "busy-wait\n"),
              std::string::npos)
        << stalled.err;
    for (const char *policy : {"random", "pct", "none"}) {
        child::Result through = child::run(scheduled(child::classic("join-by-spinning", true), policy, 1));
        EXPECT_TRUE(child::clean(through)) << policy;
        EXPECT_EQ(through.out, "the worker works\nthe worker is done\n") << policy;
    }
}

// No verdict rests on the clock: with two busy processes on every
// processor, the gallery's mistakes and fixes end as they do on an idle
// machine, a busy-wait is still named once it has had its second of
// processor time, and a wait for a child process (system()) that outlasts
// a second of real time is no stall at all.
TEST(BusyWait, IsToldByProcessorTimeWhateverTheLoad)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    auto verdicts = [] {
        std::vector<std::string> told;
        for (const Classic &c : classics) {
            for (int seed = 1; seed <= 3; seed++) {
                child::Result result;
                told.push_back(
                    std::string(c.name) + " seed " + std::to_string(seed) + ": " +
                    ending_of(scheduled(child::classic(c.name, c.instrumented), c.policy, seed), c.check, result));
            }
            child::Result result;
            told.push_back(
                std::string(c.name) + "-fixed: " +
                ending_of(scheduled(child::classic(std::string(c.name) + "-fixed", c.instrumented), c.policy, 1),
                          c.check, result));
        }
        return told;
    };
    std::vector<std::string> idle = verdicts();
    cpu_set_t allowed;
    int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    std::vector<child::Running> load;
    load.reserve(2 * static_cast<size_t>(processors));
    for (int k = 0; k < 2 * processors; k++) {
        load.push_back(child::start(
            {.program = "/bin/sh", .args = {"-c", "while :; do :; done"}, .timeout = std::chrono::seconds(300)}));
    }
    EXPECT_EQ(verdicts(), idle);
    for (int round = 0; round < 3; round++) {
        child::Options plain = scheduled(child::classic("join-by-spinning", false), "random", round + 1);
        plain.env[3] = {suite::variable::stall_ms, "1000"};
        plain.timeout = std::chrono::seconds(60);
        child::Result stalled = child::run(plain);
        EXPECT_TRUE(child::ended(stalled, 96)) << child::describe(stalled);
        EXPECT_NE(stalled.err.find("schedule: no progress for 1000 ms of processor time"), std::string::npos)
            << stalled.err;
        child::Options waits = scheduled(child::build_dir() + "/tests/ending", "random", round + 1);
        waits.args.emplace_back("system");
        waits.timeout = std::chrono::seconds(60);
        child::Result waited = child::run(waits);
        EXPECT_TRUE(child::clean(waited)) << child::describe(waited);
    }
    for (child::Running &busy : load) {
        kill(-busy.pid, SIGKILL);
        child::finish(busy);
    }
}

// A thread that loads one place of its spin again and again is no
// spinner while another of its places changed since it last looked: in
// this schedule of Peterson's lock, the other thread gives the turn away
// between two of the first thread's loads of the other's flag, and the
// first one's next load of the turn lets it in (it was taken for a spin no
// store can end, both threads waiting for each other).
TEST(BusyWait, ASpinWhoseOtherPlaceChangedIsNoSpin)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Options options = child::scheduled_run(child::classic("peterson", true), "replay", 1);
    options.env.emplace_back(suite::variable::replay, "0.1x4.2x15.1x10.2.1x8.2.1");
    options.timeout = std::chrono::seconds(10);
    child::Result result = child::run(options);
    EXPECT_TRUE(child::clean(result)) << child::describe(result);
    EXPECT_EQ(result.out, "counter = 4 of 4\n");
}

// A deadlock among objects of an array names each by its index.
TEST(Names, AnArraysObjectsByTheirIndex)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    for (int seed = 1; seed <= 20; seed++) {
        child::Result result = child::reported_run(scheduled(child::classic("philosophers", false), "random", seed));
        if (result.status == 90) {
            for (int k = 0; k < 5; k++) {
                EXPECT_NE(result.err.find(" waits on mutex forks[" + std::to_string(k) + "], at philosophers.cpp:27\n"),
                          std::string::npos)
                    << result.err;
            }
            // Each holds its left fork, taken the line before.
            EXPECT_NE(result.err.find("  mutex forks[0] is held by philosopher 1, locked at philosophers.cpp:26\n"),
                      std::string::npos)
                << result.err;
            return;
        }
    }
    FAIL() << "no seed of 20 deadlocked";
}

// A deadlock in a program whose main thread has left (by pthread_exit) is
// told by its lines too: the process's own entry in /proc shows no
// memory once its first thread has ended, the thread's own entry does.
TEST(Names, AndLinesStayOnceMainHasLeft)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "left", R"(#include <pthread.h>
#include <sched.h>
static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
static void *one(void *arg)
{
    pthread_mutex_lock(&a);
    sched_yield();
    pthread_mutex_lock(&b);
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    return arg;
}
static void *two(void *arg)
{
    pthread_mutex_lock(&b);
    sched_yield();
    pthread_mutex_lock(&a);
    pthread_mutex_unlock(&a);
    pthread_mutex_unlock(&b);
    return arg;
}
int main(void)
{
    pthread_t t[2];
    pthread_create(&t[0], NULL, one, NULL);
    pthread_create(&t[1], NULL, two, NULL);
    pthread_exit(NULL);
}
)"));
    std::string program = dir + "/left";
    int deadlocks = 0;
    for (int seed = 1; seed <= 20 && deadlocks < 3; seed++) {
        child::Result result = child::reported_run(scheduled(program, "random", seed));
        if (result.status == 90) {
            deadlocks++;
            EXPECT_NE(result.err.find("one waits on mutex b, at left.c:9\n"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("mutex b is held by two, locked at left.c:16\n"), std::string::npos)
                << result.err;
        }
    }
    EXPECT_EQ(deadlocks, 3);
    child::remove_tree(dir);
}

// ---- the wrapper ----------------------------------------------------------

TEST(Wrapper, BuildsAProgramWithTheAccessPointsAndNoSanitizerRuntime)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    std::string dir = child::make_temp_dir();
    // The fixed program: a real run of the mistake may really lose its
    // wake-up and hang.
    std::string program = dir + "/lost-wakeup-fixed";
    child::Result built = child::run({.program = child::source("tools/synchro-c++"),
                                      .args = {"-O2", "-o", program, child::source("classics/lost-wakeup-fixed.cpp")},
                                      .env = {{suite::setting::build, child::build_dir()}},
                                      .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(child::clean(built));
    child::Result linked = child::run({.program = "/usr/bin/ldd", .args = {program}});
    EXPECT_NE(linked.out.find("libsynchro_sched.so"), std::string::npos) << linked.out;
    EXPECT_EQ(linked.out.find("libtsan"), std::string::npos) << linked.out;
    // Alone it runs as built the ordinary way; scheduled, its shared
    // accesses are points.
    EXPECT_TRUE(child::clean(child::run({.program = program})));
    child::Result told = child::run(child::tool_on_tree("schedule", {"--", program}, std::chrono::seconds(60)));
    EXPECT_NE(told.err.find("switching at synchronisation calls and shared accesses"), std::string::npos) << told.err;
    child::Result bad = child::run({.program = child::source("tools/synchro-c++"),
                                    .args = {"-o", program},
                                    .env = {{suite::setting::build, child::build_dir()}}});
    EXPECT_TRUE(child::ended(bad, 2));
    EXPECT_EQ(bad.err, "synchro-c++: no source file given\n");
    child::remove_tree(dir);
}

// A library given after the source that needs it is linked after its
// object, as the compiler itself would; a name with a space stays whole.
TEST(Wrapper, KeepsTheOrderOfTheWordsGiven)
{
    std::string dir = child::make_temp_dir();
    std::ofstream(dir + "/twice.c") << "int twice(int x) { return 2 * x; }\n";
    ASSERT_TRUE(child::clean(
        child::run({.program = "/usr/bin/gcc", .args = {"-c", "-o", dir + "/twice.o", dir + "/twice.c"}})));
    ASSERT_TRUE(
        child::clean(child::run({.program = "/usr/bin/ar", .args = {"rcs", dir + "/libtwice.a", dir + "/twice.o"}})));
    std::string source = dir + "/my program.c";
    std::ofstream(source) << ("#include <pthread.h>\n#include <stdio.h>\nint twice(int);\n"
                              "static void *body(void *arg) { return arg; }\n"
                              "int main(void) { pthread_t t; pthread_create(&t, 0, body, 0);\n"
                              "  pthread_join(t, 0); printf(\"%d\\n\", twice(HALF)); return 0; }\n");
    const std::vector<std::vector<std::string>> ways = {
        {"-O1", "-DHALF=21", source, dir + "/libtwice.a", "-o", dir + "/out"},
        {"-DHALF=21", source, "-L", dir, "-l", "twice", "-o", dir + "/out"},
        {"-DHALF=21", source, "-L" + dir, "-ltwice", "-Wl,--as-needed", "-o", dir + "/out"},
    };
    for (const auto &words : ways) {
        std::filesystem::remove(dir + "/out");
        child::Result built = child::run({.program = child::source("tools/synchro-cc"),
                                          .args = words,
                                          .env = {{suite::setting::build, child::build_dir()}},
                                          .timeout = std::chrono::seconds(60)});
        ASSERT_TRUE(child::clean(built)) << words[2] << " " << words[3] << ": " << child::describe(built);
        child::Result ran = child::run({.program = dir + "/out"});
        EXPECT_TRUE(child::clean(ran)) << child::describe(ran);
        EXPECT_EQ(ran.out, "42\n");
    }
    child::remove_tree(dir);
}

}  // namespace
