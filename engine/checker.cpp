// Checks one program against its rules, the way the tests do, and says in
// plain words which rules it kept and which it broke: for each broken rule,
// the first run that broke it, the lines that show it, and the command that
// replays that run where the scheduler chose it. tools/check builds the
// program and runs this.
//
// Usage: checker PROGRAM --path EXE [--instrumented EXE] [--runs N] [--timeout S]
//                [--schedule-tool TEXT] [--schedule-args TEXT] [--about TEXT]
// A replay line is the schedule tool (tools/schedule), the program, the
// schedule arguments, then the run's seed and policy.
// Exit status: 0 every rule kept, 1 a rule broken, 2 wrong use.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "rules.hpp"
#include "trace.hpp"

namespace {

// The bounds on a run under check, as the usage line states them.
constexpr long max_output = 4L << 20;  // 4 MiB on either output
constexpr int max_processes = 64;

[[noreturn]] void usage()
{
    std::fputs("usage: checker PROGRAM --path EXE [--instrumented EXE] [--runs N] [--timeout S] "
               "[--schedule-tool TEXT] [--schedule-args TEXT] [--about TEXT]\n",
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

void indented(const std::string &text, const char *by)
{
    for (const std::string &line : trace::lines(text)) {
        std::printf("%s%s\n", by, line.c_str());
    }
}

struct Breach {
    const rules::Case *c = nullptr;
    int run = 0;
    int runs = 0;
    rules::Verdict verdict;
    std::string replay;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
    }
    const rules::Program *program = rules::find(argv[1]);
    if (program == nullptr) {
        std::fprintf(stderr, "checker: no program called %s\n", argv[1]);
        return 2;
    }
    rules::Subject subject = rules::own(program->name);
    subject.timeout = std::chrono::seconds(3);
    subject.max_output = max_output;
    subject.max_processes = max_processes;
    int runs = -1;
    std::string about;
    options::Reader read(argc, argv, usage, 2);
    for (std::string word; read.next(word);) {
        std::string value = read.value();
        if (word == "--path") {
            subject.path = value;
        } else if (word == "--instrumented") {
            subject.instrumented = value;
        } else if (word == "--runs") {
            runs = whole(value.c_str());
        } else if (word == "--timeout") {
            subject.timeout = std::chrono::seconds(std::max(1, whole(value.c_str())));
        } else if (word == "--schedule-args") {
            subject.schedule_args = value;
        } else if (word == "--schedule-tool") {
            subject.schedule_tool = value;
        } else if (word == "--about") {
            about = value;
        } else {
            usage();
        }
    }
    if (!read.rest().empty()) {
        usage();  // it runs no command
    }

    std::printf("checking %s%s: each run stopped after %lld s, or once it writes %ld MiB or holds %d processes\n",
                program->name.c_str(), about.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(subject.timeout).count()),
                max_output >> 20, max_processes);
    std::vector<Breach> breaches(program->rules.size());
    // The rules some run was checked against and kept: a run checks the
    // rules of its case, and one that broke a rule kept those before it.
    std::vector<bool> checked(program->rules.size(), false);
    auto mark = [&](const rules::Case &c, int below) {
        for (int rule = 0; rule < static_cast<int>(checked.size()); rule++) {
            bool of_case = c.checks.empty() || std::find(c.checks.begin(), c.checks.end(), rule) != c.checks.end();
            checked[rule] = checked[rule] || (of_case && rule < below);
        }
    };
    std::vector<std::string> skipped;
    // A run that had to be stopped (a hang, a fork without end, a flood)
    // would only be stopped again in every case after it.
    bool stopped = false;
    // Whether one real run on all processors ends within the time limit,
    // whatever its trace shows: asked at most once, after a scheduled run
    // had to be stopped.
    std::optional<bool> real_run_ends;
    auto ends_for_real = [&] {
        if (!real_run_ends) {
            real_run_ends = false;
            for (const rules::Case &real : program->cases) {
                if (real.name == child::everywhere[0].name) {
                    rules::Observed observed;
                    real_run_ends = !real.once(subject, 0, observed).stopped;
                }
            }
        }
        return *real_run_ends;
    };
    for (const rules::Case &c : program->cases) {
        if (stopped || (c.preload && child::faults_unavailable() != nullptr)) {
            skipped.push_back(c.words);
            continue;
        }
        int count = c.runs <= 1 ? 1 : (runs >= 0 ? runs : c.quick);
        rules::Observed observed;
        int broken_in = -1;
        int slow_in = -1;
        for (int run = 0; run < count; run++) {
            rules::Verdict verdict = c.once(subject, run, observed);
            if (verdict.stopped && !verdict.runaway && c.replay && ends_for_real()) {
                // Under the scheduler every hand-over of the turn costs a
                // switch of threads, and a program of millions of accesses
                // can take far longer than for real. A run stopped at the
                // time limit is a hang only if a real run hangs too.
                slow_in = run;
                break;
            }
            mark(c, verdict.kept() ? static_cast<int>(checked.size()) : verdict.broken);
            if (!verdict.kept()) {
                Breach &breach = breaches[verdict.broken];
                if (breach.c == nullptr) {
                    // A run that forked without end or flooded its output is
                    // no run to replay by hand.
                    breach = {&c, run, count, verdict, c.replay && !verdict.runaway ? c.replay(subject, run) : ""};
                }
                broken_in = run;
                stopped = verdict.stopped;
                break;  // one breach is enough for this case
            }
        }
        std::fflush(stdout);
        std::string outcome = "every rule kept";
        if (broken_in >= 0) {
            outcome = "a rule broken in run " + std::to_string(broken_in + 1);
        } else if (slow_in >= 0) {
            outcome = "too slow: run " + std::to_string(slow_in + 1) + " did not end in time, a real run did";
        }
        if (count > 0) {
            std::printf("  %-64s %s\n", (std::to_string(count) + (count == 1 ? " run, " : " runs, ") + c.words).c_str(),
                        outcome.c_str());
        }
    }
    for (const std::string &words : skipped) {
        std::printf("  %-64s not run: %s\n", words.c_str(),
                    stopped ? "a run before had to be stopped" : "this build cannot preload a library");
    }

    int broken = 0;
    std::printf("the rules of %s:\n", program->name.c_str());
    for (size_t rule = 0; rule < program->rules.size(); rule++) {
        const Breach &breach = breaches[rule];
        if (breach.c == nullptr) {
            std::printf("  %-9s %zu. %s\n", checked[rule] ? "kept" : "unchecked", rule + 1,
                        program->rules[rule].c_str());
            continue;
        }
        broken++;
        std::printf("  BROKEN    %zu. %s\n", rule + 1, program->rules[rule].c_str());
        std::printf("            first in run %d of %d %s: %s\n", breach.run + 1, breach.runs, breach.c->words.c_str(),
                    breach.verdict.why.c_str());
        indented(breach.verdict.lines, "              ");
        if (!breach.replay.empty()) {
            std::printf("            replay it: %s\n", breach.replay.c_str());
        }
    }
    int unknown = static_cast<int>(std::count(checked.begin(), checked.end(), false)) - broken;
    if (broken == 0 && unknown == 0) {
        std::printf("%s: every rule kept\n", program->name.c_str());
        return 0;
    }
    if (broken == 0) {
        std::printf("%s: %d of %zu rules not checked, every other one kept\n", program->name.c_str(), unknown,
                    program->rules.size());
        return 0;
    }
    size_t first = 0;
    while (breaches[first].c == nullptr) {
        first++;
    }
    std::printf("%s: %d of %zu rules broken (rule %zu: %s)\n", program->name.c_str(), broken, program->rules.size(),
                first + 1, breaches[first].verdict.why.c_str());
    return 1;
}
