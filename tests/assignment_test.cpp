// A teacher's own assignment: its rules file read whole or refused at the
// line and column at fault, each kind of rule judged on runs made to show
// it, the example assignment's hand-ins graded rule by rule, the same
// twice, and stockroom's rules stated in a file giving the verdicts of its
// built-in rules on every mistake of the gallery.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "assignment.hpp"
#include "expect.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace {

class RulesFile : public child::InFolder {
protected:
    // TEXT as DIR/rules.toml, beside a teacher's file, read.
    std::optional<assignment::Assignment> load(const std::string &text, std::string &error)
    {
        std::ofstream(dir + "/given.h") << "/* given */\n";
        std::ofstream(dir + "/rules.toml") << text;
        return assignment::load(dir + "/rules.toml", error);
    }
};

// The smallest file there is, with TAIL after it.
std::string with(const std::string &tail)
{
    return "name = \"a\"\nlanguage = \"c\"\n[build]\nsources = [\"a.c\"]\n" + tail;
}

const char *ends_rule = "[[rules]]\nname = \"ends\"\nends = true\n";

TEST_F(RulesFile, RefusesWhatIsWrongAtItsLineAndColumn)
{
    const std::pair<std::string, std::string> wrong[] = {
        {with("flag = [\"-O2\"]\n") + ends_rule,
         "5:1: unknown key \"flag\" in [build]; its keys are sources, given, flags, link"},
        {"name = \"a\nlanguage = \"c\"\n", "1:10: "},
        {"name = \"a\"\n[build]\nsources = [\"a.c\"]\n", "1:1: the file needs \"language\": \"c\" or \"c++\""},
        {with("[[ways]]\nname = \"w\"\nkind = \"seeds\"\nruns = \"ten\"\n") + ends_rule,
         "8:8: \"runs\" in way w (seeds) must be a whole number from 1 to 10000"},
        {with("[[ways]]\nname = \"w\"\nkind = \"seeds\"\ndepth = 3\n") + ends_rule,
         "8:1: unknown key \"depth\" in way w (seeds); its keys are name, kind, runs, spurious, memory"},
        {with(std::string(ends_rule) + "ways = [\"fast\"]\n"), "8:8: rule \"ends\" names no way called fast"},
        {with("[captures]\nn = { pattern = 'total [0-9]+' }\n") + ends_rule,
         "6:17: the pattern of capture n needs a group, ( ), around the number it takes"},
        {with("[[rules]]\nname = \"two\"\nends = true\nlines = 'x'\n"),
         "5:1: rule \"two\" needs one check, and only one, of: ends, never, lines, output, output_file, value, "
         "command"},
        {with("[[ways]]\nname = \"real\"\nkind = \"real\"\n") + ends_rule,
         "8:1: rule \"ends\" is decided by real runs alone, whose interleaving cannot be replayed: name a way under "
         "the scheduler too"},
        {with("[run]\nstdin = \"1 2\\n\"\n[[ways]]\nname = \"every\"\nkind = \"all\"\n") + ends_rule,
         "7:1: way every explores every schedule, each a copy of one process, which share one standard input: give "
         "the input as a file in [run] \"files\", not on standard input"},
        {with("given = [\"../given.h\"]\n") + ends_rule,
         "5:9: \"../given.h\" must be a path below the rules file's folder, with no \"..\""},
        {with("given = [\"missing.h\"]\n") + ends_rule, "5:9: cannot read missing.h (beside the rules file)"},
        {with("[[rules]]\nname = \"v\"\nvalue = \"total\"\nequals = 1\n"),
         "7:9: \"value\" is line_count or the name of a capture, not total"},
        {with("[[rules]]\nname = \"v\"\nvalue = \"line_count\"\n"),
         "5:1: rule \"v\" needs \"equals\", \"min\" or \"max\""},
        {with("[[rules]]\nname = \"n\"\nnever = [\"deadlocks\"]\n"),
         "7:9: \"never\" is a list of \"deadlock\", \"lost-update\", \"endless-spin\""},
    };
    for (const auto &[text, said] : wrong) {
        std::string error;
        EXPECT_FALSE(load(text, error)) << text;
        EXPECT_EQ(error.substr(0, dir.size() + 12 + said.size()), dir + "/rules.toml:" + said) << text;
    }
}

TEST_F(RulesFile, ReadsTheExamplesWithWhatTheyName)
{
    std::string error;
    std::optional<assignment::Assignment> bank =
        assignment::load(child::source("docs/assignments/bank/bank.toml"), error);
    ASSERT_TRUE(bank) << error;
    EXPECT_EQ(bank->name, "bank");
    EXPECT_EQ(bank->rules.size(), 8U);
    EXPECT_EQ(assignment::named_files(*bank), (std::vector<std::string>{"bank.h", "driver.c", "journal.awk"}));
    std::optional<assignment::Assignment> stockroom =
        assignment::load(child::source("docs/assignments/stockroom/stockroom.toml"), error);
    ASSERT_TRUE(stockroom) << error;
    EXPECT_TRUE(stockroom->cxx);
}

// Each kind of rule on runs made to show it: a mark for each rule, kept
// (k), broken (b) or not judged by the run (u).
TEST_F(RulesFile, JudgesEachRuleOnItsOwn)
{
    std::ofstream(dir + "/expected.txt") << "item 1\nitem 2\nitem 3\ntotal 6\n";
    std::string error;
    std::optional<assignment::Assignment> a = load(with(R"(
[captures]
items = { pattern = '^item (-?[0-9]+)$', take = "count" }
item = { pattern = '^item (-?[0-9]+)$', take = "each" }
first = { pattern = '^item (-?[0-9]+)$' }
total = { pattern = '^total (-?[0-9]+)$', take = "last" }
[[rules]]
name = "ends"
ends = true
[[rules]]
name = "no deadlock"
never = ["deadlock"]
[[rules]]
name = "lines"
lines = 'item -?[0-9]+|total -?[0-9]+'
[[rules]]
name = "three items"
value = "items"
equals = 3
[[rules]]
name = "each item at most 10"
value = "item"
max = 10
[[rules]]
name = "the total at least the first item"
value = "total"
min = "first"
[[rules]]
name = "the expected output"
output_file = "expected.txt"
[[rules]]
name = "a total"
command = "grep -q '^total'"
)"),
                                                   error);
    ASSERT_TRUE(a) << error;
    rules::Program program = rules::program_of(*a);
    const char *deadlock = R"({"end":"deadlock","why":"main waits on mutex m"})";
    struct Run {
        std::string out;
        int status;
        const char *end;  // the record's end, or none
        std::string err;
        std::string marks;
    };
    const Run runs[] = {
        {"item 1\nitem 2\nitem 3\ntotal 6\n", 0, nullptr, "", "kkkkkkkk"},
        {"item 1\noops\nitem 2\nitem 3\ntotal 6\n", 0, nullptr, "", "kkbkkkbk"},
        {"item 1\nitem 2\nitem 3\ntotal 6\n", 0, nullptr, "warning\n", "bkkkkkkk"},
        {"item 1\nitem 11\nitem 3\ntotal 6\n", 0, nullptr, "", "kkkkbkbk"},
        {"item 1\nitem 2\nitem 3\n", 0, nullptr, "", "kkkkkbbb"},
        {"item 7\nitem 2\nitem 3\ntotal 6\n", 0, nullptr, "", "kkkkkbbk"},
        {"item 99999999999999999999\nitem 2\nitem 3\ntotal 6\n", 0, nullptr, "", "kkkkbbbk"},
        {"item 1\nitem 2\nitem 3\ntotal 6", 0, nullptr, "", "kkbkkkbk"},
        // Cut short: what the lines wrote so far is judged, what needs the
        // whole output is not.
        {"item 1\nitem 2\n", suite::status::deadlock, deadlock, "", "bbkukuuu"},
        {"item 1\nitem 12\nite", suite::status::deadlock, deadlock, "", "bbuubuuu"},
    };
    for (const Run &run : runs) {
        child::Result result{.out = run.out, .err = run.err, .status = run.status};
        record::Run record;
        if (run.end != nullptr) {
            record.end = nlohmann::json::parse(run.end);
        }
        rules::Verdict verdict = program.check(result, true, record);
        std::string marks(a->rules.size(), 'k');
        for (int k : verdict.unjudged) {
            marks[static_cast<size_t>(k)] = 'u';
        }
        if (!verdict.kept()) {
            marks[static_cast<size_t>(verdict.broken)] = 'b';
        }
        for (const rules::Verdict &other : verdict.others) {
            marks[static_cast<size_t>(other.broken)] = 'b';
        }
        EXPECT_EQ(marks, run.marks) << run.out;
    }
}

TEST_F(RulesFile, SaysWhatEachBrokenRuleSaw)
{
    std::string error;
    std::optional<assignment::Assignment> a = load(with(R"(
[captures]
first = { pattern = '^opened (-?[0-9]+)$' }
last = { pattern = '^closed (-?[0-9]+)$', take = "last" }
[[rules]]
name = "balanced"
value = "last"
equals = "first"
[[rules]]
name = "checked"
command = "echo 'line 2 is out of its place'; exit 3"
)"),
                                                   error);
    ASSERT_TRUE(a) << error;
    rules::Verdict verdict =
        rules::program_of(*a).check({.out = "opened 8\nclosed 7\n", .err = "", .status = 0}, true, {});
    ASSERT_EQ(verdict.broken, 0);
    EXPECT_EQ(verdict.why, "line 2: the last last is 7, where it must equal the first first, 8 (line 1)");
    EXPECT_EQ(verdict.lines, "line 1: \"opened 8\"\nline 2: \"closed 7\"\n");
    ASSERT_EQ(verdict.others.size(), 1U);
    EXPECT_EQ(verdict.others[0].why,
              "the check echo 'line 2 is out of its place'; exit 3 failed (status 3): line 2 is out of its place");
}

class Assignment : public child::InFolder {};

// The example's six hand-ins, each rule's score as the grading platform
// gets it, the same bytes on a second run.
TEST_F(Assignment, GradesTheExampleHandInsRuleByRule)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    const std::string bank = child::source("docs/assignments/bank");
    const std::pair<const char *, std::vector<double>> expected[] = {
        {"solution", {2, 2, 1, 2, 2, 1, 1, 1}},
        {"handins/lock-order", {0, 0, 1, 2, 2, 1, 1, 1}},
        {"handins/if-for-while", {2, 2, 1, 0, 2, 1, 1, 1}},
        {"handins/missing-unlock", {0, 0, 1, 2, 2, 0, 0, 0}},
        {"handins/lost-update", {2, 0, 1, 2, 2, 1, 0, 1}},
        {"handins/print-outside-lock", {2, 2, 1, 2, 0, 1, 1, 1}},
    };
    std::vector<std::string> args = {"--rules", bank + "/bank.toml", "--source"};
    for (const auto &[handin, scores] : expected) {
        args.push_back(bank + "/" + handin);
    }
    std::string results[2];
    for (int round = 0; round < 2; round++) {
        std::vector<std::string> asked = args;
        asked.insert(asked.end(), {"--jobs", "2", "--gradescope", dir + "/results.json"});
        child::Result graded = child::run(child::tool_on_tree("check", asked, std::chrono::seconds(300)));
        EXPECT_TRUE(child::ended(graded, 1)) << child::describe(graded);
        results[round] = child::read_file(dir + "/results.json");
    }
    EXPECT_EQ(results[0], results[1]) << "the same bytes twice";
    nlohmann::json json = nlohmann::json::parse(results[0], nullptr, false);
    ASSERT_TRUE(json.is_object()) << results[0];
    const nlohmann::json &tests = json["tests"];
    ASSERT_EQ(tests.size(), 6U * 8U);
    size_t k = 0;
    for (const auto &[handin, scores] : expected) {
        for (size_t rule = 0; rule < scores.size(); rule++, k++) {
            EXPECT_EQ(tests[k]["score"].get<double>(), scores[rule]) << handin << ", rule " << rule + 1;
        }
    }
    EXPECT_EQ(json["score"].get<double>(), 12 + 8 + 10 + 5 + 9 + 10);
}

// A broken rule's replay line makes its run again, with its story; a
// rules file with a typo is refused before anything is built.
TEST_F(Assignment, ReplaysARunAndRefusesATypoAtOnce)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    const std::string bank = child::source("docs/assignments/bank");
    child::Result replayed =
        child::run(child::tool_on_tree("check", {"--rules", bank + "/bank.toml", "--source",
                                                 bank + "/handins/lock-order", "--replay", "uniform", "1"}));
    EXPECT_TRUE(child::ended(replayed, suite::status::deadlock)) << child::describe(replayed);
    EXPECT_NE(replayed.err.find("schedule: DEADLOCK: "), std::string::npos) << replayed.err;
    EXPECT_NE(replayed.err.find("mutex journal is held by auditor, locked at bank.c:40"), std::string::npos)
        << replayed.err;
    child::Result unknown = child::run(child::tool_on_tree(
        "check", {"--rules", bank + "/bank.toml", "--source", bank + "/solution", "--replay", "fast", "1"}));
    EXPECT_TRUE(child::ended(unknown, 2)) << child::describe(unknown);

    std::filesystem::copy(bank, dir, std::filesystem::copy_options::recursive);
    std::string typo = child::read_file(bank + "/bank.toml");
    typo.replace(typo.find("runs = 20"), 9, "rusn = 20");
    std::ofstream(dir + "/bank.toml") << typo;
    child::Result refused =
        child::run(child::tool_on_tree("check", {"--rules", dir + "/bank.toml", "--source", bank + "/solution"}));
    EXPECT_TRUE(child::ended(refused, 2)) << child::describe(refused);
    // As the page on assignments shows it.
    EXPECT_EQ(refused.err, dir + "/bank.toml:24:1: unknown key \"rusn\" in way uniform (seeds); its keys are name, "
                                 "kind, runs, spurious, memory\n");
    EXPECT_EQ(refused.out, "");
}

// What a run of stockroom's checker left in its record: a letter for each
// rule's state (k kept, b broken, u unjudged or unavailable).
std::string states(const std::string &record)
{
    nlohmann::json json = nlohmann::json::parse(child::read_file(record), nullptr, false);
    std::string marks;
    if (json.is_object() && json["rules"].is_array()) {
        for (const nlohmann::json &rule : json["rules"]) {
            std::string state = rule.value("state", "");
            marks += state == "kept" ? 'k' : state == "broken" ? 'b' : 'u';
        }
    }
    return marks;
}

// The built-in rules' states, as the rules file's rules map onto them:
// its rules 5 to 7 state the built-in rule 5 in three.
std::string mapped(const std::string &file)
{
    if (file.size() != 7) {
        return file;
    }
    char totals = file[4] == 'b' || file[5] == 'b' || file[6] == 'b'   ? 'b'
                  : file[4] == 'k' && file[5] == 'k' && file[6] == 'k' ? 'k'
                                                                       : 'u';
    return file.substr(0, 4) + totals;
}

TEST(StockroomRulesFile, GivesTheBuiltInVerdictsOnEveryMistakeOfTheGallery)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::vector<std::string> mistakes;
    for (const auto &entry : std::filesystem::directory_iterator(child::source("mistakes"))) {
        std::string name = entry.path().stem();
        if (name.starts_with("stockroom-")) {
            mistakes.push_back(name);
        }
    }
    std::sort(mistakes.begin(), mistakes.end());
    ASSERT_GE(mistakes.size(), 6U);
    const std::string copies = child::build_dir() + "/tests/mistakes/";
    auto check = [&](const std::string &plain, const std::string &instrumented, std::vector<std::string> how) {
        std::string dir = child::make_temp_dir();
        // Time enough for a run on loaded processors: a run stopped as too
        // slow would leave rules unjudged by one checker and not the other.
        how.insert(how.end(),
                   {"--path", plain, "--instrumented", instrumented, "--record", dir + "/record", "--timeout", "10"});
        child::Result result = child::run(
            {.program = child::build_dir() + "/engine/checker", .args = how, .timeout = std::chrono::seconds(300)});
        std::string marks = states(dir + "/record");
        child::remove_tree(dir);
        return marks.empty() ? "no record: " + child::describe(result) : marks;
    };
    std::vector<std::string> names = {"the program as it stands"};
    std::vector<std::pair<std::string, std::string>> builds = {
        {child::program("stockroom"), child::instrumented("stockroom")}};
    for (const std::string &name : mistakes) {
        std::string plain = copies;
        plain += name;
        std::string instrumented = copies;
        instrumented += "instrumented/";
        instrumented += name;
        if (access(plain.c_str(), X_OK) == 0 && access(instrumented.c_str(), X_OK) == 0) {
            names.push_back(name);
            builds.emplace_back(plain, instrumented);
        }
    }
    const std::string file = child::source("docs/assignments/stockroom/stockroom.toml");
    std::vector<std::future<std::pair<std::string, std::string>>> verdicts;
    std::transform(builds.begin(), builds.end(), std::back_inserter(verdicts),
                   [&](const std::pair<std::string, std::string> &build) {
                       return std::async(std::launch::async, [&check, &file, build] {
                           return std::pair{check(build.first, build.second, {"stockroom"}),
                                            check(build.first, build.second, {"--rules", file})};
                       });
                   });
    for (size_t k = 0; k < verdicts.size(); k++) {
        auto [built_in, of_file] = verdicts[k].get();
        // The built-in rules' last, on the calls the program makes, has
        // no rule of the file's.
        EXPECT_EQ(mapped(of_file), built_in.substr(0, 5)) << names[k] << ": built in " << built_in;
    }
    EXPECT_EQ(names.size(), mistakes.size() + 1) << "a mistake of the gallery was not built";
}

}  // namespace

namespace {

// The bundles, made with a package of no consequence: the archive's tree,
// run_autograder grading a hand-in into the results a platform reads, and
// GitHub Classroom's files in their shape.
TEST_F(Assignment, BundlesTheRulesForACoursePlatform)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    const std::string bank = child::source("docs/assignments/bank/bank.toml");
    std::ofstream(dir + "/synchro.deb") << "a package\n";
    child::Result made =
        child::run(child::tool_on_tree("check", {"--bundle", "gradescope", "--rules", bank, "-o",
                                                 dir + "/autograder.zip", "--package", dir + "/synchro.deb"}));
    ASSERT_TRUE(child::ended(made, 0)) << child::describe(made);
    std::filesystem::create_directories(dir + "/root/source");
    child::Result unpacked = child::run(
        {.program = "/bin/sh",
         .args = {"-c", "cd \"$0\" && cmake -E tar xf \"$1\"", dir + "/root/source", dir + "/autograder.zip"}});
    ASSERT_TRUE(child::ended(unpacked, 0)) << child::describe(unpacked);
    for (const char *file : {"setup.sh", "run_autograder", "bundle.conf", "synchro.deb", "rules/bank.toml",
                             "rules/bank.h", "rules/driver.c", "rules/journal.awk"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/root/source/" + file)) << file;
    }
    EXPECT_EQ(access((dir + "/root/source/run_autograder").c_str(), X_OK), 0);

    // run_autograder, on this machine: the checker of the tree stands for
    // the installed one, beside its engine.
    std::filesystem::create_directories(dir + "/usr/bin");
    std::filesystem::create_directories(dir + "/usr/libexec");
    std::filesystem::create_directory_symlink(child::build_dir() + "/engine", dir + "/usr/libexec/synchro");
    std::ofstream(dir + "/usr/bin/synchro-check") << "#!/bin/sh\nexec \"" << child::source("tools/check")
                                                  << "\" --build \"" << child::build_dir() << "\" \"$@\"\n";
    std::filesystem::permissions(dir + "/usr/bin/synchro-check", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir + "/root/submission/mine");
    std::filesystem::copy_file(child::source("docs/assignments/bank/handins/if-for-while/bank.c"),
                               dir + "/root/submission/mine/bank.c");
    const char *path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no thread sets it
    child::Result graded =
        child::run({.program = "/bin/sh",
                    .args = {dir + "/root/source/run_autograder"},
                    .env = {{"AUTOGRADER_ROOT", dir + "/root"},
                            {"PATH", dir + "/usr/bin:" + std::string(path != nullptr ? path : "/usr/bin:/bin")}},
                    .timeout = std::chrono::seconds(300)});
    EXPECT_TRUE(child::ended(graded, 0)) << child::describe(graded);
    nlohmann::json results =
        nlohmann::json::parse(child::read_file(dir + "/root/results/results.json"), nullptr, false);
    ASSERT_TRUE(results.is_object()) << graded.out;
    EXPECT_EQ(results["score"], 10) << results.dump();
    EXPECT_EQ(results["tests"].size(), 8U);
    std::string output = results.value("output", "");
    EXPECT_TRUE(output.starts_with("submission: 1 of 8 rules broken (rule 4: ")) << output;
    EXPECT_NE(output.find("\nThe runs were made in the sandbox.\n"), std::string::npos) << output;

    child::Result classroom =
        child::run(child::tool_on_tree("check", {"--bundle", "classroom", "--rules", bank, "-o", dir + "/template",
                                                 "--package", dir + "/synchro.deb"}));
    ASSERT_TRUE(child::ended(classroom, 0)) << child::describe(classroom);
    nlohmann::json autograding =
        nlohmann::json::parse(child::read_file(dir + "/template/.github/classroom/autograding.json"), nullptr, false);
    ASSERT_TRUE(autograding.is_object()) << child::read_file(dir + "/template/.github/classroom/autograding.json");
    ASSERT_EQ(autograding["tests"].size(), 8U);
    double points = 0;
    for (const nlohmann::json &test : autograding["tests"]) {
        for (const char *key : {"name", "setup", "run", "input", "output", "comparison", "timeout", "points"}) {
            EXPECT_TRUE(test.contains(key)) << key << " in " << test.dump();
        }
        points += test.value("points", 0.0);
    }
    EXPECT_EQ(points, 12);
    EXPECT_EQ(autograding["tests"][0]["run"], "jq -e '.tests[0].status == \"passed\"' synchro-results.json");
    std::string workflow = child::read_file(dir + "/template/.github/workflows/classroom.yml");
    EXPECT_NE(workflow.find("synchro-check --rules .github/classroom/synchro/rules/bank.toml --source . "
                            "--gradescope synchro-results.json"),
              std::string::npos)
        << workflow;
    EXPECT_NE(workflow.find("- uses: education/autograding@v1"), std::string::npos) << workflow;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/template/.github/classroom/synchro/synchro.deb"));
}

}  // namespace

namespace {

// A hand-in run as its rules file says: its arguments, its standard input
// and a file in its working folder, under store buffers and PCT too.
TEST_F(Assignment, RunsAHandInAsItsFileSays)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    std::ofstream(dir + "/data.txt") << "from the file\n";
    std::ofstream(dir + "/expected.txt") << "args: 2 (3 fast)\nstdin: hello\nfile: from the file\n";
    std::filesystem::create_directories(dir + "/alice");
    std::ofstream(dir + "/alice/echo.c") << R"(#include <stdio.h>
int main(int argc, char **argv)
{
    char line[64] = "";
    printf("args: %d (%s %s)\n", argc - 1, argv[1], argv[2]);
    if (fgets(line, sizeof line, stdin) != NULL) {
        printf("stdin: %s", line);
    }
    FILE *file = fopen("data.txt", "r");
    if (file != NULL && fgets(line, sizeof line, file) != NULL) {
        printf("file: %s", line);
    }
    return 0;
}
)";
    std::ofstream(dir + "/echo.toml") << R"(name = "echo"
language = "c"
[build]
sources = ["echo.c"]
[run]
args = ["3", "fast"]
stdin = "hello\n"
files = ["data.txt"]
timeout = 20
[[ways]]
name = "tso"
kind = "seeds"
runs = 2
memory = "tso"
[[ways]]
name = "pct"
kind = "pct"
depth = 2
runs = 2
[[rules]]
name = "it prints what it was given"
output_file = "expected.txt"
[[rules]]
name = "it ends by itself"
ends = true
)";
    child::Result graded = child::run(child::tool_on_tree(
        "check", {"--rules", dir + "/echo.toml", "--source", dir + "/alice/echo.c", "--junit", dir + "/echo.xml"}));
    EXPECT_TRUE(child::ended(graded, 0)) << child::describe(graded);
    EXPECT_NE(graded.out.find("  2 runs, under the scheduler, a uniform choice, store buffers "), std::string::npos)
        << graded.out;
    EXPECT_NE(graded.out.find("echo: every rule kept"), std::string::npos) << graded.out;
}

}  // namespace

namespace {

// A hand-in's file is taken only where it is a plain file: one that links
// elsewhere (to a file the grader can read, and the student cannot) is
// refused as the hand-in's mistake, and none of that file shows; one the
// hand-in lacks is named.
TEST_F(Assignment, TakesAHandInsFilesOnlyAsPlainFiles)
{
    SKIP_CHECK_IN_SANITIZER_BUILDS();
    const std::string bank = child::source("docs/assignments/bank/bank.toml");
    std::ofstream(dir + "/secret.c") << "#error SECRET-OF-THE-GRADER-31\n";
    std::filesystem::create_directories(dir + "/linked");
    std::filesystem::create_symlink(dir + "/secret.c", dir + "/linked/bank.c");
    std::filesystem::create_directories(dir + "/empty");
    child::Result graded =
        child::run(child::tool_on_tree("check", {"--rules", bank, "--source", dir + "/linked", dir + "/empty",
                                                 "--gradescope", dir + "/results.json"}));
    EXPECT_TRUE(child::ended(graded, 1)) << child::describe(graded);
    EXPECT_EQ(graded.out.find("SECRET-OF-THE-GRADER-31"), std::string::npos) << graded.out;
    EXPECT_NE(graded.out.find(dir + "/linked: error: bank.c is no plain file of at most 1 MiB"), std::string::npos)
        << graded.out;
    EXPECT_NE(graded.out.find(dir + "/empty: error: no file bank.c in the hand-in (a hand-in of bank is made of "
                                    "bank.c)"),
              std::string::npos)
        << graded.out;
    std::string results = child::read_file(dir + "/results.json");
    EXPECT_EQ(results.find("SECRET-OF-THE-GRADER-31"), std::string::npos);
    nlohmann::json json = nlohmann::json::parse(results, nullptr, false);
    ASSERT_TRUE(json.is_object()) << results;
    EXPECT_EQ(json["score"], 0);
}

}  // namespace
