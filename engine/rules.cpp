#include "rules.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "trace.hpp"

namespace rules {

namespace {

// ---- evidence ------------------------------------------------------------

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// Lines FROM to TO (from 1) of ROWS, each as `line N: "..."`.
std::string excerpt(const std::vector<std::string> &rows, size_t from, size_t to)
{
    std::string text;
    for (size_t k = std::max<size_t>(from, 1); k <= to && k <= rows.size(); k++) {
        text += "line " + std::to_string(k) + ": " + quoted(rows[k - 1]) + "\n";
    }
    return text;
}

// The first few lines of a text, each quoted.
std::string first_lines(const std::string &text, size_t most = 4)
{
    std::vector<std::string> rows = trace::lines(text);
    std::string out;
    for (size_t k = 0; k < rows.size() && k < most; k++) {
        out += quoted(rows[k]) + "\n";
    }
    if (rows.size() > most) {
        out += "... (" + std::to_string(rows.size() - most) + " more lines)\n";
    }
    return out;
}

// The last few lines of a text, each quoted.
std::string last_lines(const std::string &text, size_t most = 4)
{
    std::vector<std::string> rows = trace::lines(text);
    std::string out;
    size_t from = rows.size() > most ? rows.size() - most : 0;
    if (from > 0) {
        out += "... (" + std::to_string(from) + " lines before)\n";
    }
    for (size_t k = from; k < rows.size(); k++) {
        out += quoted(rows[k]) + "\n";
    }
    return out;
}

Verdict broke(int rule, std::string why, std::string lines = "")
{
    return {rule, std::move(why), std::move(lines)};
}

// A short account of how a run ended, for the evidence of an exchange.
std::string ending(const child::Result &result)
{
    if (result.hung) {
        return "did not end: stopped at the time limit";
    }
    if (result.forked) {
        return "forked without end: stopped with every process it started";
    }
    if (result.flooded) {
        return "flooded its output: stopped with every process it started";
    }
    if (result.signal != 0) {
        return std::string("killed by signal ") + std::to_string(result.signal) + " (SIG" +
               sigabbrev_np(result.signal) + ")";
    }
    return "status " + std::to_string(result.status) + (result.stray ? ", left processes behind" : "");
}

std::string account(const char *who, const child::Result &result)
{
    std::string text = std::string(who) + ": " + ending(result) + "\n";
    if (!result.out.empty()) {
        text += std::string(who) + " wrote: " + first_lines(result.out, 2);
    }
    if (!result.err.empty()) {
        text += std::string(who) + " said: " + first_lines(result.err, 2);
    }
    return text;
}

}  // namespace

// ---- how a run ends ------------------------------------------------------

namespace {

// How a run that had to be stopped ended.
Verdict stopped_run(const child::Result &result, bool scheduled)
{
    Verdict v;
    if (result.hung) {
        v = broke(0,
                  scheduled ? "it did not end, and was stopped at the time limit; under the scheduler that is "
                              "no deadlock but a thread that spins or really blocks"
                            : "it did not end, and was stopped at the time limit: a hang",
                  last_lines(result.out));
    } else if (result.forked) {
        v = broke(0, "it forked without end, and was stopped with every process it started");
    } else {
        v = broke(0, "it flooded its output, and was stopped with every process it started", last_lines(result.out, 2));
    }
    v.stopped = true;
    v.runaway = !result.hung;
    return v;
}

}  // namespace

Verdict ended_as(const child::Result &result, int expected, bool scheduled)
{
    if (result.hung || result.forked || result.flooded) {
        return stopped_run(result, scheduled);
    }
    if (scheduled && result.status == 90) {
        std::string report = result.err.substr(std::min(result.err.find("schedule: deadlock"), result.err.size()));
        return broke(0, "a deadlock: no thread could run, as the scheduler found at once", first_lines(report, 12));
    }
    if (scheduled && result.status == 91) {
        return broke(0, "the scheduler stopped it at a call it cannot model", first_lines(result.err, 2));
    }
    if (result.signal != 0) {
        return broke(0,
                     std::string("it was killed by signal ") + std::to_string(result.signal) + " (SIG" +
                         sigabbrev_np(result.signal) + ")",
                     last_lines(result.err, 3));
    }
    if (result.status != expected) {
        return broke(0, "it ended with status " + std::to_string(result.status) + ", not " + std::to_string(expected),
                     last_lines(result.err, 3));
    }
    if (result.stray) {
        return broke(0, "it left processes behind, which were stopped");
    }
    if (expected == 0 && !result.err.empty()) {
        return broke(0, "it wrote on standard error", first_lines(result.err, 3));
    }
    return {};
}

// ---- the bounded buffer --------------------------------------------------

namespace {

constexpr int capacity = 100;
constexpr int items = 200;

enum StockroomRule { stockroom_ends, stockroom_lines, stockroom_order, stockroom_range, stockroom_totals };

}  // namespace

Verdict stockroom_trace(const std::string &out, Observed &observed)
{
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    if (rows.empty()) {
        return broke(stockroom_totals, "no trace at all");
    }
    if (unterminated) {
        return broke(stockroom_lines, "the last line has no newline", excerpt(rows, rows.size(), rows.size()));
    }
    int count = 0;
    int deposits = 0;
    int withdrawals = 0;
    bool after_full = false;
    bool full = false;
    bool empty = false;
    for (size_t k = 0; k < rows.size(); k++) {
        const std::string &line = rows[k];
        size_t at = k + 1;
        std::optional<int> deposit = trace::number_in<int>(line, "P +++++++ ", " ");
        std::optional<int> withdrawal = trace::number_in<int>(line, "C --------- ", "");
        int value = deposit.value_or(withdrawal.value_or(0));
        if (deposit) {
            if (after_full) {
                return broke(stockroom_range,
                             "line " + std::to_string(at) + ": a deposit right after the buffer was full",
                             excerpt(rows, at - 1, at));
            }
            deposits++;
            count++;
        } else if (withdrawal) {
            withdrawals++;
            count--;
        } else {
            return broke(stockroom_lines, "line " + std::to_string(at) + " is neither a deposit nor a withdrawal",
                         excerpt(rows, at, at));
        }
        if (value != count) {
            return broke(stockroom_order,
                         "line " + std::to_string(at) + " shows " + std::to_string(value) + ", but the count after " +
                             (deposit ? "a deposit" : "a withdrawal") + " is " + std::to_string(count),
                         excerpt(rows, at - 1, at));
        }
        if (value < 0 || value > capacity) {
            return broke(stockroom_range,
                         "line " + std::to_string(at) + ": the count left 0.." + std::to_string(capacity),
                         excerpt(rows, at - 1, at));
        }
        after_full = value == capacity;
        full = full || after_full;
        empty = empty || (value == 0 && at < rows.size());
    }
    if (deposits != items || withdrawals != items) {
        return broke(stockroom_totals,
                     std::to_string(deposits) + " deposits and " + std::to_string(withdrawals) + " withdrawals",
                     excerpt(rows, rows.size(), rows.size()));
    }
    if (rows.front() != "P +++++++ 1 " || rows.back() != "C --------- 0") {
        return broke(stockroom_totals, "the first line is not a deposit showing 1, or the last a withdrawal showing 0",
                     excerpt(rows, 1, 1) + excerpt(rows, rows.size(), rows.size()));
    }
    observed.full += full ? 1 : 0;
    observed.empty += empty ? 1 : 0;
    return {};
}

// ---- the rendezvous ------------------------------------------------------

namespace {

enum RendezvousRule { rendezvous_ends, rendezvous_lines, rendezvous_order, rendezvous_threads };

struct StepLine {
    int thread;  // which of the program's threads (0 for muster's, all alike)
    int step;    // 1 or 2
    unsigned long id;
};

struct Text {
    const char *before;
    const char *after;
    int thread;
    int step;
};

// Reads each line as one of the given step lines; the line that is none.
Verdict read_steps(const std::string &out, const std::vector<Text> &texts, size_t expected, const char *shape,
                   std::vector<StepLine> &steps, std::vector<std::string> &rows)
{
    bool unterminated = false;
    rows = trace::lines(out, &unterminated);
    if (unterminated) {
        return broke(rendezvous_lines, "the last line has no newline", excerpt(rows, rows.size(), rows.size()));
    }
    for (size_t k = 0; k < rows.size(); k++) {
        const std::string &row = rows[k];
        auto text = std::find_if(texts.begin(), texts.end(), [&](const Text &t) {
            return trace::number_in<unsigned long>(row, t.before, t.after).has_value();
        });
        if (text != texts.end()) {
            steps.push_back(
                {text->thread, text->step, *trace::number_in<unsigned long>(row, text->before, text->after)});
        } else {
            return broke(rendezvous_lines, "line " + std::to_string(k + 1) + " is none of the step lines, as written",
                         excerpt(rows, k + 1, k + 1));
        }
    }
    if (rows.size() != expected) {
        return broke(rendezvous_lines, std::to_string(rows.size()) + " lines, not " + shape, last_lines(out, 2));
    }
    return {};
}

// Every step-1 line before every step-2 line.
Verdict steps_in_order(const std::vector<StepLine> &steps, const std::vector<std::string> &rows)
{
    size_t last1 = 0;
    size_t first2 = 0;
    for (size_t k = 0; k < steps.size(); k++) {
        if (steps[k].step == 1) {
            last1 = k + 1;
        } else if (first2 == 0) {
            first2 = k + 1;
        }
    }
    if (first2 != 0 && first2 < last1) {
        return broke(rendezvous_order,
                     "line " + std::to_string(first2) + " begins step 2 before line " + std::to_string(last1) +
                         " has finished step 1",
                     excerpt(rows, first2, first2) + excerpt(rows, last1, last1));
    }
    return {};
}

}  // namespace

Verdict muster_trace(const std::string &out)
{
    std::vector<StepLine> steps;
    std::vector<std::string> rows;
    const std::vector<Text> texts = {{"Thread ", " finished step 1...", 0, 1}, {"thread ", " begins step 2... ", 0, 2}};
    if (Verdict v = read_steps(out, texts, 10, "ten", steps, rows); !v.kept()) {
        return v;
    }
    std::multiset<unsigned long> first;
    std::multiset<unsigned long> second;
    for (const StepLine &line : steps) {
        (line.step == 1 ? first : second).insert(line.id);
    }
    auto ones = std::count_if(steps.begin(), steps.end(), [](const StepLine &line) { return line.step == 1; });
    if (ones != 5) {
        return broke(rendezvous_lines,
                     std::to_string(ones) + " step-1 lines and " + std::to_string(10 - ones) +
                         " step-2 lines, not five of each",
                     first_lines(out, 10));
    }
    if (Verdict v = steps_in_order(steps, rows); !v.kept()) {
        return v;
    }
    if (std::set<unsigned long>(first.begin(), first.end()).size() != 5 || first != second) {
        return broke(rendezvous_threads, "not the same five distinct threads in both steps", first_lines(out, 10));
    }
    return {};
}

Verdict pairmeet_trace(const std::string &out)
{
    std::vector<StepLine> steps;
    std::vector<std::string> rows;
    const std::vector<Text> texts = {{"1111111 : Thread 1 with id  ", " finished step 1...", 1, 1},
                                     {"22222222 : Thread 2 with id  ", " finished step 1...", 2, 1},
                                     {"1111111 : thread 1 with id ", " begins step 2... ", 1, 2},
                                     {"22222222 : thread 2 with ", " begins step 2... ", 2, 2}};
    if (Verdict v = read_steps(out, texts, 4, "four", steps, rows); !v.kept()) {
        return v;
    }
    int seen[3][3] = {};
    unsigned long ids[3][3] = {};
    for (const StepLine &line : steps) {
        seen[line.thread][line.step]++;
        ids[line.thread][line.step] = line.id;
    }
    for (int thread = 1; thread <= 2; thread++) {
        if (seen[thread][1] != 1 || seen[thread][2] != 1) {
            return broke(rendezvous_lines, "thread " + std::to_string(thread) + " does not have one line for each step",
                         first_lines(out));
        }
    }
    if (Verdict v = steps_in_order(steps, rows); !v.kept()) {
        return v;
    }
    for (int thread = 1; thread <= 2; thread++) {
        if (ids[thread][1] != ids[thread][2]) {
            return broke(rendezvous_threads, "thread " + std::to_string(thread) + " shows two identifiers",
                         first_lines(out));
        }
    }
    if (ids[1][1] == ids[2][1]) {
        return broke(rendezvous_threads, "both threads show the same identifier", first_lines(out));
    }
    return {};
}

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
    if (unterminated || rows.size() != workers) {
        return broke(counter_lines, std::to_string(rows.size()) + " lines, not three whole ones", first_lines(out));
    }
    std::vector<int> values;
    for (size_t k = 0; k < rows.size(); k++) {
        auto value = trace::number_in<int>(rows[k], "the value of i is ", "");
        if (!value) {
            return broke(counter_lines, "line " + std::to_string(k + 1) + " is not a report",
                         excerpt(rows, k + 1, k + 1));
        }
        values.push_back(*value);
    }
    // A worker reports after its own increments, so a guarded counter shows
    // at least one worker's share; unguarded, every store writes a loaded
    // value plus one, so no report falls below the start plus one. None
    // exceeds the total, and the last worker to finish a guarded count sees
    // every increment.
    int total = counter.start + workers * increments;
    int lowest = counter.guarded ? counter.start + increments : counter.start + 1;
    for (size_t k = 0; k < values.size(); k++) {
        if (values[k] < lowest || values[k] > total) {
            return broke(counter_bounds,
                         std::to_string(values[k]) + " lies outside " + std::to_string(lowest) + ".." +
                             std::to_string(total),
                         excerpt(rows, k + 1, k + 1));
        }
    }
    int largest = *std::max_element(values.begin(), values.end());
    if (counter.guarded && largest != total) {
        return broke(counter_exact,
                     "the largest report is " + std::to_string(largest) + ", not " + std::to_string(total),
                     first_lines(out));
    }
    observed.short_runs += largest < total ? 1 : 0;
    observed.lost += total - largest;
    return {};
}

// ---- letterflow ----------------------------------------------------------

namespace {

enum LetterflowRule { letterflow_ends, letterflow_header, letterflow_letters, letterflow_buffer, letterflow_fork };

constexpr const char *header_rows[] = {"", "avant:  tube[0]=-1 et tube[1]=-1", " après: tube[0]=3 et tube[1]=4"};
constexpr char header[] = "\navant:  tube[0]=-1 et tube[1]=-1\n après: tube[0]=3 et tube[1]=4\n";

// letterflow's whole output: the header, the letters, and the header once
// more when standard output was buffered at the fork.
Verdict letterflow_output(const std::string &out, bool buffered)
{
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    for (size_t k = 0; k < std::size(header_rows); k++) {
        if (k >= rows.size() || rows[k] != header_rows[k]) {
            return broke(letterflow_header, "line " + std::to_string(k + 1) + " is not the header's",
                         excerpt(rows, 1, 3));
        }
    }
    for (int letter = 0; letter < 26; letter++) {
        size_t k = std::size(header_rows) + letter;
        std::string expected(1, static_cast<char>('a' + letter));
        if (k >= rows.size() || rows[k] != expected) {
            return broke(letterflow_letters, "line " + std::to_string(k + 1) + " is not the letter " + expected,
                         excerpt(rows, k, k + 1));
        }
    }
    std::string letters;
    for (char c = 'a'; c <= 'z'; c++) {
        letters += std::string(1, c) + "\n";
    }
    std::string expected = header + letters + (buffered ? header : "");
    if (out != expected) {
        size_t after = std::size(header_rows) + 26;
        return broke(letterflow_buffer,
                     buffered ? "the header does not come once more after the letters, and nothing else"
                              : "something comes after the letters",
                     excerpt(rows, after, rows.size()) + (unterminated ? "(the last line has no newline)\n" : ""));
    }
    return {};
}

}  // namespace

// ---- one run of a threaded program ---------------------------------------

Verdict check_run(const std::string &program, const child::Result &result, bool scheduled, Observed &observed)
{
    observed.runs++;
    if (Verdict v = ended_as(result, 0, scheduled); !v.kept()) {
        return v;
    }
    if (program == "stockroom") {
        return stockroom_trace(result.out, observed);
    }
    if (program == "muster") {
        return muster_trace(result.out);
    }
    if (program == "pairmeet") {
        return pairmeet_trace(result.out);
    }
    if (program == "letterflow") {
        return letterflow_output(result.out, true);
    }
    return counter_trace(program, result.out, observed);
}

// ---- the cases -----------------------------------------------------------

Subject own(const std::string &name)
{
    return {.name = name, .path = child::program(name), .instrumented = child::instrumented(name)};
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

// Options for running SUBJECT: its executable, through its wrapper if any,
// within its bounds.
child::Options options_for(const Subject &subject, const std::string &path)
{
    child::Options options{.program = path, .timeout = subject.timeout};
    if (!subject.wrapper.empty()) {
        options.program = subject.wrapper.front();
        options.args.assign(subject.wrapper.begin() + 1, subject.wrapper.end());
        options.args.push_back(path);
    }
    options.max_output = subject.max_output;
    options.max_processes = subject.max_processes;
    return options;
}

// The fault library preloaded into SUBJECT's run, with these calls
// disturbed; through a wrapper, in the program alone.
std::vector<std::pair<std::string, std::string>> faults_for(const Subject &subject, const std::string &path,
                                                            const std::string &calls)
{
    std::vector<std::pair<std::string, std::string>> env = child::faults(calls);
    if (!subject.wrapper.empty()) {
        env.emplace_back("SYNCHRO_FAULTS_ONLY", path.substr(path.rfind('/') + 1));
    }
    return env;
}

// A threaded program under one placement: on all processors, on one, with
// a call disturbed, or under the scheduler by seed.
Case threaded_case(const child::Scheduling &placement, std::string words, int runs, int quick)
{
    Case made{.name = placement.name,
              .words = std::move(words),
              .runs = runs,
              .quick = quick,
              .preload = placement.faults != nullptr || placement.schedule != nullptr};
    made.once = [placement](const Subject &subject, int run, Observed &observed) {
        bool scheduled = placement.schedule != nullptr;
        std::string path = scheduled && !subject.instrumented.empty() ? subject.instrumented : subject.path;
        child::Options options = child::scheduled(path, placement);
        child::Options bounded = options_for(subject, path);
        options.timeout = bounded.timeout;
        options.max_output = bounded.max_output;
        options.max_processes = bounded.max_processes;
        child::Result result = child::run(child::for_run(options, placement, run));
        return check_run(subject.name, result, scheduled, observed);
    };
    if (placement.schedule != nullptr) {
        made.replay = [placement](const Subject &subject, int run) {
            std::string policy = std::string(placement.schedule) == "pct" ? " --pct 3" : "";
            return subject.schedule_tool + " " + subject.name + subject.schedule_args + " --seed " +
                   std::to_string(run + 1) + policy + (placement.spurious ? " --spurious" : "");
        };
    }
    return made;
}

// The placements every threaded program is checked under. The scheduled
// ones come first: a deadlock under the scheduler is named at once, where
// a real run can only hang until the time limit.
std::vector<Case> threaded_cases(int scheduled_runs, int scheduled_quick, bool spurious_first)
{
    Case random = threaded_case({"Scheduled", false, nullptr, "random"}, "under the scheduler, a uniform choice",
                                scheduled_runs, scheduled_quick);
    Case pct = threaded_case({"ScheduledPct", false, nullptr, "pct"}, "under the scheduler, PCT 3", scheduled_runs,
                             scheduled_quick);
    Case spurious = threaded_case({"ScheduledSpurious", false, nullptr, "pct", true},
                                  "under the scheduler, PCT 3, spurious wake-ups", scheduled_runs, scheduled_quick);
    std::vector<Case> cases;
    if (spurious_first) {
        cases = {spurious, pct, random};
    } else {
        cases = {random, pct, spurious};
    }
    cases.push_back(threaded_case(child::everywhere[0], "on all processors", 200, 100));
    cases.push_back(threaded_case(child::everywhere[1], "pinned to one processor", 200, 100));
    return cases;
}

constexpr char ends_rule[] =
    "it ends by itself, with status 0 and nothing on standard error: no hang, no deadlock, no crash";

std::vector<std::string> with_ends(std::vector<std::string> rest)
{
    rest.insert(rest.begin(), ends_rule);
    return rest;
}

Program stockroom_program()
{
    Program program{"stockroom",
                    with_ends({"every line is a deposit \"P +++++++ N \" or a withdrawal \"C --------- N\", as written",
                               "each line shows the count right after its own change: the lines come in the order "
                               "the count changed",
                               "the count stays within 0..100: no deposit into a full buffer, no withdrawal from an "
                               "empty one",
                               "200 deposits and 200 withdrawals, from a first deposit showing 1 to a last "
                               "withdrawal showing 0"}),
                    threaded_cases(200, 50, true)};
    // Waits that wake for nothing, made by the fault library in real runs.
    program.cases.push_back(threaded_case({"SpuriousWakeups", false, "pthread_cond_wait"},
                                          "with waits that wake for nothing, on all processors", 200, 50));
    program.cases.push_back(threaded_case({"SpuriousWakeupsOneProcessor", true, "pthread_cond_wait"},
                                          "with waits that wake for nothing, on one processor", 200, 50));
    return program;
}

Program rendezvous_program(const char *name, const char *lines, const char *threads)
{
    return {name,
            with_ends({lines, "every \"finished step 1\" line comes before every \"begins step 2\" line", threads}),
            threaded_cases(200, 50, false)};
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
        return exact(subject, {.env = {{"SYNCHRO_SCHEDULE", "none"}}}, never, 30005, "without preemption", observed);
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
        return exact(subject, {.env = {{"SYNCHRO_SCHEDULE", "every"}, {"SYNCHRO_EVERY", std::to_string(n)}}}, predicted,
                     round_robin_largest(n), "every " + std::to_string(n), observed);
    };
    every.replay = [](const Subject &subject, int run) {
        return subject.schedule_tool + " " + subject.name + subject.schedule_args + " --every " +
               std::to_string(run + 1);
    };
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
    Program program{counter.program, with_ends(rules), threaded_cases(20, 10, false)};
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
    return program;
}

// ---- letterflow's cases --------------------------------------------------

Case letterflow_redirection(const char *name, const char *words, child::Options::Stdout stdout_is)
{
    Case made{.name = name,
              .words = words,
              .runs = 100,
              .quick = 20,
              .checks = {letterflow_ends, letterflow_header, letterflow_letters, letterflow_buffer}};
    made.once = [stdout_is](const Subject &subject, int run, Observed &observed) {
        observed.runs++;
        child::Options options = options_for(subject, subject.path);
        options.stdout_is = stdout_is;
        options.pinned = run % 2 == 1;  // every other run on one processor
        child::Result result = child::run(options);
        if (Verdict v = ended_as(result, 0, false); !v.kept()) {
            return v;
        }
        return letterflow_output(result.out, stdout_is != child::Options::Stdout::terminal);
    };
    return made;
}

Program letterflow_program()
{
    using Stdout = child::Options::Stdout;
    Program program{
        "letterflow",
        with_ends({"the header first: an empty line, \"avant:  tube[0]=-1 et tube[1]=-1\", then \" après: "
                   "tube[0]=3 et tube[1]=4\"",
                   "then the 26 letters a to z, one a line, in order",
                   "to a file or a pipe, still buffered at the fork, the header comes once more after the letters "
                   "(the parent's copy); to a terminal only once",
                   "a fork that fails is reported (\"impossible de créer un processus: ...\" on standard error) "
                   "with status 2, the header once, and no letter sent"}),
        {letterflow_redirection("File", "to a file, on all processors and on one", Stdout::file),
         letterflow_redirection("Pipe", "to a pipe, on all processors and on one", Stdout::pipe),
         letterflow_redirection("Terminal", "to a terminal, on all processors and on one", Stdout::terminal)}};
    program.cases.push_back({.name = "FailedFork",
                             .words = "with fork failing",
                             .preload = true,
                             .checks = {letterflow_fork},
                             .once = [](const Subject &subject, int, Observed &) {
                                 child::Options options = options_for(subject, subject.path);
                                 options.env = faults_for(subject, subject.path, "fork");
                                 child::Result result = child::run(options);
                                 if (Verdict v = ended_as(result, 2, false); !v.kept()) {
                                     return broke(letterflow_fork, v.why, v.lines);
                                 }
                                 if (result.err != "impossible de créer un processus: Resource temporarily "
                                                   "unavailable\n" ||
                                     result.out != header) {
                                     return broke(letterflow_fork, "not the report alone, after the header once",
                                                  account("letterflow", result));
                                 }
                                 return Verdict{};
                             }});
    return program;
}

// ---- the named pipe ------------------------------------------------------

enum FifoRule { fifo_writer_first, fifo_reader_first, fifo_reuse, fifo_permissions, fifo_peers, fifo_failures };

constexpr char message_line[] = "J’ai lu 0123456789\n";

// A fresh folder for one exchange, removed afterwards.
struct Folder {
    std::string dir = child::make_temp_dir();
    std::string fifo = dir + "/fichtub";
    Folder() = default;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    ~Folder() { child::remove_tree(dir); }

    // The kind of file "fichtub" is, or 0 when there is none; its permissions.
    [[nodiscard]] mode_t kind() const
    {
        struct stat st {};
        return lstat(fifo.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
    [[nodiscard]] mode_t permissions() const
    {
        struct stat st {};
        return lstat(fifo.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

// One of the pair run in the folder (the subject's own build when it is the
// one under check), or another program as it is (cat, sh).
child::Options in(const Subject &subject, const Folder &folder, const std::string &program,
                  std::vector<std::string> args = {})
{
    child::Options options;
    if (program == "fifofeed" || program == "fifotap") {
        options = options_for(subject, subject.name == program ? subject.path : child::program(program));
    } else {
        options = {.program = program, .timeout = subject.timeout};
    }
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = folder.dir;
    return options;
}

struct Exchange {
    child::Result writer;
    child::Result reader;
    bool made = true;  // the writer made the FIFO, when it was to
};

// The writer starts first; once it has made the FIFO, WHILE_OPEN runs and
// the reader follows.
Exchange writer_first(
    const Folder &folder, const child::Options &writer, const child::Options &reader,
    const std::function<void()> &while_open = [] {})
{
    child::Running running = child::start(writer);
    Exchange exchange;
    exchange.made = child::wait_for_fifo(folder.fifo, writer.timeout);
    if (exchange.made) {
        while_open();
        exchange.reader = child::run(reader);
    }
    exchange.writer = child::finish(running);
    return exchange;
}

// The FIFO is made here; the reader starts first and waits in its open for
// the writer.
Exchange reader_first(const Folder &folder, const child::Options &reader, const child::Options &writer)
{
    Exchange exchange;
    exchange.made = mkfifo(folder.fifo.c_str(), 0600) == 0;
    child::Running running = child::start(reader);
    exchange.writer = child::run(writer);
    exchange.reader = child::finish(running);
    return exchange;
}

bool silent_success(const child::Result &result)
{
    return ended_as(result, 0, false).kept();
}

// Ended by itself with STATUS, whatever it said.
bool ended_with(const child::Result &result, int status)
{
    return !result.hung && !result.forked && !result.flooded && !result.stray && result.signal == 0 &&
           result.status == status;
}

std::string accounts(const Exchange &exchange, const char *writer = "the writer", const char *reader = "the reader")
{
    return account(writer, exchange.writer) + account(reader, exchange.reader);
}

// The exchange went through: both ended with status 0 and said nothing but
// the reader's line.
Verdict delivered(const Exchange &exchange, int rule, const std::string &how)
{
    if (!exchange.made) {
        return broke(rule, how + ": the writer made no FIFO", account("the writer", exchange.writer));
    }
    if (!silent_success(exchange.writer) || !silent_success(exchange.reader) || !exchange.writer.out.empty() ||
        exchange.reader.out != message_line) {
        return broke(rule, how + ": the ten digits did not go through as they should", accounts(exchange));
    }
    return {};
}

// A failure reported as it should be: one line on standard error (this
// one, when given), status 1, nothing on standard output.
Verdict refused(const child::Result &result, const std::string &how, const std::string &error)
{
    bool one_line = !result.err.empty() && result.err.find('\n') == result.err.size() - 1;
    if (!ended_as(result, 1, false).kept() || !result.out.empty() || !one_line ||
        (!error.empty() && result.err != error)) {
        return broke(fifo_failures, how + ": not refused with one line and status 1",
                     account("it", result) +
                         (error.empty() ? "" : "expected: " + quoted(error.substr(0, error.size() - 1)) + "\n"));
    }
    return {};
}

struct FifoCase {
    Case made;
    std::vector<std::string> involves;  // which of the pair it checks
};

std::vector<FifoCase> fifo_cases()
{
    using Once = std::function<Verdict(const Subject &, int, Observed &)>;
    auto single = [](const char *name, const char *words, std::vector<std::string> involves, Once once,
                     bool preload = false) {
        return FifoCase{{.name = name, .words = words, .preload = preload, .once = std::move(once)},
                        std::move(involves)};
    };
    const std::vector<std::string> both = {"fifofeed", "fifotap"};
    std::vector<FifoCase> cases;
    cases.push_back(
        single("WriterFirstThenReader", "fifofeed first, then fifotap", both, [](const Subject &s, int, Observed &) {
            Folder folder;
            Exchange e = writer_first(folder, in(s, folder, "fifofeed"), in(s, folder, "fifotap"));
            if (Verdict v = delivered(e, fifo_writer_first, "writer first"); !v.kept()) {
                return v;
            }
            if (folder.kind() != S_IFIFO) {
                return broke(fifo_reuse, "the FIFO did not stay after both had ended");
            }
            return Verdict{};
        }));
    cases.push_back(single("ReaderFirstOnAnExistingFifo", "fifotap first, on an existing FIFO", both,
                           [](const Subject &s, int, Observed &) {
                               Folder folder;
                               Exchange e = reader_first(folder, in(s, folder, "fifotap"), in(s, folder, "fifofeed"));
                               if (Verdict v = delivered(e, fifo_reader_first, "reader first"); !v.kept()) {
                                   return v;
                               }
                               if (folder.kind() != S_IFIFO) {
                                   return broke(fifo_reuse, "the FIFO did not stay after both had ended");
                               }
                               return Verdict{};
                           }));
    cases.push_back(single("ASecondWriterReusesTheFifoSilently", "two exchanges, one after the other", both,
                           [](const Subject &s, int, Observed &) {
                               Folder folder;
                               for (int round = 1; round <= 2; round++) {
                                   Exchange e =
                                       writer_first(folder, in(s, folder, "fifofeed"), in(s, folder, "fifotap"));
                                   std::string how = round == 1 ? "the first exchange" : "the second exchange";
                                   if (Verdict v = delivered(e, fifo_reuse, how); !v.kept()) {
                                       return v;
                                   }
                               }
                               return Verdict{};
                           }));
    FifoCase repeated{{.name = "RepeatedExchangesInBothOrdersOnAllProcessorsAndOnOne",
                       .words = "exchanges in both orders, on all processors and on one",
                       .runs = 40,
                       .quick = 10},
                      both};
    repeated.made.once = [](const Subject &s, int run, Observed &) {
        Folder folder;
        child::Options feed = in(s, folder, "fifofeed");
        child::Options tap = in(s, folder, "fifotap");
        feed.pinned = tap.pinned = run % 2 == 1;
        const char *where = run % 2 == 1 ? ", on one processor" : ", on all processors";
        if (Verdict v =
                delivered(writer_first(folder, feed, tap), fifo_writer_first, std::string("writer first") + where);
            !v.kept()) {
            return v;
        }
        unlink(folder.fifo.c_str());
        return delivered(reader_first(folder, tap, feed), fifo_reader_first, std::string("reader first") + where);
    };
    cases.push_back(repeated);
    cases.push_back(single(
        "PermissionsAreOwnerOnlyLessTheMask", "fifofeed under four file-creation masks", both,
        [](const Subject &s, int, Observed &) {
            for (auto [mask, expected] : {std::pair{022, 0600}, {0277, 0400}, {0477, 0200}, {0, 0600}}) {
                Folder folder;
                // Both under the mask, as a shell would start both.
                child::Options feed = in(s, folder, "fifofeed");
                feed.umask = mask;
                child::Options tap = in(s, folder, "fifotap");
                tap.umask = mask;
                mode_t seen = 0;
                Exchange e = writer_first(folder, feed, tap, [&] { seen = folder.permissions(); });
                char how[64];
                std::snprintf(how, sizeof how, "umask %03o", mask);
                if (Verdict v = delivered(e, fifo_permissions, how); !v.kept()) {
                    return v;
                }
                if (seen != static_cast<mode_t>(expected)) {
                    char why[160];
                    std::snprintf(why, sizeof why, "%s: the FIFO was made with %03o, not %03o", how, seen, expected);
                    return broke(fifo_permissions, why);
                }
            }
            return Verdict{};
        }));
    // Peers that are not ours: the channel is a plain FIFO carrying ten bytes.
    cases.push_back(single(
        "CatReadsWhatTheWriterSends", "fifofeed with cat as its reader", {"fifofeed"},
        [](const Subject &s, int, Observed &) {
            Folder folder;
            Exchange e = writer_first(folder, in(s, folder, "fifofeed"), in(s, folder, "/bin/cat", {"fichtub"}));
            if (!e.made || !silent_success(e.writer) || !silent_success(e.reader) || e.reader.out != "0123456789") {
                return broke(fifo_peers, "cat did not read exactly the ten digits", accounts(e, "fifofeed", "cat"));
            }
            return Verdict{};
        }));
    cases.push_back(
        single("TheReaderTakesTenBytesFromAShell", "fifotap with a shell's printf as its writer", {"fifotap"},
               [](const Subject &s, int, Observed &) {
                   Folder folder;
                   Exchange e = reader_first(folder, in(s, folder, "fifotap"),
                                             in(s, folder, "/bin/sh", {"-c", "printf 0123456789 > fichtub"}));
                   if (!ended_with(e.writer, 0) || !silent_success(e.reader) || e.reader.out != message_line) {
                       return broke(fifo_peers, "fifotap did not print the shell's ten digits",
                                    accounts(e, "the shell", "fifotap"));
                   }
                   return Verdict{};
               }));
    cases.push_back(
        single("AWriterThatSendsNothingGivesAnEmptyText", "fifotap with a writer that sends nothing", {"fifotap"},
               [](const Subject &s, int, Observed &) {
                   Folder folder;
                   Exchange e =
                       reader_first(folder, in(s, folder, "fifotap"), in(s, folder, "/bin/sh", {"-c", ": > fichtub"}));
                   if (!ended_with(e.writer, 0) || !silent_success(e.reader) || e.reader.out != "J’ai lu \n") {
                       return broke(fifo_peers, "fifotap did not print \"J’ai lu \" and nothing more",
                                    accounts(e, "the shell", "fifotap"));
                   }
                   return Verdict{};
               }));
    // Failures are reported, never passed off as success.
    cases.push_back(single("TheReaderReportsAMissingFifo", "fifotap where there is no fichtub", {"fifotap"},
                           [](const Subject &s, int, Observed &) {
                               Folder folder;
                               if (Verdict v = refused(child::run(in(s, folder, "fifotap")), "no FIFO",
                                                       "fichtub: No such file or directory\n");
                                   !v.kept()) {
                                   return v;
                               }
                               if (folder.kind() != 0) {
                                   return broke(fifo_failures, "no FIFO: the reader made one");
                               }
                               return Verdict{};
                           }));
    cases.push_back(single("TheWriterReportsAFifoItCannotMake", "fifofeed in a folder where nothing can be made",
                           {"fifofeed"}, [](const Subject &s, int, Observed &) {
                               Folder folder;
                               child::Options feed = in(s, folder, "fifofeed");
                               feed.cwd = "/proc";  // no file can be made there
                               child::Result result = child::run(feed);
                               if (!result.err.starts_with("fichtub: ")) {
                                   return broke(fifo_failures, "a FIFO that cannot be made: no line naming fichtub",
                                                account("fifofeed", result));
                               }
                               return refused(result, "a FIFO that cannot be made", "");
                           }));
    cases.push_back(
        single("ARegularFileIsNeitherReadNorOverwritten", "a regular file called fichtub", both,
               [](const Subject &s, int, Observed &) {
                   Folder folder;
                   const std::string original = "a regular file of that name, not to be touched\n";
                   std::ofstream(folder.fifo) << original;
                   for (const char *program : {"fifofeed", "fifotap"}) {
                       if (s.name != program && (s.name == "fifofeed" || s.name == "fifotap")) {
                           continue;  // only the one under check
                       }
                       std::string how = std::string(program) + " on a regular file";
                       if (Verdict v = refused(child::run(in(s, folder, program)), how, "fichtub: not a named pipe\n");
                           !v.kept()) {
                           return v;
                       }
                       if (folder.kind() != S_IFREG || child::read_file(folder.fifo) != original) {
                           return broke(fifo_failures, how + ": the file was changed");
                       }
                   }
                   return Verdict{};
               }));
    cases.push_back(
        single("ADirectoryIsRefused", "a directory called fichtub", both, [](const Subject &s, int, Observed &) {
            Folder folder;
            if (mkdir(folder.fifo.c_str(), 0700) != 0) {
                return broke(fifo_failures, "the directory could not be made for the check");
            }
            const std::pair<const char *, const char *> says[] = {{"fifofeed", "fichtub: Is a directory\n"},
                                                                  {"fifotap", "fichtub: not a named pipe\n"}};
            for (const auto &[program, error] : says) {
                if (s.name != program && (s.name == "fifofeed" || s.name == "fifotap")) {
                    continue;
                }
                if (Verdict v =
                        refused(child::run(in(s, folder, program)), std::string(program) + " on a directory", error);
                    !v.kept()) {
                    return v;
                }
            }
            return Verdict{};
        }));
    cases.push_back(single(
        "AFailedReadIsReported", "fifotap with its read failing", {"fifotap"},
        [](const Subject &s, int, Observed &) {
            Folder folder;
            child::Options tap = in(s, folder, "fifotap");
            tap.env = faults_for(s, s.name == "fifotap" ? s.path : child::program("fifotap"), "read");
            // The shell may outlive the reader's close and die of a broken
            // pipe: only the reader's account matters here.
            Exchange e = reader_first(folder, tap, in(s, folder, "/bin/sh", {"-c", "printf 0123456789 > fichtub"}));
            if (e.writer.hung) {
                return broke(fifo_failures, "a failed read: the writer hung", accounts(e, "the shell", "fifotap"));
            }
            return refused(e.reader, "a failed read", "fichtub: Input/output error\n");
        },
        true));
    cases.push_back(single(
        "AFailedWriteIsReported", "fifofeed with its write failing", {"fifofeed"},
        [](const Subject &s, int, Observed &) {
            Folder folder;
            child::Options feed = in(s, folder, "fifofeed");
            feed.env = faults_for(s, s.name == "fifofeed" ? s.path : child::program("fifofeed"), "write");
            Exchange e = writer_first(folder, feed, in(s, folder, "/bin/cat", {"fichtub"}));
            if (Verdict v = refused(e.writer, "a failed write", "fichtub: Input/output error\n"); !v.kept()) {
                return v;
            }
            if (!ended_with(e.reader, 0) || !e.reader.out.empty()) {
                return broke(fifo_failures, "a failed write: something went through", accounts(e, "fifofeed", "cat"));
            }
            return Verdict{};
        },
        true));
    // Which rules each case checks.
    const std::pair<const char *, std::vector<int>> checks[] = {
        {"WriterFirstThenReader", {fifo_writer_first, fifo_reuse}},
        {"ReaderFirstOnAnExistingFifo", {fifo_reader_first, fifo_reuse}},
        {"ASecondWriterReusesTheFifoSilently", {fifo_reuse}},
        {"RepeatedExchangesInBothOrdersOnAllProcessorsAndOnOne", {fifo_writer_first, fifo_reader_first}},
        {"PermissionsAreOwnerOnlyLessTheMask", {fifo_permissions}},
        {"AWriterThatSendsNothingGivesAnEmptyText", {fifo_peers}},
    };
    for (FifoCase &c : cases) {
        c.made.checks = {c.made.name.starts_with("A") || c.made.name.starts_with("TheWriter") ||
                                 c.made.name == "TheReaderReportsAMissingFifo"
                             ? fifo_failures
                             : fifo_peers};
        for (const auto &[name, rules] : checks) {
            if (c.made.name == name) {
                c.made.checks = rules;
            }
        }
    }
    return cases;
}

Program fifo_program(const char *name)
{
    // Each rule is one sentence, some split over two lines.
    Program program{name,
                    {// NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                     "writer first, then reader: fifotap prints \"J’ai lu 0123456789\", both end with status 0 and "
                     "say nothing else",
                     "reader first, waiting in its open on an existing FIFO: the same",
                     "a second writer reuses the FIFO without a word, and the FIFO stays after both have ended",
                     "the FIFO is made with the permissions 0600, less the file-creation mask",
                     "other peers: cat reads exactly the ten digits from fifofeed, fifotap prints a shell's, and a "
                     "writer that sends nothing gives \"J’ai lu \"",
                     "a failure is reported on one line of standard error, with status 1 and nothing on standard "
                     "output: no fichtub, one that cannot be made, a regular file (left untouched) or a directory "
                     "called fichtub, a failed read or write"},
                    {}};
    for (FifoCase &c : fifo_cases()) {
        if (std::find(c.involves.begin(), c.involves.end(), name) != c.involves.end()) {
            program.cases.push_back(std::move(c.made));
        }
    }
    return program;
}

}  // namespace

const std::vector<Program> &programs()
{
    static const std::vector<Program> all = [] {
        std::vector<Program> made;
        made.push_back(stockroom_program());
        made.push_back(rendezvous_program(
            "muster",
            "ten lines: five \"Thread N finished step 1...\" and five \"thread N begins step 2... \", as written",
            "the same five distinct threads in both steps"));
        made.push_back(
            rendezvous_program("pairmeet", "four lines: each thread's step-1 and step-2 line, exactly as written",
                               "each thread shows one identifier in both its lines, and the two threads differ"));
        std::transform(std::begin(counters), std::end(counters), std::back_inserter(made), counter_program);
        made.push_back(letterflow_program());
        made.push_back(fifo_program("fifofeed"));
        made.push_back(fifo_program("fifotap"));
        return made;
    }();
    return all;
}

const Program *find(const std::string &name)
{
    const std::vector<Program> &all = programs();
    auto found = std::find_if(all.begin(), all.end(), [&](const Program &program) { return program.name == name; });
    return found == all.end() ? nullptr : &*found;
}

}  // namespace rules
