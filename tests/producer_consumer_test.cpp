// The bounded buffer: every trace of many runs, under several kinds of
// scheduling, must be one that a correct monitor can produce.

#include <gtest/gtest.h>

#include "expect.hpp"
#include "trace.hpp"

namespace {

constexpr int capacity = 100;

class Stockroom : public testing::TestWithParam<rules::Case> {};

// Every placement of the program's rules: under the scheduler with both
// policies and with spurious wake-ups (PCT fills the buffer, where a
// uniform choice only wanders about half-empty), on all processors and on
// one, and with waits that the fault library makes wake early. A wait
// guarded by `if` instead of `while` passes every ordinary run, since glibc
// hardly ever wakes a waiter for nothing.
TEST_P(Stockroom, EveryTraceIsOneTheMonitorAllows)
{
    rules::expect_every_run_kept("stockroom", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scheduling, Stockroom, testing::ValuesIn(rules::find("stockroom")->cases), rules::case_name);

// The checker itself: it accepts a trace that a correct monitor can write
// and refuses each of the ways a broken one would spoil it.
std::vector<std::string> valid_trace()
{
    std::vector<std::string> trace;
    for (int round = 0; round < 2; round++) {
        for (int value = 1; value <= capacity; value++) {
            trace.push_back("P +++++++ " + std::to_string(value) + " ");
        }
        for (int value = capacity - 1; value >= 0; value--) {
            trace.push_back("C --------- " + std::to_string(value));
        }
    }
    return trace;
}

std::string joined(const std::vector<std::string> &trace)
{
    std::string text;
    for (const auto &line : trace) {
        text += line + "\n";
    }
    return text;
}

TEST(StockroomChecker, AcceptsAValidTrace)
{
    rules::Observed observed;
    EXPECT_TRUE(rules::stockroom_trace(joined(valid_trace()), observed).kept());
    EXPECT_EQ(observed.full, 1);
    EXPECT_EQ(observed.empty, 1);
}

// Each spoiled trace breaks the rule it should: 1 the lines as written, 2
// their order, 3 the range, 4 the totals.
TEST(StockroomChecker, RefusesSpoiledTracesByTheRuleTheyBreak)
{
    struct Spoil {
        const char *what;
        void (*apply)(std::vector<std::string> &);
        int rule;
    };
    const Spoil spoils[] = {
        {"two lines swapped, as when a line is written after the unlock", [](auto &t) { std::swap(t[150], t[151]); },
         2},
        {"a deposit into a full buffer", [](auto &t) { t.insert(t.begin() + 100, "P +++++++ 101 "); }, 3},
        {"a withdrawal from an empty buffer", [](auto &t) { t.insert(t.begin() + 200, "C --------- -1"); }, 3},
        {"a deposit line without its trailing space", [](auto &t) { t[0] = "P +++++++ 1"; }, 1},
        {"a withdrawal line with a trailing space", [](auto &t) { t[100] += " "; }, 1},
        {"a number not as %d writes it", [](auto &t) { t[0] = "P +++++++ 01 "; }, 1},
        {"one withdrawal missing", [](auto &t) { t.pop_back(); }, 4},
        {"a line of something else", [](auto &t) { t.insert(t.begin() + 5, "salam"); }, 1},
    };
    for (const Spoil &spoil : spoils) {
        std::vector<std::string> trace = valid_trace();
        spoil.apply(trace);
        rules::Observed observed;
        EXPECT_EQ(rules::stockroom_trace(joined(trace), observed).broken, spoil.rule) << spoil.what;
    }
    rules::Observed observed;
    EXPECT_EQ(rules::stockroom_trace(joined(valid_trace()) + "P +++++++ 1 ", observed).broken, 1)
        << "an unfinished last line";
    EXPECT_EQ(rules::stockroom_trace("", observed).broken, 4) << "no trace at all";
}

}  // namespace
