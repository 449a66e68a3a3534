// The shared counters (tallylatch, tallygate, tallyloose): the reports
// each guard allows, and the exact cases where the schedule decides them.

#include "rules.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "rules/parts.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace rules {

// ---- the counters --------------------------------------------------------

namespace {

constexpr int workers = 3;
constexpr int increments = 10000;

enum CounterRule { counter_ends, counter_lines, counter_bounds, counter_exact, counter_init };

struct Counter {
    const char *program;
    bool guarded;
    int start;
};

constexpr Counter counters[] = {{"tallylatch", true, 0}, {"tallygate", true, 0}, {"tallyloose", false, 5}};

const Counter &counter_named(const std::string &program)
{
    const Counter *found = std::find_if(std::begin(counters), std::end(counters),
                                        [&](const Counter &counter) { return program == counter.program; });
    if (found == std::end(counters)) {
        throw std::invalid_argument("no counter called " + program);
    }
    return *found;
}

}  // namespace

Verdict counter_trace(const std::string &program, const std::string &out, Observed &observed)
{
    const Counter &counter = counter_named(program);
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    if (unterminated) {
        Verdict v = broke(counter_lines, "the last line has no newline", excerpt(rows, rows.size(), rows.size()));
        v.unended = true;
        return v;
    }
    std::vector<int> values;
    for (size_t k = 0; k < rows.size(); k++) {
        auto value = trace::number_in<int>(rows[k], "the value of i is ", "");
        if (!value) {
            Verdict v =
                broke(counter_lines, "line " + std::to_string(k + 1) + " is not a report", excerpt(rows, k + 1, k + 1));
            v.aside = k + 1;
            return v;
        }
        values.push_back(*value);
    }
    if (rows.size() != workers) {
        return broke(counter_lines, std::to_string(rows.size()) + " lines, not three", first_lines(out));
    }
    // A worker reports after its own increments, so a guarded counter shows
    // at least one worker's share; unguarded, every store writes a loaded
    // value plus one, so no report falls below the start plus one. None
    // exceeds the total, and the last worker to finish a guarded count sees
    // every increment.
    int total = counter.start + workers * increments;
    int lowest = counter.guarded ? counter.start + increments : counter.start + 1;
    Verdict found;
    for (size_t k = 0; k < values.size(); k++) {
        if (values[k] < lowest || values[k] > total) {
            add(found, broke(counter_bounds,
                             std::to_string(values[k]) + " lies outside " + std::to_string(lowest) + ".." +
                                 std::to_string(total),
                             excerpt(rows, k + 1, k + 1)));
        }
    }
    int largest = *std::max_element(values.begin(), values.end());
    if (counter.guarded && largest != total) {
        add(found,
            broke(counter_exact, "the largest report is " + std::to_string(largest) + ", not " + std::to_string(total),
                  first_lines(out)));
    }
    if (!found.kept()) {
        found.reached = every_rule;
        return found;
    }
    observed.short_runs += largest < total ? 1 : 0;
    observed.lost += total - largest;
    return {};
}

int round_robin_largest(int every)
{
    // Slot 0 is main, which joins the workers 1, 2 and 3 in turn and makes
    // no shared access meanwhile; a worker makes a load and a store of i
    // for each increment, then one load for its report. The turn passes to
    // the next slot that can go on once the running thread has made EVERY
    // accesses since it got the turn, or when it cannot go on.
    constexpr int steps = 2 * increments + 1;
    int pc[4] = {};
    int loaded[4] = {};
    int report[4] = {};
    bool finished[4] = {};
    int joining = 1;  // whom main waits for
    int value = 5;
    auto can = [&](int t) { return t == 0 ? joining <= workers && finished[joining] : !finished[t]; };
    auto next_after = [&](int t) {
        for (int k = 1; k <= workers + 1; k++) {
            if (can((t + k) % (workers + 1))) {
                return (t + k) % (workers + 1);
            }
        }
        return -1;
    };
    int turn = 1;  // main has made the workers, and waits for the first
    int made = 0;  // accesses since the turn came
    while (turn >= 0 && !(finished[1] && finished[2] && finished[3])) {
        if (turn == 0) {
            while (joining <= workers && finished[joining]) {
                joining++;
            }
            turn = next_after(0);
            made = 0;
            continue;
        }
        int other = next_after(turn);
        if (made >= every && other >= 0 && other != turn) {
            turn = other;
            made = 0;
            continue;
        }
        int &at = pc[turn];
        if (at < 2 * increments) {
            if (at % 2 == 0) {
                loaded[turn] = value;
            } else {
                value = loaded[turn] + 1;
            }
        } else {
            report[turn] = value;
        }
        at++;
        made++;
        if (at == steps) {
            finished[turn] = true;
            turn = next_after(turn);
            made = 0;
        }
    }
    return std::max({report[1], report[2], report[3]});
}

namespace {

// The largest value a report shows, each report's value its line's last
// word.
long largest_report(const std::vector<std::string> &rows)
{
    long largest = 0;
    for (const std::string &row : rows) {
        largest = std::max(largest, std::strtol(last_word(row).c_str(), nullptr, 10));
    }
    return largest;
}

// tallyloose where the schedule decides what is lost: nothing at all when
// no load is ever parted from its store (no preemption), and under the
// round robin of every N accesses exactly what its model predicts.
void add_exact_cases(Program &program)
{
    int never = static_cast<int>(program.rules.size());
    program.rules.emplace_back("under a schedule that never parts a load of i from its store (no preemption), "
                               "nothing is lost: the largest report is exactly 30005");
    int predicted = never + 1;
    program.rules.emplace_back("under the round robin of every N shared accesses, the largest report is what that "
                               "round robin gives, as its model computes from N alone");
    auto exact = [](const Subject &subject, child::Options options, int rule, int expected, const std::string &how,
                    Observed &observed) {
        std::string path = subject.instrumented.empty() ? subject.path : subject.instrumented;
        options.program = path;
        options.env.insert(options.env.begin(), {"LD_PRELOAD", child::scheduler_library()});
        options.timeout = subject.timeout;
        child::Result result = child::run(options);
        if (Verdict v = check_run(subject.name, result, true, observed); !v.kept()) {
            // The largest report of a run that broke another rule tells
            // nothing of this one.
            v.reached = std::min(v.reached < 0 ? v.broken : v.reached, rule);
            v.not_judged = "each run that checks it broke rule " + std::to_string(v.broken + 1) + " first";
            return v;
        }
        int largest = 0;
        for (const std::string &row : trace::lines(result.out)) {
            largest = std::max(largest, trace::number_in<int>(row, "the value of i is ", "").value_or(0));
        }
        if (largest != expected) {
            return broke(
                rule, how + ": the largest report is " + std::to_string(largest) + ", not " + std::to_string(expected),
                first_lines(result.out));
        }
        return Verdict{};
    };
    Case none{.name = "ScheduledNoPreemption",
              .words = "under the scheduler, without preemption",
              .preload = true,
              .checks = {counter_ends, counter_lines, counter_bounds, never}};
    none.once = [exact, never](const Subject &subject, int, Observed &observed) {
        return exact(subject, {.env = {{suite::variable::schedule, "none"}}}, never, 30005, "without preemption",
                     observed);
    };
    none.replay = [](const Subject &subject, int) {
        return subject.schedule_tool + " " + subject.name + subject.schedule_args + " --no-preemption";
    };
    Case every{.name = "ScheduledEveryN",
               .words = "under the scheduler's round robin, every N = 1, 2, ... accesses",
               .runs = 40,
               .quick = 12,
               .preload = true,
               .checks = {counter_ends, counter_lines, counter_bounds, predicted}};
    every.once = [exact, predicted](const Subject &subject, int run, Observed &observed) {
        int n = run + 1;
        return exact(subject,
                     {.env = {{suite::variable::schedule, "every"}, {suite::variable::every, std::to_string(n)}}},
                     predicted, round_robin_largest(n), "every " + std::to_string(n), observed);
    };
    every.replay = [](const Subject &subject, int run) {
        return subject.schedule_tool + " " + subject.name + subject.schedule_args + " --every " +
               std::to_string(run + 1);
    };
    // The placements of every threaded program cannot tell what these two
    // rules predict.
    for (Case &c : program.cases) {
        c.checks = {counter_ends, counter_lines, counter_bounds};
    }
    program.cases.push_back(none);
    program.cases.push_back(every);
}

Program counter_program(const Counter &counter)
{
    std::vector<std::string> rules = {"three lines \"the value of i is N\", as written"};
    if (counter.guarded) {
        rules.emplace_back("each report lies between 10000, the worker's own increments, and 30000, all of them");
        rules.emplace_back("nothing is lost: the largest report is exactly 30000");
    } else {
        rules.emplace_back("each report lies between 6 and 30005: never more than the increments made");
    }
    // Under the scheduler a counter's 30000 increments are as many steps:
    // fewer runs show as much.
    // Each report is a value the counter had once: it fell short of the
    // total by at least the largest one's shortfall.
    const int total = counter.start + workers * increments;
    auto shown = [total](const std::vector<std::string> &rows) {
        int largest = 0;
        for (const std::string &row : rows) {
            largest = std::max(largest, trace::number_in<int>(row, "the value of i is ", "").value_or(0));
        }
        return largest >= total ? "all " + std::to_string(total) + " counted"
                                : "at least " + std::to_string(total - largest) + " increments lost";
    };
    Program program{counter.program, with_ends(rules), threaded_cases(20, 10, false), shown};
    program.summary = [total](const std::vector<std::string> &rows) {
        std::string values;
        for (const std::string &row : rows) {
            values += (values.empty() ? "" : ", ") + last_word(row);
        }
        long lost = total - largest_report(rows);
        return "reports " + values + "; " +
               (lost > 0 ? "at least " + std::to_string(lost) + " increments lost"
                         : "all " + std::to_string(total) + " counted");
    };
    program.weight = [total](const std::vector<std::string> &rows) { return total - largest_report(rows); };
    program.bodies = {"increment"};
    program.blocking = {{"sem_wait", "increment", "s"}, {"pthread_mutex_lock", "increment", "lock"}};
    if (!counter.guarded) {
        add_exact_cases(program);
    }
    if (std::string(counter.program) == "tallylatch") {
        for (Case &c : program.cases) {
            c.checks = {counter_ends, counter_lines, counter_bounds, counter_exact};
        }
        program.rules.emplace_back("a mutex that cannot be set up is reported on standard output (an empty line, "
                                   "then \" mutex init failed\"), with status 1 and no worker started");
        program.cases.push_back(
            {.name = "FailedMutexInitialisation",
             .words = "with pthread_mutex_init failing",
             .preload = true,
             .faults = true,
             .checks = {counter_init},
             .once = [rule = static_cast<int>(program.rules.size()) - 1](const Subject &subject, int, Observed &) {
                 child::Options options = options_for(subject, subject.path);
                 options.env = faults_for(subject, subject.path, "pthread_mutex_init");
                 child::Result result = child::run(options);
                 if (Verdict v = ended_as(result, 1, false); !v.kept()) {
                     return broke(rule, v.why, v.lines);
                 }
                 if (result.out != "\n mutex init failed\n" || !result.err.empty()) {
                     return broke(rule, "not the failure text alone", account("it", result));
                 }
                 return Verdict{};
             }});
    }
    if (!counter.guarded) {
        add_calls_rule(program, "it makes three workers", {.made = 3});
    } else if (std::string(counter.program) == "tallylatch") {
        add_calls_rule(program, "it makes three workers, which take its mutex to count", {.made = 3, .locks = 3});
    } else {
        add_calls_rule(program, "it makes three workers, which wait on its semaphore and post it to count",
                       {.made = 3, .sem_waits = 3, .sem_posts = 3});
    }
    return program;
}

}  // namespace

std::vector<Program> counter_programs()
{
    std::vector<Program> made;
    std::transform(std::begin(counters), std::end(counters), std::back_inserter(made), counter_program);
    return made;
}

}  // namespace rules
