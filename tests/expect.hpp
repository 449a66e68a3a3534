// What the tests expect of a child process, in GoogleTest's terms, on top
// of the helper that runs it (child.hpp) and the programs' rules
// (rules.hpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child.hpp"
#include "rules.hpp"

namespace child {

// The suite's programs by name, as suite.txt lists them: every one, or the
// threaded ones alone.
std::vector<const char *> suite_programs(bool threaded_only = false);

// A folder of its own for each test of a fixture, removed afterwards.
class InFolder : public testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

// Whether a command is installed.
bool have(const char *command);

// OPTIONS run as the tools run a program under the scheduler: with a
// record of its own, and after its standard error what the record tells
// of it (a deadlock's report; with EXPLAINED, the story).
Result reported_run(Options options, bool explained = false);

// How many processes now carry MARK ("NAME=VALUE") in their environment:
// a test's own, marked when it started them.
int running_with(const std::string &mark);

// Starts TOOL (with ARGS, its output thrown away) in a session of its own
// and a marked environment, sends it SIGNAL after DELAY, as a grader's
// timeout would, and says how many processes it had started are still
// running a few seconds later: none, when nothing outlives it.
int left_after_killing(const Options &tool, int signal, std::chrono::milliseconds delay);

// One of the suite's tools (tools/NAME) with ARGS, within LIMIT; `tool_on_tree` gives it the tree under test first
// (--build), as tools/schedule and tools/check take it.
Options tool(const std::string &name, std::vector<std::string> args,
             std::chrono::seconds limit = std::chrono::seconds(120));
Options tool_on_tree(const std::string &name, std::vector<std::string> args,
                     std::chrono::seconds limit = std::chrono::seconds(120));

// PATH run once under the scheduler with POLICY ("random", "pct", ...) and
// SEED, waits waking for nothing where SPURIOUS says, pinned to one
// processor where PINNED says; without address randomisation, so that the
// threads' identifiers come out the same too. PCT's change points are drawn
// over the program's own steps, as the tools draw them.
Options scheduled_run(const std::string &path, const char *policy, int seed, bool spurious = false,
                      bool pinned = false);

// For INSTANTIATE_TEST_SUITE_P: names each case after its scheduling.
inline std::string scheduling_name(const testing::TestParamInfo<Scheduling> &info)
{
    return info.param.name;
}

// Skips the current test when the fault library cannot be used.
#define SKIP_WITHOUT_FAULT_LIBRARY()                                                                                   \
    do {                                                                                                               \
        if (const char *why = child::faults_unavailable()) {                                                           \
            GTEST_SKIP() << why;                                                                                       \
        }                                                                                                              \
    } while (false)

// tools/check runs programs under the scheduler and the fault library,
// which a sanitizer's runtime keeps out: it is a tool of the default build.
#define SKIP_CHECK_IN_SANITIZER_BUILDS()                                                                               \
    do {                                                                                                               \
        if (*child::sanitizers() != '\0') {                                                                            \
            GTEST_SKIP() << "tools/check belongs to the default build";                                                \
        }                                                                                                              \
    } while (false)

// Skips the current test when the build has no copies with the access
// points (or cannot preload the scheduler).
#define SKIP_WITHOUT_INSTRUMENTED_COPIES()                                                                             \
    do {                                                                                                               \
        SKIP_WITHOUT_FAULT_LIBRARY();                                                                                  \
        if (child::instrumented("pairmeet").empty()) {                                                                 \
            GTEST_SKIP() << "this build has no instrumented copies";                                                   \
        }                                                                                                              \
    } while (false)

// The path of a classic program of the gallery, its plain build or its
// copy with the access points.
std::string classic(const std::string &name, bool instrumented);

// SOURCE, a C program, built with the access points by tools/synchro-cc
// as DIR/NAME (at -O0): true when it built cleanly.
bool built(const std::string &dir, const std::string &name, const char *source);

// The child ended by itself with this exit status, leaving nothing behind.
testing::AssertionResult ended(const Result &result, int status);

// The child ended by itself with status 0, leaving nothing behind, and
// wrote nothing on standard error.
testing::AssertionResult clean(const Result &result);

}  // namespace child

namespace rules {

// A run kept every rule of its program; otherwise the rule it broke, why,
// and the lines that show it.
testing::AssertionResult kept(const Program &program, const Verdict &verdict);

// How many runs the tests make of a case: one for a single case; for a
// repeated one, its share of SYNCHRO_RUNS (default 200).
int runs_of(const Case &c);

// Every run of one case of PROGRAM's own build keeps every rule; a failure
// names the run and, where the scheduler chose it, how to replay it. Ends
// with what the runs showed, where there is something to say.
void expect_every_run_kept(const std::string &program, const Case &c);

// A program's cases, each with its program, for a test over several
// programs; a case's name for a test's.
struct Named {
    std::string program;
    Case c;
};
std::vector<Named> cases_of(const std::vector<std::string> &programs);
std::string case_name(const testing::TestParamInfo<Case> &info);
std::string named_case_name(const testing::TestParamInfo<Named> &info);

// How GoogleTest shows a case in its messages: by its name.
void PrintTo(const Case &c, std::ostream *out);
void PrintTo(const Named &named, std::ostream *out);

}  // namespace rules
