// tools/turns: one run under the scheduler drawn step by step, one row per
// thread; exactly one thread has the turn at every step, and the seed,
// like the schedule string the picture ends with, names the whole run.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expect.hpp"
#include "trace.hpp"

namespace {

child::Result turns(std::vector<std::string> args)
{
    return child::run(child::tool("turns", std::move(args), std::chrono::seconds(60)));
}

// The rows of the threads: every line between the step line and the
// choice line.
std::vector<std::string> thread_rows(const std::string &picture)
{
    std::vector<std::string> lines = trace::lines(picture);
    std::vector<std::string> rows;
    for (size_t k = 2; k < lines.size() && !lines[k].starts_with("choice"); k++) {
        rows.push_back(lines[k]);
    }
    return rows;
}

TEST(Turns, OneThreadAtATimeAndTheSeedNamesTheRun)
{
    child::Result first = turns({"pairmeet", "--seed", "1"});
    ASSERT_TRUE(child::ended(first, 0)) << child::describe(first);
    std::vector<std::string> rows = thread_rows(first.out);
    ASSERT_EQ(rows.size(), 3U) << first.out;
    EXPECT_TRUE(rows[0].starts_with("main ") && rows[1].starts_with("p1 ") && rows[2].starts_with("p2 ")) << first.out;
    size_t from = trace::lines(first.out)[1].find('1');
    size_t steps = 17;
    for (size_t column = from; column < from + steps; column++) {
        auto holders = std::count_if(rows.begin(), rows.end(), [column](const std::string &row) {
            return column < row.size() && row[column] == '#';
        });
        EXPECT_EQ(holders, 1) << "column " << column << "\n" << first.out;
    }

    EXPECT_EQ(turns({"pairmeet", "--seed", "1"}).out, first.out);
    EXPECT_NE(thread_rows(turns({"pairmeet", "--seed", "2"}).out), rows);
    std::string prefix = "its schedule: ";
    size_t at = first.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << first.out;
    std::string schedule =
        first.out.substr(at + prefix.size(), first.out.find(' ', at + prefix.size()) - at - prefix.size());
    EXPECT_EQ(thread_rows(turns({"pairmeet", "--replay", schedule}).out), rows) << schedule;
}

TEST(Turns, RefusesWrongUse)
{
    child::Result none = turns({});
    EXPECT_TRUE(child::ended(none, 2)) << child::describe(none);
    EXPECT_NE(none.err.find("usage: turns PROGRAM [OPTIONS]"), std::string::npos) << none.err;
}

}  // namespace
