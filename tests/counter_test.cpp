// The shared counter: three workers add 10000 each. Under a guard nothing
// is lost; without one, values can only fall short.

#include <gtest/gtest.h>

#include "expect.hpp"

namespace {

class Counting : public testing::TestWithParam<rules::Named> {};

TEST_P(Counting, ReportsAreWhatTheGuardAllows)
{
    rules::expect_every_run_kept(GetParam().program, GetParam().c);
}

INSTANTIATE_TEST_SUITE_P(Programs, Counting,
                         testing::ValuesIn(rules::cases_of({"tallylatch", "tallygate", "tallyloose"})),
                         rules::named_case_name);

// The rule a trace breaks: -1 for none, 1 the lines as written, 2 the
// bounds, 3 an increment lost under the guard.
int broken(const char *program, const std::string &out)
{
    rules::Observed observed;
    return rules::counter_trace(program, out, observed).broken;
}

std::string reports(int a, int b, int c)
{
    return "the value of i is " + std::to_string(a) + "\nthe value of i is " + std::to_string(b) +
           "\nthe value of i is " + std::to_string(c) + "\n";
}

TEST(CountingChecker, RefusesImpossibleReports)
{
    EXPECT_EQ(broken("tallylatch", reports(10000, 30000, 29999)), -1);
    EXPECT_EQ(broken("tallylatch", reports(10000, 29999, 29998)), 3) << "an increment lost under the guard";
    EXPECT_EQ(broken("tallylatch", reports(9999, 30000, 20000)), 2) << "a report before the worker's own increments";
    EXPECT_EQ(broken("tallylatch", reports(30001, 30000, 20000)), 2) << "more than were made";
    EXPECT_EQ(broken("tallyloose", reports(12000, 17000, 16999)), -1);
    EXPECT_EQ(broken("tallyloose", reports(30006, 17000, 16999)), 2) << "more than were made";
    EXPECT_EQ(broken("tallyloose", reports(5, 17000, 16999)), 2) << "below the start plus one";
    EXPECT_EQ(broken("tallygate", "the value of i is 1\nthe value of i is 2\n"), 1);
    EXPECT_EQ(broken("tallygate", "the value of i is 1\nthe value of i is 2\nthe value of i is 3"), 1);
    EXPECT_EQ(broken("tallygate", "the value of i is 1\nthe value of i is 2\nthe value of i = 3\n"), 1);
}

}  // namespace
