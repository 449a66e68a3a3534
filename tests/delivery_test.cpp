// What a user gets besides the programs: the demonstration, the installed
// programs and the Debian package, and the picture of the buffer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "expect.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace {

// A folder of its own for each test, removed afterwards.
class Delivery : public testing::Test {
protected:
    void SetUp() override { dir = child::make_temp_dir(); }
    void TearDown() override { child::remove_tree(dir); }
    std::string dir;
};

// The scheduler for any program, installed with the suite.
const char *const tools[] = {"synchro-schedule", "synchro-cc", "synchro-c++"};

// What an installed tree holds under PREFIX besides the programs: a manual
// page for each and for each tool, the scheduler's library, and the
// licence and changelog with the documentation.
void expect_documentation(const std::string &prefix)
{
    for (const char *tool : tools) {
        EXPECT_EQ(access((prefix + "/bin/" + tool).c_str(), X_OK), 0) << tool;
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/man/man1/" + tool + ".1.gz")) << tool;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/libexec/synchro/libsynchro_sched.so"));
    for (const char *program : child::suite_programs()) {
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
    for (const char *program : child::suite_programs()) {
        EXPECT_EQ(access((dir + "/usr/bin/" + program).c_str(), X_OK), 0) << program;
    }
    expect_documentation(dir + "/usr");
    expect_pairmeet_runs(dir + "/usr/bin/pairmeet");
    // The installed tools work outside the sources: a program built with
    // the wrapper, scheduled with the installed library.
    std::string built = dir + "/lock-order";
    child::Result compiled = child::run({.program = dir + "/usr/bin/synchro-c++",
                                         .args = {"-O2", "-o", built, child::source("classics/lock-order.cpp")},
                                         .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(child::clean(compiled)) << child::describe(compiled);
    child::Result scheduled =
        child::run({.program = dir + "/usr/bin/synchro-schedule", .args = {"--runs", "5", "--", built}});
    EXPECT_TRUE(child::ended(scheduled, 90)) << child::describe(scheduled);
    EXPECT_NE(scheduled.out.find("replay the first failure: synchro-schedule --seed "), std::string::npos)
        << scheduled.out;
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
    for (const char *program : child::suite_programs()) {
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
    std::vector<const char *> programs = child::suite_programs();
    std::vector<std::string> pages(programs.begin(), programs.end());
    pages.insert(pages.end(), std::begin(tools), std::end(tools));
    for (const std::string &program : pages) {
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

// The scheduling tool's page gives every status the suite describes, each
// in its own entry of EXIT STATUS, in order.
TEST(ManualPages, TheScheduleToolGivesEveryStatus)
{
    std::string text = child::read_file(child::source("man/synchro-schedule.1"));
    size_t at = text.find("\n.SH EXIT STATUS\n");
    ASSERT_NE(at, std::string::npos);
    for (const suite::Status &status : suite::statuses) {
        size_t entry = text.find("\n.TP\n.B " + std::to_string(status.code) + "\n", at);
        EXPECT_NE(entry, std::string::npos) << status.code << " (" << status.name << ")";
        at = entry == std::string::npos ? at : entry;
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
                                  "tallyloose under the scheduler",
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
    // Under the scheduler the loss shows on any machine, and its seed
    // replays it; a sanitizer's build has no instrumented copy to show it.
    const std::string &scheduled = rows[first + 6];
    if (*child::sanitizers() != '\0') {
        EXPECT_EQ(scheduled, "tallyloose under the scheduler: no instrumented copy in this build");
        return;
    }
    EXPECT_NE(scheduled.find(" increments lost, the same in every replay (tools/schedule tallyloose --pct 3 --seed "),
              std::string::npos)
        << scheduled;
}

// Pinned to one processor, as on a student's one-processor machine, the
// real runs seldom lose anything; the scheduled run still shows its loss,
// with the story of the lost update.
TEST_F(Delivery, TheDemonstrationShowsALossOnOneProcessor)
{
    if (*child::sanitizers() != '\0') {
        GTEST_SKIP() << "a sanitizer's build has no instrumented copy";
    }
    child::Result demo = child::run({.program = "/bin/sh",
                                     .args = {child::source("tools/demo.sh"), child::bin_dir(), dir + "/scratch"},
                                     .pinned = true,
                                     .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(child::clean(demo));
    EXPECT_NE(demo.out.find("\ntallyloose under the scheduler (pct 3, seed "), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find(": a lost update, wiping out "), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find(" loads i = "), std::string::npos) << demo.out;
}

// ---- the gallery of mistakes ---------------------------------------------

child::Options try_mistake(std::vector<std::string> args)
{
    return child::tool("try-mistake", std::move(args));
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

// ---- checking a changed program ----------------------------------------

// tools/check runs programs under the scheduler and the fault library,
// which a sanitizer's runtime keeps out: it is a tool of the default build.
#define SKIP_CHECK_IN_SANITIZER_BUILDS()                                                                               \
    do {                                                                                                               \
        if (*child::sanitizers() != '\0') {                                                                            \
            GTEST_SKIP() << "tools/check belongs to the default build";                                                \
        }                                                                                                              \
    } while (false)

child::Options check(std::vector<std::string> args)
{
    return child::tool_on_tree("check", std::move(args));
}

// A copy of a program's source with one text replaced, written into DIR.
std::string changed_copy(const std::string &dir, const std::string &name, const std::string &source,
                         const std::string &from, const std::string &to)
{
    std::string text = child::read_file(child::source(source));
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// How many processes carry MARK in their environment: those a run started
// with it, and nothing else on the machine.
int running_with(const std::string &mark)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string environment = child::read_file(entry.path().string() + "/environ");
        count += environment.find(mark + '\0') != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST_F(Delivery, CheckKeepsEveryRuleOfTheTreeAsItStands)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    child::Result result = child::run(check({"pairmeet"}));
    EXPECT_TRUE(child::clean(result));
    EXPECT_TRUE(result.out.ends_with("\npairmeet: every rule kept\n")) << result.out;
    EXPECT_NE(result.out.find("checking pairmeet (rendezvous/pairmeet.cpp as it stands)"), std::string::npos);
}

TEST_F(Delivery, CheckNamesTheRuleAFileBreaksAndHowToReplayIt)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string broken = changed_copy(dir, "if.cpp", "producer_consumer/stockroom.cpp", "while (count == capacity) {",
                                      "if (count == capacity) {");
    child::Result result = child::run(check({"stockroom", "--source", broken}));
    EXPECT_TRUE(child::ended(result, 1)) << child::describe(result);
    EXPECT_NE(result.out.find("\n  BROKEN    4. the count stays within 0..100"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("a deposit right after the buffer was full\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("P +++++++ 101 \"\n"), std::string::npos) << result.out;
    for (const char *kept : {"  kept      1. ", "  kept      2. ", "  kept      3. ", "  kept      5. "}) {
        EXPECT_NE(result.out.find(kept), std::string::npos) << kept;
    }
    EXPECT_NE(result.out.find("\nstockroom: 1 of 5 rules broken (rule 4: line "), std::string::npos) << result.out;

    // The replay names the file handed in, not a scratch folder, and run as
    // printed it breaks the same rule again.
    size_t replay = result.out.find("replay it: tools/check stockroom --source " + broken + " ");
    ASSERT_NE(replay, std::string::npos) << result.out;
    std::string command = result.out.substr(replay + 11, result.out.find('\n', replay) - replay - 11);
    EXPECT_NE(command.find(" --replay --seed "), std::string::npos) << command;
    child::Result again = child::run({.program = "/bin/sh",
                                      .args = {"-c", command},
                                      .cwd = child::source(""),
                                      .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(child::ended(again, 95)) << command << "\n" << child::describe(again);
    EXPECT_NE(again.err.find("schedule: the run failed: BROKEN rule 4 (the count stays within 0..100"),
              std::string::npos)
        << again.err;
}

TEST_F(Delivery, CheckShowsTheFirstCompilerError)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string broken =
        changed_copy(dir, "typo.cpp", "producer_consumer/stockroom.cpp", "count = count + 1;", "count = count + 1 +;");
    child::Result result = child::run(check({"stockroom", "--source", broken}));
    EXPECT_TRUE(child::ended(result, 2)) << child::describe(result);
    EXPECT_NE(result.out.find(broken + " does not compile:\n" + broken + ":"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(": error: expected "), std::string::npos) << result.out;  // g++ and clang++ alike
    EXPECT_NE(result.out.find("count = count + 1 +;"), std::string::npos) << "the source line under the error";
}

// A file that never ends, forks without end or floods its output is
// stopped with everything it started, and named as the broken first rule.
// Each runaway stopped, with every process it started, and no more than
// a few hundred of them at any time: checked as the machine is, and as
// root with every cgroup hidden from the tool (a mount namespace where
// /sys/fs/cgroup is empty, as in a chroot or most containers).
void stops_every_runaway(const std::string &dir, bool hidden)
{
    struct Runaway {
        const char *file;
        const char *source;
        const char *says;
        bool replayable;  // a hang is worth replaying by hand; a fork bomb or a flood is not
    };
    const Runaway runaways[] = {
        // An empty endless loop is undefined, and clang drops it; this one
        // does nothing the compiler may drop, and touches no memory.
        {"spin.cpp", "int main() { for (;;) { asm volatile(\"\"); } }\n",
         "it did not end, and was stopped at the time limit", true},
        {"bomb.cpp", "#include <unistd.h>\nint main() { for (;;) { fork(); } }\n",
         "it forked without end, and was stopped with every process it started", false},
        {"flood.cpp", "#include <cstdio>\nint main() { for (;;) { std::puts(\"P +++++++ 1 \"); } }\n",
         "it flooded its output, and was stopped with every process it started", false},
    };
    for (const Runaway &runaway : runaways) {
        std::string path = dir + "/" + runaway.file;
        std::ofstream(path) << runaway.source;
        // Every process the check starts carries the mark in its environment.
        std::string mark = "RUNAWAY_MARK=" + std::to_string(getpid()) + "-" + runaway.file;
        child::Options options = check({"pairmeet", "--source", path});
        if (hidden) {
            options.args.insert(
                options.args.begin(),
                {"--mount", "sh", "-c", "mount -t tmpfs none /sys/fs/cgroup && exec \"$0\" \"$@\"", options.program});
            options.program = "/usr/bin/unshare";
        }
        options.env.emplace_back("RUNAWAY_MARK", mark.substr(mark.find('=') + 1));
        // The most processes the run held at once, counted as it runs.
        std::atomic<bool> done{false};
        int most = 0;
        std::thread counting([&] {
            while (!done.load()) {
                most = std::max(most, running_with(mark));
            }
        });
        child::Result result = child::run(options);
        done.store(true);
        counting.join();
        EXPECT_TRUE(child::ended(result, 1)) << runaway.file << ": " << child::describe(result);
        EXPECT_NE(result.out.find("  BROKEN    1. it ends by itself"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(runaway.says), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("  unchecked 2. "), std::string::npos) << "nothing else could be checked";
        EXPECT_NE(result.out.find("not run: a run before had to be stopped"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("replay it: ") != std::string::npos, runaway.replayable) << result.out;
        EXPECT_LE(most, 300) << runaway.file << ": at most a few hundred processes at once";
        EXPECT_EQ(running_with(mark), 0) << runaway.file << ": left running";
    }
}

TEST_F(Delivery, CheckStopsARunawayProgramWithEverythingItStarted)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    stops_every_runaway(dir, false);
}

TEST_F(Delivery, CheckStopsARunawayAsRootWithNoCgroup)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    if (geteuid() != 0 || child::run({.program = "/usr/bin/unshare", .args = {"--mount", "true"}}).status != 0) {
        GTEST_SKIP() << "needs root and unshare(1), to hide the cgroups in a mount namespace";
    }
    stops_every_runaway(dir, true);
}

// Under the scheduler every shared access can hand the turn over, and a
// count of millions takes far longer than for real: a run stopped at the
// time limit there is no hang while a real run ends in time.
TEST_F(Delivery, CheckTellsASlowScheduledRunFromAHang)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string many = changed_copy(dir, "many.cpp", "counter/tallyloose.cpp", "constexpr int increments = 10000;",
                                    "constexpr int increments = 3000000;");
    child::Result result = child::run(check({"tallyloose", "--source", many}));
    EXPECT_TRUE(child::ended(result, 1)) << child::describe(result);
    EXPECT_NE(result.out.find("  kept      1. it ends by itself"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  BROKEN    3. "), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("a uniform choice                   too slow: run 1 did not end in time, a real run did\n"),
        std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("not run: a run before had to be stopped"), std::string::npos) << result.out;
}

TEST_F(Delivery, CheckGivesOneVerdictEachThenATable)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string good = changed_copy(dir, "good.cpp", "rendezvous/pairmeet.cpp", "", "");
    std::string deadlock = changed_copy(dir, "both-wait.cpp", "rendezvous/pairmeet.cpp",
                                        "    sem_post(&sem_arrive2);\n    sem_wait(&sem_arrive1);",
                                        "    sem_wait(&sem_arrive1);\n    sem_post(&sem_arrive2);");
    std::string text = child::read_file(deadlock);
    text.replace(text.find("    sem_post(&sem_arrive1);\n    sem_wait(&sem_arrive2);"),
                 std::string("    sem_post(&sem_arrive1);\n    sem_wait(&sem_arrive2);").size(),
                 "    sem_wait(&sem_arrive2);\n    sem_post(&sem_arrive1);");
    std::ofstream(deadlock) << text;
    std::string typo =
        changed_copy(dir, "typo.cpp", "rendezvous/pairmeet.cpp", "sem_post(&sem_arrive2);", "sem_post(&);");
    child::Result result = child::run(check({"pairmeet", "--source", good, deadlock, typo}));
    EXPECT_TRUE(child::ended(result, 2)) << "the highest of the three statuses: " << child::describe(result);
    std::vector<std::string> rows = trace::lines(result.out);
    ASSERT_GE(rows.size(), 6U) << result.out;
    std::vector<std::string> table(rows.end() - 6, rows.end() - 1);
    EXPECT_EQ(table[0], "==== pairmeet: 3 files");
    EXPECT_TRUE(table[1].starts_with("file ") && table[1].ends_with(" 1 2 3 4  verdict")) << table[1];
    EXPECT_TRUE(table[2].starts_with(good + " ") && table[2].ends_with(" + + + +  every rule kept")) << table[2];
    EXPECT_TRUE(table[3].starts_with(deadlock + " ") &&
                table[3].find(" X ? ? ?  1 of 4 rules broken (rule 1: a "
                              "deadlock: no thread could run") != std::string::npos)
        << table[3];
    EXPECT_TRUE(table[4].starts_with(typo + " ") && table[4].find(" - - - -  does not compile: ") != std::string::npos)
        << table[4];
    EXPECT_TRUE(rows.back().starts_with("the whole report of each file: ")) << rows.back();
}

TEST(CheckTool, RefusesWrongUse)
{
    const char *usage = "usage: check PROGRAM [--source FILE ...] [--runs N] [--build DIR]\n"
                        "       check PROGRAM --source FILE --replay OPTIONS...\n";
    const std::string file = child::source("producer_consumer/stockroom.cpp");
    const std::pair<std::vector<std::string>, const char *> uses[] = {
        {{}, usage},
        {{"stockroom", "--bogus"}, usage},
        {{"stockroom", "--source"}, usage},
        {{"stockroom", "--source", file, file, "--replay", "--seed", "1"},
         "check: --replay replays a run of one --source file\n"},
        {{"letterflow", "--source", child::source("pipes/letterflow.cpp"), "--replay", "--seed", "1"},
         "check: only the threaded programs have scheduled runs to replay, not letterflow\n"},
        {{"nothing"},
         "check: no program called nothing; these can be checked: stockroom muster pairmeet "
         "tallylatch tallygate tallyloose letterflow fifofeed fifotap\n"},
        {{"stockroom", "--runs", "many"}, "check: --runs needs a whole number: many\n"},
        {{"stockroom", "--source", "/no/such/file.cpp"}, "check: no such file: /no/such/file.cpp\n"},
    };
    for (const auto &[args, says] : uses) {
        child::Result result = child::run(child::tool("check", args));
        EXPECT_TRUE(child::ended(result, 2)) << child::describe(result);
        EXPECT_EQ(result.err, says);
        EXPECT_EQ(result.out, "");
    }
    child::Result help = child::run(child::tool("check", {"--help"}));
    EXPECT_TRUE(child::clean(help)) << child::describe(help);
    EXPECT_TRUE(help.out.starts_with("Says whether a program still keeps its rules")) << help.out;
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
