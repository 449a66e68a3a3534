// The timelines: real runs recorded with uftrace by tools/timeline, and
// the spans it found checked against what each program guarantees. A
// span that breaks a guarantee means the tool misread the record (or the
// program broke); either way the picture would lie.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "expect.hpp"
#include "trace.hpp"

namespace {

// The timeline build the tests use, made beside the ordinary programs.
std::string timeline_build()
{
    return child::build_dir() + "/timeline";
}

// Why no timeline can be recorded here, or nullptr when one can.
const char *cannot_record()
{
    if (*child::sanitizers() != '\0') {
        return "the programs are built with a sanitizer, whose runtime and uftrace's cannot share a process";
    }
    if (!std::filesystem::exists(timeline_build() + "/lib/libuftrace_main_exit.so")) {
        return "uftrace was not found when the build was configured (Debian: uftrace)";
    }
    return nullptr;
}

#define SKIP_WITHOUT_UFTRACE()                                                                                         \
    do {                                                                                                               \
        if (const char *why = cannot_record()) {                                                                       \
            GTEST_SKIP() << why;                                                                                       \
        }                                                                                                              \
    } while (false)

struct Span {
    int row;
    std::string state;  // run, func, cond, sem, mutex, join, io, off
    double from;
    double to;
    std::string what;  // the call and its object, or the function
};

struct Mark {
    int row;
    double at;
    std::string what;  // "full", "count 42", "step1", "post", ...
};

// What the tool found in one run, read back from its --keep folder.
struct Timeline {
    std::map<int, std::string> rows;
    std::vector<Span> spans;
    std::vector<Mark> marks;
    std::string out;  // the program's own output
    std::string title;

    int row(const std::string &label) const
    {
        for (const auto &[number, name] : rows) {
            if (name == label) {
                return number;
            }
        }
        return -1;
    }
    std::vector<Span> of(const std::string &state, int row = -1) const
    {
        std::vector<Span> found;
        std::copy_if(spans.begin(), spans.end(), std::back_inserter(found),
                     [&](const Span &s) { return s.state == state && (row < 0 || s.row == row); });
        return found;
    }
    std::vector<Mark> marked(const std::string &prefix, int row = -1) const
    {
        std::vector<Mark> found;
        std::copy_if(marks.begin(), marks.end(), std::back_inserter(found),
                     [&](const Mark &m) { return m.what.starts_with(prefix) && (row < 0 || m.row == row); });
        return found;
    }
};

// The rest of a line after its first N words.
std::string rest(std::istringstream &line)
{
    std::string text;
    std::getline(line >> std::ws, text);
    return text;
}

// Records PROGRAM with the tool and reads what it kept.
testing::AssertionResult record(const std::string &program, bool pinned, const std::string &dir, Timeline &timeline)
{
    std::vector<std::string> args = {program, "--build", timeline_build(), "--keep", dir};
    if (pinned) {
        args.emplace_back("--pin");
    }
    child::Result result = child::run(child::tool("timeline", args, std::chrono::seconds(60)));
    if (!child::clean(result)) {
        return testing::AssertionFailure() << child::describe(result);
    }
    for (const std::string &line : trace::lines(child::read_file(dir + "/rows.txt"))) {
        std::istringstream words(line);
        int number = 0;
        words >> number;
        timeline.rows[number] = rest(words);
    }
    for (const std::string &line : trace::lines(child::read_file(dir + "/spans.txt"))) {
        std::istringstream words(line);
        Span span;
        words >> span.row >> span.state >> span.from >> span.to;
        span.what = rest(words);
        timeline.spans.push_back(span);
    }
    for (const std::string &line : trace::lines(child::read_file(dir + "/marks.txt"))) {
        std::istringstream words(line);
        Mark mark;
        words >> mark.row >> mark.at;
        mark.what = rest(words);
        timeline.marks.push_back(mark);
    }
    std::string name = program == "fifotap" ? "fifofeed" : program;
    timeline.out = child::read_file(dir + "/" + name + ".out");
    timeline.title = result.out;
    return testing::AssertionSuccess();
}

// Each case records the program many times, on all processors and on one.
class Timelines : public testing::TestWithParam<child::Scheduling> {
protected:
    void SetUp() override { dir = child::make_temp_dir(); }
    void TearDown() override { child::remove_tree(dir); }

    // Records and checks a run, again and again.
    template <typename Check>
    void each_run(const std::string &program, Check check)
    {
        SKIP_WITHOUT_UFTRACE();
        for (int run = 0; run < child::runs(200) / 10; run++) {
            Timeline timeline;
            std::string keep = dir + "/" + std::to_string(run);
            ASSERT_TRUE(record(program, GetParam().pinned, keep, timeline)) << "run " << run;
            ASSERT_NO_FATAL_FAILURE(check(timeline)) << "run " << run << ", kept in " << keep;
            child::remove_tree(keep);
        }
    }

    std::string dir;
};

// The producer waits on `libre` only right after a deposit that showed
// 100; the consumer waits on `plein` only right after a withdrawal that
// showed 0, or before any deposit was made.
TEST_P(Timelines, StockroomWaitsOnlyAtFullAndEmpty)
{
    each_run("stockroom", [](const Timeline &t) {
        int prod = t.row("prod");
        int cons = t.row("cons");
        ASSERT_GT(prod, 0);
        ASSERT_GT(cons, 0);
        // The count the thread printed last before a moment, if any.
        auto last_count = [&](int row, double before) -> std::optional<std::string> {
            std::vector<Mark> counts = t.marked("count ", row);
            auto after = std::find_if(counts.begin(), counts.end(), [&](const Mark &m) { return m.at > before; });
            if (after == counts.begin()) {
                return std::nullopt;
            }
            return std::prev(after)->what.substr(6);
        };
        std::vector<Mark> deposits = t.marked("count ", prod);
        ASSERT_EQ(deposits.size(), 200U) << "the record lost deposits";
        for (const Span &wait : t.of("cond", prod)) {
            EXPECT_EQ(wait.what, "pthread_cond_wait libre");
            EXPECT_EQ(last_count(prod, wait.from).value_or("none"), "100") << "a wait at " << wait.from;
        }
        for (const Span &wait : t.of("cond", cons)) {
            EXPECT_EQ(wait.what, "pthread_cond_wait plein");
            auto count = last_count(cons, wait.from);
            EXPECT_TRUE(count ? *count == "0" : wait.from < deposits.front().at) << "a wait at " << wait.from;
        }
    });
}

// No step-2 line comes before the last step-1 line, and every worker that
// was in sem_wait before the last arrival posted stays there until then.
TEST_P(Timelines, MusterHoldsEveryoneUntilTheLastArrival)
{
    each_run("muster", [](const Timeline &t) {
        std::vector<Mark> first = t.marked("step1");
        std::vector<Mark> second = t.marked("step2");
        std::vector<Mark> posts = t.marked("post");
        ASSERT_EQ(first.size(), 5U);
        ASSERT_EQ(second.size(), 5U);
        ASSERT_EQ(posts.size(), 6U) << "one post by the last arrival, one by each worker passing";
        double last_arrival = 0;
        for (const Mark &m : first) {
            last_arrival = std::max(last_arrival, m.at);
        }
        for (const Mark &m : second) {
            EXPECT_GT(m.at, last_arrival) << "a step-2 line before the last step-1 line";
        }
        double opened =
            std::min_element(posts.begin(), posts.end(), [](const Mark &a, const Mark &b) { return a.at < b.at; })->at;
        for (const Span &wait : t.of("sem")) {
            EXPECT_EQ(wait.what, "sem_wait sem_rdv");
            if (wait.from < opened) {
                EXPECT_GE(wait.to, opened) << "a worker passed the turnstile before it opened";
            }
        }
    });
}

// Increments are lost only when workers overlap: a run in which no two
// increment spans overlap counts all 30005.
TEST_P(Timelines, TallyloosLosesNothingWithoutOverlap)
{
    each_run("tallyloose", [](const Timeline &t) {
        std::vector<Span> bodies = t.of("func");
        std::vector<Span> workers;
        std::copy_if(bodies.begin(), bodies.end(), std::back_inserter(workers),
                     [](const Span &s) { return s.what == "increment"; });
        ASSERT_EQ(workers.size(), 3U);
        bool overlap = false;
        for (size_t a = 0; a < workers.size(); a++) {
            for (size_t b = a + 1; b < workers.size(); b++) {
                overlap = overlap || (workers[a].from < workers[b].to && workers[b].from < workers[a].to);
            }
        }
        int largest = 0;
        for (const std::string &line : trace::lines(t.out)) {
            largest = std::max(largest, *trace::number_in<int>(line, "the value of i is ", ""));
        }
        if (!overlap) {
            EXPECT_EQ(largest, 30005) << "increments lost by workers that never overlapped";
        }
        EXPECT_NE(t.title.find(overlap ? "workers overlapped" : "workers one after another"), std::string::npos);
    });
}

// letterflow's two processes each get a row of their own, and the letters
// all came through. (Under the tracer the header shows other descriptors
// and comes once: the tracer holds a descriptor of its own and flushes
// standard output when the program forks.)
TEST_P(Timelines, LetterflowShowsParentAndChild)
{
    each_run("letterflow", [](const Timeline &t) {
        EXPECT_GT(t.row("parent"), 0);
        EXPECT_GT(t.row("child"), 0);
        std::string letters;
        for (const std::string &line : trace::lines(t.out)) {
            letters += line.size() == 1 ? line : "";
        }
        EXPECT_EQ(letters, "abcdefghijklmnopqrstuvwxyz") << t.out;
    });
}

// Started together, each side of the named pipe that blocked in its open
// stayed there until the other side had come.
TEST_P(Timelines, TheFifoPairWaitsInItsOpens)
{
    each_run("fifofeed", [](const Timeline &t) {
        std::map<int, double> came;  // row: its first event
        for (const Span &s : t.of("run")) {
            came[s.row] = s.from;
        }
        ASSERT_EQ(came.size(), 2U);
        for (const Span &open : t.of("io")) {
            if (open.what == "open") {
                int other = open.row == t.row("fifofeed") ? t.row("fifotap") : t.row("fifofeed");
                EXPECT_GE(open.to, came[other]) << "an open ended before the other side came";
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Scheduling, Timelines, testing::ValuesIn(child::everywhere), child::scheduling_name);

// ---- the tool's own errors -----------------------------------------------

child::Options timeline_tool(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {})
{
    child::Options options = child::tool("timeline", std::move(args));
    options.env = std::move(env);
    return options;
}

TEST(TimelineTool, RefusesWhatItCannotDraw)
{
    struct Bad {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string says;
    };
    // Each case stops before anything runs; where a stand-in names a tool,
    // the tool itself need not be installed.
    const std::string empty_build = "/proc";
    const std::vector<Bad> cases = {
        {{}, {}, 2, "usage: timeline PROGRAM"},
        {{"nosuch"}, {}, 2, "timeline: no program called nosuch; these can be drawn: stockroom muster"},
        {{"stockroom", "-o", "x.jpg"}, {}, 2, "timeline: the picture's name must end in .png or .svg: x.jpg"},
        {{"stockroom"}, {{"UFTRACE", "/no/such/uftrace"}}, 3, "timeline: uftrace is missing; install it first"},
        {{"stockroom"},
         {{"UFTRACE", "/bin/true"}, {"GNUPLOT", "/no/such/gnuplot"}},
         3,
         "timeline: gnuplot is missing; install it first"},
        {{"stockroom", "--build", empty_build},
         {{"UFTRACE", "/bin/true"}, {"GNUPLOT", "/bin/true"}},
         3,
         "timeline: no timeline build of stockroom in /proc; make it with: cmake --workflow --preset timeline"},
    };
    for (const Bad &bad : cases) {
        child::Result result = child::run(timeline_tool(bad.args, bad.env));
        EXPECT_TRUE(child::ended(result, bad.status)) << bad.says;
        EXPECT_TRUE(result.err.starts_with(bad.says)) << result.err;
        EXPECT_EQ(result.out, "") << bad.says;
    }
}

TEST(TimelineTool, SaysWhenTheProgramFailed)
{
    SKIP_WITHOUT_UFTRACE();
    SKIP_WITHOUT_FAULT_LIBRARY();
    std::vector<std::pair<std::string, std::string>> env = child::faults("pthread_create=2");
    child::Result result = child::run(timeline_tool({"stockroom", "--build", timeline_build()}, env));
    EXPECT_TRUE(child::ended(result, 1));
    EXPECT_NE(result.err.find("cannot create the consumer thread: Resource temporarily unavailable\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("timeline: stockroom failed under uftrace"), std::string::npos) << result.err;
}

// A scheduled run is drawn from the instrumented copy, where every shared
// access is a point, and keeps the program's rules.
TEST(TimelineTool, DrawsAScheduledRunOfTheInstrumentedCopy)
{
    SKIP_WITHOUT_UFTRACE();
    SKIP_WITHOUT_FAULT_LIBRARY();
    if (!std::filesystem::exists(timeline_build() + "/instrumented/bin/stockroom")) {
        GTEST_SKIP() << "this build has no instrumented timeline copies";
    }
    std::string dir = child::make_temp_dir();
    child::Result result = child::run(
        timeline_tool({"stockroom", "--seed", "2", "--pct", "3", "--build", timeline_build(), "--keep", dir}));
    EXPECT_TRUE(child::clean(result));
    EXPECT_NE(result.out.find("scheduled (pct 3, seed 2)"), std::string::npos) << result.out;
    rules::Observed observed;
    std::string trace = child::read_file(dir + "/stockroom.out");
    EXPECT_TRUE(rules::kept(*rules::find("stockroom"), rules::stockroom_trace(trace, observed)));
    std::string recorded = child::read_file(dir + "/stockroom.replay");
    EXPECT_EQ(recorded.find("__tsan_"), std::string::npos) << "the calls at each access are left out";
    EXPECT_NE(recorded.find("retirer"), std::string::npos);
    child::remove_tree(dir);
}

// A scheduled run drawn is the run tools/schedule makes with the same
// seed, byte for byte (the recorder's own calls are no points), and
// nothing is left in the folder it was run from.
TEST(TimelineTool, DrawsTheRunTheScheduleToolMakes)
{
    SKIP_WITHOUT_UFTRACE();
    SKIP_WITHOUT_FAULT_LIBRARY();
#ifdef __clang__
    GTEST_SKIP() << "uftrace crashes recording the clang++ build's instrumented tallyloose under the scheduler "
                    "(SIGSEGV in a worker, with or without this change)";
#endif
    if (!std::filesystem::exists(timeline_build() + "/instrumented/bin/tallyloose")) {
        GTEST_SKIP() << "this build has no instrumented timeline copies";
    }
    std::string dir = child::make_temp_dir();
    std::string here = child::make_temp_dir();
    child::Options drawing =
        timeline_tool({"tallyloose", "--seed", "4", "--pct", "3", "--build", timeline_build(), "--keep", dir});
    drawing.cwd = here;
    child::Result drawn = child::run(drawing);
    EXPECT_TRUE(child::clean(drawn)) << child::describe(drawn);
    child::Result scheduled = child::run(child::tool_on_tree("schedule", {"tallyloose", "--seed", "4", "--pct", "3"}));
    EXPECT_EQ(child::read_file(dir + "/tallyloose.out"), scheduled.out);
    EXPECT_TRUE(std::filesystem::is_empty(here)) << "left in the folder it ran from";
    child::remove_tree(dir);
    child::remove_tree(here);
}

// A picture in each format, from a real run.
TEST(TimelineTool, DrawsPngAndSvgFiles)
{
    SKIP_WITHOUT_UFTRACE();
    std::string dir = child::make_temp_dir();
    for (auto [name, signature] : {std::pair{"muster.png", "\x89PNG"}, {"muster.svg", "<?xml"}}) {
        std::string path = dir + "/" + name;
        child::Result result = child::run(timeline_tool({"muster", "--build", timeline_build(), "-o", path}));
        EXPECT_TRUE(child::clean(result)) << name;
        EXPECT_EQ(child::read_file(path).substr(0, std::string(signature).size()), signature) << name;
    }
    child::remove_tree(dir);
}

}  // namespace
