// The bounded buffer: every trace of many runs, under several kinds of
// scheduling, must be one that a correct monitor can produce.

#include <gtest/gtest.h>

#include <cstdio>

#include "child.hpp"
#include "trace.hpp"

namespace {

constexpr int capacity = 100;
constexpr int items = 200;

struct Shape {
    bool reached_full = false;
    bool touched_empty = false;  // before the last line
};

// Checks one trace against everything a correct monitor guarantees.
testing::AssertionResult check_trace(const std::string &out, Shape &shape)
{
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    if (unterminated) {
        return testing::AssertionFailure() << "the trace does not end with a newline";
    }
    int count = 0;
    int deposits = 0;
    int withdrawals = 0;
    bool after_full = false;
    for (size_t k = 0; k < rows.size(); k++) {
        const std::string &line = rows[k];
        auto where = [&] { return "line " + std::to_string(k + 1) + " \"" + line + "\": "; };
        std::optional<int> deposit = trace::number_in<int>(line, "P +++++++ ", " ");
        std::optional<int> withdrawal = trace::number_in<int>(line, "C --------- ", "");
        int value = deposit.value_or(withdrawal.value_or(0));
        if (deposit) {
            if (after_full) {
                return testing::AssertionFailure() << where() << "a deposit right after the buffer was full";
            }
            deposits++;
            count++;
        } else if (withdrawal) {
            withdrawals++;
            count--;
        } else {
            return testing::AssertionFailure() << where() << "neither a deposit nor a withdrawal line";
        }
        if (value != count) {
            return testing::AssertionFailure() << where() << "expected the count " << count;
        }
        if (value < 0 || value > capacity) {
            return testing::AssertionFailure() << where() << "the count left 0.." << capacity;
        }
        after_full = value == capacity;
        shape.reached_full = shape.reached_full || after_full;
        shape.touched_empty = shape.touched_empty || (value == 0 && k + 1 < rows.size());
    }
    if (deposits != items || withdrawals != items) {
        return testing::AssertionFailure() << deposits << " deposits and " << withdrawals << " withdrawals";
    }
    if (rows.front() != "P +++++++ 1 " || rows.back() != "C --------- 0") {
        return testing::AssertionFailure()
               << "first line \"" << rows.front() << "\", last line \"" << rows.back() << "\"";
    }
    return testing::AssertionSuccess();
}

class Stockroom : public testing::TestWithParam<child::Scheduling> {};

TEST_P(Stockroom, EveryTraceIsOneTheMonitorAllows)
{
    const child::Scheduling &scheduling = GetParam();
    if (scheduling.faults != nullptr || scheduling.schedule != nullptr) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    child::Options options = child::scheduled("stockroom", scheduling);
    int runs = child::runs(200);
    int full = 0;
    int empty = 0;
    for (int run = 0; run < runs; run++) {
        child::Result result = child::run(child::for_run(options, scheduling, run));
        std::string which = "run " + std::to_string(run) + child::replay("stockroom", scheduling, run);
        ASSERT_TRUE(child::clean(result)) << which;
        Shape shape;
        ASSERT_TRUE(check_trace(result.out, shape)) << which;
        full += shape.reached_full ? 1 : 0;
        empty += shape.touched_empty ? 1 : 0;
    }
    std::printf(
        "[ observed ] stockroom, %s: %d of %d runs reached a full buffer, %d touched an empty one before the end\n",
        scheduling.name, full, runs, empty);
}

// Spurious wake-ups: a wait guarded by `if` instead of `while` passes every
// ordinary run, since glibc hardly ever wakes a waiter for nothing. The
// fault library makes every other wait wake early; the scheduler, with PCT
// (which fills the buffer, where a uniform choice only wanders about
// half-empty), makes it one more seeded choice. The scheduler comes first:
// a deadlock under it is named at once, where a real run only hangs.
INSTANTIATE_TEST_SUITE_P(Scheduling, Stockroom,
                         testing::Values(child::Scheduling{"Scheduled", false, nullptr, "pct", true},
                                         child::everywhere[0], child::everywhere[1],
                                         child::Scheduling{"SpuriousWakeups", false, "pthread_cond_wait"},
                                         child::Scheduling{"SpuriousWakeupsOneProcessor", true, "pthread_cond_wait"}),
                         child::scheduling_name);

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
    Shape shape;
    EXPECT_TRUE(check_trace(joined(valid_trace()), shape));
    EXPECT_TRUE(shape.reached_full);
    EXPECT_TRUE(shape.touched_empty);
}

TEST(StockroomChecker, RefusesSpoiledTraces)
{
    struct Spoil {
        const char *what;
        void (*apply)(std::vector<std::string> &);
    };
    const Spoil spoils[] = {
        {"two lines swapped, as when a line is written after the unlock", [](auto &t) { std::swap(t[150], t[151]); }},
        {"a deposit into a full buffer", [](auto &t) { t.insert(t.begin() + 100, "P +++++++ 101 "); }},
        {"a withdrawal from an empty buffer", [](auto &t) { t.insert(t.begin() + 200, "C --------- -1"); }},
        {"a deposit line without its trailing space", [](auto &t) { t[0] = "P +++++++ 1"; }},
        {"a withdrawal line with a trailing space", [](auto &t) { t[100] += " "; }},
        {"a number not as %d writes it", [](auto &t) { t[0] = "P +++++++ 01 "; }},
        {"one withdrawal missing", [](auto &t) { t.pop_back(); }},
        {"a line of something else", [](auto &t) { t.insert(t.begin() + 5, "salam"); }},
    };
    for (const Spoil &spoil : spoils) {
        std::vector<std::string> trace = valid_trace();
        spoil.apply(trace);
        Shape shape;
        EXPECT_FALSE(check_trace(joined(trace), shape)) << spoil.what;
    }
    Shape shape;
    EXPECT_FALSE(check_trace(joined(valid_trace()) + "P +++++++ 1 ", shape)) << "an unfinished last line";
    EXPECT_FALSE(check_trace("", shape)) << "no trace at all";
}

}  // namespace
