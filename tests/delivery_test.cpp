// What a user gets besides the programs: the demonstration, the installed
// programs and the Debian package, and the picture of the buffer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "child.hpp"
#include "trace.hpp"

namespace {

const char *const programs[] = {"stockroom", "tallylatch", "tallygate", "tallyloose", "muster",
                                "pairmeet",  "letterflow", "fifofeed",  "fifotap"};

// A folder of its own for each test, removed afterwards.
class Delivery : public testing::Test {
protected:
    void SetUp() override { dir = child::make_temp_dir(); }
    void TearDown() override { child::remove_tree(dir); }
    std::string dir;
};

// What an installed tree holds under PREFIX besides the programs: a manual
// page for each, and the licence and changelog with the documentation.
void expect_documentation(const std::string &prefix)
{
    for (const char *program : programs) {
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/man/man1/" + program + ".1.gz")) << program;
    }
    for (const char *file : {"README.md", "copyright", "changelog.gz"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/doc/synchro/" + file)) << file;
    }
}

// pairmeet's four lines, as a quick sign that a copied program works.
void expect_pairmeet_runs(const std::string &path)
{
    child::Result result = child::run({.program = path});
    EXPECT_TRUE(child::clean(result));
    EXPECT_EQ(trace::lines(result.out).size(), 4U) << result.out;
}

TEST_F(Delivery, InstallPutsTheNineProgramsInBin)
{
    child::Result install =
        child::run({.program = SYNCHRO_CMAKE, .args = {"--install", child::build_dir(), "--prefix", dir + "/usr"}});
    ASSERT_TRUE(child::ended(install, 0)) << child::describe(install);
    for (const char *program : programs) {
        EXPECT_EQ(access((dir + "/usr/bin/" + program).c_str(), X_OK), 0) << program;
    }
    expect_documentation(dir + "/usr");
    expect_pairmeet_runs(dir + "/usr/bin/pairmeet");
}

bool have(const char *command)
{
    return child::ended(child::run({.program = "/bin/sh", .args = {"-c", std::string("command -v ") + command}}), 0);
}

TEST_F(Delivery, TheDebianPackageHoldsTheNinePrograms)
{
    child::Result pack =
        child::run({.program = SYNCHRO_CPACK,
                    .args = {"--config", child::build_dir() + "/CPackConfig.cmake", "-B", dir + "/packages"},
                    .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(child::ended(pack, 0)) << child::describe(pack);
    std::string package;
    for (const auto &entry : std::filesystem::directory_iterator(dir + "/packages")) {
        if (entry.path().extension() == ".deb") {
            package = entry.path();
        }
    }
    ASSERT_FALSE(package.empty()) << pack.out;
    child::Result unpack = child::run({.program = "/usr/bin/dpkg-deb", .args = {"-x", package, dir + "/root"}});
    ASSERT_TRUE(child::ended(unpack, 0)) << child::describe(unpack);
    for (const char *program : programs) {
        EXPECT_EQ(access((dir + "/root/usr/bin/" + program).c_str(), X_OK), 0) << program;
    }
    expect_documentation(dir + "/root/usr");
    expect_pairmeet_runs(dir + "/root/usr/bin/pairmeet");

    if (!have("lintian")) {
        GTEST_SKIP() << "lintian is not installed (Debian: lintian)";
    }
    // Every error and warning counts; the overrides the package carries
    // say why each one they silence does not apply.
    child::Result lint = child::run({.program = "/usr/bin/lintian",
                                     .args = {"--fail-on", "error,warning", package},
                                     .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(child::ended(lint, 0)) << child::describe(lint);
    EXPECT_EQ(lint.out, "") << "lintian's tags";
}

// Each manual page renders without a warning and has the sections a reader
// looks for; the pipe pair's also names the FIFO it uses.
TEST(ManualPages, RenderCleanlyWithEverySection)
{
    if (!have("groff")) {
        GTEST_SKIP() << "groff is not installed (Debian: groff-base)";
    }
    for (const std::string program : programs) {
        std::string page = child::source("man/" + program + ".1");
        child::Result render = child::run({.program = "/bin/sh", .args = {"-c", "groff -man -ww -z \"$0\"", page}});
        EXPECT_TRUE(child::clean(render)) << program << ": " << child::describe(render);
        std::string text = child::read_file(page);
        std::vector<std::string> sections = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OUTPUT",
                                             "EXIT STATUS", "EXAMPLES", "SEE ALSO"};
        if (program.starts_with("fifo")) {
            sections.emplace_back("FILES");
        }
        for (const std::string &section : sections) {
            EXPECT_NE(text.find("\n.SH " + section + "\n"), std::string::npos) << program << ": " << section;
        }
        EXPECT_NE(text.find("\n" + program + " \\- "), std::string::npos) << program << ": its NAME line";
    }
}

// The demonstration ends with one line for each program, read from its run.
TEST_F(Delivery, TheDemonstrationEndsWithASummaryOfEachRun)
{
    child::Result demo = child::run({.program = "/bin/sh",
                                     .args = {child::source("tools/demo.sh"), child::bin_dir(), dir + "/scratch"},
                                     .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(child::clean(demo));
    std::vector<std::string> rows = trace::lines(demo.out);
    const char *const starts[] = {"stockroom: 200 deposits, 200 withdrawals, buffer full ",
                                  "muster: 5 threads finished step 1 before any began step 2",
                                  "pairmeet: 2 threads finished step 1 before any began step 2",
                                  "tallylatch: reports ",
                                  "tallygate: reports ",
                                  "tallyloose: reports ",
                                  "letterflow: 26 letters, a to z in order; header 2 times",
                                  "fifofeed and fifotap: fifotap read \"0123456789\""};
    ASSERT_GE(rows.size(), std::size(starts) + 1);
    size_t first = rows.size() - std::size(starts);
    EXPECT_EQ(rows[first - 1], "==== What the runs showed");
    for (size_t k = 0; k < std::size(starts); k++) {
        EXPECT_TRUE(rows[first + k].starts_with(starts[k])) << rows[first + k];
    }
    // The summary says how many runs each phenomenon took, and the guarded
    // counters lose nothing in any of theirs.
    EXPECT_NE(rows[first].find(" was the first to reach both)"), std::string::npos) << rows[first];
    for (size_t k : {3, 4}) {
        const std::string &row = rows[first + k];
        size_t at = row.find("; all 30000 counted (nothing lost in ");
        ASSERT_NE(at, std::string::npos) << row;
        std::string runs = row.substr(at + 37);  // "N of N runs)"
        std::string n = runs.substr(0, runs.find(' '));
        std::string all = n;
        all.append(" of ").append(n).append(" runs)");
        EXPECT_EQ(runs, all) << row;
    }
    const std::string &loose = rows[first + 5];
    EXPECT_TRUE(loose.find("runs; this run lost the most)") != std::string::npos ||
                loose.find("all 30005 counted (nothing lost in ") != std::string::npos)
        << loose;
}

// ---- the gallery of mistakes ---------------------------------------------

child::Options try_mistake(std::vector<std::string> args)
{
    return {.program = child::source("tools/try-mistake"), .args = std::move(args)};
}

TEST(Gallery, ListsEveryMistakeWithItsTitle)
{
    child::Result list = child::run(try_mistake({"--list"}));
    ASSERT_TRUE(child::clean(list));
    size_t patches = 0;
    for (const auto &entry : std::filesystem::directory_iterator(child::source("mistakes"))) {
        std::string name = entry.path().stem();
        patches++;
        EXPECT_NE(list.out.find(name + " "), std::string::npos) << name;
    }
    EXPECT_EQ(trace::lines(list.out).size(), patches);
}

TEST(Gallery, RefusesAnUnknownMistakeAndStrayArguments)
{
    child::Result unknown = child::run(try_mistake({"no-such-mistake"}));
    EXPECT_TRUE(child::ended(unknown, 2));
    EXPECT_TRUE(unknown.err.starts_with("try-mistake: no mistake called no-such-mistake; these are in the gallery:\n"))
        << unknown.err;
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--bogus"}, {"a", "b"}}) {
        child::Result usage = child::run(try_mistake(args));
        EXPECT_TRUE(child::ended(usage, 2));
        EXPECT_EQ(usage.err, "usage: try-mistake NAME | --list | --all\n");
    }
}

// ---- the picture of the buffer -------------------------------------------

child::Options plot(const std::string &input, std::vector<std::string> args = {})
{
    return {.program = child::source("tools/stockroom-plot"), .args = std::move(args), .input = input};
}

std::string real_trace()
{
    child::Result result = child::run({.program = child::program("stockroom")});
    EXPECT_TRUE(child::clean(result));
    return result.out;
}

TEST_F(Delivery, PlotDrawsARealTraceInTheTerminal)
{
    if (!have("gnuplot")) {
        GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    }
    child::Result result = child::run(plot(real_trace()));
    ASSERT_TRUE(child::clean(result));
    EXPECT_NE(result.out.find("stockroom: items in the buffer after each trace line"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("full"), std::string::npos);
    EXPECT_NE(result.out.find("empty"), std::string::npos);
}

TEST_F(Delivery, PlotDrawsARealTraceIntoPngAndSvgFiles)
{
    if (!have("gnuplot")) {
        GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    }
    struct Picture {
        const char *name;
        std::string signature;  // how the file starts
    };
    std::string trace = real_trace();
    for (const Picture &picture : {Picture{"buffer.png", "\x89PNG"}, Picture{"buffer.svg", "<?xml"}}) {
        std::string path = dir + "/" + picture.name;
        child::Result result = child::run(plot(trace, {"-o", path}));
        ASSERT_TRUE(child::clean(result)) << picture.name;
        EXPECT_TRUE(child::read_file(path).starts_with(picture.signature)) << picture.name;
    }
}

TEST_F(Delivery, PlotRefusesWhatIsNotAStockroomTrace)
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
        EXPECT_EQ(result.out, "") << bad.what;
    }
    child::Result result = child::run(plot("P +++++++ 1 \n", {"-o", dir + "/buffer.jpg"}));
    EXPECT_TRUE(child::ended(result, 2));
    EXPECT_NE(result.err.find("must end in .png or .svg"), std::string::npos) << result.err;
}

TEST_F(Delivery, PlotSaysWhenGnuplotIsMissing)
{
    child::Options options = plot(real_trace());
    options.env = {{"GNUPLOT", dir + "/no-such-gnuplot"}};
    child::Result result = child::run(options);
    EXPECT_TRUE(child::ended(result, 3));
    EXPECT_EQ(result.err,
              "stockroom-plot: gnuplot is missing; install it first (on Debian: apt-get install gnuplot-nox)\n");
}

}  // namespace
