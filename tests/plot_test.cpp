// tools/stockroom-plot: the picture of the buffer, drawn from a real trace.

#include <gtest/gtest.h>

#include "expect.hpp"

namespace {

// Feeds traces to the stockroom-plot tool on its standard input and checks its exit status, its
// picture and its messages. Good input comes from a real run of stockroom, bad input is written by
// hand. The tool ends with 1 for a bad trace, 2 for a bad picture name and 3 without gnuplot.
// Pictures go into the fixture's folder, dir.
class PlotTool : public child::InFolder {};

child::Options plot(const std::string &input, std::vector<std::string> args = {})
{
    return {.program = child::source("tools/stockroom-plot"), .args = std::move(args), .input = input};
}

// An ASSERT needs a function returning void, so a bad run is recorded with EXPECT and its output
// still goes to the caller.
std::string real_trace()
{
    child::Result result = child::run({.program = child::program("stockroom")});
    EXPECT_TRUE(child::clean(result));
    return result.out;
}

TEST_F(PlotTool, DrawsARealTraceInTheTerminal)
{
    if (!child::have("gnuplot")) {
        GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    }
    child::Result result = child::run(plot(real_trace()));
    ASSERT_TRUE(child::clean(result));
    EXPECT_NE(result.out.find("stockroom: items in the buffer after each trace line"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("full"), std::string::npos);
    EXPECT_NE(result.out.find("empty"), std::string::npos);
}

TEST_F(PlotTool, DrawsARealTraceIntoPngAndSvgFiles)
{
    if (!child::have("gnuplot")) {
        GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    }
    struct Picture {
        const char *name;
        std::string signature;  // how the file starts
    };
    std::string trace = real_trace();
    // The hex escape stops at P, which is no hex digit, so the signature is byte 0x89 followed by
    // "PNG".
    for (const Picture &picture : {Picture{"buffer.png", "\x89PNG"}, Picture{"buffer.svg", "<?xml"}}) {
        std::string path = dir + "/" + picture.name;
        child::Result result = child::run(plot(trace, {"-o", path}));
        ASSERT_TRUE(child::clean(result)) << picture.name;
        EXPECT_TRUE(child::read_file(path).starts_with(picture.signature)) << picture.name;
    }
}

TEST_F(PlotTool, RefusesWhatIsNotAStockroomTrace)
{
    struct Bad {
        const char *what;
        std::string input;
        const char *says;
    };
    const Bad inputs[] = {
        {"nothing", "", "not a stockroom trace: no input"},
        {"another program's trace", "the value of i is 30000\n", "not a stockroom trace: line 1 is neither"},
        {"a deposit without its space", "P +++++++ 1\n", "not a stockroom trace: line 1 is neither"},
        {"a skipped count", "P +++++++ 1 \nP +++++++ 3 \n", "not a stockroom trace: line 2 shows 3, expected 2"},
    };
    for (const Bad &bad : inputs) {
        child::Result result = child::run(plot(bad.input));
        EXPECT_TRUE(child::ended(result, 1)) << bad.what;
        EXPECT_NE(result.err.find(bad.says), std::string::npos) << bad.what << ": " << result.err;
        // A refused trace must leave no part of a picture on standard output.
        EXPECT_EQ(result.out, "") << bad.what;
    }
    // The trace itself is well formed, so only the .jpg ending can be the reason for the refusal.
    child::Result result = child::run(plot("P +++++++ 1 \n", {"-o", dir + "/buffer.jpg"}));
    EXPECT_TRUE(child::ended(result, 2));
    EXPECT_NE(result.err.find("must end in .png or .svg"), std::string::npos) << result.err;
}

TEST_F(PlotTool, SaysWhenGnuplotIsMissing)
{
    child::Options options = plot(real_trace());
    // GNUPLOT points at a file the test never creates, so this case needs no skip and runs with or
    // without gnuplot installed.
    options.env = {{"GNUPLOT", dir + "/no-such-gnuplot"}};
    child::Result result = child::run(options);
    EXPECT_TRUE(child::ended(result, 3));
    EXPECT_EQ(result.err,
              "stockroom-plot: gnuplot is missing; install it first (on Debian: apt-get install gnuplot-nox)\n");
}

}  // namespace
