// The pipes: letterflow's alphabet through an anonymous pipe, and the ten
// digits that fifofeed sends fifotap through the named pipe "fichtub".
// Every named-pipe case runs in a fresh folder of its own, and a blocked
// open ends as a hang at the helper's timeout, never as a stuck suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "expect.hpp"

namespace {

// letterflow to a file, a pipe and a terminal, and with its fork failing.
// Buffered output (a file, a pipe) still holds the header at the fork, so
// both processes write it out at their exit: the child first, with its
// letters, then the parent, which waited for it. A terminal is
// line-buffered: the header is out before the fork.
class Letterflow : public testing::TestWithParam<rules::Case> {};

TEST_P(Letterflow, KeepsItsRules)
{
    rules::expect_every_run_kept("letterflow", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, Letterflow, testing::ValuesIn(rules::find("letterflow")->cases), rules::case_name);

// Every exchange of the named pair, each case once for both programs: in
// both orders, with other peers, and every failure they must report.
std::vector<rules::Named> named_pipe_cases()
{
    std::vector<rules::Named> all;
    for (const rules::Named &c : rules::cases_of({"fifofeed", "fifotap"})) {
        bool seen = std::any_of(all.begin(), all.end(), [&](const rules::Named &n) { return n.c.name == c.c.name; });
        if (!seen) {
            all.push_back(c);
        }
    }
    return all;
}

class NamedPipe : public testing::TestWithParam<rules::Named> {};

TEST_P(NamedPipe, KeepsItsRules)
{
    rules::expect_every_run_kept(GetParam().program, GetParam().c);
}

INSTANTIATE_TEST_SUITE_P(Cases, NamedPipe, testing::ValuesIn(named_pipe_cases()),
                         [](const testing::TestParamInfo<rules::Named> &info) { return info.param.c.name; });

// Every case of the pair belongs to the rules of each program it runs.
TEST(NamedPipeRules, EachProgramHasTheCasesItTakesPartIn)
{
    auto names = [](const char *program) {
        const std::vector<rules::Case> &cases = rules::find(program)->cases;
        std::vector<std::string> found;
        std::transform(cases.begin(), cases.end(), std::back_inserter(found),
                       [](const rules::Case &c) { return c.name; });
        return found;
    };
    std::vector<std::string> feed = names("fifofeed");
    std::vector<std::string> tap = names("fifotap");
    for (const char *shared :
         {"WriterFirstThenReader", "ReaderFirstOnAnExistingFifo", "ARegularFileIsNeitherReadNorOverwritten"}) {
        EXPECT_NE(std::find(feed.begin(), feed.end(), shared), feed.end()) << shared;
        EXPECT_NE(std::find(tap.begin(), tap.end(), shared), tap.end()) << shared;
    }
    EXPECT_EQ(std::find(tap.begin(), tap.end(), "AFailedWriteIsReported"), tap.end());
    EXPECT_EQ(std::find(feed.begin(), feed.end(), "AFailedReadIsReported"), feed.end());
}

}  // namespace
