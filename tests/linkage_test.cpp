// How the programs are built: each one needs the C library and nothing of
// the C++ runtime, so it starts as fast as the same code built as C.

#include <gtest/gtest.h>

#include "expect.hpp"

namespace {

class Linkage : public testing::TestWithParam<const char *> {};

TEST_P(Linkage, NeedsNoCxxRuntime)
{
    if (*child::sanitizers() != '\0') {
        GTEST_SKIP() << "a sanitizer's runtime brings the C++ runtime with it";
    }
    child::Result result = child::run({.program = "/usr/bin/ldd", .args = {child::program(GetParam())}});
    ASSERT_EQ(result.status, 0) << child::describe(result);
    EXPECT_NE(result.out.find("libc.so"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libstdc++"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libgcc_s"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libm.so"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Linkage, testing::ValuesIn(child::suite_programs()),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// The instrumented copies of the threaded programs call the suite's own
// entry points at every shared access: they need the scheduler's library,
// and never the sanitizer's runtime nor the C++ runtime.
class InstrumentedLinkage : public testing::TestWithParam<const char *> {};

TEST_P(InstrumentedLinkage, NeedsTheSchedulerAndNoSanitizerRuntime)
{
    std::string copy = child::instrumented(GetParam());
    if (copy.empty()) {
        GTEST_SKIP() << "this build has no instrumented copies";
    }
    child::Result result = child::run({.program = "/usr/bin/ldd", .args = {copy}});
    ASSERT_EQ(result.status, 0) << child::describe(result);
    EXPECT_NE(result.out.find("libsynchro_sched.so"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libtsan"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libstdc++"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, InstrumentedLinkage, testing::ValuesIn(child::suite_programs(true)),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
