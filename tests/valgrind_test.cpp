// The programs under Valgrind: Helgrind and DRD look for races and lock
// misuse in the programs built on a mutex and semaphores, Memcheck for
// memory errors and leaks in all nine. Any report fails the run.
//
// The counter programs are left to ThreadSanitizer: these two tools do not
// model C++ atomics, so all they could report there are the counter's
// relaxed accesses, which are deliberate.

#include <chrono>
#include <gtest/gtest.h>

#include "child.hpp"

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

// The two named-pipe programs only run as a pair: both under Memcheck at
// once, the writer first.
TEST(ValgrindPair, MemcheckFindsNothingInFifofeedAndFifotap)
{
    std::string dir = child::make_temp_dir();
    std::string fifo = dir + "/fichtub";
    child::Running feed = child::start(under("memcheck", "fifofeed", dir));
    EXPECT_TRUE(child::wait_for_fifo(fifo, std::chrono::seconds(60))) << "the writer made no FIFO";
    child::Result tap = child::run(under("memcheck", "fifotap", dir));
    child::Result fed = child::finish(feed);
    child::remove_tree(dir);
    EXPECT_TRUE(child::ended(fed, 0));
    EXPECT_TRUE(child::ended(tap, 0));
    EXPECT_EQ(fed.err + tap.err, "");
    EXPECT_EQ(tap.out, "J’ai lu 0123456789\n");
}

}  // namespace
