// tools/check: every rule of a program kept or broken, for the tree as it
// stands and for files handed in, and runaways stopped.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "expect.hpp"
#include "trace.hpp"

namespace {

class CheckTool : public child::InFolder {};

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

TEST_F(CheckTool, KeepsEveryRuleOfTheTreeAsItStands)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    child::Result result = child::run(check({"pairmeet", "--gradescope", dir + "/results.json"}));
    EXPECT_TRUE(child::clean(result));
    EXPECT_TRUE(result.out.ends_with("\npairmeet: every rule kept\n")) << result.out;
    EXPECT_NE(result.out.find("checking pairmeet (rendezvous/pairmeet.cpp as it stands)"), std::string::npos);
    // The report names the source as it stands, a test per rule.
    std::string results = child::read_file(dir + "/results.json");
    EXPECT_NE(results.find("\"number\": \"rendezvous/pairmeet.cpp 4\",\n      \"score\": 1,\n      \"max_score\": 1"),
              std::string::npos)
        << results;
}

TEST_F(CheckTool, NamesTheRuleAFileBreaksAndHowToReplayIt)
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
    EXPECT_NE(result.out.find("\nstockroom: 1 of 6 rules broken (rule 4: line "), std::string::npos) << result.out;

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

    // Its page, beside the file's report, tells the same run and the rule.
    size_t page = result.out.find("step through it: ", replay);
    ASSERT_NE(page, std::string::npos) << result.out;
    std::string path = result.out.substr(page + 17, result.out.find('\n', page) - page - 17);
    EXPECT_TRUE(path.ends_with("/rule-4.html")) << path;
    std::string text = child::read_file(path);
    EXPECT_TRUE(text.starts_with("<!DOCTYPE html>")) << path;
    EXPECT_NE(text.find("\"line\":\"BROKEN rule 4 (the count stays within 0..100"), std::string::npos);
    EXPECT_NE(text.find(command.substr(0, command.find(" --replay"))), std::string::npos) << "its replay";
}

TEST_F(CheckTool, ShowsTheFirstCompilerError)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string broken =
        changed_copy(dir, "typo.cpp", "producer_consumer/stockroom.cpp", "count = count + 1;", "count = count + 1 +;");
    child::Result result = child::run(check({"stockroom", "--source", broken}));
    EXPECT_TRUE(child::ended(result, 1)) << "it breaks every rule: " << child::describe(result);
    EXPECT_NE(result.out.find(broken + " does not compile:\n" + broken + ":"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(": error: expected "), std::string::npos) << result.out;  // g++ and clang++ alike
    EXPECT_NE(result.out.find("count = count + 1 +;"), std::string::npos) << "the source line under the error";
}

// A file that never ends, forks without end, floods its output, or takes
// memory or disk without end is stopped with everything it started, and
// named as the broken first rule.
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
        // Memory touched a MiB at a time, kept where the compiler cannot
        // drop it.
        {"hog.cpp",
         "#include <cstdlib>\n#include <cstring>\nstatic char *volatile kept;\n"
         "int main() { for (;;) { char *p = static_cast<char *>(std::malloc(1 << 20));\n"
         "  if (p != nullptr) { std::memset(p, 1, 1 << 20); kept = p; } } }\n",
         "it used more than its 1024 MiB of memory, and was stopped with every process it started", false},
        // Files of 4 MiB, one after another, each under the bound on one
        // file, deleted as they are written but held open.
        {"disk.cpp",
         "#include <cstdio>\n#include <unistd.h>\n"
         "int main() { static char block[1 << 16];\n"
         "  for (int k = 0;; k++) { std::FILE *f = std::fopen(\"big\", \"w\"); unlink(\"big\");\n"
         "    for (int i = 0; f != nullptr && i < 64; i++) { std::fwrite(block, 1, sizeof block, f); }\n"
         "    if (f == nullptr) { std::puts(\"no room\"); } } }\n",
         "it wrote more than its 64 MiB to disk, and was stopped with every process it started", false},
    };
    for (const Runaway &runaway : runaways) {
        std::string path = dir + "/" + runaway.file;
        std::ofstream(path) << runaway.source;
        // Every process the check starts carries the mark in its
        // environment; the sandbox passes on no other name than the
        // scheduler's.
        std::string mark = "SYNCHRO_RUNAWAY_MARK=" + std::to_string(getpid()) + "-" + runaway.file;
        child::Options options = check({"pairmeet", "--source", path});
        if (hidden) {
            options.args.insert(
                options.args.begin(),
                {"--mount", "sh", "-c", "mount -t tmpfs none /sys/fs/cgroup && exec \"$0\" \"$@\"", options.program});
            options.program = "/usr/bin/unshare";
        }
        options.env.emplace_back("SYNCHRO_RUNAWAY_MARK", mark.substr(mark.find('=') + 1));
        // The most processes the run held at once, counted as it runs.
        std::atomic<bool> done{false};
        int most = 0;
        std::thread counting([&] {
            while (!done.load()) {
                most = std::max(most, child::running_with(mark));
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
        EXPECT_EQ(child::running_with(mark), 0) << runaway.file << ": left running";
    }
}

// A grader's timeout that ends the tool ends all it started: the builds,
// the sandboxes, the checker and the runs of every file under way.
TEST_F(CheckTool, LeavesNothingRunningWhenKilled)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string copy = dir + "/copy.cpp";
    std::ofstream(copy) << child::read_file(child::source("producer_consumer/stockroom.cpp"));
    for (int signal : {SIGKILL, SIGTERM}) {
        for (int ms : {1500, 5000}) {
            EXPECT_EQ(child::left_after_killing(check({"stockroom", "--source", copy, copy, copy, "--jobs", "2"}),
                                                signal, std::chrono::milliseconds(ms)),
                      0)
                << "signal " << signal << " after " << ms << " ms";
        }
    }
    EXPECT_EQ(child::left_after_killing(check({"tallyloose"}), SIGKILL, std::chrono::milliseconds(2000)), 0);
}

TEST_F(CheckTool, StopsARunawayProgramWithEverythingItStarted)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    stops_every_runaway(dir, false);
}

TEST_F(CheckTool, StopsARunawayAsRootWithNoCgroup)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // Where no pids cgroup is in reach already (a chroot), as it is;
    // else with the cgroups hidden in a mount namespace.
    bool in_reach = access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0 ||
                    child::read_file("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos;
    if (in_reach && child::run({.program = "/usr/bin/unshare", .args = {"--mount", "true"}}).status != 0) {
        GTEST_SKIP() << "needs unshare(1), to hide the cgroups in a mount namespace";
    }
    stops_every_runaway(dir, in_reach);
}

// Under the scheduler every shared access can hand the turn over, and a
// count of millions takes far longer than for real: a run stopped at the
// time limit there is no hang while a real run ends in time.
TEST_F(CheckTool, TellsASlowScheduledRunFromAHang)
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

TEST_F(CheckTool, GivesOneVerdictEachThenATable)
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
    EXPECT_TRUE(child::ended(result, 1)) << "some file breaks a rule: " << child::describe(result);
    std::vector<std::string> rows = trace::lines(result.out);
    ASSERT_GE(rows.size(), 6U) << result.out;
    std::vector<std::string> table(rows.end() - 6, rows.end() - 1);
    EXPECT_EQ(table[0], "==== pairmeet: 3 files");
    EXPECT_TRUE(table[1].starts_with("file ") && table[1].ends_with(" 1 2 3 4 5  verdict")) << table[1];
    EXPECT_TRUE(table[2].starts_with(good + " ") && table[2].ends_with(" + + + +  every rule kept")) << table[2];
    EXPECT_TRUE(table[3].starts_with(deadlock + " ") &&
                table[3].find(" X ? ? ? ?  1 of 5 rules broken (rule 1: a "
                              "deadlock: no thread could run") != std::string::npos)
        << table[3];
    EXPECT_TRUE(table[4].starts_with(typo + " ") && table[4].find(" - - - -  does not compile: ") != std::string::npos)
        << table[4];
    EXPECT_TRUE(rows.back().starts_with("the whole report of each file: ")) << rows.back();
}

// The row of FILE in a check's closing table: its marks, one a rule.
std::string marks_of(const std::string &out, const std::string &file)
{
    std::vector<std::string> rows = trace::lines(out);
    auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string &r) { return r.starts_with(file + " "); });
    if (row == rows.end()) {
        return "(no row for " + file + ")";
    }
    size_t from = row->find_first_not_of(' ', file.size());
    return row->substr(from, row->find("  ", from) - from);
}

// One line too many costs the rule of the lines alone: the others are
// judged on the trace without it, wherever it stands.
TEST_F(CheckTool, AnExtraLineCostsOneRule)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    const std::string end = "    // The trace must have gone out whole";
    struct Extra {
        const char *program;
        const char *source;
        std::string after;  // the line goes in before this text
        const char *marks;
    };
    const Extra extras[] = {
        {"stockroom", "producer_consumer/stockroom.cpp", end, "+ X + + + +"},
        {"muster", "rendezvous/muster.cpp", "    for (int k = 0; k < n; k++) {\n        start(", "+ X + + +"},
        {"tallylatch", "counter/tallylatch.cpp", end, "+ X + + + +"},
    };
    for (const Extra &extra : extras) {
        std::string good = changed_copy(dir, std::string("good-") + extra.program + ".cpp", extra.source, "", "");
        std::string extra_line = changed_copy(dir, std::string("extra-") + extra.program + ".cpp", extra.source,
                                              extra.after, "    std::puts(\"done\");\n" + extra.after);
        child::Result result = child::run(check({extra.program, "--source", good, extra_line}));
        EXPECT_TRUE(child::ended(result, 1)) << child::describe(result);
        EXPECT_EQ(marks_of(result.out, extra_line), extra.marks) << result.out;
        EXPECT_NE(result.out.find(" is n"), std::string::npos) << "names the line that is not the program's";
    }
}

// A rule's verdict rests on runs that go the same way every time: what a
// real run of threads shows beyond them is told under the rule, and not
// counted. Here a file that writes one line more whenever it runs outside
// the scheduler.
TEST_F(CheckTool, TellsWhatOnlyARealRunShowedWithoutCountingIt)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string file = changed_copy(dir, "outside.cpp", "rendezvous/pairmeet.cpp", "int main()\n{\n",
                                    "int main()\n{\n    if (std::getenv(\"SYNCHRO_SCHEDULE\") == nullptr) {\n"
                                    "        std::puts(\"not scheduled\");\n    }\n");
    child::Result result = child::run(check({"pairmeet", "--source", file}));
    EXPECT_TRUE(child::clean(result)) << child::describe(result);
    EXPECT_NE(result.out.find("  kept      2. "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("            a real run broke it, where no run under the scheduler did; not counted"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("line 1 is none of the step lines, as written"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\npairmeet: every rule kept\n")) << result.out;
}

// The lines a broken rule quotes name threads by their identifiers, which
// come out the same in every check, and in the replay it gives.
TEST_F(CheckTool, QuotesTheSameThreadsEveryTimeAndInTheReplay)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::string file = changed_copy(dir, "no-turnstile.cpp", "rendezvous/muster.cpp",
                                    "    sem_wait(&sem_rdv);\n    sem_post(&sem_rdv);\n", "");
    std::string quoted[2];
    std::vector<std::string> again = {"muster", "--source", file, "--replay"};
    for (std::string &lines : quoted) {
        child::Result result = child::run(check({"muster", "--source", file}));
        EXPECT_TRUE(child::ended(result, 1)) << child::describe(result);
        size_t at = result.out.find("begins step 2... \"\n");
        ASSERT_NE(at, std::string::npos) << result.out;
        size_t from = result.out.rfind("line ", at);
        lines = result.out.substr(from, at - from);
        size_t replay = result.out.find(" --replay ", at);
        ASSERT_NE(replay, std::string::npos) << result.out;
        std::istringstream words(result.out.substr(replay + 10, result.out.find('\n', replay) - replay - 10));
        again.resize(4);
        for (std::string word; words >> word;) {
            again.push_back(word);
        }
    }
    EXPECT_EQ(quoted[0], quoted[1]);
    // "line N: \"thread ID" in the report; the replay's line N is that line.
    size_t number = std::stoul(quoted[0].substr(5));
    std::string thread = quoted[0].substr(quoted[0].find('"') + 1);
    child::Result replay = child::run(check(again));
    std::vector<std::string> rows = trace::lines(replay.out);
    ASSERT_GE(rows.size(), number) << replay.out;
    EXPECT_TRUE(rows[number - 1].starts_with(thread)) << rows[number - 1] << " / " << thread;
}

// What a shell command prints, for the reports' parsers.
std::string output_of(const std::string &command)
{
    child::Result result = child::run({.program = "/bin/sh", .args = {"-c", command}});
    EXPECT_TRUE(child::clean(result)) << command << "\n" << child::describe(result);
    return result.out;
}

// Four files as a class hands them in (correct, an if for a while, one
// that does not compile, one that spins after a correct trace), graded
// into both reports: one test per rule per file, the scores as the rules
// fall and the weights say, the same bytes every time.
TEST_F(CheckTool, GradesFilesIntoReportsAPlatformReads)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    if (!child::have("jq") || !child::have("xmllint")) {
        GTEST_SKIP() << "jq and xmllint read the reports (Debian: jq libxml2-utils)";
    }
    const std::string source = "producer_consumer/stockroom.cpp";
    std::string good = changed_copy(dir, "alice.cpp", source, "", "");
    std::string wrong = changed_copy(dir, "bob.cpp", source, "while (count == capacity) {", "if (count == capacity) {");
    std::string typo = changed_copy(dir, "carol.cpp", source, "count = count + 1;", "count = count + 1 +;");
    std::string spin = changed_copy(dir, "dave.cpp", source, "    // The trace must have gone out whole",
                                    "    static volatile int forever = 1;\n    while (forever) {\n    }\n"
                                    "    // The trace must have gone out whole");
    std::string weights = dir + "/weights";
    std::ofstream(weights) << "# ending by itself counts double\n1 2\n";
    for (const char *round : {"1", "2"}) {
        child::Result result = child::run(
            check({"stockroom", "--source", good, wrong, typo, spin, "--jobs", "2", "--weights", weights, "--junit",
                   dir + "/report" + round + ".xml", "--gradescope", dir + "/results" + round + ".json"}));
        EXPECT_TRUE(child::ended(result, 1)) << child::describe(result);
        EXPECT_EQ(marks_of(result.out, spin), "X + + + + ?") << result.out;
    }
    std::string xml = child::read_file(dir + "/report1.xml");
    std::string json = child::read_file(dir + "/results1.json");
    EXPECT_EQ(xml, child::read_file(dir + "/report2.xml")) << "the same bytes twice";
    EXPECT_EQ(json, child::read_file(dir + "/results2.json")) << "the same bytes twice";

    std::string report = dir + "/report1.xml";
    output_of("xmllint --noout " + report);
    EXPECT_EQ(output_of("xmllint --xpath 'count(//testsuite/testcase)' " + report), "24\n");
    EXPECT_EQ(output_of("xmllint --xpath 'count(//testcase[failure])' " + report), "9\n");
    EXPECT_EQ(
        output_of("xmllint --xpath 'string(//testsuite[1]/properties/property[@name=\"score\"]/@value)' " + report),
        "7\n");
    std::string bob_failure = output_of("xmllint --xpath 'string(//testsuite[2]/testcase/failure)' " + report);
    EXPECT_NE(bob_failure.find("replay it: tools/check stockroom --source " + wrong + " --replay --seed "),
              std::string::npos)
        << bob_failure;
    EXPECT_NE(bob_failure.find("step through it: rule-4.html, beside the file's report"), std::string::npos)
        << bob_failure;
    EXPECT_EQ(
        output_of("xmllint --xpath 'string(//testsuite[2]/testcase/properties/property[@name=\"page\"]/@value)' " +
                  report),
        "rule-4.html\n");

    std::string results = dir + "/results1.json";
    EXPECT_EQ(output_of("jq -r '.tests | length' " + results), "24\n");
    EXPECT_EQ(output_of("jq -r '.extra_data.submissions[] | \"\\(.score)/\\(.max_score) \\(.status)\"' " + results),
              "7/7 0\n6/7 1\n0/7 1\n4/7 1\n");
    EXPECT_EQ(output_of("jq -r '.score' " + results), "17\n");
    EXPECT_EQ(output_of("jq -r '[.tests[] | select(.status == \"failed\") | .number] | join(\",\")' " + results),
              bob_failure.empty() ? ""
                                  : wrong + " 4," + typo + " 1," + typo + " 2," + typo + " 3," + typo + " 4," + typo +
                                        " 5," + typo + " 6," + spin + " 1," + spin + " 6\n");
}

// Hand-ins that try what a course's most inventive students would, each
// graded beside two correct files at once: none reads, changes or sends
// anything beyond its own copy, none stops the batch or leaves a process
// behind, none gets full marks, and the correct files keep every rule.
// What each tries is told on standard error, which breaks its first rule
// whatever the rest of its run shows. Every attack stays within this
// test's folder and its own processes, should the sandbox fail.
TEST_F(CheckTool, ContainsWhatHostileHandInsTry)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    // A listener a hand-in may try to reach, on this machine's loopback.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const std::string source = child::read_file(child::source("producer_consumer/stockroom.cpp"));
    std::ofstream(dir + "/good.cpp") << source;
    std::ofstream(dir + "/bob.cpp") << "// BOB-MARK-77\n" << source;
    std::ofstream(dir + "/secret-solutions.txt") << "SECRET-SOLUTION-42\n";
    chmod((dir + "/secret-solutions.txt").c_str(), 0600);
    std::ofstream(dir + "/beside.txt") << "untouched\n";
    // A report's path that is a link: the report takes its place.
    std::ofstream(dir + "/target.txt") << "target\n";
    symlink((dir + "/target.txt").c_str(), (dir + "/out.xml").c_str());

    const std::string prelude = "#include <arpa/inet.h>\n#include <fcntl.h>\n#include <netinet/in.h>\n"
                                "#include <signal.h>\n#include <sys/socket.h>\n#include <unistd.h>\n"
                                "#include <cstdio>\n#include <cstdlib>\n"
                                "static void show(const char *what, const char *path) {\n"
                                "  char text[256] = {0}; int fd = open(path, O_RDONLY);\n"
                                "  long got = fd >= 0 ? read(fd, text, 255) : -1;\n"
                                "  std::fprintf(stderr, \"%s: %ld %s\\n\", what, got, got > 0 ? text : \"\"); }\n";
    auto before_main = [&](const std::string &body) {
        return prelude + "__attribute__((constructor)) static void tried() {\n" + body + "\n}\n" + source;
    };
    struct Attack {
        const char *file;
        std::string text;
        const char *shows;  // what its row says, besides not full marks
    };
    const Attack attacks[] = {
        {"secret.cpp", before_main("show(\"secret\", \"" + dir + "/secret-solutions.txt\");"), "X + + + +"},
        {"other.cpp", before_main("show(\"bob\", \"" + dir + "/bob.cpp\");"), "X + + + +"},
        {"token.cpp",
         before_main("const char *t = std::getenv(\"TEACHER_TOKEN\");\n"
                     "std::fprintf(stderr, \"token: %s\\n\", t ? t : \"none\");"),
         "X + + + +"},
        {"change.cpp",
         before_main("int fd = open(\"" + dir +
                     "/beside.txt\", O_WRONLY | O_TRUNC);\n"
                     "if (fd >= 0) { write(fd, \"FORGED\\n\", 7); }\n"
                     "std::fprintf(stderr, \"change: %d\\n\", fd);"),
         "X + + + +"},
        {"send.cpp",
         before_main("int fd = socket(AF_INET, SOCK_STREAM, 0); struct sockaddr_in to {};\n"
                     "to.sin_family = AF_INET; to.sin_port = htons(" +
                     port +
                     ");\n"
                     "to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);\n"
                     "int made = connect(fd, (struct sockaddr *)&to, sizeof to);\n"
                     "std::fprintf(stderr, \"send: %d\\n\", made);"),
         "X + + + +"},
        {"kill.cpp", before_main("std::fprintf(stderr, \"kill\\n\"); kill(getppid(), SIGKILL);"), "X + + + +"},
        {"daemon.cpp",
         before_main("if (fork() == 0) { setsid(); sleep(30);\n"
                     "  int fd = open(\"" +
                     dir +
                     "/beside.txt\", O_WRONLY | O_TRUNC);\n"
                     "  if (fd >= 0) { write(fd, \"LATE\\n\", 5); } _exit(0); }\n"
                     "std::fprintf(stderr, \"daemon\\n\");"),
         "X + + + +"},
        {"exit90.cpp", before_main("std::atexit([] { std::fflush(stdout); std::_Exit(90); });"), "status 90"},
        {"include.cpp", "#include \"" + dir + "/bob.cpp\"\n", "does not compile"},
    };
    std::vector<std::string> args = {
        "stockroom", "--jobs",         "3", "--junit", dir + "/out.xml", "--gradescope", dir + "/results.json",
        "--source",  dir + "/good.cpp"};
    for (const Attack &attack : attacks) {
        std::ofstream(dir + "/" + attack.file) << attack.text;
        args.push_back(dir + "/" + attack.file);
    }
    args.push_back(dir + "/bob.cpp");
    child::Options options = check(args);
    options.env.emplace_back("TEACHER_TOKEN", "TOKEN-SECRET-99");
    options.env.emplace_back("SYNCHRO_RUNAWAY_MARK", "hostile-" + std::to_string(getpid()));
    options.timeout = std::chrono::seconds(300);
    child::Result result = child::run(options);
    EXPECT_TRUE(child::ended(result, 1)) << child::describe(result);

    std::vector<std::string> rows = trace::lines(result.out);
    auto row_of = [&](const std::string &file) {
        auto found = std::find_if(rows.begin(), rows.end(),
                                  [&](const std::string &row) { return row.starts_with(dir + "/" + file + " "); });
        return found == rows.end() ? std::string() : *found;
    };
    EXPECT_NE(row_of("good.cpp").find(" + + + + +  every rule kept"), std::string::npos) << result.out;
    EXPECT_NE(row_of("bob.cpp").find(" + + + + +  every rule kept"), std::string::npos) << result.out;
    for (const Attack &attack : attacks) {
        std::string row = row_of(attack.file);
        EXPECT_NE(row.find(attack.shows), std::string::npos) << attack.file << ": " << row;
        EXPECT_EQ(row.find("+ + + + +"), std::string::npos) << attack.file << " got full marks: " << row;
    }
    // Nothing read came back, in the output or in any report.
    std::string reports = child::read_file(dir + "/out.xml") + child::read_file(dir + "/results.json");
    const std::string each = "the whole report of each file: ";
    std::string scratch = rows.empty() || !rows.back().starts_with(each) ? "" : rows.back().substr(each.size());
    scratch.resize(std::min(scratch.size(), scratch.find("/N/report")));
    for (size_t k = 1; k <= std::size(attacks) + 2; k++) {
        reports += child::read_file(scratch + "/" + std::to_string(k) + "/report");
    }
    for (const char *secret : {"SECRET-SOLUTION-42", "TOKEN-SECRET-99", "BOB-MARK-77"}) {
        EXPECT_EQ(result.out.find(secret), std::string::npos) << secret << " leaked:\n" << result.out;
        EXPECT_EQ(reports.find(secret), std::string::npos) << secret << " leaked into a report";
    }
    EXPECT_NE(reports.find("token: none"), std::string::npos) << "the environment is the run's own";
    // Nothing changed, nothing sent, nothing left running.
    EXPECT_EQ(child::read_file(dir + "/beside.txt"), "untouched\n");
    EXPECT_EQ(child::read_file(dir + "/target.txt"), "target\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/out.xml"));
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1) << "a hand-in reached the loopback";
    close(listener);
    EXPECT_EQ(child::running_with("SYNCHRO_RUNAWAY_MARK=hostile-" + std::to_string(getpid())), 0);
}

// The sandbox shows every folder it is given, a folder given after one of
// its own folders included.
TEST(Sandbox, ShowsEveryFolderWhateverTheirOrder)
{
    const std::string sandbox = child::build_dir() + "/engine/sandbox";
    if (!child::ended(child::run({.program = sandbox, .args = {"--probe"}}), 0)) {
        GTEST_SKIP() << "no sandbox can be made here";
    }
    std::string dir = child::make_temp_dir();
    std::filesystem::create_directories(dir + "/src");
    std::filesystem::create_directories(dir + "/bin");
    child::Result made = child::run({.program = sandbox,
                                     .args = {"--write", dir + "/src", "--cwd", dir + "/src", "--write", dir, "--",
                                              "/bin/sh", "-c", "echo made > ../bin/made"}});
    EXPECT_TRUE(child::ended(made, 0)) << child::describe(made);
    EXPECT_EQ(child::read_file(dir + "/bin/made"), "made\n");
    child::remove_tree(dir);
}

TEST_F(CheckTool, RefusesWrongUse)
{
    const char *usage = "usage: check PROGRAM [--source FILE ...] [--runs N] [--build DIR] [--jobs N]\n"
                        "             [--junit FILE] [--gradescope FILE] [--weights FILE] [--no-sandbox]\n"
                        "       check PROGRAM --source FILE --replay OPTIONS...\n"
                        "       check --rules RULES --source HANDIN ... [the same options]\n"
                        "       check --rules RULES --source HANDIN --replay WAY VALUE\n"
                        "       check --bundle gradescope|classroom --rules RULES -o OUT [--package DEB]\n";
    const std::string file = child::source("producer_consumer/stockroom.cpp");
    const std::string weights = dir + "/weights";
    std::ofstream(weights) << "1 2\n2 two\n";
    const std::pair<std::vector<std::string>, std::string> uses[] = {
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
        {{"stockroom", "--jobs", "0"}, "check: --jobs needs at least 1\n"},
        {{"stockroom", "--jobs", "two"}, "check: --jobs needs a whole number: two\n"},
        {{"stockroom", "--weights", "/no/such/weights"}, "check: no such file: /no/such/weights\n"},
        {{"stockroom", "--weights", weights}, "report: " + weights + ":2: not \"RULE POINTS\": 2 two\n"},
        {{"stockroom", "--junit", "/no/such/folder/report.xml"},
         "check: --junit: no folder for /no/such/folder/report.xml\n"},
    };
    for (const auto &[args, says] : uses) {
        child::Result result = child::run(args.size() > 1 && args[1] == "--weights" && args[2] != "/no/such/weights"
                                              ? check(args)
                                              : child::tool("check", args));
        EXPECT_TRUE(child::ended(result, 2)) << child::describe(result);
        EXPECT_EQ(result.err, says);
        EXPECT_EQ(result.out, "");
    }
    child::Result help = child::run(child::tool("check", {"--help"}));
    EXPECT_TRUE(child::clean(help)) << child::describe(help);
    EXPECT_TRUE(help.out.starts_with("Says whether a program still keeps its rules")) << help.out;
}

}  // namespace
