// The scheduler's verdicts: correct programs of the kinds students and
// books write are never failed (no lost update told, no spin made into a
// livelock, no thread that ended taken for one that holds a mutex), their
// broken twins are always caught, and one run is judged the same whichever
// way it was asked for, with a replay command that replays it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "expect.hpp"
#include "record.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace {

std::string fixture(const std::string &name)
{
    return child::build_dir() + "/fixtures/instrumented/bin/" + name;
}

child::Options schedule_tool(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(120))
{
    // From the top of the sources, where the replay commands it prints run.
    child::Options options = child::tool_on_tree("schedule", std::move(args), limit);
    options.cwd = child::source("");
    return options;
}

// Runs the command line a tool printed, from the top of the sources: its
// status on standard output.
child::Result run_printed(const std::string &command)
{
    return child::run({.program = "/bin/sh",
                       .args = {"-c", command + " >/dev/null 2>&1; echo $?"},
                       .cwd = child::source(""),
                       .timeout = std::chrono::seconds(120)});
}

// SOURCE written as DIR/FILE and built with the compiler wrapper (C or
// C++ as FILE's name says) and OPTIONS into DIR/program; how the build
// went, and the program's path into PATH.
child::Result built_with_wrapper(const std::string &dir, const std::string &file, const std::string &source,
                                 std::vector<std::string> options, std::string &path)
{
    std::ofstream(dir + "/" + file) << source;
    path = dir + "/program";
    options.insert(options.end(), {"-pthread", dir + "/" + file, "-o", path});
    return child::run({.program = child::source(file.ends_with(".cpp") ? "tools/synchro-c++" : "tools/synchro-cc"),
                       .args = std::move(options),
                       .env = {{suite::setting::build, child::build_dir()}},
                       .timeout = std::chrono::seconds(60)});
}

// Each of SAYS is in what RUN told, on either output.
void expect_told(const child::Result &run, const std::vector<std::string> &says, const std::string &which)
{
    const std::string told = run.out + run.err;
    for (const std::string &line : says) {
        EXPECT_NE(told.find(line), std::string::npos) << which << ": " << line << "\n" << told;
    }
}

// The steps the record at PATH says the story named (SOME: it named any)
// are each named in what RUN told, the first of them first.
void expect_cited(const child::Result &run, const std::string &path, const std::string &which, bool some)
{
    record::Run told = record::read(path);
    ASSERT_TRUE(told.end.is_object()) << which << ": no record";
    EXPECT_EQ(told.end.contains(suite::record::cause), some) << which << ": " << told.end.dump();
    const std::string text = run.out + run.err;
    size_t first = std::string::npos;
    for (const auto &step : told.end.value(suite::record::cause, nlohmann::json::array())) {
        std::smatch found;
        std::regex named("step " + std::to_string(step.get<long>()) + "\\b");
        EXPECT_TRUE(std::regex_search(text, found, named)) << which << ": step " << step << "\n" << text;
        first = std::min(first, found.empty() ? first : static_cast<size_t>(found.position(0)));
    }
    if (first != std::string::npos) {
        std::regex named("step " + std::to_string(told.end[suite::record::cause][0].get<long>()) + "\\b");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, named));
        EXPECT_EQ(static_cast<size_t>(found.position(0)), first) << which << ": the first step named, first";
    }
}

// SOURCE, written as DIR/FILE, built with debug information at -O0 and at
// -O2, and each searched with --all after OPTIONS: each ends with STATUS
// and tells each of SAYS.
void search_tells(const std::string &dir, const char *file, const char *source, const std::vector<std::string> &options,
                  int status, const std::vector<std::string> &says)
{
    for (const char *level : {"-O0", "-O2"}) {
        std::string path;
        child::Result built = built_with_wrapper(dir, file, source, {"-g", level}, path);
        ASSERT_TRUE(child::clean(built)) << child::describe(built);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--all", "--", path});
        child::Result run = child::run(schedule_tool(args));
        const std::string which = std::string(file) + " " + level;
        EXPECT_TRUE(child::ended(run, status)) << which << "\n" << run.out << run.err;
        expect_told(run, says, which);
    }
}

// The line after PREFIX in TEXT, up to its end.
std::string after(const std::string &text, const std::string &prefix)
{
    size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    at += prefix.size();
    return text.substr(at, text.find('\n', at) - at);
}

const char *const correct[] = {"stores", "mailbox", "spinlock", "peterson", "loop", "notify",
                               "duo",    "trio",    "handoff",  "diners",   "ttas", "steal"};

// The ways a correct program is run: many seeds under a uniform choice,
// many under PCT, and every schedule up to the time limit.
struct Mode {
    const char *name;
    const char *options[6];  // the tool's options, the unused ones null
};
const Mode modes[] = {{"Uniform", {"--runs", "100"}},
                      {"Pct", {"--pct", "3", "--runs", "100"}},
                      {"All", {"--all", "--preemptions", "1", "--time", "5"}}};

class Correct : public testing::TestWithParam<std::tuple<const char *, Mode>> {};

// Every run kept every rule, none lost an update. A series of runs of the
// loop of 1200 threads takes minutes on two loaded processors: the bound
// is for a hang, not a time to keep.
TEST_P(Correct, KeepsEveryRuleAndLosesNothing)
{
    const auto &[name, mode] = GetParam();
    std::vector<std::string> args;
    std::copy_if(std::begin(mode.options), std::end(mode.options), std::back_inserter(args),
                 [](const char *option) { return option != nullptr; });
    if (args.back() == "100") {
        args.back() = std::to_string(child::runs(100));
    }
    args.insert(args.end(), {"--timeout", "20", "--", fixture(name)});
    child::Result result = child::run(schedule_tool(args, std::chrono::seconds(500)));
    // A search that ran out of time says so, and is no pass: what it did
    // run kept every rule.
    bool stopped =
        mode.name == std::string("All") && child::ended(result, 97) && result.out.ends_with("; none broke a rule\n");
    EXPECT_TRUE(child::ended(result, 0) || stopped) << result.out << result.err;
    EXPECT_EQ(result.out.find("lost"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Correct, testing::Combine(testing::ValuesIn(correct), testing::ValuesIn(modes)),
                         [](const testing::TestParamInfo<std::tuple<const char *, Mode>> &info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// Deadlocks of kinds students make beyond the gallery, in C and in C++,
// with and without optimisation: the report of the simplest failing
// schedule names each wait and each lock at its line, and the object at
// fault: the semaphore nobody posts (the other thread took its own post
// back), the condition signalled that nobody waits on (the one meant),
// each mutex of a cycle where its holder took it.
TEST(DeadlockReports, NameTheObjectAtFaultAndItsLine)
{
    struct Program {
        const char *file;
        const char *source;
        std::vector<std::string> says;
    };
    const Program programs[] = {
        {"own.c",
         R"(#include <pthread.h>
#include <semaphore.h>
static sem_t mine, yours;
static void *one(void *unused)
{
    (void)unused;
    sem_post(&mine);
    sem_wait(&mine);
    return 0;
}
static void *two(void *unused)
{
    (void)unused;
    sem_post(&mine);
    sem_wait(&yours);
    return 0;
}
int main(void)
{
    pthread_t a, b;
    sem_init(&mine, 0, 0);
    sem_init(&yours, 0, 0);
    pthread_create(&a, 0, one, 0);
    pthread_create(&b, 0, two, 0);
    pthread_join(a, 0);
    pthread_join(b, 0);
    return 0;
}
)",
         {"  two waits on semaphore yours, at own.c:15\n", "  semaphore yours, now 0: nobody posted it in this run\n"}},
        {"wrong.cpp",
         R"(#include <condition_variable>
#include <mutex>
#include <thread>
static std::mutex m;
static std::condition_variable filled, emptied;
static int items;
static void put()
{
    std::unique_lock<std::mutex> held(m);
    while (items == 1) {
        filled.wait(held);
    }
    items = 1;
    filled.notify_one();
}
static void take()
{
    std::unique_lock<std::mutex> held(m);
    while (items == 0) {
        filled.wait(held);
    }
    items = 0;
    emptied.notify_one();
}
int main()
{
    std::thread producer([] { put(); put(); });
    std::thread consumer([] { take(); take(); });
    producer.join();
    consumer.join();
}
)",
         {"  thread 2 waits on condition filled, at wrong.cpp:20\n",
          "  condition emptied: signalled once, by thread 2 at wrong.cpp:23, and nobody ever waited on it\n"}},
        {"cycle.c",
         R"(#include <pthread.h>
static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
static void *forward(void *unused)
{
    pthread_mutex_lock(&first);
    pthread_mutex_lock(&second);
    pthread_mutex_unlock(&second);
    pthread_mutex_unlock(&first);
    return unused;
}
static void *backward(void *unused)
{
    pthread_mutex_lock(&second);
    pthread_mutex_lock(&first);
    pthread_mutex_unlock(&first);
    pthread_mutex_unlock(&second);
    return unused;
}
int main(void)
{
    pthread_t a, b;
    pthread_create(&a, 0, forward, 0);
    pthread_create(&b, 0, backward, 0);
    pthread_join(a, 0);
    pthread_join(b, 0);
    return 0;
}
)",
         {"  forward waits on mutex second, at cycle.c:7\n", "  backward waits on mutex first, at cycle.c:15\n",
          "  mutex first is held by forward, locked at cycle.c:6\n",
          "  mutex second is held by backward, locked at cycle.c:14\n"}},
    };
    std::string dir = child::make_temp_dir();
    for (const Program &program : programs) {
        search_tells(dir, program.file, program.source, {}, 90, program.says);
    }
    child::remove_tree(dir);
}

// Mistakes of the suite's programs beyond the gallery, each a changed
// copy built as tools/check builds a file handed in: the story of the
// simplest failing schedule names the object at fault and the line of
// the step that caused it, and never blames a signal on the waiter.
TEST(Stories, NameTheCauseOfMistakesBeyondTheGallery)
{
    struct Mistake {
        const char *program;
        const char *source;
        const char *from;
        const char *to;
        int status;
        std::vector<std::string> says;
    };
    const Mistake mistakes[] = {
        // The first arrival posts the turnstile, not the last.
        {"muster",
         "rendezvous/muster.cpp",
         "    if (count == n) {\n        sem_post(&sem_rdv);  // the last arrival opens the turnstile\n    }",
         "    if (count == n) {\n    } else {\n        sem_post(&sem_rdv);\n    }",
         95,
         {"  line 2 was written by samplefunction 1 at step ",
          "  step 13: samplefunction 1's wait on semaphore sem_rdv, at mistake.cpp:39, returned with its own post at "
          "mistake.cpp:34 (step 11), when it had last seen count = 1\n"}},
        // The producer waits on the consumer's condition.
        {"stockroom",
         "producer_consumer/stockroom.cpp",
         "        pthread_cond_wait(&libre, &protect);",
         "        pthread_cond_wait(&plein, &protect);",
         90,
         {"  condition plein: waited on by prod at mistake.cpp:48 and cons at mistake.cpp:62; signalled ",
          ", by prod at mistake.cpp:52\n",
          "  condition libre: signalled 100 times, by cons at mistake.cpp:66, and nobody ever waited on it\n"}},
        // Thread 1 posts its own semaphore: thread 2's is never posted.
        {"pairmeet",
         "rendezvous/pairmeet.cpp",
         "    sem_post(&sem_arrive2);\n    sem_wait(&sem_arrive1);",
         "    sem_post(&sem_arrive1);\n    sem_wait(&sem_arrive1);",
         90,
         {"  p2 waits on semaphore sem_arrive2, at mistake.cpp:37\n",
          "  semaphore sem_arrive2, now 0: nobody posted it in this run\n"}},
    };
    std::string dir = child::make_temp_dir();
    for (const Mistake &mistake : mistakes) {
        std::string text = child::read_file(child::source(mistake.source));
        size_t at = text.find(mistake.from);
        ASSERT_NE(at, std::string::npos) << mistake.program << ": the mistake no longer applies";
        std::ofstream(dir + "/mistake.cpp") << text.replace(at, std::strlen(mistake.from), mistake.to);
        std::string build = dir + "/" + mistake.program;
        child::Result built = child::run({.program = child::source("tools/build-copy"),
                                          .args = {child::build_dir(), mistake.program, dir + "/mistake.cpp", build},
                                          .timeout = std::chrono::seconds(120)});
        ASSERT_TRUE(child::clean(built)) << child::describe(built);
        child::Result run =
            child::run(schedule_tool({mistake.program, "--build", build, "--all", "--record", dir + "/record"}));
        EXPECT_TRUE(child::ended(run, mistake.status)) << mistake.program << "\n" << run.out << run.err;
        expect_told(run, mistake.says, mistake.program);
        // A deadlock's story names objects and places, and no step.
        expect_cited(run, dir + "/record", mistake.program, mistake.status != 90);
    }
    child::remove_tree(dir);
}

// A wait under an if where a while belongs, in C and in C++ (whose wait
// is the C++ library's), with spurious wake-ups, and a reader of a
// readers-writer lock woken by the writer's broadcast: the story of the
// simplest failing schedule tells the wake-up at the wait's line (and who
// gave it, and where), quotes the if above it, and says that nothing
// tests the condition again.
TEST(WakeUps, AnIfForAWhileIsToldAtItsLine)
{
    struct Program {
        const char *file;
        const char *source;
        const char *spurious;  // the option for spurious wake-ups, or none
        std::vector<std::string> says;
    };
    const char *remark = "  the wait is under an if, not a while: once it returns, nothing tests the condition again\n";
    const Program programs[] = {
        {"ifwait.c",
         R"(#include <assert.h>
#include <pthread.h>
static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t c = PTHREAD_COND_INITIALIZER;
static int ready;
static void *setter(void *unused)
{
    pthread_mutex_lock(&m);
    ready = 1;
    pthread_cond_signal(&c);
    pthread_mutex_unlock(&m);
    return unused;
}
int main(void)
{
    pthread_t t;
    pthread_create(&t, 0, setter, 0);
    pthread_mutex_lock(&m);
    if (!ready)
        pthread_cond_wait(&c, &m);
    assert(ready);
    pthread_mutex_unlock(&m);
    pthread_join(t, 0);
    return 0;
}
)",
         "--spurious",
         {"  step 4: main wakes from its wait on c, at ifwait.c:20, though nobody signalled\n",
          "      19 |     if (!ready)\n      20 |         pthread_cond_wait(&c, &m);\n", remark}},
        {"ifwait.cpp",
         R"(#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>
static std::mutex m;
static std::condition_variable c;
static bool ready;
int main()
{
    std::thread setter([] {
        std::lock_guard<std::mutex> held(m);
        ready = true;
        c.notify_one();
    });
    std::unique_lock<std::mutex> held(m);
    if (!ready) {
        c.wait(held);
    }
    assert(ready);
    held.unlock();
    setter.join();
}
)",
         "--spurious",
         {"  step 4: main wakes from its wait on c, at ifwait.cpp:17, though nobody signalled\n",
          "      16 |     if (!ready) {\n      17 |         c.wait(held);\n", remark}},
        {"rw.c",
         R"(#include <assert.h>
#include <pthread.h>
static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn = PTHREAD_COND_INITIALIZER;
static int writing, reading;
static void *writer(void *unused)
{
    for (int k = 0; k < 2; k++) {
        pthread_mutex_lock(&m);
        while (writing || reading)
            pthread_cond_wait(&turn, &m);
        writing = 1;
        pthread_mutex_unlock(&m);
        pthread_mutex_lock(&m);
        writing = 0;
        pthread_cond_broadcast(&turn);
        pthread_mutex_unlock(&m);
    }
    return unused;
}
static void *reader(void *unused)
{
    pthread_mutex_lock(&m);
    if (writing)
        pthread_cond_wait(&turn, &m);
    reading++;
    assert(!writing);
    reading--;
    pthread_cond_broadcast(&turn);
    pthread_mutex_unlock(&m);
    return unused;
}
int main(void)
{
    pthread_t w, r1, r2;
    pthread_create(&w, 0, writer, 0);
    pthread_create(&r1, 0, reader, 0);
    pthread_create(&r2, 0, reader, 0);
    pthread_join(w, 0);
    pthread_join(r1, 0);
    pthread_join(r2, 0);
    return 0;
}
)",
         nullptr,
         {"  step 16: writer's broadcast of condition turn at rw.c:16 woke reader ",
          " from its wait, at rw.c:25, when writer had last seen writing = 0\n",
          "      24 |     if (writing)\n      25 |         pthread_cond_wait(&turn, &m);\n", remark}},
    };
    std::string dir = child::make_temp_dir();
    for (const Program &program : programs) {
        std::vector<std::string> options;
        if (program.spurious != nullptr) {
            options.emplace_back(program.spurious);
        }
        search_tells(dir, program.file, program.source, options, 93, program.says);
    }
    child::remove_tree(dir);
}

// A thread still running when main returns, or calls exit, runs until
// the process is gone: the end of main is a point where it may go first,
// in every mode, and the story says when the process ended under it.
TEST(ProcessEnd, IsAPointWhereTheOthersMayGoFirst)
{
    struct Program {
        const char *file;
        const char *source;
        int status;  // under --all and over the seeds
    };
    const Program programs[] = {
        {"nojoin.c",
         "#include <pthread.h>\n#include <assert.h>\n"
         "static void *child(void *arg) { assert(0); return arg; }\n"
         "int main(void) { pthread_t t; pthread_create(&t, 0, child, 0); return 0; }\n",
         93},
        {"exits.cpp",
         "#include <pthread.h>\n#include <cassert>\n#include <cstdlib>\n"
         "static void *child(void *arg) { assert(!arg); return arg; }\n"
         "int main() { pthread_t t; pthread_create(&t, nullptr, child, &t); pthread_detach(t); std::exit(0); }\n",
         93},
        {"joined.c",
         "#include <pthread.h>\n#include <assert.h>\nstatic int ok = 1;\n"
         "static void *child(void *arg) { assert(ok); return arg; }\n"
         "int main(void) { pthread_t t; pthread_create(&t, 0, child, 0); pthread_join(t, 0); return 0; }\n",
         0},
    };
    std::string dir = child::make_temp_dir();
    for (const Program &program : programs) {
        std::string path;
        child::Result built = built_with_wrapper(dir, program.file, program.source, {"-g", "-O0"}, path);
        ASSERT_TRUE(child::clean(built)) << child::describe(built);
        for (const std::vector<std::string> &mode :
             std::vector<std::vector<std::string>>{{"--all"}, {"--runs", "20"}, {"--pct", "3", "--runs", "20"}}) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--", path});
            child::Result run = child::run(schedule_tool(args));
            EXPECT_TRUE(child::ended(run, program.status)) << program.file << " " << mode[0] << "\n"
                                                           << run.out << run.err;
            if (mode[0] == "--all") {
                EXPECT_EQ(run.out.find("every schedule kept every rule") != std::string::npos, program.status == 0)
                    << run.out;
            }
        }
        // The run in which main ends the process first says so.
        child::Result told = child::run(schedule_tool({"--no-preemption", "--explain", "--", path}));
        bool ended_under = told.err.find("ended the process (") != std::string::npos &&
                           told.err.find(" had not ended: it never ran again\n") != std::string::npos;
        EXPECT_EQ(ended_under, program.status != 0) << program.file << "\n" << told.err;
    }
    child::remove_tree(dir);
}

// Every replay the search prints gives the status the search found, for
// programs that read a file opened before their threads (each run of the
// search reads it from where the program had got to, not from where
// another run left off) and that order their data by address. A run the
// replay cannot reproduce (here, one that reads the search's own
// environment) is said to be, with where the two part.
TEST(Replay, ReproducesEveryFailureTheSearchFinds)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    std::string dir = child::make_temp_dir();
    std::ofstream(dir + "/numbers.txt") << "1\n2\n3\n4\n";
    struct Program {
        const char *file;
        const char *source;
        bool reproducible;
    };
    const Program programs[] = {
        {"filesum.c",
         "#include <assert.h>\n#include <pthread.h>\n#include <stdio.h>\n#include <stdlib.h>\n"
         "static FILE *numbers;\nstatic pthread_mutex_t reading = PTHREAD_MUTEX_INITIALIZER;\nstatic long total;\n"
         "static void *add(void *arg) { char line[32]; for (;;) { pthread_mutex_lock(&reading);\n"
         "  char *got = fgets(line, sizeof line, numbers); pthread_mutex_unlock(&reading);\n"
         "  if (got == NULL) return arg; total = total + atol(line); } }\n"
         "int main(void) { numbers = fopen(NUMBERS, \"r\"); if (numbers == NULL) return 2; pthread_t t[2];\n"
         "  for (int k = 0; k < 2; k++) pthread_create(&t[k], 0, add, 0);\n"
         "  for (int k = 0; k < 2; k++) pthread_join(t[k], 0); assert(total == 10); return 0; }\n",
         true},
        {"byaddress.c",
         "#include <assert.h>\n#include <pthread.h>\n#include <stdint.h>\n#include <stdlib.h>\n"
         "struct node { struct node *next; };\nstatic struct node *head;\n"
         "static void *insert(void *arg) { struct node *n = malloc(sizeof *n); struct node **at = &head;\n"
         "  while (*at != NULL && (uintptr_t)*at < (uintptr_t)n) at = &(*at)->next;\n"
         "  n->next = *at; *at = n; return arg; }\n"
         "int main(void) { pthread_t t[2]; for (int k = 0; k < 2; k++) pthread_create(&t[k], 0, insert, 0);\n"
         "  for (int k = 0; k < 2; k++) pthread_join(t[k], 0); int count = 0;\n"
         "  for (struct node *n = head; n != NULL; n = n->next) count++; assert(count == 2); return 0; }\n",
         true},
        {"searched.c",
         "#include <pthread.h>\n#include <signal.h>\n#include <stdlib.h>\n"
         "static void *w(void *a) { if (getenv(\"SYNCHRO_EXPLORE_DIR\") != NULL) raise(SIGSEGV); return a; }\n"
         "int main(void) { pthread_t t; pthread_create(&t, 0, w, 0); pthread_join(t, 0); return 0; }\n",
         false},
    };
    for (const Program &program : programs) {
        std::string path;
        child::Result built = built_with_wrapper(dir, program.file, program.source,
                                                 {"-g", "-O0", "-DNUMBERS=\"" + dir + "/numbers.txt\""}, path);
        ASSERT_TRUE(child::clean(built)) << child::describe(built);
        child::Result all = child::run(schedule_tool({"--all", "--", path}));
        std::string replay = after(all.out, "replay it: ");
        ASSERT_FALSE(replay.empty()) << program.file << "\n" << all.out;
        bool told = all.out.find("the replay of this schedule does not reproduce the run") != std::string::npos;
        EXPECT_EQ(told, !program.reproducible) << program.file << "\n" << all.out;
        child::Result replayed = run_printed(replay);
        long status = std::strtol(replayed.out.c_str(), nullptr, 10);
        if (program.reproducible) {
            EXPECT_TRUE(child::ended(all, 93)) << program.file << "\n" << all.out;
            EXPECT_EQ(status, 93) << program.file << ": " << replay;
        } else {
            EXPECT_NE(all.out.find("with the same decisions"), std::string::npos) << all.out;
            EXPECT_EQ(status, 0) << replay;
        }
    }
    child::remove_tree(dir);
}

// A schedule has one count of preemptions: the search's, for the first
// failing schedule, is the story's of its run and of its replay.
TEST(Preemptions, AreCountedTheSameBySearchStoryAndReplay)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const std::vector<std::vector<std::string>> searches = {
        {"--", fixture("peterson-broken")},
        {"--", fixture("spinlock-broken")},
        {"--", fixture("ttas-broken")},
        {"--", fixture("handoff-broken")},
        {"--memory", "tso", "--", child::classic("dekker", true)},
        {"--memory", "tso", "--", child::classic("store-buffering", true)},
        {"--", child::classic("lost-wakeup", true)},
        {"--", child::classic("philosophers", true)},
    };
    auto count_after = [](const std::string &text, const std::regex &pattern) {
        std::smatch found;
        return std::regex_search(text, found, pattern) ? std::stol(found[1]) : -1L;
    };
    const std::regex in_search("the first failing schedule has ([0-9]+) preemptions?: ");
    const std::regex in_story(" of which ([0-9]+) preemptions?, ");
    for (const std::vector<std::string> &search : searches) {
        std::vector<std::string> args = {"--all", "--time", "60"};
        args.insert(args.end(), search.begin(), search.end());
        child::Result all = child::run(schedule_tool(args));
        long searched = count_after(all.out, in_search);
        ASSERT_GE(searched, 0) << search.back() << "\n" << all.out;
        EXPECT_EQ(count_after(all.out, in_story), searched) << all.out;
        std::string replay = after(all.out, "replay it: ");
        ASSERT_FALSE(replay.empty()) << all.out;
        ASSERT_TRUE(replay.starts_with("tools/schedule ")) << replay;
        child::Result replayed = child::run({.program = "/bin/sh",
                                             .args = {"-c", "tools/schedule --explain " + replay.substr(15)},
                                             .cwd = child::source(""),
                                             .timeout = std::chrono::seconds(120)});
        EXPECT_EQ(count_after(replayed.err, in_story), searched) << replay << "\n" << replayed.err;
    }
}

// In a plain build a spin with a yield (or a sleep of nothing) inside has
// no other point: the yields give the turn away, and while every thread
// that can go on yields, the virtual clock moves on, so that main's nap
// ends. No seed of a correct program stops at the time limit.
TEST(Yields, GiveTheTurnAwayWhileAnotherSleeps)
{
    for (const std::vector<std::string> &mode :
         std::vector<std::vector<std::string>>{{"--runs", std::to_string(child::runs(100))},
                                               {"--pct", "3", "--runs", std::to_string(child::runs(100))}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--timeout", "20", "--", child::build_dir() + "/fixtures/bin/steal"});
        child::Result result = child::run(schedule_tool(args, std::chrono::seconds(500)));
        EXPECT_TRUE(child::ended(result, 0)) << result.out << result.err;
        EXPECT_EQ(result.out.find("STOPPED"), std::string::npos) << result.out;
    }
}

// A lost update of a counter says how many increments the run lost: the
// total less the value the counter ends with, which these print after
// joining; where the stores add more than one (the compiler folded the
// loop, or the program adds 2), how far short of it the counter ends.
TEST(LostUpdate, CountsTheIncrementsLostWhereEachStoreAddsOne)
{
    struct Counter {
        const char *file;
        const char *source;
        const char *options;
        int total;
        const char *says;
    };
    const Counter counters[] = {
        {"plain.c",
         "#include <pthread.h>\n#include <stdio.h>\nstatic int count;\n"
         "static void *work(void *a) { for (int k = 0; k < 50; k++) count++; return a; }\n"
         "int main(void) { pthread_t t[3]; for (int k = 0; k < 3; k++) pthread_create(&t[k], 0, work, 0);\n"
         "  for (int k = 0; k < 3; k++) pthread_join(t[k], 0); printf(\"%d\\n\", count); return 0; }\n",
         "-O0", 150, "; ([0-9]+) increments? lost in all$"},
        {"folded.c",
         "#include <pthread.h>\n#include <stdio.h>\nstatic int count;\n"
         "static void *work(void *a) { for (int k = 0; k < 50; k++) count++; return a; }\n"
         "int main(void) { pthread_t t[3]; for (int k = 0; k < 3; k++) pthread_create(&t[k], 0, work, 0);\n"
         "  for (int k = 0; k < 3; k++) pthread_join(t[k], 0); printf(\"%d\\n\", count); return 0; }\n",
         "-O2", 150, "; the value ends ([0-9]+) short of what the threads added$"},
        {"relaxed.cpp",
         "#include <pthread.h>\n#include <atomic>\n#include <cstdio>\nstatic std::atomic<long> count{7};\n"
         "static void *work(void *a) { for (int k = 0; k < 40; k++)\n"
         "  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); return a; }\n"
         "int main() { pthread_t t[2]; for (auto &each : t) pthread_create(&each, nullptr, work, nullptr);\n"
         "  for (auto &each : t) pthread_join(each, nullptr); std::printf(\"%ld\\n\", count.load()); }\n",
         "-O2", 87, "; ([0-9]+) increments? lost in all$"},
        {"doubles.c",
         "#include <pthread.h>\n#include <stdio.h>\nstatic int count;\n"
         "static void *work(void *a) { for (int k = 0; k < 20; k++) count += 2; return a; }\n"
         "int main(void) { pthread_t t[2]; for (int k = 0; k < 2; k++) pthread_create(&t[k], 0, work, 0);\n"
         "  for (int k = 0; k < 2; k++) pthread_join(t[k], 0); printf(\"%d\\n\", count); return 0; }\n",
         "-O0", 80, "; the value ends ([0-9]+) short of what the threads added$"},
    };
    std::string dir = child::make_temp_dir();
    for (const Counter &counter : counters) {
        std::string program;
        child::Result built = built_with_wrapper(dir, counter.file, counter.source, {counter.options}, program);
        ASSERT_TRUE(child::clean(built)) << child::describe(built);
        int caught = 0;
        for (const std::vector<std::string> &mode : std::vector<std::vector<std::string>>{
                 {"--seed", "1"}, {"--seed", "2"}, {"--pct", "3", "--seed", "4"}, {"--replay", "1x3.2x30.1"}}) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--", program});
            child::Result run = child::run(schedule_tool(args));
            std::string line = after(run.err, "schedule: the run failed: ");
            if (run.status != 95) {
                continue;
            }
            caught++;
            EXPECT_TRUE(line.starts_with("LOST UPDATE: it lost ")) << line;
            std::smatch shortfall;
            ASSERT_TRUE(std::regex_search(line, shortfall, std::regex(counter.says))) << counter.file << ": " << line;
            EXPECT_EQ(std::stol(shortfall[1]), counter.total - std::stol(run.out)) << counter.file << "\n"
                                                                                   << run.out << line;
        }
        EXPECT_GT(caught, 0) << counter.file << ": no run lost an update";
    }
    child::remove_tree(dir);
}

// Each broken twin caught, and named as what it is.
TEST(BrokenTwin, IsCaughtAndNamed)
{
    struct Twin {
        const char *name;
        std::vector<std::string> options;
        int status;
        const char *says;
    };
    const Twin twins[] = {
        {"stores-broken", {}, 93, "Assertion `count == 100' failed"},
        {"mailbox-broken", {"--spurious"}, 93, "Assertion `"},
        {"spinlock-broken", {}, 93, "Assertion `counter == 1000' failed"},
        {"peterson-broken", {}, 96, "spins on flag[1]"},
        {"loop-broken", {}, 93, "Assertion `total == 1200' failed"},
        {"notify-broken", {}, 90, "mutex m is held by thread 1, locked at notify.cpp:16, which has ended"},
        {"duo-broken", {}, 93, "Assertion `total == 3' failed"},
        {"trio-broken", {}, 90, " waits on condition all_here, at trio.cpp:29"},
        {"handoff-broken", {}, 93, "Assertion `got == k' failed"},
        {"diners-broken", {}, 90, "dine 4 waits on mutex forks[0], at diners.c:37"},
        {"ttas-broken", {}, 93, "Assertion `counter == 4' failed"},
        {"steal-broken", {}, 93, "Assertion `atomic_load(&taken[task]) == 1' failed"},
    };
    for (const Twin &twin : twins) {
        std::vector<std::string> args = twin.options;
        args.insert(args.end(), {"--runs", "10", "--timeout", "20", "--", fixture(twin.name)});
        child::Result result = child::run(schedule_tool(args));
        EXPECT_TRUE(child::ended(result, twin.status)) << twin.name << ": " << result.out << result.err;
        EXPECT_NE(result.out.find(twin.says), std::string::npos) << twin.name << ": " << result.out;
    }
    child::Result spin = child::run(schedule_tool({"--seed", "1", "--", fixture("peterson-broken")}));
    EXPECT_NE(spin.err.find(": a spin no store can end\n"), std::string::npos) << spin.err;
}

// One program for each way a run can fail, and one that passes a check
// written as a whole shell command line: --seed, --runs, --replay of the
// run's own schedule and --all give the same status, the first three the
// same line, and every replay command they print gives that status again.
TEST(OneVerdict, IsTheSameInEveryModeAndEveryReplayReplays)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    struct End {
        std::vector<std::string> program;  // after the options
        std::vector<std::string> options;
        int status;
        const char *says;
    };
    const std::string ending = child::build_dir() + "/tests/ending";
    const End ends[] = {
        {{"--", ending, "ok"}, {"--check", "test \"$(grep -c ending)\" = 1"}, 0, "status 0"},
        {{"--", fixture("notify-broken")},
         {},
         90,
         "DEADLOCK: main waits on condition cv, at notify.cpp:30; mutex m is held by "},
        {{"--", ending, "cancel"}, {}, 91, "REFUSED: pthread_cancel"},
        {{"--", ending, "crash"}, {}, 92, "CRASH: killed by SIGSEGV"},
        {{"--", ending, "assert"}, {}, 93, "ASSERTION: "},
        {{"--", ending, "exit"}, {}, 94, "EXIT STATUS 3"},
        {{"--", ending, "minus"}, {}, 94, "EXIT STATUS 255"},
        {{"tallyloose"}, {}, 95, "LOST UPDATE: it lost "},
        {{"--", ending, "ok"}, {"--check", "grep -q never"}, 95, "CHECK FAILED: "},
        {{"--", fixture("peterson-broken")}, {}, 96, "NO PROGRESS: "},
        {{"--", ending, "forever"}, {"--timeout", "1"}, 97, "STOPPED after 1 s"},
    };
    for (const End &end : ends) {
        auto with = [&](std::vector<std::string> mode) {
            std::vector<std::string> args = end.program;
            bool named = args[0] != "--";
            size_t at = named ? 1 : 0;
            args.insert(args.begin() + static_cast<long>(at), end.options.begin(), end.options.end());
            args.insert(args.begin() + static_cast<long>(at), mode.begin(), mode.end());
            return child::run(schedule_tool(args));
        };
        std::string what = end.program.back() + " " + end.says;
        child::Result seed = with({"--seed", "1", "--print-schedule"});
        EXPECT_EQ(seed.status, end.status) << what << "\n" << seed.err;
        std::string line = end.status == 0 ? "status 0" : after(seed.err, "schedule: the run failed: ");
        EXPECT_TRUE(line.starts_with(end.says)) << what << ": " << line << "\n" << seed.err;
        std::string schedule = after(seed.err, "schedule: the run's schedule: ");
        if (schedule.starts_with("(none")) {
            schedule = "-";
        }
        ASSERT_FALSE(schedule.empty()) << what << "\n" << seed.err;

        child::Result runs = with({"--runs", "1", "--seed", "1"});
        EXPECT_EQ(runs.status, end.status) << what << "\n" << runs.out;
        EXPECT_EQ(after(runs.out, "seed 1: "), line) << what << "\n" << runs.out;

        child::Result replayed = with({"--replay", schedule});
        EXPECT_EQ(replayed.status, end.status) << what << "\n" << replayed.err;
        if (end.status != 0) {
            EXPECT_EQ(after(replayed.err, "schedule: the run failed: "), line) << what << "\n" << replayed.err;
        }

        child::Result all = with({"--all", "--time", "20"});
        EXPECT_EQ(all.status, end.status) << what << "\n" << all.out << all.err;

        if (end.status == 0) {
            continue;
        }
        for (const std::string &command :
             {after(seed.err, "schedule: replay it with: "), after(runs.out, "replay the first failure: "),
              after(all.out, "replay it: ")}) {
            ASSERT_FALSE(command.empty()) << what << "\n" << seed.err << runs.out << all.out;
            EXPECT_EQ(command.find("'' "), std::string::npos) << command;
            child::Result again = run_printed(command);
            EXPECT_EQ(again.out, std::to_string(end.status) + "\n") << what << ": " << command;
        }
    }
}

}  // namespace
