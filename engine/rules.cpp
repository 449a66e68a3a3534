// What every program's rules share: the evidence a verdict quotes, how a
// run ends, one run of a program checked, and the placements every
// threaded program is checked under. Each family of programs keeps its
// rules and cases in a file of its own (rules/*.cpp); here they are put
// together in one list.

#include "rules.hpp"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <sstream>

#include "record.hpp"
#include "rules/parts.hpp"
#include "story.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace rules {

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
std::string first_lines(const std::string &text, size_t most)
{
    std::vector<std::string> rows = trace::lines(text);
    std::string out;
    for (size_t k = 0; k < rows.size() && k < most; k++) {
        out += rules::quoted(rows[k]) + "\n";
    }
    if (rows.size() > most) {
        out += "... (" + std::to_string(rows.size() - most) + " more lines)\n";
    }
    return out;
}

// The last few lines of a text, each quoted.
std::string last_lines(const std::string &text, size_t most)
{
    std::vector<std::string> rows = trace::lines(text);
    std::string out;
    size_t from = rows.size() > most ? rows.size() - most : 0;
    if (from > 0) {
        out += "... (" + std::to_string(from) + " lines before)\n";
    }
    for (size_t k = from; k < rows.size(); k++) {
        out += rules::quoted(rows[k]) + "\n";
    }
    return out;
}

Verdict broke(int rule, std::string why, std::string lines)
{
    return {rule, std::move(why), std::move(lines)};
}

void add(Verdict &found, Verdict next)
{
    if (next.kept() || found.broken == next.broken ||
        std::any_of(found.others.begin(), found.others.end(),
                    [&](const Verdict &seen) { return seen.broken == next.broken; })) {
        return;
    }
    if (found.kept()) {
        found = std::move(next);
    } else {
        found.others.push_back(std::move(next));
    }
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
    if (result.over_memory) {
        return "used more than its " + std::to_string(child::sandbox_memory_mib) +
               " MiB of memory: stopped with every process it started";
    }
    if (result.over_disk) {
        return "wrote more than its " + std::to_string(child::sandbox_disk_mib) +
               " MiB to disk: stopped with every process it started";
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
    } else if (result.over_memory) {
        v = broke(0,
                  "it used more than its " + std::to_string(child::sandbox_memory_mib) +
                      " MiB of memory, and was stopped with every process it started",
                  last_lines(result.err, 2));
    } else if (result.over_disk) {
        v = broke(0,
                  "it wrote more than its " + std::to_string(child::sandbox_disk_mib) +
                      " MiB to disk, and was stopped with every process it started",
                  last_lines(result.err, 2));
    } else {
        v = broke(0, "it flooded its output, and was stopped with every process it started", last_lines(result.out, 2));
    }
    v.stopped = true;
    v.runaway = !result.hung;
    return v;
}

}  // namespace

std::string word_of(const std::string &line, size_t n)
{
    std::istringstream words(line);
    std::string word;
    for (size_t k = 0; k < n && words >> word; k++) {
        if (k + 1 == n) {
            return word;
        }
    }
    return "";
}

std::string last_word(const std::string &line)
{
    std::istringstream words(line);
    std::string word;
    std::string last;
    while (words >> word) {
        last = word;
    }
    return last;
}

std::string times(long n)
{
    return n == 1 ? "once" : std::to_string(n) + " times";
}

Verdict ended_as(const child::Result &result, int expected, bool scheduled, const std::string *end)
{
    if (result.hung || child::ran_away(result)) {
        return stopped_run(result, scheduled);
    }
    // The scheduler's own statuses, where its record bears them out: a
    // program may exit with any number itself.
    auto said = [&](const char *word) { return end == nullptr || *end == word; };
    if (scheduled && result.status == 90 && said("deadlock")) {
        std::string report = result.err.substr(std::min(result.err.find("schedule: deadlock"), result.err.size()));
        return broke(0, "a deadlock: no thread could run, as the scheduler found at once", first_lines(report, 12));
    }
    if (scheduled && result.status == suite::status::no_progress && said("stalled")) {
        return broke(0,
                     "no progress: a thread spins where no other can end the spin, or waits in a call that really "
                     "blocks, as the scheduler found",
                     last_lines(result.err, 2));
    }
    if (scheduled && result.status == 91 && said("unmodelled")) {
        return broke(0, "the scheduler stopped it at a call it cannot model", first_lines(result.err, 2));
    }
    if (result.overran) {
        return broke(0,
                     "it used more than its " + std::to_string(child::sandbox_cpu_seconds) +
                         " s of processor time, and was stopped",
                     last_lines(result.err, 3));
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

// ---- one run of a threaded program ---------------------------------------

namespace {

// The trace's own rules, by program.
Verdict trace_of(const std::string &program, const std::string &out, Observed &observed)
{
    if (program == "stockroom") {
        return stockroom_trace(out, observed);
    }
    if (program == "muster") {
        return muster_trace(out);
    }
    if (program == "pairmeet") {
        return pairmeet_trace(out);
    }
    if (program == "letterflow") {
        return letterflow_output(out, true);
    }
    return counter_trace(program, out, observed);
}

// The lines a trace may have set aside, at most: past them, the output is
// not the program's.
constexpr int most_aside = 20;

// TEXT without its line AT (from 1).
std::string without_line(const std::string &text, size_t at)
{
    size_t from = 0;
    for (size_t k = 1; k < at && from != std::string::npos; k++) {
        from = text.find('\n', from);
        from = from == std::string::npos ? from : from + 1;
    }
    if (from == std::string::npos) {
        return text;
    }
    size_t end = text.find('\n', from);
    return text.substr(0, from) + (end == std::string::npos ? "" : text.substr(end + 1));
}

// Line NUMBER of the trace with the lines ASIDE (numbers in the whole
// trace, in order) taken out, numbered in the whole trace.
size_t in_whole(size_t number, const std::vector<size_t> &aside)
{
    return std::accumulate(aside.begin(), aside.end(), number,
                           [](size_t n, size_t set) { return n + (set <= n ? 1 : 0); });
}

// Each "line N" in TEXT, N a number in the trace with the lines ASIDE
// (numbers in the whole trace, in order) taken out, numbered in the whole
// trace again.
std::string renumbered(const std::string &text, const std::vector<size_t> &aside)
{
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find("line ", from)) != std::string::npos;) {
        size_t digits = at + 5;
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            end++;
        }
        out += text.substr(from, digits - from);
        if (end == digits) {
            from = digits;
            continue;
        }
        out += std::to_string(in_whole(std::stoul(text.substr(digits, end - digits)), aside));
        from = end;
    }
    return out + text.substr(from);
}

// The trace judged against each rule on its own: a line not of the
// program's form breaks the rule of the lines, and the other rules are
// judged on the trace without it, so that one extra line costs one rule.
Verdict whole_trace(const std::string &program, const std::string &out, Observed &observed)
{
    Verdict first = trace_of(program, out, observed);
    std::vector<size_t> aside;  // the lines set aside, numbered in OUT
    std::string rest = out;
    Verdict at = first;
    for (int k = 0; !at.kept() && (at.aside > 0 || at.unended) && k < most_aside; k++) {
        if (at.unended) {
            rest += '\n';
        } else {
            size_t number = in_whole(at.aside, aside);
            rest = without_line(rest, at.aside);
            aside.insert(std::upper_bound(aside.begin(), aside.end(), number), number);
        }
        at = trace_of(program, rest, observed);
        if (!at.kept()) {
            add(first, broke(at.broken, renumbered(at.why, aside), renumbered(at.lines, aside)));
            for (const Verdict &other : at.others) {
                add(first, broke(other.broken, renumbered(other.why, aside), renumbered(other.lines, aside)));
            }
        }
    }
    if (at.kept()) {
        first.reached = every_rule;
    } else if (at.reached >= 0) {
        first.reached = at.reached;
    } else if (at.aside > 0 || at.unended) {
        first.reached = 0;  // line after line not of the program's form: nothing else can be told
        first.not_judged = "more than " + std::to_string(most_aside) + " of its lines are not the program's";
    } else {
        first.reached = at.broken;
        first.not_judged = "each run that checks it broke rule " + std::to_string(at.broken + 1) + " before";
    }
    return first;
}

}  // namespace

// Whether a run that broke the first rule ended before its trace was
// whole: stopped, killed, or ended by the scheduler in a deadlock or at a
// call or a spin it could not go past.
bool cut_short(const child::Result &result, const std::string *end)
{
    bool by_scheduler = result.status >= suite::status::deadlock && result.status <= suite::status::time_limit &&
                        result.status != suite::status::exit_status && result.status != suite::status::broken;
    // A status the record does not bear out is the program's own.
    if (end != nullptr && *end != "deadlock" && *end != "stalled" && *end != "unmodelled") {
        by_scheduler = false;
    }
    return result.hung || child::ran_away(result) || result.signal != 0 || by_scheduler;
}

Verdict check_run(const std::string &program, const child::Result &result, bool scheduled, Observed &observed,
                  const std::string *said_end)
{
    observed.runs++;
    Verdict end = ended_as(result, 0, scheduled, said_end);
    if (end.kept()) {
        return whole_trace(program, result.out, observed);
    }
    if (end.runaway) {
        end.reached = 1;
        end.not_judged = "the run was stopped before it could be";
        return end;
    }
    // The trace of a run that ended badly is judged too: a correct trace
    // before a hang keeps its rules. A trace cut short by the run's end
    // breaks no rule on that account; where it does not show one, the
    // rule is not judged by this run.
    Observed unused;
    Verdict trace = whole_trace(program, result.out, unused);
    bool cut = scheduled ? cut_short(result, said_end) : result.hung || result.signal != 0;
    if (!cut) {
        add(end, broke(trace.broken, trace.why, trace.lines));  // a kept trace adds none
        for (const Verdict &other : trace.others) {
            add(end, other);
        }
        end.reached = trace.reached;
        end.not_judged = trace.not_judged;
        return end;
    }
    int first_broken = trace.kept() ? trace.reached : trace.broken;
    for (const Verdict &other : trace.others) {
        first_broken = std::min(first_broken, other.broken);
    }
    end.reached = std::max(first_broken, 1);
    end.not_judged = "each run that checks it ended before its trace was whole (rule 1)";
    return end;
}

// ---- the cases -----------------------------------------------------------

Subject own(const std::string &name)
{
    return {.name = name, .path = child::program(name), .instrumented = child::instrumented(name)};
}

// ---- the placements ------------------------------------------------------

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
        env.emplace_back(suite::setting::faults_only, path.substr(path.rfind('/') + 1));
    }
    return env;
}

namespace {

// SUBJECT's executable at PATH under PLACEMENT, within SUBJECT's bounds. A
// scheduled run names its threads the same every time, as its replay
// does: its lines are the same in every check.
child::Options placed(const Subject &subject, const std::string &path, const child::Scheduling &placement)
{
    child::Options options = child::scheduled(path, placement);
    child::Options bounded = options_for(subject, path);
    options.timeout = bounded.timeout;
    options.max_output = bounded.max_output;
    options.max_processes = bounded.max_processes;
    options.fixed_addresses = placement.schedule != nullptr;
    return options;
}

}  // namespace

// A scheduled run of OPTIONS, and the record the scheduler leaves of it
// into RECORD (which tells its own ends from the program's).
child::Result run_recorded(child::Options options, std::string &record)
{
    std::string dir = child::make_temp_dir();
    options.env.emplace_back(suite::variable::record, dir + "/record");
    options.writable.push_back(dir);
    child::Result result = child::run(options);
    record = child::read_file(dir + "/record");
    child::remove_tree(dir);
    return result;
}

// A threaded program under one placement: on all processors, on one, with
// a call disturbed, or under the scheduler by seed.
Case threaded_case(const child::Scheduling &placement, std::string words, int runs, int quick)
{
    Case made{.name = placement.name,
              .words = std::move(words),
              .runs = runs,
              .quick = quick,
              .preload = placement.faults != nullptr || placement.schedule != nullptr,
              .faults = placement.faults != nullptr,
              .by_chance = placement.schedule == nullptr};
    made.once = [placement](const Subject &subject, int run, Observed &observed) {
        bool scheduled = placement.schedule != nullptr;
        std::string path = scheduled && !subject.instrumented.empty() ? subject.instrumented : subject.path;
        child::Options options = child::for_run(placed(subject, path, placement), placement, run);
        if (!scheduled) {
            return check_run(subject.name, child::run(options), false, observed);
        }
        std::string record;
        child::Result result = run_recorded(options, record);
        std::string end = record::end_of(record).text(suite::record::end);
        return check_run(subject.name, result, true, observed, &end);
    };
    if (placement.schedule != nullptr) {
        made.tell = [placement](const Subject &subject, int run, long line, const std::string &record) {
            std::string path = !subject.instrumented.empty() ? subject.instrumented : subject.path;
            child::Options options = child::for_run(placed(subject, path, placement), placement, run);
            options.env.insert(options.env.end(), {{suite::variable::record, record},
                                                   {suite::variable::record_steps, "1"},
                                                   {suite::variable::explain, "1"}});
            options.writable.push_back(record.substr(0, record.rfind('/')));
            child::Result told = child::run(options);
            story::add(told, record, line, true);
            return told;
        };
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

namespace {

// The calls a run's record counts, and a record without them as none.
Calls calls_of(const std::string &record)
{
    record::Run run = record::end_of(record);
    auto count = [&](const char *key) { return run.number(key); };
    return {count(suite::record::made),    count(suite::record::locks),     count(suite::record::waits),
            count(suite::record::signals), count(suite::record::sem_waits), count(suite::record::sem_posts)};
}

// What CALLS falls short of in WANTED, in words; empty when nothing.
std::string short_of(const Calls &calls, const Calls &wanted)
{
    std::string said;
    auto tell = [&](long had, long least, const char *what) {
        if (had < least) {
            said += (said.empty() ? "" : "; ") + std::to_string(had) + " " + what + " where it makes at least " +
                    std::to_string(least);
        }
    };
    if (calls.made != wanted.made) {
        said = "it made " + std::to_string(calls.made) + " thread" + (calls.made == 1 ? "" : "s") + " where it makes " +
               std::to_string(wanted.made);
    }
    tell(calls.locks, wanted.locks, "mutex locks");
    tell(calls.waits, wanted.waits, "condition waits");
    tell(calls.signals, wanted.signals, "condition signals");
    tell(calls.sem_waits, wanted.sem_waits, "semaphore waits");
    tell(calls.sem_posts, wanted.sem_posts, "semaphore posts");
    return said;
}

}  // namespace

void add_calls_rule(Program &program, std::string rule, const Calls &calls)
{
    std::vector<int> before(program.rules.size());
    std::iota(before.begin(), before.end(), 0);
    for (Case &c : program.cases) {
        if (c.checks.empty()) {
            c.checks = before;
        }
    }
    program.rules.push_back(std::move(rule));
    const int index = static_cast<int>(program.rules.size()) - 1;
    Case made{.name = "ItsThreadsAndCalls",
              .words = "under the scheduler, its threads and calls counted",
              .preload = true,
              .checks = {index}};
    made.once = [index, calls](const Subject &subject, int, Observed &) {
        std::string record;
        child::Result result =
            run_recorded(placed(subject, subject.path, {"ItsThreadsAndCalls", false, nullptr, "none"}), record);
        // Only a run that ended by itself has made all its calls.
        std::string end = record::end_of(record).text(suite::record::end);
        if (!ended_as(result, 0, true, &end).kept()) {
            Verdict unended;
            unended.reached = index;
            unended.not_judged = "its run did not end by itself (rule 1), so its calls could not all be counted";
            return unended;
        }
        std::string said = short_of(calls_of(record), calls);
        return said.empty() ? Verdict{} : broke(index, said);
    };
    made.replay = [](const Subject &subject, int) {
        return subject.schedule_tool + " " + subject.name + subject.schedule_args + " --no-preemption";
    };
    program.cases.push_back(made);
}

constexpr char ends_rule[] =
    "it ends by itself, with status 0 and nothing on standard error: no hang, no deadlock, no crash";

std::vector<std::string> with_ends(std::vector<std::string> rest)
{
    rest.insert(rest.begin(), ends_rule);
    return rest;
}

const std::vector<Program> &programs()
{
    static const std::vector<Program> all = [] {
        std::vector<Program> made;
        made.push_back(stockroom_program());
        made.push_back(muster_program());
        made.push_back(pairmeet_program());
        std::vector<Program> counters = counter_programs();
        made.insert(made.end(), std::make_move_iterator(counters.begin()), std::make_move_iterator(counters.end()));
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
