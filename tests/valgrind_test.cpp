// The programs under Valgrind: Helgrind and DRD look for races and lock
// misuse in the programs built on a mutex and semaphores, Memcheck for
// memory errors and leaks in all nine. Any report fails the run.
//
// The counter programs are left to ThreadSanitizer: these two tools do not
// model C++ atomics, so all they could report there are the counter's
// relaxed accesses, which are deliberate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "expect.hpp"
#include "suite.hpp"

namespace {

struct Check {
    const char *tool;
    const char *program;
};

std::vector<std::string> tool_args(const std::string &tool)
{
    std::vector<std::string> args{"--tool=" + tool, "--error-exitcode=99", "-q"};
    if (tool == "memcheck") {
        args.push_back("--leak-check=full");
    }
    return args;
}

child::Options under(const std::string &tool, const std::string &program, const std::string &cwd = "")
{
    child::Options options{
        .program = SYNCHRO_VALGRIND, .args = tool_args(tool), .cwd = cwd, .timeout = std::chrono::seconds(180)};
    options.args.push_back(child::program(program));
    return options;
}

class Valgrind : public testing::TestWithParam<Check> {};

TEST_P(Valgrind, FindsNothing)
{
    child::Result result = child::run(under(GetParam().tool, GetParam().program));
    EXPECT_TRUE(child::ended(result, 0));
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(result.out.empty());
}

const Check checks[] = {
    {"helgrind", "stockroom"},  {"helgrind", "muster"},     {"helgrind", "pairmeet"},  {"drd", "stockroom"},
    {"drd", "muster"},          {"drd", "pairmeet"},        {"memcheck", "stockroom"}, {"memcheck", "muster"},
    {"memcheck", "pairmeet"},   {"memcheck", "tallylatch"}, {"memcheck", "tallygate"}, {"memcheck", "tallyloose"},
    {"memcheck", "letterflow"},
};

INSTANTIATE_TEST_SUITE_P(Programs, Valgrind, testing::ValuesIn(checks),
                         [](const auto &info) { return std::string(info.param.tool) + "_" + info.param.program; });

// Memcheck on every case of the pipe programs (each exchange in both
// orders, with foreign peers, short and empty writes, every refusal) and
// on every other case that runs a program once with a fixed input: each of
// the suite's programs in it runs under Memcheck, and the case must still
// keep its rule.
std::vector<rules::Named> fixed_cases()
{
    std::vector<rules::Named> all;
    // The pipe programs' cases first, then the threaded ones'.
    std::vector<std::string> programs;
    for (bool threaded : {false, true}) {
        for (const suite::Program &program : suite::programs) {
            if (program.threaded == threaded) {
                programs.emplace_back(program.name);
            }
        }
    }
    for (const rules::Named &c : rules::cases_of(programs)) {
        bool pipes = c.program == "letterflow" || c.program.starts_with("fifo");
        bool seen = std::any_of(all.begin(), all.end(), [&](const rules::Named &n) { return n.c.name == c.c.name; });
        if ((pipes || c.c.runs == 1) && !seen) {
            all.push_back(c);
        }
    }
    return all;
}

class Memcheck : public testing::TestWithParam<rules::Named> {};

TEST_P(Memcheck, FindsNothingInAnyFixedCase)
{
    const rules::Named &named = GetParam();
    if (named.c.preload) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    rules::Subject subject = rules::own(named.program);
    subject.wrapper = {SYNCHRO_VALGRIND};
    std::vector<std::string> args = tool_args("memcheck");
    subject.wrapper.insert(subject.wrapper.end(), args.begin(), args.end());
    subject.timeout = std::chrono::seconds(180);
    rules::Observed observed;
    // A repeated case runs twice: once on all processors, once on one.
    for (int run = 0; run < std::min(named.c.runs, 2); run++) {
        EXPECT_TRUE(rules::kept(*rules::find(named.program), named.c.once(subject, run, observed))) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Memcheck, testing::ValuesIn(fixed_cases()), rules::named_case_name);

}  // namespace
