// What a user gets besides the programs: the demonstration, the installed
// programs, the Debian package and the manual pages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "expect.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace {

class Delivery : public child::InFolder {};

// The scheduler for any program, installed with the suite.
const char *const tools[] = {"synchro-schedule", "synchro-check", "synchro-cc", "synchro-c++"};

// What an installed tree holds under PREFIX besides the programs: a manual
// page for each and for each tool, the scheduler's library, and the
// licence and changelog with the documentation.
void expect_documentation(const std::string &prefix)
{
    for (const char *tool : tools) {
        EXPECT_EQ(access((prefix + "/bin/" + tool).c_str(), X_OK), 0) << tool;
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/man/man1/" + tool + ".1.gz")) << tool;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/man/man5/synchro-rules.5.gz"));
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

// The installed checker grades a file handed in with nothing of the
// sources: as root, they are hidden from it behind an empty folder.
void expect_grading_without_sources(const std::string &dir, const std::string &checker)
{
    std::string text = child::read_file(child::source("rendezvous/pairmeet.cpp"));
    const std::string post = "    sem_post(&sem_arrive1);\n";
    ASSERT_NE(text.find(post), std::string::npos);
    text.erase(text.find(post), post.size());  // thread 2 waits for ever
    std::ofstream(dir + "/lonely.cpp") << text;
    child::Options options{.program = checker,
                           .args = {"pairmeet", "--source", "lonely.cpp", "--junit", "report.xml"},
                           .cwd = dir,
                           .timeout = std::chrono::seconds(120)};
    if (geteuid() == 0 && child::run({.program = "/usr/bin/unshare", .args = {"--mount", "true"}}).status == 0) {
        options.args.insert(options.args.begin(), {"--mount", "sh", "-c", "mount -t tmpfs none \"$0\" && exec \"$@\"",
                                                   child::source(""), checker});
        options.program = "/usr/bin/unshare";
    }
    child::Result graded = child::run(options);
    EXPECT_TRUE(child::ended(graded, 1)) << child::describe(graded);
    EXPECT_NE(graded.out.find("pairmeet: 1 of 5 rules broken (rule 1: a deadlock"), std::string::npos) << graded.out;
    std::string report = child::read_file(dir + "/report.xml");
    EXPECT_NE(report.find("replay it: synchro-check pairmeet --source lonely.cpp --replay --seed "), std::string::npos)
        << report;

    // A rule whose case makes a call fail needs the fault library, which
    // stays with the tests: it is left out of the score, and says why.
    std::ofstream(dir + "/latch.cpp") << child::read_file(child::source("counter/tallylatch.cpp"));
    std::replace(options.args.begin(), options.args.end(), std::string("pairmeet"), std::string("tallylatch"));
    std::replace(options.args.begin(), options.args.end(), std::string("lonely.cpp"), std::string("latch.cpp"));
    child::Result latch = child::run(options);
    EXPECT_TRUE(child::ended(latch, 0)) << child::describe(latch);
    report = child::read_file(dir + "/report.xml");
    EXPECT_NE(report.find("<property name=\"max_score\" value=\"0\"/>\n"
                          "        <property name=\"verdict\" value=\"unavailable\"/>\n"
                          "      </properties>\n"
                          "      <skipped message=\"its cases need what this build lacks: the fault library"),
              std::string::npos)
        << report;

    // A course's own assignment, by its rules file: the example's hand-in
    // that takes its locks in the wrong order, with its points.
    std::filesystem::copy(child::source("docs/assignments/bank"), dir + "/bank",
                          std::filesystem::copy_options::recursive);
    auto at = std::find(options.args.begin(), options.args.end(), std::string("tallylatch"));
    ASSERT_NE(at, options.args.end());
    at = options.args.erase(at, options.args.end());
    options.args.insert(at,
                        {"--rules", "bank/bank.toml", "--source", "bank/handins/lock-order", "--junit", "report.xml"});
    child::Result bank = child::run(options);
    EXPECT_TRUE(child::ended(bank, 1)) << child::describe(bank);
    EXPECT_NE(bank.out.find("bank: 2 of 8 rules broken (rule 1: a deadlock"), std::string::npos) << bank.out;
    report = child::read_file(dir + "/report.xml");
    EXPECT_NE(report.find("<property name=\"score\" value=\"8\"/>"), std::string::npos) << report;
    EXPECT_NE(report.find("replay it: synchro-check --rules bank/bank.toml --source bank/handins/lock-order "
                          "--replay uniform 1"),
              std::string::npos)
        << report;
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
    // The suite's own programs, by name, as the installation has them
    // (with no instrumented copies), checked against their rules.
    child::Result named = child::run({.program = dir + "/usr/bin/synchro-schedule",
                                      .args = {"stockroom", "--seed", "3"},
                                      .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(child::ended(named, 0)) << child::describe(named);
    EXPECT_NE(named.err.find("switching at synchronisation calls only"), std::string::npos) << named.err;
    child::Result broken = child::run({.program = dir + "/usr/bin/synchro-schedule",
                                       .args = {"stockroom", "--replay", "0.7"},
                                       .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(child::ended(broken, 2)) << child::describe(broken);
    // Their help names them as installed, never by their place in the
    // sources.
    for (const char *tool : tools) {
        child::Result help = child::run({.program = dir + "/usr/bin/" + tool, .args = {"--help"}});
        EXPECT_TRUE(child::ended(help, 0)) << tool;
        EXPECT_EQ(help.out.find("tools/"), std::string::npos) << tool << ":\n" << help.out;
        EXPECT_NE(help.out.find(std::string("Usage: ") + (std::string(tool) == "synchro-c++" ? "synchro-cc" : tool)),
                  std::string::npos)
            << tool << ":\n"
            << help.out;
    }
}

// Nothing installed is built from the tests' folder: the engine's programs
// come from engine/, the scheduler from scheduler/.
TEST(Installed, NothingIsBuiltFromTheTests)
{
    if (!child::have("ninja")) {
        GTEST_SKIP() << "ninja is not installed (Debian: ninja-build)";
    }
    std::vector<std::string> args = {"ninja",    "-C",     child::build_dir(), "-t",     "inputs",
                                     "explorer", "runner", "checker",          "report", "synchro_sched"};
    std::vector<const char *> programs = child::suite_programs();
    args.insert(args.end(), programs.begin(), programs.end());
    child::Result inputs = child::run({.program = "/usr/bin/env", .args = args});
    ASSERT_TRUE(child::ended(inputs, 0)) << child::describe(inputs);
    EXPECT_NE(inputs.out.find("engine/explorer.cpp"), std::string::npos) << inputs.out;
    const std::string tests = child::source("tests/");
    for (const std::string &input : trace::lines(inputs.out)) {
        EXPECT_FALSE(input.starts_with(tests)) << input;
    }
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
    expect_grading_without_sources(dir, dir + "/root/usr/bin/synchro-check");

    if (!child::have("lintian")) {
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
    if (!child::have("groff")) {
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

// The rules file's page renders without a warning, and names every kind
// of way and of check there is.
TEST(ManualPages, TheRulesFilesPageTellsEveryKey)
{
    std::string page = child::source("man/synchro-rules.5");
    if (child::have("groff")) {
        child::Result render = child::run({.program = "/bin/sh", .args = {"-c", "groff -man -ww -z \"$0\"", page}});
        EXPECT_TRUE(child::clean(render)) << child::describe(render);
    }
    std::vector<std::string> lines = trace::lines(child::read_file(page));
    for (const char *key :
         {"name",        "language", "sources",     "given",  "flags",  "link", "args",   "stdin",    "stdin_file",
          "files",       "timeout",  "pattern",     "take",   "kind",   "runs", "depth",  "spurious", "memory",
          "preemptions", "time",     "processors",  "points", "ways",   "ends", "status", "stderr",   "never",
          "lines",       "output",   "output_file", "value",  "equals", "min",  "max",    "command",  "partial"}) {
        // Set in bold, where the page tells it: a line of .B or .BR, or
        // a key = value written whole.
        std::string word = key;
        bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
            if (!line.starts_with(".B") && !line.starts_with(".TP")) {
                return false;
            }
            for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
                bool starts = at == 0 || std::string(" \"").find(line[at - 1]) != std::string::npos;
                size_t end = at + word.size();
                bool ends = end == line.size() || std::string(" \",").find(line[end]) != std::string::npos;
                if (starts && ends) {
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(told) << key;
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

// Every name of the environment that a tool, a script or a manual page
// sets or tells of is one the suite's description holds.
TEST(Description, HoldsEveryNameOfTheEnvironment)
{
    std::vector<std::string> files;
    for (const char *folder : {"tools", "tests", "man"}) {
        for (const auto &entry : std::filesystem::directory_iterator(child::source(folder))) {
            std::string path = entry.path().string();
            if (entry.is_regular_file() && (std::string_view(folder) != "tests" || path.ends_with(".sh"))) {
                files.push_back(path);
            }
        }
    }
    ASSERT_GT(files.size(), 10U);
    const std::regex name("SYNCHRO_[A-Z_]*[A-Z]");
    int seen = 0;
    for (const std::string &file : files) {
        std::string text = child::read_file(file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
            seen++;
            EXPECT_NE(std::find(std::begin(suite::environment), std::end(suite::environment), it->str()),
                      std::end(suite::environment))
                << file << " names " << it->str() << ", which suite.txt does not describe";
        }
    }
    EXPECT_GT(seen, 50);
}

// Every tool a user runs answers --help with its whole usage on standard
// output: how to call it, its exit statuses and an example.
TEST(Tools, AnswerHelpWithTheirWholeUsage)
{
    int answered = 0;
    for (const auto &entry : std::filesystem::directory_iterator(child::source("tools"))) {
        std::string path = entry.path().string();
        if (!entry.is_regular_file() || access(path.c_str(), X_OK) != 0) {
            continue;
        }
        answered++;
        child::Result help = child::run({.program = path, .args = {"--help"}, .timeout = std::chrono::seconds(20)});
        EXPECT_TRUE(child::ended(help, 0)) << path << ": " << child::describe(help);
        EXPECT_EQ(help.err, "") << path;
        for (const char *part : {"\nUsage: ", "\nExit status: ", "\nExample"}) {
            EXPECT_NE(("\n" + help.out).find(part), std::string::npos) << path << " lacks " << part << ":\n"
                                                                       << help.out;
        }
    }
    EXPECT_GE(answered, 9);
}

// What the demonstration and the timelines say of each run is its
// program's rules': a trace of each kind summed up and weighed, the
// functions told, and the wrong uses refused.
TEST(Summary, SumsUpARunAsItsProgramsRulesDo)
{
    struct Told {
        const char *program;
        std::string trace;
        std::string says;
        std::string weighs = "";  // none: no weight
    };
    const Told told[] = {
        {"stockroom", "P +++++++ 1 \nP +++++++ 100 \nC --------- 99\nC --------- 0\nP +++++++ 1 \nC --------- 0\n",
         "3 deposits, 3 withdrawals, buffer full once, empty once before the end\n", "1\n"},
        {"stockroom", "P +++++++ 1 \nP +++++++ 100 \nC --------- 99\nC --------- 98\n",
         "2 deposits, 2 withdrawals, buffer full once, empty 0 times before the end\n", "0\n"},
        {"stockroom", "P +++++++ 1 \nC --------- 0\n",
         "1 deposits, 1 withdrawals, buffer full 0 times, empty 0 times before the end\n", "0\n"},
        {"muster", "Thread 1 finished step 1...\nthread 1 begins step 2... \nThread 2 finished step 1...\n",
         "2 threads finished step 1 NOT before all began step 2\n"},
        {"pairmeet",
         "x : Thread 1 finished step 1...\ny : Thread 2 finished step 1...\nx : thread 1 begins step 2... \n",
         "2 threads finished step 1 before any began step 2\n"},
        {"tallyloose", "the value of i is 10005\nthe value of i is 30005\nthe value of i is 20005\n",
         "reports 10005, 30005, 20005; all 30005 counted\n", "0\n"},
        {"tallylatch", "the value of i is 10000\nthe value of i is 29990\n",
         "reports 10000, 29990; at least 10 increments lost\n", "10\n"},
        {"letterflow", "\navant:  tube[0]=-1 et tube[1]=-1\na\nb\n",
         "2 letters, NOT a to z in order; header once (written out before the fork)\n"},
        {"fifotap", "J’ai lu 0123456789\n", "fifotap read \"0123456789\"\n"},
    };
    std::string dir = child::make_temp_dir();
    const std::string tool = child::build_dir() + "/engine/summary";
    for (const Told &t : told) {
        std::ofstream(dir + "/out") << t.trace;
        child::Result result = child::run({.program = tool, .args = {t.program, dir + "/out"}});
        EXPECT_TRUE(child::ended(result, 0)) << t.program;
        EXPECT_EQ(result.out, t.says) << t.program;
        child::Result weight = child::run({.program = tool, .args = {"--weight", t.program, dir + "/out"}});
        EXPECT_TRUE(child::ended(weight, t.weighs.empty() ? 2 : 0)) << t.program;
        EXPECT_EQ(weight.out, t.weighs) << t.program << "\n" << t.trace;
    }
    child::Result functions = child::run({.program = tool, .args = {"--functions", "pairmeet"}});
    EXPECT_TRUE(child::ended(functions, 0));
    EXPECT_EQ(functions.out, "body p1\nbody p2\nwait sem_wait p1 sem_arrive1\nwait sem_wait p2 sem_arrive2\n");
    for (const std::vector<std::string> &wrong :
         std::vector<std::vector<std::string>>{{},
                                               {"stockroom"},
                                               {"nothing", dir + "/out"},
                                               {"fifofeed", dir + "/out"},
                                               {"stockroom", dir + "/none"},
                                               {"--weight", "stockroom"},
                                               {"--weight", "stockroom", dir + "/none"},
                                               {"--functions", "letterflow"},
                                               {"--functions", "nothing"},
                                               {"--functions"}}) {
        EXPECT_TRUE(child::ended(child::run({.program = tool, .args = wrong}), 2)) << testing::PrintToString(wrong);
    }
    child::remove_tree(dir);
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
    // The count is the total less the value the counter ends with: with
    // one lost update, what it set i back by ("loads i = L", then others
    // stored up to V before it stored L + 1), not the total less the
    // largest report.
    long said = std::strtol(scheduled.c_str() + scheduled.find("): ") + 3, nullptr, 10);
    std::string story = demo.out.substr(demo.out.find("==== tallyloose under the scheduler"));
    std::smatch loaded;
    std::smatch others;
    if (story.find(", 1 lost update\n") != std::string::npos) {
        ASSERT_TRUE(std::regex_search(story, loaded, std::regex(" loads i = ([0-9]+), at tallyloose.cpp:[0-9]+\n")))
            << story;
        ASSERT_TRUE(std::regex_search(story, others,
                                      std::regex("\n  meanwhile [0-9]+ stores? by others, the last by "
                                                 "[a-z0-9 ]+: i = ([0-9]+)\n")))
            << story;
        EXPECT_EQ(said, std::stol(others[1]) - std::stol(loaded[1])) << scheduled;
    }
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

}  // namespace
