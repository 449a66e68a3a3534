// Runs forked where they branch (explorer --forks branch): a run goes on
// from a copy of an earlier run, its threads brought back in the copy,
// and the search finds what it finds with every run forked at the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <numeric>

#include <string>
#include <vector>

#include "expect.hpp"
#include "trace.hpp"

namespace {

struct Search {
    child::Result result;
    std::string traces;  // the distinct traces met, as the explorer lists them
};

// PATH searched by the reduction, its runs forked as FORKS says; every
// copy is kept, however near the last one.
Search search(const std::string &path, const std::string &name, const std::string &bound, const std::string &forks,
              const std::string &jobs, const std::string &dir, const std::vector<std::string> &more = {})
{
    std::string file = dir + "/traces-" + forks + "-" + jobs;
    std::vector<std::string> args = {"--library",
                                     child::scheduler_library(),
                                     "--reduction",
                                     "--forks",
                                     forks,
                                     "--copy-gap",
                                     "1",
                                     "--jobs",
                                     jobs,
                                     "--time",
                                     "100",
                                     "--traces",
                                     file,
                                     "--replay-command",
                                     "replay SCHEDULE"};
    if (!name.empty()) {
        args.insert(args.end(), {"--name", name});
    }
    if (!bound.empty()) {
        args.insert(args.end(), {"--preemptions", bound});
    }
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--", path});
    Search made;
    made.result = child::run(
        {.program = child::build_dir() + "/engine/explorer", .args = args, .timeout = std::chrono::seconds(120)});
    made.traces = child::read_file(file);
    return made;
}

// The lines a search ends with that say what it found: how many runs and
// traces, and the first failure, without the time taken.
std::vector<std::string> findings(const std::string &out)
{
    std::vector<std::string> kept;
    for (std::string line : trace::lines(out)) {
        size_t time = line.rfind(", in ");
        if (time != std::string::npos &&
            (line.find(" schedules run") != std::string::npos || line.find(" schedule run") != std::string::npos)) {
            line.resize(time);
        }
        if (!line.starts_with("  ") && !line.starts_with("exploring ") &&
            line.find(" forked from copies ") == std::string::npos) {
            kept.push_back(line);
        }
    }
    return kept;
}

// The runs a search by --forks branch says it forked from copies, or -1
// when it does not say.
long from_copies(const std::string &out)
{
    std::vector<std::string> lines = trace::lines(out);
    auto said = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.find(" forked from copies made where they branch, ") != std::string::npos;
    });
    return said == lines.end() ? -1 : std::strtol(said->c_str(), nullptr, 10);
}

// Both ways, the same: how the search ended, the traces, the counts and
// the first failure, on 1 job (and 4 when FOUR: runs made at once come
// from copies in another order). The runs the branch way forked from
// copies: none where there was one run. (A run asked for before the copy
// it would come from has announced itself forks at the start, so how
// many come from copies depends on timing.)
long expect_alike(const std::string &path, const std::string &name, const std::string &bound,
                  const std::vector<std::string> &more = {}, bool four = false)
{
    long copies = 0;
    std::string dir = child::make_temp_dir();
    Search start = search(path, name, bound, "start", "2", dir, more);
    EXPECT_FALSE(start.traces.empty()) << path << ": " << child::describe(start.result);
    std::vector<std::string> jobs = {"1"};
    if (four) {
        jobs.emplace_back("4");
    }
    for (const std::string &at_once : jobs) {
        Search branch = search(path, name, bound, "branch", at_once, dir, more);
        EXPECT_EQ(branch.result.status, start.result.status) << path << "\n" << branch.result.out;
        EXPECT_EQ(branch.traces, start.traces) << path;
        EXPECT_EQ(findings(branch.result.out), findings(start.result.out)) << path;
        EXPECT_EQ(branch.result.out.find("not where they branch"), std::string::npos) << branch.result.out;
        std::vector<std::string> found = findings(branch.result.out);
        long runs = found.empty() ? 0 : std::strtol(found.front().c_str(), nullptr, 10);
        long copied = from_copies(branch.result.out);
        EXPECT_GE(copied, 0) << branch.result.out;
        EXPECT_TRUE(runs != 1 || copied == 0) << path << "\n" << branch.result.out;
        copies += std::max(copied, 0L);
    }
    child::remove_tree(dir);
    return copies;
}

// The suite's programs, fixtures and classics, correct and broken, with
// locks, conditions, semaphores, spins and store buffers.
TEST(ForkedWhereTheyBranch, TheSearchFindsTheSame)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string fixtures = child::build_dir() + "/fixtures/instrumented/bin/";
    struct Space {
        std::string path;
        const char *name;
        const char *bound;
        std::vector<std::string> more = {};
        bool four = false;
    };
    const Space spaces[] = {
        {child::instrumented("pairmeet"), "pairmeet", ""},
        {child::instrumented("stockroom"), "stockroom", "1", {}, true},
        {child::instrumented("muster"), "muster", "0"},
        {fixtures + "trio", "", "1"},
        {fixtures + "trio-broken", "", "1", {}, true},
        {fixtures + "duo-broken", "", ""},
        {fixtures + "handoff", "", ""},
        {fixtures + "marks", "", ""},
        {fixtures + "diners-broken", "", "1", {}, true},
        {fixtures + "notify-broken", "", "1"},
        {fixtures + "spinlock", "", "1"},
        {fixtures + "stores-broken", "", "1", {"--memory", "tso"}},
        {child::classic("one-condition", true), "", ""},
        {child::classic("peterson", true), "", "2"},
    };
    // Of their thousands of runs, some come from copies.
    long copies = std::accumulate(std::begin(spaces), std::end(spaces), 0L, [](long sum, const Space &space) {
        return sum + expect_alike(space.path, space.name, space.bound, space.more, space.four);
    });
    EXPECT_GT(copies, 0);
}

// What a copy has to set right for its threads brought back: a recursive
// and an error-checking mutex held across the branch (their owner is a
// kernel id), a condition wait, a detached thread, a file the run opened
// and reads from (its own program), joins of threads that ended before and after the copy,
// and main leaving by pthread_exit while the others run.
TEST(ForkedWhereTheyBranch, AProgramOfAwkwardThreadsFindsTheSame)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "awkward", R"(#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static pthread_mutex_t deep = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static pthread_mutex_t strict = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static int count, told;
static FILE *words;
static void *adder(void *arg)
{
    pthread_mutex_lock(&deep);
    pthread_mutex_lock(&deep);
    count++;
    pthread_mutex_unlock(&deep);
    count++;
    pthread_mutex_unlock(&deep);
    if (pthread_mutex_lock(&strict) != 0 || pthread_mutex_unlock(&strict) != 0) {
        printf("the error-checking mutex refused its owner\n");
    }
    return arg;
}
static void *teller(void *arg)
{
    pthread_mutex_lock(&strict);
    char word[4] = "";
    if (fread(word, 1, 3, words) == 3) {
        printf("read %s\n", word + 1);
    }
    told = 1;
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&strict);
    return arg;
}
static void *last(void *arg)
{
    pthread_t *others = arg;
    pthread_join(others[0], NULL);
    pthread_join(others[1], NULL);
    pthread_mutex_lock(&strict);
    while (!told) {
        pthread_cond_wait(&ready, &strict);
    }
    pthread_mutex_unlock(&strict);
    printf("count %d\n", count);
    return NULL;
}
static pthread_t t[3];
int main(int argc, char **argv)
{
    (void)argc;
    words = fopen(argv[0], "r");
    if (words == NULL) {
        return 1;
    }
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_create(&t[0], NULL, adder, NULL);
    pthread_create(&t[1], NULL, adder, NULL);
    pthread_t away;
    pthread_create(&away, &detached, teller, NULL);
    pthread_create(&t[2], NULL, last, t);
    pthread_exit(NULL);
}
)"));
    std::string path = dir + "/awkward";
    expect_alike(path, "", "1", {}, true);
    child::remove_tree(dir);
}

// A run that opened a pipe is not copied, since its copies would share
// it: every run is forked at the start, and the search says so, and why.
TEST(ForkedWhereTheyBranch, ARunThatCannotBeCopiedIsForkedAtTheStart)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    ASSERT_TRUE(child::built(dir, "piped", R"(#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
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
    pthread_t t[3];
    pthread_create(&t[0], NULL, add, NULL);
    int ends[2];
    if (pipe(ends) != 0) {
        return 1;
    }
    for (int k = 1; k < 3; k++) {
        pthread_create(&t[k], NULL, add, NULL);
    }
    for (int k = 0; k < 3; k++) {
        pthread_join(t[k], NULL);
    }
    printf("total %d\n", total);
    return 0;
}
)"));
    std::string path = dir + "/piped";
    Search start = search(path, "", "1", "start", "1", dir);
    Search branch = search(path, "", "1", "branch", "1", dir);
    EXPECT_TRUE(child::ended(branch.result, 0)) << child::describe(branch.result);
    EXPECT_EQ(branch.traces, start.traces);
    EXPECT_NE(branch.result.out.find("runs forked at the program's start, not where they branch: the program opened a "
                                     "pipe, a socket or a folder\n"),
              std::string::npos)
        << branch.result.out;
    EXPECT_EQ(from_copies(branch.result.out), 0) << branch.result.out;
    child::remove_tree(dir);
}

}  // namespace
