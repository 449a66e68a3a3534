// tools/try-mistake: the gallery listed, and wrong use refused. (Each mistake
// applied and caught is the gallery stage of CI: tools/try-mistake --all.)

#include <gtest/gtest.h>

#include <filesystem>

#include "expect.hpp"
#include "trace.hpp"

namespace {

// Runs the try-mistake tool as a child process and holds its exit status and output against the
// mistakes folder and fixed messages. The tests go through this one helper, so they differ only in
// the arguments they pass.
child::Options try_mistake(std::vector<std::string> args)
{
    return child::tool("try-mistake", std::move(args));
}

TEST(TryMistakeTool, ListsEveryMistakeWithItsTitle)
{
    child::Result list = child::run(try_mistake({"--list"}));
    ASSERT_TRUE(child::clean(list));
    size_t patches = 0;
    for (const auto &entry : std::filesystem::directory_iterator(child::source("mistakes"))) {
        // stem() drops the extension; the space added in the search keeps a name from matching a
        // longer one that begins with it.
        std::string name = entry.path().stem();
        patches++;
        EXPECT_NE(list.out.find(name + " "), std::string::npos) << name;
    }
    // Equal counts also refuse a listed line that has no file behind it.
    EXPECT_EQ(trace::lines(list.out).size(), patches);
}

TEST(TryMistakeTool, RefusesAnUnknownMistakeAndStrayArguments)
{
    child::Result unknown = child::run(try_mistake({"no-such-mistake"}));
    EXPECT_TRUE(child::ended(unknown, 2));
    EXPECT_TRUE(unknown.err.starts_with("try-mistake: no mistake called no-such-mistake; these are in the gallery:\n"))
        << unknown.err;
    // No argument, an unknown option and two names must all give the same usage text.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--bogus"}, {"a", "b"}}) {
        child::Result usage = child::run(try_mistake(args));
        EXPECT_TRUE(child::ended(usage, 2));
        EXPECT_EQ(usage.err, "usage: try-mistake NAME | --list | --all\n");
    }
}

}  // namespace
