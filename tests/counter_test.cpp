// The shared counter: three workers add 10000 each. Under a guard nothing
// is lost; without one, values can only fall short.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "child.hpp"
#include "trace.hpp"

namespace {

constexpr int workers = 3;
constexpr int increments = 10000;

struct Counter {
    const char *program;
    bool guarded;
    int start;  // the counter's initial value
};

const Counter counters[] = {{"tallylatch", true, 0}, {"tallygate", true, 0}, {"tallyloose", false, 5}};

// The values of the three report lines, or a failure when the trace has
// any other shape.
testing::AssertionResult read_reports(const std::string &out, std::vector<int> &values)
{
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    if (unterminated || rows.size() != workers) {
        return testing::AssertionFailure() << "expected three whole lines:\n" << out;
    }
    for (const std::string &row : rows) {
        auto value = trace::number_in<int>(row, "the value of i is ", "");
        if (!value) {
            return testing::AssertionFailure() << "not a report line: \"" << row << "\"";
        }
        values.push_back(*value);
    }
    return testing::AssertionSuccess();
}

// What the reports must show. A worker reports after its own increments, so
// a guarded counter shows at least one worker's share; the last worker to
// finish sees every increment. Unguarded, every store writes a loaded value
// plus one, so no report exceeds the full total nor falls below the start
// plus one.
testing::AssertionResult check_reports(const Counter &counter, const std::vector<int> &values)
{
    int total = counter.start + workers * increments;
    int largest = *std::max_element(values.begin(), values.end());
    for (int value : values) {
        int lowest = counter.guarded ? counter.start + increments : counter.start + 1;
        if (value < lowest || value > total) {
            return testing::AssertionFailure() << value << " lies outside " << lowest << ".." << total;
        }
    }
    if (counter.guarded && largest != total) {
        return testing::AssertionFailure() << "the largest value is " << largest << ", not " << total;
    }
    return testing::AssertionSuccess();
}

class Counting : public testing::TestWithParam<std::tuple<Counter, child::Scheduling>> {};

TEST_P(Counting, ReportsAreWhatTheGuardAllows)
{
    const auto &[counter, scheduling] = GetParam();
    if (scheduling.schedule != nullptr) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    child::Options options = child::scheduled(counter.program, scheduling);
    // Under the scheduler a counter never loses anything (the load and the
    // store of an increment are never parted), and its 30000 hand-overs
    // cost time: fewer runs show that much.
    int runs = scheduling.schedule != nullptr ? child::runs(200) / 10 : child::runs(200);
    int short_runs = 0;
    long lost = 0;
    for (int run = 0; run < runs; run++) {
        child::Result result = child::run(child::for_run(options, scheduling, run));
        std::string which = "run " + std::to_string(run) + child::replay(counter.program, scheduling, run);
        ASSERT_TRUE(child::clean(result)) << which;
        std::vector<int> values;
        ASSERT_TRUE(read_reports(result.out, values)) << which;
        ASSERT_TRUE(check_reports(counter, values)) << which << ":\n" << result.out;
        // When even the largest report falls short, increments were lost
        // for certain, at least this many.
        int shortfall = counter.start + workers * increments - *std::max_element(values.begin(), values.end());
        short_runs += shortfall > 0 ? 1 : 0;
        lost += shortfall;
    }
    std::printf("[ observed ] %s, %s: %d of %d runs lost increments, at least %ld in all\n", counter.program,
                scheduling.name, short_runs, runs, lost);
}

INSTANTIATE_TEST_SUITE_P(Programs, Counting,
                         testing::Combine(testing::ValuesIn(counters), testing::ValuesIn(child::threaded)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).program) + "_" + std::get<1>(info.param).name;
                         });

TEST(CountingChecker, RefusesImpossibleReports)
{
    const Counter &latch = counters[0];
    const Counter &loose = counters[2];
    EXPECT_TRUE(check_reports(latch, {10000, 30000, 29999}));
    EXPECT_FALSE(check_reports(latch, {10000, 29999, 29998})) << "an increment lost under the guard";
    EXPECT_FALSE(check_reports(latch, {9999, 30000, 20000})) << "a report before the worker's own increments";
    EXPECT_FALSE(check_reports(latch, {30001, 30000, 20000})) << "more than were made";
    EXPECT_TRUE(check_reports(loose, {12000, 17000, 16999}));
    EXPECT_FALSE(check_reports(loose, {30006, 17000, 16999})) << "more than were made";
    std::vector<int> values;
    EXPECT_FALSE(read_reports("the value of i is 1\nthe value of i is 2\n", values));
    EXPECT_FALSE(read_reports("the value of i is 1\nthe value of i is 2\nthe value of i is 3", values));
    EXPECT_FALSE(read_reports("the value of i is 1\nthe value of i is 2\nthe value of i = 3\n", values));
}

// A mutex that cannot be set up is reported, and no worker starts.
TEST(Tallylatch, ReportsAFailedMutexInitialisation)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Result result =
        child::run({.program = child::program("tallylatch"), .env = child::faults("pthread_mutex_init")});
    EXPECT_TRUE(child::ended(result, 1));
    EXPECT_EQ(result.out, "\n mutex init failed\n");
    EXPECT_EQ(result.err, "");
}

}  // namespace
