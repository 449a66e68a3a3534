// tools/schedule: the suite's programs by seed, by every schedule and by a
// replayed schedule string, and any program, each way a run can end with
// its own status and the command that replays it.

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "expect.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace {

// The suite's programs, seed by seed.
TEST(ScheduleTool, ListsOneVerdictPerSeedAndTheSeedsWorthAReplay)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Result result =
        child::run({.program = child::source("tools/schedule"),
                    .args = {"stockroom", "--pct", "3", "--runs", "4", "--build", child::build_dir()}});
    ASSERT_TRUE(child::ended(result, 0)) << child::describe(result);
    std::vector<std::string> rows = trace::lines(result.out);
    ASSERT_EQ(rows.size(), 8U) << result.out;
    EXPECT_TRUE(rows[0].starts_with("stockroom under the scheduler (pct 3 over ")) << rows[0];
    EXPECT_TRUE(rows[0].ends_with(" steps, switching at synchronisation calls and shared accesses), seeds 1 to 4"))
        << rows[0];
    for (int seed = 1; seed <= 4; seed++) {
        EXPECT_TRUE(rows[seed].starts_with("seed " + std::to_string(seed) + ": buffer full ")) << rows[seed];
    }
    EXPECT_EQ(rows[5], "how the 4 runs ended:");
    EXPECT_EQ(rows[6], "  kept every rule                    4");
    EXPECT_EQ(rows[7], "nothing unusual");
    EXPECT_TRUE(result.err.starts_with("schedule: stockroom, pct 3 over ")) << "which points: " << result.err;

    child::Result refused = child::run(child::tool_on_tree("schedule", {"letterflow"}));
    EXPECT_TRUE(child::ended(refused, 2));
    EXPECT_TRUE(refused.err.starts_with("schedule: letterflow is not one of the threaded programs")) << refused.err;
}

// The tool's side: --all, and a schedule string printed by a seeded run
// that --replay plays again byte for byte.
TEST(ScheduleTool, ExploresEveryScheduleAndReplaysAScheduleString)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    auto tool = [](std::vector<std::string> args) {
        return child::run(child::tool_on_tree("schedule", std::move(args)));
    };
    child::Result all = tool({"pairmeet", "--all"});
    EXPECT_TRUE(child::ended(all, 0)) << child::describe(all);
    EXPECT_TRUE(all.out.ends_with("\nevery schedule kept every rule\n")) << all.out;
    child::Result by_trace = tool({"pairmeet", "--all", "--by-trace"});
    EXPECT_TRUE(child::ended(by_trace, 0)) << child::describe(by_trace);
    EXPECT_NE(by_trace.out.find("\n4 schedules run (with no bound), 4 distinct traces, in "), std::string::npos)
        << by_trace.out;

    child::Result seeded = tool({"stockroom", "--seed", "3", "--pct", "3", "--print-schedule"});
    EXPECT_TRUE(child::ended(seeded, 0)) << child::describe(seeded);
    size_t at = seeded.err.find("schedule: the run's schedule: ");
    ASSERT_NE(at, std::string::npos) << seeded.err;
    std::string schedule = seeded.err.substr(at + 30, seeded.err.find('\n', at) - at - 30);
    child::Result replayed = tool({"stockroom", "--replay", schedule});
    EXPECT_TRUE(child::ended(replayed, 0)) << child::describe(replayed);
    EXPECT_EQ(replayed.out, seeded.out);

    // Wrong use, each told in a line of its own: what would check nothing,
    // and a schedule that is not one of the program's runs, are never a
    // pass nor a verdict on the program.
    struct Wrong {
        std::vector<std::string> args;
        const char *says;
    };
    const Wrong wrongs[] = {
        {{"stockroom", "--preemptions", "1"}, "--preemptions goes with --all"},
        {{"stockroom", "--replay", "one.two"}, "--replay needs a schedule string"},
        {{"stockroom", "--replay", "0x3.x1"}, "--replay needs a schedule string"},
        {{"stockroom", "--replay", "1x0"}, "--replay needs a schedule string"},
        {{"stockroom", "--all", "--runs", "3"}, "--all runs every schedule"},
        {{"stockroom", "--by-trace"}, "--by-trace goes with --all"},
        {{"stockroom", "--all", "--by-trace", "--memory", "tso"}, "--by-trace goes without --memory tso"},
        {{"stockroom", "--all", "--time", "0"}, "--time needs a number above 0"},
        {{"stockroom", "--runs", "0"}, "--runs needs a number above 0"},
        {{"stockroom", "--timeout", "0"}, "--timeout needs a number above 0"},
        {{"stockroom", "--pct", "0"}, "--pct needs a number above 0"},
        // Thread 1 cannot run 999 decisions in a row: the consumer waits.
        {{"stockroom", "--replay", "0x3.1x999.7"}, "schedule: the schedule no longer fits this program: at step "},
        {{"stockroom", "--replay", "0.7"}, "schedule: the schedule is not one of this program: at step "},
        {{"stockroom", "--replay", schedule + ".1.2"}, "the run ended at step "},
        {{"./stockroom"}, "for any other program, put -- before it: schedule [OPTIONS] -- ./stockroom"},
        {{"--", child::source("tools/schedule.c")}, "no program called "},
    };
    for (const Wrong &wrong : wrongs) {
        child::Result refused = tool(wrong.args);
        EXPECT_TRUE(child::ended(refused, 2)) << wrong.args[1] << ": " << child::describe(refused);
        EXPECT_NE(refused.err.find(wrong.says), std::string::npos) << wrong.says << "\n" << refused.err;
        EXPECT_EQ(refused.err.find("BROKEN"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("replay it with"), std::string::npos) << refused.err;
    }
}

// What a tool starts ends with it, however it ends: killed while a run is
// under way (a grader's timeout), with every run, server and program.
TEST(ScheduleTool, LeavesNothingRunningWhenKilled)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const std::string forever = child::build_dir() + "/tests/ending";
    struct Kill {
        int signal;
        std::vector<std::string> args;
    };
    const Kill kills[] = {
        {SIGKILL, {"--runs", "5", "--", forever, "forever"}},
        {SIGTERM, {"--runs", "5", "--", forever, "forever"}},
        {SIGKILL, {"--seed", "4", "--pct", "3", "--", forever, "forever"}},
        {SIGKILL, {"--all", "--", forever, "forever"}},
        {SIGKILL, {"stockroom", "--all", "--preemptions", "3"}},
    };
    for (const Kill &kill : kills) {
        child::Options tool = child::tool_on_tree("schedule", kill.args);
        // No run ends by itself before its time.
        tool.env.emplace_back(suite::variable::stall_ms, "0");
        EXPECT_EQ(child::left_after_killing(tool, kill.signal, std::chrono::milliseconds(1500)), 0)
            << kill.args[0] << " " << kill.args.back() << ", killed by signal " << kill.signal;
    }
}

// ---- any program ------------------------------------------------------------

child::Options schedule_tool(std::vector<std::string> args)
{
    return child::tool_on_tree("schedule", std::move(args), std::chrono::seconds(60));
}

// Each way a run can end has its own status, a line that says it, and the
// command that replays it.
TEST(ScheduleAnyProgram, SaysHowTheRunEndedWithItsOwnStatus)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    struct End {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const std::string ending = child::build_dir() + "/tests/ending";
    const End ends[] = {
        {{"--", ending, "ok"}, 0, ""},
        {{"--runs", "3", "--", child::classic("lock-order", true)},
         90,
         "DEADLOCK: main waits to join left, at lock-order.cpp:49; "},
        {{"--", child::classic("check-then-use", false)}, 92, "CRASH: killed by SIGSEGV"},
        {{"--", ending, "assert"}, 93, "ASSERTION: "},
        {{"--", ending, "exit"}, 94, "EXIT STATUS 3"},
        {{"--runs", "10", "--check", "awk -f " + child::source("classics/rw-starvation.awk"), "--",
          child::classic("rw-starvation", false)},
         95,
         "CHECK FAILED: line "},
        {{"--", child::classic("join-by-spinning", false)}, 96, "NO PROGRESS: main, in main, has made no "},
        {{"--timeout", "1", "--", ending, "forever"}, 97, "STOPPED after 1 s"},
    };
    for (const End &end : ends) {
        child::Result result = child::run(schedule_tool(end.args));
        std::string all = result.out + result.err;
        EXPECT_TRUE(child::ended(result, end.status)) << child::describe(result);
        EXPECT_NE(all.find(end.says), std::string::npos) << end.says << "\n" << all;
        if (end.status != 0) {
            EXPECT_NE(all.find("tools/schedule --seed "), std::string::npos) << "a replay: " << all;
            EXPECT_NE(all.find(" --explain"), std::string::npos) << all;
        }
    }
}

// With --runs, a line a seed, the story of the first failure, and a table
// of how the runs ended.
TEST(ScheduleAnyProgram, EndsManyRunsWithATable)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Result result = child::run(schedule_tool({"--runs", "20", "--", child::classic("philosophers", false)}));
    EXPECT_TRUE(child::ended(result, 90)) << child::describe(result);
    std::vector<std::string> rows = trace::lines(result.out);
    ASSERT_GE(rows.size(), 24U) << result.out;
    EXPECT_EQ(rows[0], "philosophers under the scheduler (random, switching at synchronisation calls only), seeds 1 "
                       "to 20");
    EXPECT_NE(result.out.find("    schedule: the story of this run (random, seed "), std::string::npos);
    EXPECT_NE(result.out.find("\nhow the 20 runs ended:\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n  deadlocked "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nreplay the first failure: tools/schedule --seed "), std::string::npos);
    // The same again: the table and every line depend on the seeds alone.
    EXPECT_EQ(child::run(schedule_tool({"--runs", "20", "--", child::classic("philosophers", false)})).out, result.out);
}

// A run's page holds the run as data: the program's output, whatever it
// says, is text there and never markup, and the page asks for nothing
// outside itself. It is written for the run told, and said missing where
// no run failed.
TEST(ScheduleAnyProgram, WritesAPageThatHoldsTheRunAsData)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const std::string ending = child::build_dir() + "/tests/ending";
    const std::string markup = "</script><script>document.title = 'taken'</script><!-- <img src=x>";
    std::string dir = child::make_temp_dir();
    child::Result made = child::run(schedule_tool({"--html", dir + "/run.html", "--", ending, markup}));
    EXPECT_TRUE(child::ended(made, 0)) << child::describe(made);
    std::string page = child::read_file(dir + "/run.html");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 200);
    EXPECT_EQ(page.find(markup), std::string::npos) << "the output, as markup";
    EXPECT_NE(page.find("ending: \\u003c/script\\u003e\\u003cscript\\u003edocument.title"), std::string::npos)
        << "the output, as data";
    // The page's own markup: all but its data.
    const std::string data = "<script id=\"data\" type=\"application/json\">";
    size_t from = page.find(data);
    ASSERT_NE(from, std::string::npos);
    std::string own = page.substr(0, from) + page.substr(page.find("</script>", from));
    auto count = [&](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(count(page, "<script"), 2U) << "the data and the page's own script";
    EXPECT_EQ(count(page, "</script>"), 2U);
    EXPECT_EQ(count(own, "src="), 0U);
    EXPECT_EQ(count(own, "href="), 1U);
    EXPECT_NE(page.find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos) << "an icon of nothing";
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos) << "a policy that forbids every request";

    child::Result none = child::run(schedule_tool({"--runs", "2", "--html", dir + "/none.html", "--", ending}));
    EXPECT_TRUE(child::ended(none, 0)) << child::describe(none);
    EXPECT_NE(none.err.find("no run failed, so no page was written to " + dir + "/none.html"), std::string::npos)
        << none.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.html"));
    child::Result failed =
        child::run(schedule_tool({"--runs", "3", "--html", dir + "/first.html", "--", ending, "exit"}));
    EXPECT_TRUE(child::ended(failed, 94)) << child::describe(failed);
    EXPECT_NE(child::read_file(dir + "/first.html").find("EXIT STATUS 3"), std::string::npos) << "its verdict";
    // A run stopped before it wrote its record has a page too: how it
    // ended, and no steps.
    child::Result stopped =
        child::run(schedule_tool({"--timeout", "1", "--html", dir + "/stopped.html", "--", ending, "forever"}));
    EXPECT_TRUE(child::ended(stopped, 97)) << child::describe(stopped);
    std::string unrecorded = child::read_file(dir + "/stopped.html");
    EXPECT_NE(unrecorded.find("STOPPED after 1 s"), std::string::npos);
    EXPECT_NE(unrecorded.find("before it could write its record"), std::string::npos);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--html"}, {"--html", "", "--", ending}, {"--seed", "1", "--html"}}) {
        EXPECT_TRUE(child::ended(child::run(schedule_tool(args)), 2)) << testing::PrintToString(args);
    }
    child::remove_tree(dir);
}

TEST(ScheduleAnyProgram, RefusesWrongUse)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--"},
                                                 {"--pct", "x", "--", "true"},
                                                 {"--", "/no/such/program"},
                                                 {"--", child::source("tests/ending.cpp")},
                                                 {"--memory", "arm", "--", "true"}}) {
        child::Result result = child::run(schedule_tool(args));
        EXPECT_TRUE(child::ended(result, 2)) << child::describe(result);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(result.err.empty());
    }
}

// Under the store buffers, every mode: a seed, PCT, the round robin, and
// every schedule, whose failing one replays, the store buffers named in
// the command that replays it, with the same output.
TEST(ScheduleAnyProgram, RunsUnderStoreBuffersInEveryMode)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    std::string program = child::classic("store-buffering", true);
    child::Result all = child::run(schedule_tool({"--memory", "tso", "--all", "--", program}));
    EXPECT_TRUE(child::ended(all, 94)) << child::describe(all);
    size_t at = all.out.find("\nreplay it: tools/schedule --replay ");
    ASSERT_NE(at, std::string::npos) << all.out;
    std::string schedule = all.out.substr(at + 36, all.out.find(' ', at + 36) - at - 36);
    EXPECT_NE(all.out.find("--replay " + schedule + " --memory tso "), std::string::npos) << all.out;
    child::Result replayed = child::run(schedule_tool({"--replay", schedule, "--memory", "tso", "--", program}));
    EXPECT_TRUE(child::ended(replayed, 94)) << child::describe(replayed);
    EXPECT_EQ(replayed.out, "first saw y = 0, second saw x = 0\nboth loads went ahead of the stores before them\n");
    for (const std::vector<std::string> &mode :
         std::vector<std::vector<std::string>>{{"--seed", "2"}, {"--pct", "2", "--seed", "2"}, {"--every", "1"}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--memory", "tso", "--", program});
        child::Result run = child::run(schedule_tool(args));
        EXPECT_TRUE(child::ended(run, 0) || child::ended(run, 94)) << mode[0] << ": " << child::describe(run);
        EXPECT_NE(run.err.find(", store buffers, switching at "), std::string::npos) << mode[0] << ": " << run.err;
    }
}

}  // namespace
