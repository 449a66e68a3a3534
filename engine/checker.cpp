// Checks one program against its rules, the way the tests do, and says in
// plain words which rules it kept and which it broke: for each broken rule,
// the first run that broke it, the lines that show it, and the command that
// replays that run where the scheduler chose it. tools/check builds the
// program and runs this.
//
// Each rule is judged on its own, from every case that checks it: a run
// that breaks one rule still tells what it can of the others, and a rule
// no run could judge says why. Only the cases whose runs go the same way
// every time decide a rule; what a real run of threads shows beyond them
// is told under the rule, so that the same program gets the same verdicts
// on every check.
//
// Usage: checker PROGRAM --path EXE [--instrumented EXE] [--runs N] [--timeout S]
//                [--schedule-tool TEXT] [--schedule-args TEXT] [--about TEXT] [--record FILE]
//                [--pages DIR [--source-file FILE]...]
//        checker PROGRAM --not-built WHY [--record FILE]
//        checker --rules FILE [the same options] [--replay WAY VALUE]
// --rules checks a hand-in of a teacher's assignment by the rules FILE
// states (see assignment.hpp), in place of one of the suite's programs;
// --replay makes one scheduled run of it again, with its story: the run of
// way WAY that VALUE names (its seed, or the search's schedule string).
// --record writes each rule's verdict into FILE, for a report (see report.cpp).
// --pages writes, for each broken rule whose first breach the scheduler
// chose, the page of that run (see page.hpp) into DIR as rule-N.html, with
// the source FILEs in it.
// --not-built records a file that does not compile: WHY, its first error.
// A replay line is the schedule tool (tools/schedule), the program, the
// schedule arguments, then the run's seed and policy.
// Exit status: 0 every rule kept (or not available in this build), 1 a
// rule broken or left unjudged by the runs, 2 wrong use.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pwd.h>

#include "assignment.hpp"
#include "judge.hpp"
#include "options.hpp"
#include "page.hpp"
#include "rules.hpp"
#include "trace.hpp"

namespace {

// The bounds on a run under check, as the usage line states them.
constexpr long max_output = 4L << 20;  // 4 MiB on either output
constexpr int max_processes = 64;

[[noreturn]] void usage()
{
    std::fputs("usage: checker PROGRAM --path EXE [--instrumented EXE] [--runs N] [--timeout S] "
               "[--schedule-tool TEXT] [--schedule-args TEXT] [--about TEXT] [--record FILE] "
               "[--pages DIR [--source-file FILE]...]\n"
               "       checker PROGRAM --not-built WHY [--record FILE]\n"
               "       checker --rules FILE [the same options] [--replay WAY VALUE]\n",
               stderr);
    std::exit(2);
}

int whole(const char *text)
{
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 1000000) {
        std::fprintf(stderr, "checker: not a whole number: %s\n", text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

struct Breach {
    const rules::Case *c = nullptr;
    int run = 0;
    int runs = 0;
    rules::Verdict verdict;
    std::string replay;
    std::string page{};  // the run's page, where one was written
};

// What the runs showed of one rule.
struct Standing {
    Breach breach;            // the first run that counts and broke it
    Breach by_chance;         // the first real run of threads that broke it
    bool judged = false;      // some run that counts judged it
    std::string not_judged;   // why none did, in a few words
    bool unavailable = true;  // every case that checks it needs what this build lacks
};

// A page's file name, without its folder.
std::string page_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// How a broken rule's first breach is told: where, why, the lines, the
// replay, its page; the same words on the terminal and in the record,
// but for the page, which the record names by its file's name alone (the
// page lies beside the file's report), so that a report of the same
// files is the same whatever folder the check used.
std::string told(const Breach &breach, const char *by, bool in_record = false)
{
    std::string text = (breach.c->search ? "first in the simplest failing run of "
                                         : "first in run " + std::to_string(breach.run + 1) + " of " +
                                               std::to_string(breach.runs) + " ") +
                       breach.c->words + ": " + breach.verdict.why + "\n";
    for (const std::string &line : trace::lines(breach.verdict.lines)) {
        text += std::string(by) + "  " + line + "\n";
    }
    if (!breach.replay.empty()) {
        text += std::string(by) + "replay it: " + breach.replay + "\n";
    }
    if (!breach.page.empty()) {
        text += std::string(by) + "step through it: " +
                (in_record ? page_name(breach.page) + ", beside the file's report" : breach.page) + "\n";
    }
    return text;
}

// How the runs were kept from what is the user's: in the sandbox, or as
// the user this runs as, named.
std::string isolation()
{
    if (!child::sandbox_tool().empty()) {
        return "sandbox";
    }
    struct passwd entry {};
    struct passwd *user = nullptr;
    char names[1024];
    bool named = getpwuid_r(geteuid(), &entry, names, sizeof names, &user) == 0 && user != nullptr;
    return "user " + (named ? std::string(user->pw_name) : std::to_string(geteuid()));
}

// The record's text: one JSON object on one line. POINTS, where the
// rules give them, are each rule's.
std::string record_text(const rules::Program &program, const std::vector<Standing> &standing, int status,
                        const std::string &summary, const std::vector<double> &points)
{
    try {
        nlohmann::json record = {{"record", "synchro-check"},
                                 {"version", 1},
                                 {"program", program.name},
                                 {"status", status},
                                 {"summary", summary},
                                 {"isolation", isolation()},
                                 {"rules", nlohmann::json::array()}};
        for (size_t rule = 0; rule < standing.size(); rule++) {
            const Standing &it = standing[rule];
            const char *state = it.breach.c != nullptr ? "broken"
                                : it.judged            ? "kept"
                                : it.unavailable       ? "unavailable"
                                                       : "unjudged";
            std::string detail = it.breach.c != nullptr ? told(it.breach, "", true) : it.judged ? "" : it.not_judged;
            record["rules"].push_back(
                {{"number", rule + 1}, {"state", state}, {"text", program.rules[rule]}, {"detail", detail}});
            if (!it.breach.page.empty()) {
                record["rules"].back()["page"] = page_name(it.breach.page);
            }
            if (rule < points.size()) {
                record["rules"].back()["points"] = points[rule];
            }
        }
        return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception &e) {
        std::fprintf(stderr, "checker: the record cannot be written: %s\n", e.what());
        std::exit(2);
    }
}

// The record: the program's rules, each kept, broken, not judged, or
// not available in this build, with what shows it; what a report of many
// submissions is made from: one JSON object, its texts escaped by
// nlohmann's library. Only runs whose verdict is the same every
// time go into it. Written whole beside PATH and renamed: never through a
// link that stands in its place, never seen half written. No PATH, no
// record.
void write_record_file(const std::string &path, const rules::Program &program, const std::vector<Standing> &standing,
                       int status, const std::string &summary, const std::vector<double> &points)
{
    if (!path.empty() &&
        !child::write_beside(path, record_text(program, standing, status, summary, points) + "\n", 0600)) {
        std::perror(path.c_str());
        std::exit(2);
    }
}

// What the command line asks of the check of PROGRAM.
struct Asked {
    rules::Subject subject;
    int runs = -1;  // every case's own count
    std::string about;
    std::string record;
    std::string not_built;
    std::string pages;                      // where the broken rules' pages go, or empty
    std::vector<std::string> source_files;  // the sources the pages show
    std::string replay_way;                 // the run to make again, with its story (--replay)
    std::string replay_value;
};

// A teacher's assignment's hand-in is what --path and --instrumented
// name, and nothing of the suite's; a run may take what its file says.
Asked parse(int argc, char **argv, const rules::Program &program, const assignment::Assignment *file)
{
    Asked asked;
    asked.subject = file != nullptr ? rules::Subject{.name = program.name, .path = ""} : rules::own(program.name);
    rules::Subject &subject = asked.subject;
    subject.timeout = std::chrono::seconds(file != nullptr ? file->timeout : 3);
    subject.max_output = max_output;
    subject.max_processes = max_processes;
    options::Reader read(argc, argv, usage, file != nullptr ? 3 : 2);
    for (std::string word; read.next(word);) {
        std::string value = read.value();
        if (word == "--path") {
            subject.path = value;
        } else if (word == "--instrumented") {
            subject.instrumented = value;
        } else if (word == "--runs") {
            asked.runs = whole(value.c_str());
            if (asked.runs < 1) {
                usage();  // no run would judge a rule
            }
        } else if (word == "--timeout") {
            subject.timeout = std::chrono::seconds(std::max(1, whole(value.c_str())));
        } else if (word == "--schedule-args") {
            subject.schedule_args = value;
        } else if (word == "--schedule-tool") {
            subject.schedule_tool = value;
        } else if (word == "--about") {
            asked.about = value;
        } else if (word == "--record") {
            asked.record = value;
        } else if (word == "--not-built") {
            asked.not_built = value;
        } else if (word == "--pages") {
            asked.pages = value;
        } else if (word == "--source-file") {
            asked.source_files.push_back(value);
        } else if (word == "--replay" && file != nullptr) {
            asked.replay_way = value;
            asked.replay_value = read.value();
        } else {
            usage();
        }
    }
    if (!read.rest().empty()) {
        usage();  // it runs no command
    }
    return asked;
}

// Whether case C checks RULE.
bool of_case(const rules::Case &c, size_t rule)
{
    return c.checks.empty() || std::find(c.checks.begin(), c.checks.end(), static_cast<int>(rule)) != c.checks.end();
}

// What a run of case C told of each rule it checks, into STANDING; the
// rules it broke.
size_t weigh(std::vector<Standing> &standing, const rules::Subject &subject, const rules::Case &c, int run, int count,
             const rules::Verdict &verdict)
{
    const size_t count_of_rules = standing.size();
    std::vector<const rules::Verdict *> broken;
    if (!verdict.kept()) {
        broken.push_back(&verdict);
    }
    std::transform(verdict.others.begin(), verdict.others.end(), std::back_inserter(broken),
                   [](const rules::Verdict &other) { return &other; });
    std::string replay;
    if (!broken.empty() && c.replay && !verdict.runaway) {
        // A run that ran wild (forked without end, flooded its output,
        // went past its memory or its disk) is no run to replay by hand.
        replay = c.replay(subject, run);
    }
    int reached = verdict.reached >= 0 ? verdict.reached
                  : verdict.kept()     ? static_cast<int>(count_of_rules)
                                       : verdict.broken;
    for (size_t rule = 0; rule < count_of_rules; rule++) {
        if (!of_case(c, rule)) {
            continue;
        }
        Standing &it = standing[rule];
        it.unavailable = false;
        auto found = std::find_if(broken.begin(), broken.end(),
                                  [&](const rules::Verdict *v) { return v->broken == static_cast<int>(rule); });
        if (found != broken.end()) {
            Breach &slot = c.by_chance ? it.by_chance : it.breach;
            if (slot.c == nullptr) {
                slot = {&c, run, count, **found, replay};
            }
        } else if (static_cast<int>(rule) < reached && std::find(verdict.unjudged.begin(), verdict.unjudged.end(),
                                                                 static_cast<int>(rule)) == verdict.unjudged.end()) {
            it.judged = it.judged || !c.by_chance;
        } else if (it.not_judged.empty() && !c.by_chance) {
            it.not_judged = verdict.not_judged.empty()
                                ? "each run that checks it broke rule " + std::to_string(verdict.broken + 1) + " before"
                                : verdict.not_judged;
        }
    }
    return broken.size();
}

// Why the rules case C checks were not judged by it, if nothing else
// says: a case that did not run for want of what the build lacks leaves
// its rules unavailable here; one that could not go on, not.
void not_judged_by(std::vector<Standing> &standing, const rules::Case &c, const std::string &why, bool could_run)
{
    for (size_t rule = 0; rule < standing.size(); rule++) {
        if (of_case(c, rule) && !c.by_chance) {
            standing[rule].unavailable = standing[rule].unavailable && !could_run;
            if (standing[rule].not_judged.empty()) {
                standing[rule].not_judged = why;
            }
        }
    }
}

// The runs whose verdict is the same every time (under the scheduler, by
// seed; exchanges through pipes) first; real runs of threads after them.
std::vector<const rules::Case *> in_order(const rules::Program &program)
{
    std::vector<const rules::Case *> cases;
    for (bool by_chance : {false, true}) {
        for (const rules::Case &c : program.cases) {
            if (c.by_chance == by_chance) {
                cases.push_back(&c);
            }
        }
    }
    return cases;
}

// The page of each broken rule's first breach, where the scheduler chose
// that run, into DIR: its run made again with every step kept, judged as
// tools/schedule judges it, then once more with its story told from the
// line that broke a rule. Rules broken by one run share its page.
void write_pages(const Asked &asked, const rules::Program &program, std::vector<Standing> &standing)
{
    std::map<std::pair<const rules::Case *, int>, std::string> made;
    for (size_t rule = 0; rule < standing.size(); rule++) {
        Breach &breach = standing[rule].breach;
        if (breach.c == nullptr || !breach.c->tell || breach.verdict.runaway) {
            continue;
        }
        auto [at, fresh] = made.try_emplace({breach.c, breach.run}, "");
        if (fresh) {
            std::string dir = child::make_temp_dir();
            std::string record = dir + "/record";
            child::Result again = breach.c->tell(asked.subject, breach.run, 0, record);
            judge::Verdict verdict =
                judge::of({.name = program.name, .program = &program}, again, child::read_file(record));
            if (verdict.at > 0) {
                again = breach.c->tell(asked.subject, breach.run, verdict.at, record);
            }
            std::string path = asked.pages + "/rule-" + std::to_string(rule + 1) + ".html";
            std::string why;
            if (page::write({program.name, record, again.out, verdict, breach.replay, {}, asked.source_files}, path,
                            why)) {
                at->second = path;
            } else {
                std::fprintf(stderr, "checker: the page of rule %zu: %s\n", rule + 1, why.c_str());
            }
            child::remove_tree(dir);
        }
        breach.page = at->second;
    }
}

// Each rule as the runs left it, and what that comes to in SUMMARY; the
// checker's status.
int tell_rules(const rules::Program &program, const std::vector<Standing> &standing, std::string &summary)
{
    const size_t count_of_rules = standing.size();
    int broken = 0;
    int unknown = 0;   // rules not judged
    int unjudged = 0;  // ... of which runs were made and could not judge them
    const char *by = "            ";
    std::printf("the rules of %s:\n", program.name.c_str());
    for (size_t rule = 0; rule < count_of_rules; rule++) {
        const Standing &it = standing[rule];
        if (it.breach.c != nullptr) {
            broken++;
            std::printf("  BROKEN    %zu. %s\n%s%s", rule + 1, program.rules[rule].c_str(), by,
                        told(it.breach, by).c_str());
            continue;
        }
        std::printf("  %-9s %zu. %s\n", it.judged ? "kept" : "unchecked", rule + 1, program.rules[rule].c_str());
        if (!it.judged) {
            unknown++;
            unjudged += it.unavailable ? 0 : 1;
            std::printf("%snot judged: %s\n", by, it.not_judged.empty() ? "no case checks it" : it.not_judged.c_str());
        }
        if (it.by_chance.c != nullptr) {
            std::printf("%sa real run broke it, where no run under the scheduler did; not counted, as a real run's "
                        "interleaving cannot be replayed:\n%s  %s",
                        by, by, told(it.by_chance, by).c_str());
        }
    }
    int status = 0;
    if (broken == 0 && unknown == 0) {
        summary = "every rule kept";
    } else if (broken == 0) {
        // A rule its runs could not judge (each was stopped, or too slow)
        // is no rule kept; one this build cannot check is left out.
        summary = std::to_string(unknown) + " of " + std::to_string(count_of_rules) +
                  " rules not checked, every other one kept";
        status = unjudged > 0 ? 1 : 0;
    } else {
        size_t first = 0;
        while (standing[first].breach.c == nullptr) {
            first++;
        }
        summary = std::to_string(broken) + " of " + std::to_string(count_of_rules) + " rules broken (rule " +
                  std::to_string(first + 1) + ": " + standing[first].breach.verdict.why + ")";
        status = 1;
    }
    return status;
}

// The assignment the rules file after --rules states, or the program ends
// with why it cannot be read.
assignment::Assignment read_rules(int argc, char **argv)
{
    if (argc < 3) {
        usage();
    }
    std::string error;
    std::optional<assignment::Assignment> file = assignment::load(argv[2], error);
    if (!file) {
        std::fprintf(stderr, "checker: %s\n", error.c_str());
        std::exit(2);
    }
    return *file;
}

// One scheduled run of a hand-in made again, as --replay names it: its
// output, its story told from the line that broke a rule, and its verdict,
// as tools/schedule tells a run. The status is the verdict's.
int replay_run(const assignment::Assignment &file, const rules::Program &program, const Asked &asked)
{
    std::string dir = child::make_temp_dir();
    std::string record = dir + "/record";
    child::Result result;
    if (!rules::replay_of(file, asked.subject, asked.replay_way, asked.replay_value, record, 0, result)) {
        child::remove_tree(dir);
        std::fprintf(stderr, "checker: no run %s of a way under the scheduler called %s\n", asked.replay_value.c_str(),
                     asked.replay_way.c_str());
        return 2;
    }
    judge::Verdict verdict = judge::of({.program = &program}, result, child::read_file(record));
    if (verdict.at > 0) {
        rules::replay_of(file, asked.subject, asked.replay_way, asked.replay_value, record, verdict.at, result);
    }
    child::remove_tree(dir);
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    std::fprintf(stderr, "schedule: %s\n", verdict.line.c_str());
    return verdict.status;
}

}  // namespace

int main(int argc, char **argv)
{
    child::end_with_tool();
    if (argc < 2) {
        usage();
    }
    std::optional<assignment::Assignment> file;
    rules::Program of_file;
    const rules::Program *program = nullptr;
    if (std::string(argv[1]) == "--rules") {
        file = read_rules(argc, argv);
        of_file = rules::program_of(*file);
        program = &of_file;
    } else if ((program = rules::find(argv[1])) == nullptr) {
        std::fprintf(stderr, "checker: no program called %s\n", argv[1]);
        return 2;
    }
    Asked asked = parse(argc, argv, *program, file ? &*file : nullptr);
    rules::Subject &subject = asked.subject;
    if (!asked.replay_way.empty()) {
        return replay_run(*file, *program, asked);
    }
    const std::vector<double> points = file ? rules::points_of(*file) : std::vector<double>{};
    const int runs = asked.runs;
    const std::string &about = asked.about;
    const std::string &record = asked.record;
    const std::string &not_built = asked.not_built;
    const size_t count_of_rules = program->rules.size();
    std::vector<Standing> standing(count_of_rules);

    auto write_record = [&](int status, const std::string &summary) {
        write_record_file(record, *program, standing, status, summary, points);
    };
    if (!not_built.empty()) {
        for (Standing &it : standing) {
            it.unavailable = false;
            it.not_judged = "it does not compile";
        }
        write_record(1, "does not compile: " + not_built);
        return 1;
    }

    std::printf("checking %s%s: each run stopped after %lld s, or once it writes %ld MiB or holds %d processes\n",
                program->name.c_str(), about.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(subject.timeout).count()),
                max_output >> 20, max_processes);

    // Real runs of threads come last, told but never alone the evidence
    // for a rule.
    std::vector<const rules::Case *> cases = in_order(*program);
    // A run that had to be stopped (a hang, a fork without end, a flood)
    // would only be stopped again in every case of its kind after it.
    bool stopped = false;
    bool stopped_by_chance = false;
    // Whether one real run on all processors ends within the time limit,
    // whatever its trace shows: asked at most once, after a scheduled run
    // had to be stopped.
    std::optional<bool> real_run_ends;
    auto ends_for_real = [&] {
        if (!real_run_ends) {
            real_run_ends = false;
            auto real = std::find_if(program->cases.begin(), program->cases.end(), [&](const rules::Case &c) {
                return c.name == child::everywhere[0].name || (program->check && c.by_chance);
            });
            if (real != program->cases.end()) {
                rules::Observed observed;
                real_run_ends = !real->once(subject, 0, observed).stopped;
            }
        }
        return *real_run_ends;
    };
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const rules::Case *each : cases) {
        const rules::Case &c = *each;
        const char *lacking = c.preload ? child::faults_unavailable() : nullptr;
        const char *briefly = "this build cannot preload a library";
        if (lacking == nullptr && c.faults && access(child::fault_library().c_str(), R_OK) != 0) {
            lacking = "the fault library, which is part of the tests of the sources, is not installed";
            briefly = "this installation has no fault library";
        }
        if (lacking != nullptr) {
            skipped.emplace_back(c.words, briefly);
            not_judged_by(standing, c, std::string("its cases need what this build lacks: ") + lacking, false);
            continue;
        }
        if (c.by_chance ? stopped_by_chance : stopped) {
            skipped.emplace_back(c.words, "a run before had to be stopped");
            not_judged_by(standing, c,
                          "its cases were not run: a run before had to be stopped, and they would have been too", true);
            continue;
        }
        int count = c.runs <= 1 ? 1 : (runs >= 0 ? runs : c.quick);
        rules::Observed observed;
        int broken_in = -1;
        int slow_in = -1;
        std::string none_judged;  // why a run judged none of the case's rules
        for (int run = 0; run < count; run++) {
            rules::Verdict verdict = c.once(subject, run, observed);
            if (verdict.kept() && !c.checks.empty() && verdict.unjudged.size() >= c.checks.size()) {
                none_judged = verdict.not_judged;
            }
            if (verdict.stopped && !verdict.runaway && c.replay && ends_for_real()) {
                // Under the scheduler every hand-over of the turn costs a
                // switch of threads, and a program of millions of accesses
                // can take far longer than for real. A run stopped at the
                // time limit is a hang only if a real run hangs too.
                slow_in = run;
                not_judged_by(standing, c,
                              "its runs under the scheduler were too slow to end in time, where a real run ended",
                              true);
                break;
            }
            if (weigh(standing, subject, c, run, count, verdict) > 0 && broken_in < 0) {
                broken_in = run;
            }
            if (verdict.stopped) {
                (c.by_chance ? stopped_by_chance : stopped) = true;
                break;
            }
            if (!verdict.kept()) {
                // One breach is enough for a case: its run was judged
                // against every rule it could be, and the next runs would
                // cost as much to tell little more.
                break;
            }
        }
        std::fflush(stdout);
        std::string outcome = "every rule kept";
        if (broken_in >= 0) {
            outcome = "a rule broken in run " + std::to_string(broken_in + 1);
        } else if (slow_in >= 0) {
            outcome = "too slow: run " + std::to_string(slow_in + 1) + " did not end in time, a real run did";
        } else if (!none_judged.empty()) {
            outcome = "not judged: " + none_judged;
        }
        std::string made = c.search ? c.words : std::to_string(count) + (count == 1 ? " run, " : " runs, ") + c.words;
        std::printf("  %-64s %s\n", made.c_str(), outcome.c_str());
    }
    for (const auto &[words, why] : skipped) {
        std::printf("  %-64s not run: %s\n", words.c_str(), why.c_str());
    }

    if (!asked.pages.empty()) {
        write_pages(asked, *program, standing);
    }
    std::string summary;
    int status = tell_rules(*program, standing, summary);
    std::printf("%s: %s\n", program->name.c_str(), summary.c_str());
    write_record(status, summary);
    return status;
}
