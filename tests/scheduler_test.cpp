// The scheduler itself: a seed replays its interleaving byte for byte, a
// policy reaches the schedules it is there for, a deadlock is named with
// the program's own names, a call it cannot model stops the run, and
// loaded but not asked to schedule it changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "expect.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace {

struct Policy {
    const char *schedule;
    bool spurious = false;
};

// A scheduled run of PATH with SEED under POLICY.
child::Options scheduled_run(const std::string &path, const Policy &policy, int seed, bool pinned = false)
{
    return child::scheduled_run(path, policy.schedule, seed, policy.spurious, pinned);
}

std::string mistake(const std::string &name)
{
    return child::build_dir() + "/tests/mistakes" + "/" + name;
}

// The copy of a mistake with every shared access a point.
std::string instrumented_mistake(const std::string &name)
{
    return child::build_dir() + "/tests/mistakes" + "/instrumented/" + name;
}

// Both builds of a program: the plain one, whose points are its
// synchronisation calls, and the instrumented copy, whose shared accesses
// are points too.
std::vector<std::string> builds_of(const std::string &program)
{
    std::vector<std::string> builds = {child::program(program)};
    if (std::string copy = child::instrumented(program); !copy.empty()) {
        builds.push_back(copy);
    }
    return builds;
}

// Why the copy of a mistake was not made (its patch no longer applies to
// the sources, say), or nothing when it was.
std::string missing_mistake(const std::string &name)
{
    if (std::filesystem::exists(mistake(name))) {
        return "";
    }
    std::string why = child::read_file(mistake(name) + ".skip");
    return why.empty() ? "no copy of the mistake " + name + " was built" : why.substr(0, why.find('\n'));
}

#define SKIP_WITHOUT_MISTAKE(name)                                                                                     \
    do {                                                                                                               \
        if (std::string why = missing_mistake(name); !why.empty()) {                                                   \
            GTEST_SKIP() << why;                                                                                       \
        }                                                                                                              \
    } while (false)

class Replay : public testing::TestWithParam<std::tuple<const char *, child::Scheduling>> {};

// The same seed gives the same trace, thread identifiers included, under
// both policies, on all processors and on one.
TEST_P(Replay, TheSameSeedGivesTheSameTrace)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const auto &[program, placement] = GetParam();
    for (const std::string &build : builds_of(program)) {
        for (const Policy &policy : {Policy{"random"}, Policy{"pct"}}) {
            for (int seed = 1; seed <= 3; seed++) {
                child::Options options = scheduled_run(build, policy, seed, placement.pinned);
                child::Result first = child::run(options);
                ASSERT_TRUE(child::clean(first)) << build << ", " << policy.schedule << ", seed " << seed;
                for (int again = 0; again < 2; again++) {
                    child::Result next = child::run(options);
                    ASSERT_TRUE(child::clean(next));
                    ASSERT_EQ(next.out, first.out) << build << ", " << policy.schedule << ", seed " << seed;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Replay,
                         testing::Combine(testing::ValuesIn(child::suite_programs(true)),
                                          testing::ValuesIn(child::everywhere)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// Different seeds are different interleavings.
TEST(Scheduler, DifferentSeedsGiveDifferentTraces)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    std::set<std::string> traces;
    for (int seed = 1; seed <= 20; seed++) {
        child::Result result = child::run(scheduled_run(child::program("stockroom"), {"random"}, seed));
        ASSERT_TRUE(child::clean(result)) << "seed " << seed;
        traces.insert(result.out);
    }
    EXPECT_GE(traces.size(), 15U);
}

// A uniform choice makes the count wander about half-empty; PCT, which
// lets one thread run ahead until a change point, fills the buffer in
// most seeds. The seeds are fixed, so the figures are too.
TEST(Scheduler, PctFillsTheBufferWhereARandomChoiceDoesNot)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    int full[2] = {};
    for (int seed = 1; seed <= 100; seed++) {
        for (int k : {0, 1}) {
            child::Result result =
                child::run(scheduled_run(child::program("stockroom"), {k == 0 ? "random" : "pct"}, seed));
            ASSERT_TRUE(child::clean(result));
            full[k] += result.out.find("P +++++++ 100 \n") != std::string::npos ? 1 : 0;
        }
    }
    std::printf("[ observed ] stockroom, 100 seeds: buffer full in %d under random, %d under pct\n", full[0], full[1]);
    EXPECT_GE(full[1], 50);
    EXPECT_LT(full[0], full[1]);
}

// With spurious wake-ups a seeded choice, a wait guarded by `if` breaks
// the trace, without the fault library; without them it never does.
class SpuriousWakeUps : public testing::TestWithParam<const char *> {};

TEST_P(SpuriousWakeUps, CatchAnIfForAWhile)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const char *name = GetParam();
    SKIP_WITHOUT_MISTAKE(name);
    int broken[2] = {};
    for (int seed = 1; seed <= 50; seed++) {
        for (bool spurious : {false, true}) {
            child::Result result = child::run(scheduled_run(mistake(name), {"pct", spurious}, seed));
            ASSERT_TRUE(child::clean(result)) << name << ", seed " << seed;
            bool out_of_range = false;
            for (const std::string &line : trace::lines(result.out)) {
                out_of_range = out_of_range || line == "P +++++++ 101 " || line == "C --------- -1";
            }
            broken[spurious ? 1 : 0] += out_of_range ? 1 : 0;
        }
    }
    EXPECT_EQ(broken[0], 0) << name << ": broken without spurious wake-ups";
    EXPECT_GT(broken[1], 0) << name << ": never broken with them";
}

// A mistake's name as a test's: "stockroom-if-libre" as stockroom_if_libre.
std::string test_name(std::string name)
{
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Gallery, SpuriousWakeUps, testing::Values("stockroom-if-libre", "stockroom-if-plein"),
                         [](const testing::TestParamInfo<const char *> &info) { return test_name(info.param); });

// Each deadlocking mistake of the gallery: the run ends at once with
// status 90, the trace so far flushed, and the report names who waits on
// what and at which line, and what the run did with it: the object nobody
// signalled or posted. (A schedule in which stockroom's consumer never finds the buffer
// empty never needs the missing signal, and ends well: so most seeds, not
// all, deadlock there.)
struct Deadlock {
    const char *mistake;
    std::vector<std::string> says;
    const char *leads;  // what the report's first five lines name: the object at fault
};

class Deadlocks : public testing::TestWithParam<Deadlock> {};

TEST_P(Deadlocks, AreNamedAtOnce)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Deadlock &deadlock = GetParam();
    SKIP_WITHOUT_MISTAKE(deadlock.mistake);
    int deadlocked = 0;
    for (int seed = 1; seed <= 10; seed++) {
        child::Result result = child::reported_run(scheduled_run(mistake(deadlock.mistake), {"random"}, seed));
        std::string which = std::string(deadlock.mistake) + ", seed " + std::to_string(seed);
        if (child::ended(result, 0)) {
            continue;
        }
        deadlocked++;
        EXPECT_TRUE(child::ended(result, 90)) << which;
        EXPECT_TRUE(result.err.starts_with("schedule: deadlock: no thread can run (random, seed ")) << result.err;
        for (const std::string &line : deadlock.says) {
            EXPECT_NE(result.err.find(line), std::string::npos) << which << ": " << line << "\n" << result.err;
        }
        std::vector<std::string> report = trace::lines(result.err.substr(result.err.find("schedule: deadlock")));
        report.resize(std::min<size_t>(report.size(), 5));
        EXPECT_TRUE(
            std::any_of(report.begin(), report.end(),
                        [&](const std::string &line) { return line.find(deadlock.leads) != std::string::npos; }))
            << which << ": not in the first five lines: " << deadlock.leads << "\n"
            << result.err;
        EXPECT_FALSE(result.out.empty()) << which << ": the trace so far was not flushed";
    }
    EXPECT_GE(deadlocked, 5) << deadlock.mistake;
}

INSTANTIATE_TEST_SUITE_P(
    Gallery, Deadlocks,
    testing::Values(
        Deadlock{"stockroom-missing-signal",
                 {"  main waits to join ", "  cons waits on condition plein, at stockroom-missing-signal.cpp:61\n",
                  "  no mutex is held\n",
                  "plein: waited on by cons at stockroom-missing-signal.cpp:61; nobody signalled it in this run\n"},
                 "plein: waited on by cons at stockroom-missing-signal.cpp:61; nobody signalled it"},
        Deadlock{"stockroom-wrong-condition",
                 {"  main waits to join ", "  cons waits on condition plein, at stockroom-wrong-condition.cpp:62\n",
                  "  no mutex is held\n",
                  "plein: waited on by cons at stockroom-wrong-condition.cpp:62; nobody signalled it in this run\n",
                  // The signal meant for plein, given to libre (whether prod
                  // waits on it at the end or has ended).
                  "  condition libre: ", ", by prod at stockroom-wrong-condition.cpp:52"},
                 "plein: waited on by cons at stockroom-wrong-condition.cpp:62; nobody signalled it"},
        // The one post, and the one who took it and never posted again.
        Deadlock{"muster-no-post-after-wait",
                 {"  main waits to join samplefunction ",
                  " waits on semaphore sem_rdv, at muster-no-post-after-wait.cpp:38\n", "  no mutex is held\n",
                  "  semaphore sem_rdv, now 0: posted once, by samplefunction ",
                  " at muster-no-post-after-wait.cpp:33; taken once, by samplefunction "},
                 " at muster-no-post-after-wait.cpp:33; taken once, by samplefunction "},
        Deadlock{"pairmeet-wait-before-post",
                 {"  main waits to join p1, at pairmeet-wait-before-post.cpp:64\n",
                  "  p1 waits on semaphore sem_arrive1, at pairmeet-wait-before-post.cpp:26\n",
                  "  p2 waits on semaphore sem_arrive2, at pairmeet-wait-before-post.cpp:36\n", "  no mutex is held\n",
                  "  semaphore sem_arrive1, now 0: nobody posted it in this run\n",
                  "  semaphore sem_arrive2, now 0: nobody posted it in this run\n"},
                 "semaphore sem_arrive1, now 0: nobody posted it in this run"}),
    [](const testing::TestParamInfo<Deadlock> &info) { return test_name(info.param.mistake); });

// ---- races: every shared access a point -----------------------------------

// The largest report of a counter's run.
int largest_report(const std::string &out)
{
    int largest = 0;
    for (const std::string &row : trace::lines(out)) {
        largest = std::max(largest, trace::number_in<int>(row, "the value of i is ", "").value_or(0));
    }
    return largest;
}

// tallyloose under PCT, its change points over its 60000 steps: a lost
// update in a good share of seeds, each such seed the same run again, and
// the story names the lost update on i.
TEST(Races, PctLosesTallyloosesIncrementsInManySeedsAndReplaysEach)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    std::string copy = child::instrumented("tallyloose");
    if (copy.empty()) {
        GTEST_SKIP() << "this build has no instrumented copies";
    }
    std::vector<int> losing;
    std::vector<std::string> traces(101);
    for (int seed = 1; seed <= 100; seed++) {
        child::Result result = child::run(scheduled_run(copy, {"pct"}, seed));
        ASSERT_TRUE(child::clean(result)) << "seed " << seed;
        if (largest_report(result.out) < 30005) {
            losing.push_back(seed);
            traces[seed] = result.out;
        }
    }
    std::printf("[ observed ] tallyloose under pct 3: increments lost in %zu of seeds 1 to 100\n", losing.size());
    EXPECT_GE(losing.size(), 40U);
    ASSERT_FALSE(losing.empty());
    for (int seed : losing) {
        EXPECT_EQ(child::run(scheduled_run(copy, {"pct"}, seed)).out, traces[seed]) << "seed " << seed;
    }
    for (int again = 0; again < 100; again++) {
        ASSERT_EQ(child::run(scheduled_run(copy, {"pct"}, losing[0])).out, traces[losing[0]]) << "replay " << again;
    }
    child::Result told = child::reported_run(scheduled_run(copy, {"pct"}, losing[0]), true);
    EXPECT_EQ(told.out, traces[losing[0]]) << "the story changes nothing";
    EXPECT_TRUE(told.err.starts_with("schedule: the story of this run (pct 3 over ")) << told.err;
    for (const char *says :
         {": increment ", " loads i = ", " is switched out before its store, and increment ",
          " stores by others, the last by increment ", " stores i = ", ": a lost update, wiping out "}) {
        EXPECT_NE(told.err.find(says), std::string::npos) << says << "\n" << told.err;
    }
}

// A guard taken out or put in the wrong place, in the counters and
// elsewhere: caught under the scheduler's uniform choice in the first 20
// seeds, pinned to one processor as well, by the program's own rules.
class Unguarded : public testing::TestWithParam<std::pair<const char *, const char *>> {};

TEST_P(Unguarded, IsCaughtInTheFirstSeedsOnAnyProcessors)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const auto &[name, program] = GetParam();
    SKIP_WITHOUT_MISTAKE(name);
    for (bool pinned : {false, true}) {
        int first = 0;
        for (int seed = 1; seed <= 20 && first == 0; seed++) {
            child::Options options = scheduled_run(instrumented_mistake(name), {"random"}, seed, pinned);
            options.timeout = std::chrono::seconds(10);
            rules::Observed observed;
            if (!rules::check_run(program, child::run(options), true, observed).kept()) {
                first = seed;
            }
        }
        EXPECT_GT(first, 0) << name << (pinned ? ", pinned to one processor" : "") << ": never caught";
        std::printf("[ observed ] %s%s: caught at seed %d\n", name, pinned ? ", one processor" : "", first);
    }
}

INSTANTIATE_TEST_SUITE_P(Gallery, Unguarded,
                         testing::Values(std::pair{"tallylatch-no-lock", "tallylatch"},
                                         std::pair{"tallylatch-load-before-lock", "tallylatch"},
                                         std::pair{"tallygate-semaphore-at-2", "tallygate"},
                                         std::pair{"muster-count-outside-lock", "muster"},
                                         std::pair{"stockroom-count-outside-lock", "stockroom"}),
                         [](const auto &info) { return test_name(info.param.first); });

// A deadlock that a lost update led to says which one.
TEST(Races, ADeadlockNamesTheLostUpdateBeforeIt)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    SKIP_WITHOUT_MISTAKE("muster-count-outside-lock");
    for (int seed = 1; seed <= 20; seed++) {
        child::Result result =
            child::reported_run(scheduled_run(instrumented_mistake("muster-count-outside-lock"), {"random"}, seed));
        if (result.status != 90) {
            continue;
        }
        EXPECT_NE(result.err.find(" waits on semaphore sem_rdv, at muster-count-outside-lock.cpp:38\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("\n  before it, "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(" loads count = "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(" stores count = "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(": a lost update, wiping out "), std::string::npos) << result.err;
        return;
    }
    FAIL() << "no seed of 20 deadlocked";
}

// The round robin's model, by hand: one access a turn interleaves each
// worker's load with the two others' (three increments make one), two a
// turn never parts a load from its store.
TEST(Races, TheRoundRobinsModelByHand)
{
    EXPECT_EQ(rules::round_robin_largest(1), 10005);
    EXPECT_EQ(rules::round_robin_largest(2), 30005);
    EXPECT_EQ(rules::round_robin_largest(20002), 30005);
    EXPECT_LT(rules::round_robin_largest(3), 30005);
}

// What the scheduler cannot model stops the run with status 91, saying
// what it was, before the call is made.
TEST(Scheduler, RefusesWhatItCannotModel)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const std::pair<const char *, const char *> calls[] = {
        {"cancel", "schedule: cannot model pthread_cancel; the run is stopped\n"},
        {"fork", "schedule: cannot model a fork while several threads live; the run is stopped\n"},
    };
    for (const auto &[call, says] : calls) {
        child::Options options = scheduled_run(child::build_dir() + "/tests/unmodelled", {"random"}, 1);
        options.args.emplace_back(call);
        child::Result result = child::run(options);
        EXPECT_TRUE(child::ended(result, 91)) << call;
        EXPECT_EQ(result.err, says) << call;
        EXPECT_EQ(result.out, "before\n") << call;
    }
    child::Options unknown = scheduled_run(child::program("pairmeet"), {"fifo"}, 1);
    child::Result result = child::run(unknown);
    EXPECT_TRUE(child::ended(result, 91));
    EXPECT_EQ(result.err, "schedule: unknown policy \"fifo\" (random, pct, every, none or replay)\n");
}

// A schedule string to replay that is none is refused, whatever of it
// could be read; "-" is the run with no decision.
TEST(Scheduler, RefusesAScheduleStringThatIsNone)
{
    for (const char *wrong : {"0.1x", "0.x2", "a", "0..1", "1x0", "0.-1", "2y"}) {
        child::Options options = scheduled_run(child::program("pairmeet"), {"replay"}, 1);
        options.env.emplace_back(suite::variable::replay, wrong);
        child::Result result = child::run(options);
        EXPECT_TRUE(child::ended(result, 91)) << wrong;
        EXPECT_NE(result.err.find("the schedule to replay is not one"), std::string::npos)
            << wrong << ": " << result.err;
    }
    child::Options none = scheduled_run(child::program("pairmeet"), {"replay"}, 1);
    none.env.emplace_back(suite::variable::replay, "-");
    EXPECT_EQ(child::run(none).err.find("is not one"), std::string::npos);
}

// The calls textbooks use, modelled: each case prints the same under every
// policy and seed, and its sleeps and timeouts (5 s in one case) take no
// real time: every run ends well within a limit shorter than they are.
TEST(Scheduler, ModelsTheCallsTextbooksUse)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const std::pair<const char *, const char *> cases[] = {
        {"recursive", "taken twice, given back twice: 0\n"},
        {"errorcheck", "taken again: EDEADLK\ngiven back again: EPERM\n"},
        {"trylock", "trylock while held: EBUSY\ntrylock when free: 0\n"},
        {"timedwait", "the wait: ETIMEDOUT after 1.000 s\nsem_timedwait: ETIMEDOUT\nsem_trywait: EAGAIN\n"
                      "timedlock while held: ETIMEDOUT\nin all 4.000 s\n"},
        {"barrier", "arrived\narrived\narrived\nleft\nleft\nleft\nserial threads: 1\n"},
        {"rwlock", "the writer is alone: yes\nreaders inside at once: 3\n"},
        {"once", "initialised 1 time\n"},
        {"detach", "the detached thread runs\nmain goes on\n"},
        {"many", "100 threads counted\n"},
        {"clocks", "started at 1767225600, 5 s later 5.000 s had passed\n"},
    };
    for (const auto &[name, says] : cases) {
        for (const Policy &policy : {Policy{"random"}, Policy{"pct"}, Policy{"none"}}) {
            for (int seed = 1; seed <= 5; seed++) {
                child::Options options = scheduled_run(child::build_dir() + "/tests/modelled", policy, seed);
                options.args.emplace_back(name);
                options.timeout = std::chrono::seconds(2);
                child::Result result = child::run(options);
                ASSERT_TRUE(child::clean(result)) << name << ", " << policy.schedule << ", seed " << seed;
                EXPECT_EQ(result.out, says) << name << ", " << policy.schedule << ", seed " << seed;
            }
        }
    }
}

// A thread that locks a normal mutex it holds already waits for ever, as
// it would for real: a deadlock, named so.
TEST(Scheduler, NamesARelockAsTheDeadlockItIs)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Options options = scheduled_run(child::build_dir() + "/tests/modelled", {"random"}, 1);
    options.args.emplace_back("relock");
    child::Result result = child::reported_run(options);
    EXPECT_TRUE(child::ended(result, 90)) << child::describe(result);
    // The lock it waits at, and the one before it that took the mutex.
    EXPECT_NE(result.err.find("  main waits on mutex plain, at modelled.cpp:193, which it holds itself\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("  mutex plain is held by main, locked at modelled.cpp:191\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "before\n");
}

// Loaded but not asked to schedule, or asked for another program, it
// leaves every call to the C library: the programs run as ever, their
// threads side by side.
TEST(Scheduler, ChangesNothingWhenNotAsked)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const std::vector<std::pair<std::string, std::string>> idle[] = {
        {{"LD_PRELOAD", child::scheduler_library()}},
        {{"LD_PRELOAD", child::scheduler_library()},
         {suite::variable::schedule, "random"},
         {suite::variable::schedule_only, "another-program"}},
    };
    const std::pair<const char *, size_t> lines[] = {{"stockroom", 400}, {"muster", 10},   {"pairmeet", 4},
                                                     {"tallylatch", 3},  {"tallygate", 3}, {"tallyloose", 3}};
    for (const auto &env : idle) {
        for (const auto &[program, count] : lines) {
            child::Result result = child::run({.program = child::program(program), .env = env});
            EXPECT_TRUE(child::clean(result)) << program;
            EXPECT_EQ(trace::lines(result.out).size(), count) << program;
        }
    }
}

// ---- every schedule ---------------------------------------------------------

// The explorer on PATH (given ARGUMENTS), as tools/schedule --all runs
// it, checked against the rules of NAME (none when empty), its replay
// command "replay SCHEDULE".
child::Options explore(const std::string &path, const std::string &name, std::vector<std::string> more,
                       const std::vector<std::string> &arguments = {})
{
    std::vector<std::string> args = {"--library", child::scheduler_library(), "--replay-command", "replay SCHEDULE"};
    if (!name.empty()) {
        args.insert(args.end(), {"--name", name});
    }
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--", path});
    args.insert(args.end(), arguments.begin(), arguments.end());
    return {.program = child::build_dir() + "/engine/explorer", .args = args, .timeout = std::chrono::seconds(120)};
}

// The correct programs keep every rule in every schedule of their bounded
// space, and the counts are the same however many runs are made at once:
// the same on any machine.
TEST(EverySchedule, TheCorrectProgramsKeepEveryRuleWithTheSameCountsEverywhere)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    struct Space {
        const char *program;
        const char *bound;  // empty: none
        const char *counts;
        std::vector<const char *> jobs;  // runs made at once
    };
    const Space spaces[] = {
        {"pairmeet", "", "42 schedules run (with no bound), 4 distinct traces, in ", {"1", "4"}},
        {"stockroom", "1", "2909 schedules run (with at most 1 preemption), 298 distinct traces, in ", {"1", "4"}},
        {"muster", "0", "9576 schedules run (with at most 0 preemptions), 2880 distinct traces, in ", {"2"}},
    };
    for (const Space &space : spaces) {
        for (const char *jobs : space.jobs) {
            std::vector<std::string> more = {"--jobs", jobs};
            if (*space.bound != '\0') {
                more.insert(more.end(), {"--preemptions", space.bound});
            }
            child::Result result = child::run(explore(child::instrumented(space.program), space.program, more));
            EXPECT_TRUE(child::ended(result, 0)) << space.program << ": " << child::describe(result);
            EXPECT_NE(result.out.find(space.counts), std::string::npos) << space.counts << "\n" << result.out;
            EXPECT_TRUE(result.out.ends_with(" s\nevery schedule kept every rule\n")) << result.out;
        }
    }
}

// A search space of the two tests below: a program, and a bound.
struct Space {
    std::string path;
    const char *name;              // the suite's program, for its rules; empty for none
    const char *bound;             // empty: none
    const char *counts = "";       // what the reduction ran, for a correct program
    const char *merged = nullptr;  // the bound of the merging's search, if not the same
    std::vector<std::string> arguments = {};
    bool once = false;  // each order of steps the merging's search met, run once by the reduction
};

// The orders of steps a search met (explorer --orders): each with the runs
// that had it.
std::map<std::string, long> orders_in(const std::string &file)
{
    std::map<std::string, long> orders;
    for (const std::string &line : trace::lines(child::read_file(file))) {
        size_t space = line.find(' ');
        orders[line.substr(0, space)] = std::strtol(line.c_str() + space + 1, nullptr, 10);
    }
    return orders;
}

// The merging of states met before leaves out no trace: small programs of
// two and three threads, explored with it and without it (then every
// schedule there is, within the bound), give the same distinct traces, and
// a broken twin the same first failure, with the same fewest preemptions.
TEST(EverySchedule, TheMergingLeavesOutNoTrace)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string fixtures = child::build_dir() + "/fixtures/instrumented/bin/";
    const Space spaces[] = {
        {child::instrumented("pairmeet"), "pairmeet", ""},
        {child::instrumented("stockroom"), "stockroom", "1"},
        {fixtures + "duo", "", ""},
        {fixtures + "trio", "", "1"},
        {fixtures + "duo-broken", "", ""},
        {fixtures + "stores-broken", "", "1"},
    };
    std::string dir = child::make_temp_dir();
    for (const Space &space : spaces) {
        child::Result results[2];
        std::string traces[2];
        for (int merging = 0; merging < 2; merging++) {
            std::string file = dir + "/traces" + std::to_string(merging);
            std::vector<std::string> more = {"--traces", file, "--time", "100"};
            if (merging == 0) {
                more.emplace_back("--no-merging");
            }
            if (*space.bound != '\0') {
                more.insert(more.end(), {"--preemptions", space.bound});
            }
            results[merging] = child::run(explore(space.path, space.name, more));
            traces[merging] = child::read_file(file);
        }
        EXPECT_EQ(results[1].status, results[0].status) << space.path << "\n"
                                                        << results[1].out << "\n"
                                                        << results[0].out;
        EXPECT_FALSE(traces[1].empty()) << space.path << ": " << child::describe(results[1]);
        EXPECT_EQ(traces[1], traces[0]) << space.path;
        EXPECT_EQ(results[1].out.find("stopped at"), std::string::npos) << results[1].out;
        EXPECT_EQ(results[0].out.find("stopped at"), std::string::npos) << results[0].out;
        if (results[0].status != 0) {
            std::string first = "\nthe first failing schedule has ";
            EXPECT_EQ(trace::lines(results[1].out.substr(results[1].out.find(first) + 1))[0],
                      trace::lines(results[0].out.substr(results[0].out.find(first) + 1))[0]);
        }
    }
    child::remove_tree(dir);
}

// The reduction runs one schedule for each trace and leaves none out:
// explored by it and by the merging of states (held to every schedule
// above), small programs give the same distinct traces, and broken ones
// fail the same way with as few preemptions; its counts are the same
// however many runs are made at once. One of them is the classic signal
// given before anyone waits, whose deadlock hangs on a race that reaches
// back to a branch with fewer preemptions than the run that found it.
TEST(EverySchedule, TheReductionLeavesOutNoTrace)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string fixtures = child::build_dir() + "/fixtures/instrumented/bin/";
    std::vector<Space> spaces = {
        {child::instrumented("pairmeet"),
         "pairmeet",
         "",
         "\n4 schedules run (with no bound), 4 distinct traces, in ",
         nullptr,
         {},
         true},
        {child::instrumented("stockroom"),
         "stockroom",
         "1",
         "\n600 schedules run (with at most 1 preemption), 298 distinct traces, in ",
         nullptr,
         {},
         true},
        // Every order of the three threads' passing shows within one
        // preemption already: the merging's search with no bound takes
        // seconds more for the same traces.
        {fixtures + "trio", "", "", "\n12 schedules run (with no bound), 6 distinct traces, in ", "1"},
        {fixtures + "trio", "", "1", "\n48 schedules run (with at most 1 preemption), 6 distinct traces, in "},
        {fixtures + "duo-broken", "", "", ""},
        {fixtures + "trio-broken", "", "1", ""},
        {child::classic("one-condition", true), "", "", ""},
        // Spins: a thread that loads what it loaded before, nothing new
        // to it since, turns once more in its spin, and that is no new
        // trace. Explored to the end with no bound, where the merging's
        // search gets no further than a few preemptions in a minute.
        {fixtures + "handoff", "", "", "\n1 schedule run (with no bound), 1 distinct trace, in ", "1", {}, true},
        {fixtures + "handoff-broken", "", "", ""},
        // A spin's first turn, ended by the one store it waited for, wakes
        // no thread asleep on that store: had the store come first, the
        // first turn would have been the end, the same trace. Without
        // that, the search made 96 runs here, and 79 of Peterson's below.
        {fixtures + "alternation", "", "", "\n66 schedules run (with no bound), 6 distinct traces, in ", "1"},
        {fixtures + "alternation-broken", "", "", ""},
        // Blind stores of one value commute: four writers each set two
        // marks, and each writer's pair comes before the reader's first
        // look, between its looks or after them: 81 traces, one run each.
        // With the orders of the writers' stores told apart, 6576 runs.
        {fixtures + "marks", "", "", "\n81 schedules run (with no bound), 3 distinct traces, in ", "1"},
        {fixtures + "marks-broken", "", "", ""},
        // Four diners, made in a loop, each trace run once: where a run
        // may switch at no cost it takes a thread awake, not one asleep
        // since it branched, and a race whose other order a sleeper stands
        // for adds no branch. Every output shows with no preemption
        // already.
        {fixtures + "diners", "", "", "\n24 schedules run (with no bound), 24 distinct traces, in ", "0"},
        // Its broken twin, told not to pause: with no bound a thread asleep
        // stands for runs of any preemptions, and the deadlock is met first
        // in a schedule of three. The search bounded below it finds one.
        {fixtures + "diners-broken", "", "", "", nullptr, {"at once"}},
        {fixtures + "spinlock-broken", "", "", ""},
        {fixtures + "peterson-broken", "", "", ""},
        {child::classic("peterson", true),
         "",
         "",
         "\n71 schedules run (with no bound), 1 distinct trace, in ",
         "2",
         {"2"}},
        {child::classic("dekker", true),
         "",
         "3",
         "\n42 schedules run (with at most 3 preemptions), 1 distinct trace, in ",
         nullptr,
         {"1"}},
    };
    // A gate of two lets two in at once: a wait that leaves a unit for the
    // next commutes with the post before it, and the lost update shows.
    if (missing_mistake("tallygate-semaphore-at-2").empty()) {
        spaces.push_back({instrumented_mistake("tallygate-semaphore-at-2"), "tallygate", "", ""});
    }
    std::string dir = child::make_temp_dir();
    for (const Space &space : spaces) {
        auto search = [&](const std::string &file, const char *bound, std::vector<std::string> more) {
            more.insert(more.end(), {"--traces", file, "--orders", file + ".orders", "--time", "100"});
            if (*bound != '\0') {
                more.insert(more.end(), {"--preemptions", bound});
            }
            return child::run(explore(space.path, space.name, more, space.arguments));
        };
        child::Result merged =
            search(dir + "/merged", space.merged != nullptr ? space.merged : space.bound, {"--jobs", "2"});
        child::Result reduced = search(dir + "/reduced", space.bound, {"--reduction", "--jobs", "1"});
        child::Result two = search(dir + "/two", space.bound, {"--reduction", "--jobs", "2"});
        EXPECT_EQ(reduced.status, merged.status) << space.path << "\n" << reduced.out << "\n" << merged.out;
        EXPECT_EQ(reduced.out.find("stopped at"), std::string::npos) << reduced.out;
        if (merged.status == 0) {
            EXPECT_EQ(child::read_file(dir + "/reduced"), child::read_file(dir + "/merged")) << space.path;
            EXPECT_NE(reduced.out.find(space.counts), std::string::npos) << space.path << "\n" << reduced.out;
            EXPECT_NE(two.out.find(space.counts), std::string::npos) << space.path << "\n" << two.out;
            // Within the same bound, every order of steps the reduction
            // ran, the merging's search met too; on the programs marked
            // so, it met every one, once. (Where memory lies elsewhere in
            // some schedules, or a spin over two places shows more turns,
            // one trace is several orders, and the merging meets more.)
            std::map<std::string, long> all = orders_in(dir + "/merged.orders");
            std::map<std::string, long> once = orders_in(dir + "/reduced.orders");
            EXPECT_EQ(orders_in(dir + "/two.orders"), once) << space.path;
            for (const auto &[order, runs] : once) {
                EXPECT_TRUE(space.merged != nullptr || all.contains(order)) << space.path << ": " << order;
                EXPECT_TRUE(!space.once || runs == 1) << space.path << ": " << order << " " << runs;
            }
            EXPECT_TRUE(!space.once || once.size() == all.size()) << space.path << ": " << once.size();
        } else {
            std::string first = "\nthe first failing schedule has ";
            size_t at = merged.out.find(first);
            ASSERT_NE(at, std::string::npos) << merged.out;
            std::string fewest = merged.out.substr(at, merged.out.find(':', at) - at);
            EXPECT_NE(reduced.out.find(fewest + ":"), std::string::npos) << space.path << "\n" << reduced.out;
        }
    }
    child::remove_tree(dir);
}

// PATH with ARGUMENTS searched by every schedule and by trace (the traces
// written in DIR): each ends with every trace kept, both meet the same
// distinct traces, and the search by trace prints COUNTS, when given. The
// traces, for what a test asks of them besides.
std::string expect_the_same_traces(const std::string &dir, const std::string &path,
                                   const std::vector<std::string> &arguments, const char *counts = nullptr)
{
    std::string file = dir + "/traces";
    std::string traces[2];
    for (int by_trace = 0; by_trace < 2; by_trace++) {
        std::vector<std::string> more = {"--traces", file};
        if (by_trace == 1) {
            more.emplace_back("--reduction");
        }
        child::Result result = child::run(explore(path, "", more, arguments));
        traces[by_trace] = child::read_file(file);
        EXPECT_TRUE(child::ended(result, 0)) << path << ": " << child::describe(result);
        EXPECT_TRUE(by_trace == 0 || counts == nullptr || result.out.find(counts) != std::string::npos)
            << counts << result.out;
    }
    EXPECT_EQ(traces[1], traces[0]) << path << " " << testing::PrintToString(arguments);
    return traces[0];
}

// What the spin rule takes for granted: a thread whose loads read what
// they read before is where it was. A loop that counts its turns, built
// so that each turn loads at one instruction, belies it: by trace, of its
// five endings (it saw the flag after 0 to 3 turns, or gave up) only the
// first turn's, the last's and the giving up show.
TEST(EverySchedule, ByTraceTheTurnsOfASpinAreNotToldApart)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "turns", R"(#include <pthread.h>
#include <stdio.h>
static volatile int flag;
static void *waiter(void *arg)
{
    int turns = 0;
    while (turns < 3 && !flag) {
        turns++;
    }
    printf(flag ? "saw it after %d turns\n" : "gave up after %d turns\n", turns);
    return arg;
}
int main(void)
{
    pthread_t w;
    pthread_create(&w, NULL, waiter, NULL);
    flag = 1;
    return pthread_join(w, NULL);
}
)"));
    std::string program = dir + "/turns";
    size_t endings[2] = {};
    for (int by_trace = 0; by_trace < 2; by_trace++) {
        std::string file = dir + "/traces" + std::to_string(by_trace);
        std::vector<std::string> more = {"--traces", file};
        if (by_trace == 1) {
            more.emplace_back("--reduction");
        }
        child::Result result = child::run(explore(program, "", more));
        EXPECT_TRUE(child::ended(result, 0)) << child::describe(result);
        endings[by_trace] = trace::lines(child::read_file(file)).size();
    }
    EXPECT_EQ(endings[0], 5U);
    EXPECT_EQ(endings[1], 3U);
    child::remove_tree(dir);
}

// The virtual clock jumps only when nobody can go on, so a thread that
// wakes later comes after all that was done before: by trace, the order
// the sleeps fix is run once, and a tie (both wake at one jump) still
// shows both orders. The merging's search is the reference. Each thread
// sleeps, then writes its letter under a lock; the first may hold the
// lock while it sleeps, as in the classic check-then-use, whose fix is
// the last case.
TEST(EverySchedule, ByTraceWhatTheClockOrdersIsRunOnce)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "sleeps", R"(#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static char order[3];
static int count;
static int holds;
static void *sleeper(void *arg)
{
    const char *how = arg;
    if (holds && how[0] == 'a') {
        pthread_mutex_lock(&guard);
        usleep(atoi(how + 1) * 1000);
    } else {
        usleep(atoi(how + 1) * 1000);
        pthread_mutex_lock(&guard);
    }
    order[count++] = how[0];
    pthread_mutex_unlock(&guard);
    return NULL;
}
int main(int argc, char **argv)
{
    holds = argc > 3;
    pthread_t a;
    pthread_t b;
    pthread_create(&a, NULL, sleeper, argv[1]);
    pthread_create(&b, NULL, sleeper, argv[2]);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    printf("%s\n", order);
    return 0;
}
)"));
    std::string program = dir + "/sleeps";
    struct Case {
        std::string path;
        std::vector<std::string> arguments;
        const char *counts;  // by trace
    };
    const Case cases[] = {
        {program, {"a1", "b2"}, "\n1 schedule run (with no bound), 1 distinct trace, "},
        {program, {"a2", "b1"}, "\n1 schedule run (with no bound), 1 distinct trace, "},
        {program, {"a1", "b1"}, "\n2 schedules run (with no bound), 2 distinct traces, "},
        {program, {"a2", "b1", "holds"}, "\n1 schedule run (with no bound), 1 distinct trace, "},
        {child::classic("check-then-use-fixed", true), {}, "\n1 schedule run (with no bound), 1 distinct trace, "},
    };
    for (const Case &c : cases) {
        expect_the_same_traces(dir, c.path, c.arguments, c.counts);
    }
    child::remove_tree(dir);
}

// A read-modify-write that leaves the value as it was only reads the
// place. Dekker's lock, each entry noting who entered, after how many
// backings off, and whether the other's flag was up: with its stores made
// exchanges, the search by trace meets the same 140 outcomes as with
// plain stores. Taken as writes, the exchanges that set what was set
// already are first turns of spins that write, and their races left out
// lose outcomes (92 of the 140).
TEST(EverySchedule, ByTraceAnExchangeThatChangesNothingOnlyReads)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "dekker", R"(#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static volatile int flag[2];
static volatile int turn;
static volatile int count;
static int entries[8];
static int backoffs[2];
static int exchanges;
static void set(volatile int *place, int value)
{
    if (exchanges) {
        __atomic_exchange_n(place, value, __ATOMIC_SEQ_CST);
    } else {
        *place = value;
    }
}
static void lock(int me)
{
    set(&flag[me], 1);
    while (flag[1 - me] == 1) {
        if (turn != me) {
            flag[me] = 0;
            backoffs[me]++;
            while (turn != me) {
            }
            set(&flag[me], 1);
        }
    }
}
static void *body(void *arg)
{
    int me = *(int *)arg;
    for (int round = 0; round < 2; round++) {
        lock(me);
        entries[count] = me * 10 + backoffs[me] + 100 * flag[1 - me];
        count = count + 1;
        set(&turn, 1 - me);
        flag[me] = 0;
    }
    return NULL;
}
int main(int argc, char **argv)
{
    exchanges = argc > 1 && strcmp(argv[1], "exchanges") == 0;
    static int ids[2] = {0, 1};
    pthread_t t[2];
    for (int k = 0; k < 2; k++) {
        pthread_create(&t[k], NULL, body, &ids[k]);
    }
    for (int k = 0; k < 2; k++) {
        pthread_join(t[k], NULL);
    }
    for (int k = 0; k < count; k++) {
        printf("%d ", entries[k]);
    }
    printf("count %d\n", count);
    return 0;
}
)"));
    std::string traces[2];
    const char *ways[] = {"stores", "exchanges"};
    for (int k = 0; k < 2; k++) {
        child::Result result =
            child::run(explore(dir + "/dekker", "", {"--reduction", "--traces", dir + "/traces"}, {ways[k]}));
        EXPECT_TRUE(child::ended(result, 0)) << child::describe(result);
        traces[k] = child::read_file(dir + "/traces");
    }
    EXPECT_EQ(trace::lines(traces[0]).size(), 140U);
    EXPECT_EQ(traces[1], traces[0]);
    child::remove_tree(dir);
}

// With a bound there are no sleepers: where a race's other order could
// begin with several threads, the race's own is asked for. Another may
// need more preemptions than the bound to lead there. Three threads at a
// gate of two and one that opens it, each noting itself: the waiters
// stood for the opener, and within no preemption the search by trace met
// 6 of the 18 orders (within one, 18 of 24). Three threads that set a
// flag with an exchange and one that asserts it set: the setters stood
// for the asserting thread, and by trace it never failed within a bound
// (with none, it failed first with 3 preemptions, not 0).
TEST(EverySchedule, ByTraceWithABoundARaceAsksForItsOwnThread)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "gate", R"(#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
static sem_t gate;
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static char order[5];
static int count;
static void note(char who)
{
    pthread_mutex_lock(&guard);
    order[count++] = who;
    pthread_mutex_unlock(&guard);
}
static void *waiter(void *arg)
{
    sem_wait(&gate);
    note(*(const char *)arg);
    return NULL;
}
static void *opener(void *arg)
{
    sem_post(&gate);
    note('o');
    return arg;
}
int main(void)
{
    sem_init(&gate, 0, 2);
    pthread_t t[4];
    pthread_create(&t[0], NULL, waiter, "a");
    pthread_create(&t[1], NULL, waiter, "b");
    pthread_create(&t[2], NULL, waiter, "c");
    pthread_create(&t[3], NULL, opener, NULL);
    for (int k = 0; k < 4; k++) {
        pthread_join(t[k], NULL);
    }
    printf("%s\n", order);
    return 0;
}
)"));
    for (const char *bound : {"0", "1"}) {
        std::string traces[2];
        for (int by_trace = 0; by_trace < 2; by_trace++) {
            std::vector<std::string> more = {"--preemptions", bound, "--traces", dir + "/traces"};
            if (by_trace == 1) {
                more.emplace_back("--reduction");
            }
            child::Result result = child::run(explore(dir + "/gate", "", more));
            EXPECT_TRUE(child::ended(result, 0)) << child::describe(result);
            traces[by_trace] = child::read_file(dir + "/traces");
        }
        EXPECT_EQ(trace::lines(traces[0]).size(), std::string(bound) == "0" ? 18U : 24U) << traces[0];
        EXPECT_EQ(traces[1], traces[0]) << bound;
    }
    ASSERT_TRUE(child::built(dir, "flag", R"(#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>
static atomic_int flag;
static void *setter(void *arg)
{
    atomic_exchange(&flag, 1);
    return arg;
}
static void *checker(void *arg)
{
    assert(atomic_load(&flag) == 1);
    return arg;
}
int main(void)
{
    pthread_t t[4];
    for (int k = 0; k < 3; k++) {
        pthread_create(&t[k], NULL, setter, NULL);
    }
    pthread_create(&t[3], NULL, checker, NULL);
    for (int k = 0; k < 4; k++) {
        pthread_join(t[k], NULL);
    }
    return 0;
}
)"));
    for (const char *bound : {"", "0", "1"}) {
        std::vector<std::string> more = {"--reduction"};
        if (*bound != '\0') {
            more.insert(more.end(), {"--preemptions", bound});
        }
        child::Result result = child::run(explore(dir + "/flag", "", more));
        EXPECT_TRUE(child::ended(result, suite::status::assertion)) << child::describe(result);
        EXPECT_NE(result.out.find("\nthe first failing schedule has 0 preemptions: ASSERTION: "), std::string::npos)
            << bound << "\n"
            << result.out;
    }
    child::remove_tree(dir);
}

// Two blind stores of one value (neither thread had loaded the place since
// its own last store) leave the same memory in either order, and neither
// loses an update: one trace. Stores of two values do not commute, and
// neither does a store of the same value after its thread's load: a store
// by another thread between the two is a lost update, though the value
// stays the same. Were that store taken for a blind one, the search by
// trace would run the order where nothing is lost alone.
TEST(EverySchedule, ByTraceBlindStoresOfOneValueCommuteAndNoOthers)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "values", R"(#include <pthread.h>
#include <stdio.h>
static int x;
static void *one(void *arg)
{
    x = 1;
    return arg;
}
static void *two(void *arg)
{
    x = 2;
    return arg;
}
static void *looker(void *arg)
{
    int first = x;
    int then = x;
    printf("saw %d, then %d\n", first, then);
    return arg;
}
int main(void)
{
    pthread_t t[4];
    pthread_create(&t[0], NULL, one, NULL);
    pthread_create(&t[1], NULL, one, NULL);
    pthread_create(&t[2], NULL, two, NULL);
    pthread_create(&t[3], NULL, looker, NULL);
    for (int k = 0; k < 4; k++) {
        pthread_join(t[k], NULL);
    }
    printf("x is %d\n", x);
    return 0;
}
)"));
    // 60 runs with the two stores of 1 in either order.
    expect_the_same_traces(dir, dir + "/values", {}, "\n48 schedules run (with no bound), 13 distinct traces, in ");
    ASSERT_TRUE(child::built(dir, "again", R"(#include <pthread.h>
#include <stdio.h>
static int x;
static void *looks_first(void *arg)
{
    int seen = x;
    x = 1;
    printf("saw %d\n", seen);
    return arg;
}
static void *sets(void *arg)
{
    x = 1;
    return arg;
}
int main(void)
{
    pthread_t t[2];
    pthread_create(&t[0], NULL, looks_first, NULL);
    pthread_create(&t[1], NULL, sets, NULL);
    pthread_join(t[0], NULL);
    pthread_join(t[1], NULL);
    return 0;
}
)"));
    child::Result lost = child::run(explore(dir + "/again", "", {"--reduction"}));
    EXPECT_TRUE(child::ended(lost, suite::status::broken)) << child::describe(lost);
    EXPECT_NE(lost.out.find("\nthe first failing schedule has 1 preemption: LOST UPDATE: "), std::string::npos)
        << lost.out;
    child::remove_tree(dir);
}

// A spin that comes round to a load it made before, having seen nothing
// new since, was a turn that changed nothing: a store between the two
// loads is met by the later one, and its race with the earlier one adds
// no run (this took Peterson's lock of two rounds, in the test above,
// from 677 runs to 133). The races of the spin's last load of each place
// stay: a waiter on either of two flags, each raised by a thread of its
// own, may leave by either, by trace too. Were the race of each load made
// again left out instead, by trace the waiter would leave by one alone.
TEST(EverySchedule, ByTraceASpinThatCameRoundIsNoRaceOfItsOwn)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "either", R"(#include <pthread.h>
#include <stdio.h>
static volatile int p;
static volatile int q;
static void *waiter(void *arg)
{
    int a = 0;
    int b = 0;
    while (!(a = p) && !(b = q)) {
    }
    printf("p %d, q %d\n", a, b);
    return arg;
}
static void *raise_p(void *arg)
{
    p = 1;
    return arg;
}
static void *raise_q(void *arg)
{
    q = 1;
    return arg;
}
int main(void)
{
    void *(*bodies[3])(void *) = {waiter, raise_q, raise_p};
    pthread_t t[3];
    for (int k = 0; k < 3; k++) {
        pthread_create(&t[k], NULL, bodies[k], NULL);
    }
    for (int k = 0; k < 3; k++) {
        pthread_join(t[k], NULL);
    }
    return 0;
}
)"));
    std::string traces = expect_the_same_traces(dir, dir + "/either", {});
    EXPECT_EQ(trace::lines(traces).size(), 2U) << traces;
    child::remove_tree(dir);
}

// A spin waits on the places it loads in its turns, not on those its
// thread loaded before it began: a sequence lock's reader that saw the
// writer's data change, and the count go odd, spins on the count alone.
// Were the data counted as places of its spin, the reader would never be
// seen to wait, and a schedule within two preemptions would spin until
// the run was stopped.
TEST(EverySchedule, ASpinWaitsOnTheLoadsOfItsTurnsOnly)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "seqlock", R"(#include <pthread.h>
#include <stdio.h>
static volatile unsigned count;
static volatile int a;
static volatile int b;
static void *writer(void *arg)
{
    for (int k = 1; k <= 2; k++) {
        count++;
        a = k;
        b = k;
        count++;
    }
    return arg;
}
static void *reader(void *arg)
{
    int x;
    int y;
    unsigned seen;
    do {
        do {
            seen = count;
        } while (seen & 1);
        x = a;
        y = b;
    } while (count != seen);
    printf("%d %d\n", x, y);
    return arg;
}
int main(void)
{
    void *(*bodies[2])(void *) = {writer, reader};
    pthread_t t[2];
    for (int k = 0; k < 2; k++) {
        pthread_create(&t[k], NULL, bodies[k], NULL);
    }
    for (int k = 0; k < 2; k++) {
        pthread_join(t[k], NULL);
    }
    return 0;
}
)"));
    for (const char *how : {"--reduction", "--no-merging"}) {
        child::Result result = child::run(explore(dir + "/seqlock", "", {how, "--preemptions", "2"}));
        EXPECT_TRUE(child::ended(result, 0)) << how << ": " << child::describe(result);
    }
    child::remove_tree(dir);
}

// A thread made without attributes in a search has the stack it has
// outside one, of the C library's default size, deep enough to use: the
// first threads of each run take stacks the server mapped once, the rest
// their own. Twelve threads made in a loop check theirs.
TEST(EverySchedule, AThreadHasTheStackItHasOutsideTheSearch)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "stacks", R"(#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
enum { threads = 12 };
static size_t sizes[threads];
static void *body(void *arg)
{
    pthread_attr_t mine;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &mine);
    pthread_attr_getstacksize(&mine, &size);
    pthread_attr_destroy(&mine);
    volatile char deep[2 << 20];
    memset((char *)deep, 1, sizeof deep);
    sizes[(long)arg] = size + deep[0] - 1;
    return NULL;
}
int main(void)
{
    pthread_attr_t defaults;
    size_t size = 0;
    pthread_getattr_default_np(&defaults);
    pthread_attr_getstacksize(&defaults, &size);
    pthread_t t[threads];
    for (long k = 0; k < threads; k++) {
        pthread_create(&t[k], NULL, body, (void *)k);
    }
    int alike = 0;
    for (long k = 0; k < threads; k++) {
        pthread_join(t[k], NULL);
        alike += sizes[k] == size;
    }
    printf("%d of %d threads have a stack of the default size\n", alike, threads);
    return alike == threads ? 0 : 1;
}
)"));
    child::Result result = child::run(explore(dir + "/stacks", "", {"--reduction"}));
    EXPECT_TRUE(child::ended(result, 0)) << child::describe(result);
    child::remove_tree(dir);
}

// A run's files are written over by a later run, once read, unless a
// process the run started still has them. Here each run leaves a shell
// behind that prints a line if its output file is emptied after the run
// wrote it, as only a later run given the same files would (it gives up
// after a second): the line would show in that run's output, one distinct
// trace more. And the program leaves a process behind before its first
// thread, in the process that serves the runs, which has the explorer's
// pipes too and outlives the search: the search ends with the server all
// the same.
TEST(EverySchedule, WhatARunLeftBehindWritesIntoNoOtherRun)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "behind", R"(#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static int total;
static void *add(void *arg)
{
    pthread_mutex_lock(&guard);
    total++;
    pthread_mutex_unlock(&guard);
    return arg;
}
int main(void)
{
    if (system("sleep 300 &") != 0) {
        return 1;
    }
    pthread_t t[3];
    for (int k = 0; k < 3; k++) {
        pthread_create(&t[k], NULL, add, NULL);
    }
    if (system("(until [ -s /dev/stdout ]; do sleep 0.02; done; k=0;"
               " while [ -s /dev/stdout ]; do k=$((k + 1)); [ $k -le 20 ] || exit; sleep 0.05; done;"
               " echo late) &") != 0) {
        return 1;
    }
    for (int k = 0; k < 3; k++) {
        pthread_join(t[k], NULL);
    }
    printf("total %d\n", total);
    return 0;
}
)"));
    // Runs enough to outlast the first shells; the last shells outlive
    // the search too, and the helper ends them.
    child::Result result =
        child::run(explore(dir + "/behind", "", {"--preemptions", "1", "--traces", dir + "/traces"}));
    EXPECT_EQ(result.status, 0) << child::describe(result);
    std::string traces = child::read_file(dir + "/traces");
    EXPECT_EQ(trace::lines(traces).size(), 1U) << traces;
    child::remove_tree(dir);
}

// A run the server cannot fork stops the search at once, with the reason:
// its end is not waited for, which would be for ever, and the runs under
// way with it are ended.
TEST(EverySchedule, ARunThatCannotBeMadeStopsTheSearchAndSaysWhy)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    if (const char *lacking = child::faults_unavailable()) {
        GTEST_SKIP() << lacking;
    }
    // The program loads the fault library after the scheduler, whose
    // server forks through it; the third fork fails.
    std::vector<std::string> program = {
        std::string(suite::variable::schedule_only) + "=pairmeet", std::string(suite::setting::faults) + "=fork=3",
        "LD_PRELOAD=" + child::scheduler_library() + ":" + child::fault_library(), child::instrumented("pairmeet")};
    for (const char *jobs : {"1", "4"}) {
        child::Result result = child::run(explore("/usr/bin/env", "pairmeet", {"--jobs", jobs}, program));
        EXPECT_EQ(result.status, 3) << child::describe(result);
        EXPECT_NE(result.out.find("the program stopped serving runs after 2 schedules: cannot make a run: "
                                  "Resource temporarily unavailable\n"),
                  std::string::npos)
            << child::describe(result);
    }
}

// Each threaded mistake of the gallery is found with the fewest
// preemptions its header states, and the schedule printed replays its run
// byte for byte, every time; by trace too, with the same fewest
// preemptions and a schedule that fails again as it did.
class SimplestFailure : public testing::TestWithParam<const char *> {};

TEST_P(SimplestFailure, HasTheFewestPreemptionsAndReplaysByteForByte)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string name = GetParam();
    SKIP_WITHOUT_MISTAKE(name);
    std::string header = child::read_file(child::source("mistakes/" + name + ".patch"));
    std::string program = name.substr(0, name.find('-'));
    size_t field = header.find("\nEvery schedule: the simplest failing one has ");
    ASSERT_NE(field, std::string::npos) << name << ": its header states no fewest preemptions";
    std::string states = header.substr(field + 46, header.find('\n', field + 1) - field - 46);
    bool spurious = states.find("with spurious wake-ups") != std::string::npos;
    std::string preemptions = states.substr(0, states.find(','));

    std::vector<std::string> more = {"--time", "60"};
    if (spurious) {
        more.emplace_back("--spurious");
    }
    child::Result found = child::run(explore(instrumented_mistake(name), program, more));
    EXPECT_FALSE(child::ended(found, 0)) << name << ": not found\n" << found.out;
    EXPECT_NE(found.out.find("\nthe first failing schedule has " + preemptions + ": "), std::string::npos)
        << preemptions << "\n"
        << found.out;
    EXPECT_NE(found.out.find("\nschedule: the story of this run"), std::string::npos) << found.out;
    // A rule broken at a line: the story leads with who wrote it and what
    // let it.
    size_t at_line = found.out.find("): line ");
    if (at_line != std::string::npos && found.out.find(": BROKEN rule ") != std::string::npos) {
        long line = std::strtol(found.out.c_str() + at_line + 8, nullptr, 10);
        EXPECT_NE(found.out.find("\n  line " + std::to_string(line) + " was written by "), std::string::npos)
            << found.out;
    }
    // The replay of the schedule a search gave fails as the explored run
    // did: the same end, or a rule broken, or an update lost.
    auto replay_of = [&](const child::Result &search) {
        size_t at = search.out.find("\nreplay it: replay ");
        EXPECT_NE(at, std::string::npos) << search.out;
        std::string schedule =
            at == std::string::npos ? "" : search.out.substr(at + 19, search.out.find('\n', at + 1) - at - 19);
        EXPECT_FALSE(schedule.empty() || schedule == "''") << "a schedule string is never empty: " << search.out;
        return child::Options{.program = "/usr/bin/setarch",
                              .args = {"-R", instrumented_mistake(name)},
                              .env = {{"LD_PRELOAD", child::scheduler_library()},
                                      {suite::variable::schedule, "replay"},
                                      {suite::variable::replay, schedule},
                                      {suite::variable::spurious, spurious ? "1" : "0"}}};
    };
    auto fails_as = [&](const child::Result &search, const child::Result &replayed) {
        if (search.status == 95) {
            rules::Observed observed;
            bool broken = !rules::check_run(program, replayed, true, observed).kept();
            EXPECT_TRUE(broken || observed.lost > 0) << name << ": the replay keeps the rules\n" << replayed.out;
        } else {
            EXPECT_EQ(replayed.status, search.status) << name << ": " << child::describe(replayed);
        }
    };
    ASSERT_NE(found.out.find("\nreplay it: replay "), std::string::npos) << found.out;
    child::Options replay = replay_of(found);
    child::Result first = child::run(replay);
    fails_as(found, first);
    int same = 0;
    int replays = child::runs(100);
    for (int k = 0; k < replays; k++) {
        child::Result again = child::run(replay);
        same += again.out == first.out && again.err == first.err && again.status == first.status &&
                        again.signal == first.signal
                    ? 1
                    : 0;
    }
    EXPECT_EQ(same, replays) << name << ": " << same << " of " << replays << " replays gave the same run";

    // By trace: the same fewest preemptions, and a schedule that replays.
    more.emplace_back("--reduction");
    child::Result by_trace = child::run(explore(instrumented_mistake(name), program, more));
    EXPECT_NE(by_trace.out.find("\nthe first failing schedule has " + preemptions + ": "), std::string::npos)
        << preemptions << " (by trace)\n"
        << by_trace.out;
    ASSERT_NE(by_trace.out.find("\nreplay it: replay "), std::string::npos) << by_trace.out;
    fails_as(by_trace, child::run(replay_of(by_trace)));
}

INSTANTIATE_TEST_SUITE_P(Gallery, SimplestFailure,
                         testing::Values("muster-count-outside-lock", "muster-last-arrival-early",
                                         "muster-no-post-after-wait", "pairmeet-wait-before-post",
                                         "stockroom-count-outside-lock", "stockroom-if-libre", "stockroom-if-plein",
                                         "stockroom-missing-signal", "stockroom-print-after-unlock",
                                         "stockroom-wrong-condition", "tallygate-semaphore-at-2",
                                         "tallylatch-load-before-lock", "tallylatch-no-lock"),
                         [](const testing::TestParamInfo<const char *> &info) { return test_name(info.param); });

// Where the space is too big (the counter's 60000 accesses), the lost
// update still comes out among the first schedules with one preemption; a
// search stopped by its time limit says how far it got, and never claims
// every schedule, nor by trace with no bound every trace within a level.
TEST(EverySchedule, FindsTheCountersLostUpdateAtOnceAndStopsHonestly)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    child::Result lost = child::run(explore(child::instrumented("tallyloose"), "tallyloose", {"--time", "60"}));
    EXPECT_TRUE(child::ended(lost, 95)) << child::describe(lost);
    EXPECT_NE(lost.out.find("\nthe first failing schedule has 1 preemption: LOST UPDATE: it lost 1 update"),
              std::string::npos)
        << lost.out;
    EXPECT_NE(lost.out.find(": a lost update, wiping out those 10000 stores\n"), std::string::npos) << lost.out;
    size_t counted = lost.out.find(" schedules run, ");
    ASSERT_NE(counted, std::string::npos) << lost.out;
    size_t start = lost.out.rfind('\n', counted) + 1;
    EXPECT_LE(std::strtol(lost.out.c_str() + start, nullptr, 10), 100) << lost.out;

    child::Result stopped =
        child::run(explore(child::instrumented("muster"), "muster", {"--preemptions", "2", "--time", "2"}));
    EXPECT_TRUE(child::ended(stopped, 97)) << "a search cut short is no pass: " << child::describe(stopped);
    EXPECT_NE(stopped.out.find("\nstopped at the time limit of 2 s: "), std::string::npos) << stopped.out;
    EXPECT_TRUE(stopped.out.ends_with("; none broke a rule\n")) << stopped.out;
    EXPECT_EQ(stopped.out.find("every schedule kept every rule"), std::string::npos) << stopped.out;
    // How far it got, with what was left by the estimate at the end.
    EXPECT_TRUE(std::regex_search(stopped.out, std::regex(" \\((at least [0-9]+ left, and the search still growing|"
                                                          "about [0-9]+ left by an estimate, some [0-9]+ s at [0-9]+ "
                                                          "a second)\\); none broke a rule\n$")))
        << stopped.out;
    EXPECT_EQ(stopped.out.find('\r'), std::string::npos) << "no progress line but on a terminal";

    // By trace, a trace may first come in a schedule with more
    // preemptions than its own (with no bound, the broken diners of the
    // reduction's table above): a search stopped there says what it asked
    // for, not every trace with as few.
    child::Result unbounded =
        child::run(explore(child::instrumented("muster"), "muster", {"--reduction", "--time", "2"}));
    EXPECT_TRUE(child::ended(unbounded, 97)) << child::describe(unbounded);
    EXPECT_EQ(unbounded.out.find("every trace with at most"), std::string::npos) << unbounded.out;
    // (Still within the first level, on a slow machine, it claims no level.)
    EXPECT_TRUE(std::regex_search(
        unbounded.out, std::regex("\nstopped at the time limit of 2 s: (every schedule asked for with at most [0-9]+ "
                                  "preemptions?, and [0-9]+ of the schedules with [0-9]+ preemptions? \\(.*\\); none "
                                  "broke a rule\\. By trace, a trace may first come in a schedule with more "
                                  "preemptions than its own: traces with at most [0-9]+ preemptions? may be still to "
                                  "come|[0-9]+ of the schedules with 0 preemptions \\(.*\\); none broke a rule)\n$")))
        << unbounded.out;
}

// On a terminal a long search says, about once a second, how far it has
// got and how much is left, on one line it writes over; the line is gone
// before the search's own lines.
TEST(EverySchedule, ShowsItsProgressOnATerminal)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    child::Options options = explore(child::instrumented("muster"), "muster", {"--preemptions", "0", "--time", "3"});
    options.stdout_is = child::Options::Stdout::terminal;
    child::Result result = child::run(options);
    // Done, or (on a loaded machine) stopped at its time and saying so.
    EXPECT_TRUE(child::ended(result, 0) ||
                (child::ended(result, 97) && result.out.find("\nstopped at the time limit") != std::string::npos))
        << child::describe(result);
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\r  [0-9]+ schedules, [0-9]+ distinct traces; with 0 "
                                                         "preemptions: (at least|about) [0-9]+ left")))
        << result.out;
    EXPECT_NE(result.out.find("\r\033[K"), std::string::npos) << "the line taken away" << result.out;
}

}  // namespace
