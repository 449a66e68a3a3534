// tools/interleaving: the first lost update of a scheduled run, drawn
// from its record in columns, one per thread, each step on the row of its
// number.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect.hpp"
#include "trace.hpp"

namespace {

// The tool on ARGS, as tools/schedule takes them, or on a record.
child::Result drawn(std::vector<std::string> args)
{
    return child::run(child::tool("interleaving", std::move(args), std::chrono::seconds(60)));
}

// tallyloose with PCT, seed 4: the third worker loads, is switched out,
// the second stores ten thousand times, and the third stores over them,
// its load and its store at the line of the increment.
TEST(Interleaving, DrawsTheLostUpdateInColumns)
{
    child::Result result = drawn({"tallyloose", "--pct", "3", "--seed", "4"});
    ASSERT_TRUE(child::ended(result, 0)) << child::describe(result);
    std::vector<std::string> rows = trace::lines(result.out);
    ASSERT_EQ(rows.size(), 7U) << result.out;
    size_t third = rows[0].find("increment 3");
    size_t second = rows[0].find("increment 2");
    ASSERT_NE(third, std::string::npos) << result.out;
    ASSERT_LT(third, second) << "the thread whose update was lost comes first\n" << result.out;
    EXPECT_EQ(rows[1].find("loads i = 13126"), third) << result.out;
    EXPECT_EQ(rows[2].find("switched out"), third) << result.out;
    EXPECT_EQ(rows[2].find("goes on"), second) << result.out;
    EXPECT_EQ(rows[3].find("10000 stores (the last: i = 23126)"), second) << result.out;
    EXPECT_EQ(rows[4].find("stores i = 13127"), third) << result.out;
    EXPECT_TRUE(rows[1].starts_with("26248 ") && rows[4].starts_with("46253 ")) << result.out;
    EXPECT_EQ(rows[5], "increment 3's store wipes out 10000 stores it never saw: a lost update");
    EXPECT_EQ(rows[6], "the load at tallyloose.cpp:31, the store at tallyloose.cpp:31");

    // The same from a record tools/schedule wrote, and the same step
    // numbers as the story gives.
    std::string dir = child::make_temp_dir();
    child::Result told = child::run(child::tool(
        "schedule", {"tallyloose", "--pct", "3", "--seed", "4", "--explain", "--record", dir + "/run.jsonl"}));
    EXPECT_EQ(drawn({dir + "/run.jsonl"}).out, result.out);
    EXPECT_NE(told.err.find("  step 26248: increment 3 loads i = 13126"), std::string::npos) << told.err;
    EXPECT_NE(told.err.find("  step 46253: increment 3 stores i = 13127"), std::string::npos) << told.err;
    child::remove_tree(dir);
}

TEST(Interleaving, SaysSoWhenTheRunLostNoUpdateAndRefusesWrongUse)
{
    child::Result result = drawn({"tallylatch", "--seed", "1"});
    EXPECT_TRUE(child::ended(result, 1)) << child::describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("interleaving: the run lost no update"), std::string::npos) << result.err;
    EXPECT_TRUE(child::ended(drawn({}), 2));
    EXPECT_TRUE(child::ended(drawn({"--seed"}), 2));
    EXPECT_TRUE(child::ended(drawn({"/dev/null"}), 2)) << "a file that holds no record";
}

}  // namespace
