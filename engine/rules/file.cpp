// A teacher's assignment as a program of the checker's: each rule of its
// file judged on its own on every run of the ways that decide it, and a
// case for each way (seeds under the uniform choice or PCT, the search of
// every schedule, real runs).

#include "rules.hpp"

#include <regex.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "assignment.hpp"
#include "rules/parts.hpp"
#include "story.hpp"
#include "suite.hpp"
#include "trace.hpp"

namespace rules {

namespace {

using assignment::Assignment;
using assignment::Capture;
using assignment::Rule;
using assignment::Way;

// An extended regular expression, compiled once for a run's lines.
class Pattern {
public:
    // WHOLE: it must match the whole text, not a part.
    Pattern(const std::string &pattern, bool whole)
    {
        ok_ = regcomp(&compiled_, (whole ? "^(" + pattern + ")$" : pattern).c_str(), REG_EXTENDED) == 0;
    }
    ~Pattern()
    {
        if (ok_) {
            regfree(&compiled_);
        }
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    // Whether it matches TEXT, with the first group's text into GROUP. A
    // text with a nul byte in it matches nothing: the pattern would see it
    // cut there.
    bool matches(const std::string &text, std::string *group = nullptr)
    {
        regmatch_t found[2];
        if (!ok_ || text.find('\0') != std::string::npos || regexec(&compiled_, text.c_str(), 2, found, 0) != 0) {
            return false;
        }
        if (group != nullptr && found[1].rm_so >= 0) {
            *group =
                text.substr(static_cast<size_t>(found[1].rm_so), static_cast<size_t>(found[1].rm_eo - found[1].rm_so));
        }
        return true;
    }

private:
    regex_t compiled_{};
    bool ok_ = false;
};

// What one rule made of one run.
struct Outcome {
    enum class State { kept, broken, unjudged } state = State::kept;
    std::string why{};
    std::string lines{};
};

Outcome broken(std::string why, std::string lines = "")
{
    return {Outcome::State::broken, std::move(why), std::move(lines)};
}

Outcome unjudged(std::string why)
{
    return {Outcome::State::unjudged, std::move(why)};
}

// The numbers a capture takes from the lines, each with its line (from 1);
// BAD the first line whose number is no whole number, or 0.
struct Taken {
    std::vector<std::pair<size_t, long>> values;
    size_t bad = 0;
    std::string bad_text{};
};

Taken take(const Capture &capture, const std::vector<std::string> &rows)
{
    Pattern pattern(capture.pattern, false);
    Taken taken;
    for (size_t k = 0; k < rows.size(); k++) {
        std::string group;
        if (!pattern.matches(rows[k], &group)) {
            continue;
        }
        if (capture.take == Capture::Take::count) {
            taken.values.emplace_back(k + 1, 0);
            continue;
        }
        char *end = nullptr;
        errno = 0;
        long value = std::strtol(group.c_str(), &end, 10);
        if (group.empty() || *end != '\0' || errno == ERANGE || group.front() == ' ' || group.front() == '+') {
            if (taken.bad == 0) {
                taken.bad = k + 1;
                taken.bad_text = group;
            }
            continue;
        }
        taken.values.emplace_back(k + 1, value);
    }
    if (capture.take == Capture::Take::count) {
        taken.values = {{0, static_cast<long>(taken.values.size())}};
    } else if (capture.take == Capture::Take::first && taken.values.size() > 1) {
        taken.values.resize(1);
    } else if (capture.take == Capture::Take::last && taken.values.size() > 1) {
        taken.values.erase(taken.values.begin(), taken.values.end() - 1);
    }
    return taken;
}

const Capture *capture_of(const Assignment &a, const std::string &name)
{
    auto found = std::find_if(a.captures.begin(), a.captures.end(), [&](const Capture &c) { return c.name == name; });
    return found == a.captures.end() ? nullptr : &*found;
}

// A value as the rule names it, for a person: "the last balance".
std::string called(const Assignment &a, const std::string &name)
{
    const Capture *capture = capture_of(a, name);
    if (capture == nullptr) {
        return "the count of lines";
    }
    const char *how = capture->take == Capture::Take::first  ? "the first "
                      : capture->take == Capture::Take::last ? "the last "
                      : capture->take == Capture::Take::each ? ""
                                                             : "the count of ";
    return how + name;
}

// The value NAME takes on ROWS (line_count or a capture), or why none.
struct Value {
    std::vector<std::pair<size_t, long>> values;
    std::string missing{};  // why there is none to compare
    size_t at = 0;          // the line at fault, for the evidence
};

Value value_of(const Assignment &a, const std::string &name, const std::vector<std::string> &rows)
{
    const Capture *capture = capture_of(a, name);
    if (capture == nullptr) {
        return {{{0, static_cast<long>(rows.size())}}};
    }
    Taken taken = take(*capture, rows);
    if (taken.bad != 0) {
        return {{},
                "line " + std::to_string(taken.bad) + ": " + rules::quoted(taken.bad_text) + ", taken for " + name +
                    ", is no whole number",
                taken.bad};
    }
    if (taken.values.empty() && capture->take != Capture::Take::each) {
        return {{}, "no line matches the pattern of " + name};
    }
    return {taken.values};
}

std::string at_line(size_t line)
{
    return line == 0 ? "" : " (line " + std::to_string(line) + ")";
}

Outcome judge_value(const Assignment &a, const Rule &rule, const std::vector<std::string> &rows, bool cut)
{
    const Capture *capture = capture_of(a, rule.value);
    bool numbers_only = (!rule.equals || rule.equals->capture.empty()) && (!rule.min || rule.min->capture.empty()) &&
                        (!rule.max || rule.max->capture.empty());
    // Each number of a run cut short is still a number it wrote; any
    // other value may yet have changed.
    if (cut && !(capture != nullptr && capture->take == Capture::Take::each && numbers_only)) {
        return unjudged("the run ended before its output was whole");
    }
    Value value = value_of(a, rule.value, rows);
    if (!value.missing.empty()) {
        return broken(value.missing, excerpt(rows, value.at, value.at));
    }
    struct Limit {
        const std::optional<assignment::Bound> &bound;
        const char *words;
        bool (*holds)(long, long);
    };
    const Limit limits[] = {{rule.equals, "must equal", [](long v, long b) { return v == b; }},
                            {rule.min, "must be at least", [](long v, long b) { return v >= b; }},
                            {rule.max, "must be at most", [](long v, long b) { return v <= b; }}};
    for (const Limit &limit : limits) {
        if (!limit.bound) {
            continue;
        }
        long bound = limit.bound->number;
        size_t bound_at = 0;
        std::string bound_words = std::to_string(bound);
        if (!limit.bound->capture.empty()) {
            Value other = value_of(a, limit.bound->capture, rows);
            if (!other.missing.empty()) {
                return broken(other.missing, excerpt(rows, other.at, other.at));
            }
            bound = other.values.front().second;
            bound_at = other.values.front().first;
            bound_words = called(a, limit.bound->capture) + ", " + std::to_string(bound) + at_line(bound_at);
        }
        for (const auto &[line, number] : value.values) {
            if (!limit.holds(number, bound)) {
                std::string why = line == 0 ? "" : "line " + std::to_string(line) + ": ";
                why += called(a, rule.value) + " is " + std::to_string(number) + ", where it " + limit.words + " " +
                       bound_words;
                return broken(why, excerpt(rows, bound_at, bound_at) + excerpt(rows, line, line));
            }
        }
    }
    return {};
}

Outcome judge_lines(const Rule &rule, const std::string &out, bool cut)
{
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    Pattern pattern(rule.pattern, true);
    for (size_t k = 0; k < rows.size(); k++) {
        bool last = k + 1 == rows.size();
        if (pattern.matches(rows[k]) && !(last && unterminated && !cut)) {
            continue;
        }
        if (cut && last) {
            // The last line of a run cut short may be cut in the middle.
            return unjudged("the run ended before its last line was whole");
        }
        std::string what =
            pattern.matches(rows[k]) ? " has no newline at its end" : " does not match " + rules::quoted(rule.pattern);
        return broken("line " + std::to_string(k + 1) + what, excerpt(rows, k + 1, k + 1));
    }
    return {};
}

Outcome judge_output_file(const Rule &rule, const std::string &out)
{
    if (out == rule.expected) {
        return {};
    }
    std::vector<std::string> rows = trace::lines(out);
    std::vector<std::string> wanted = trace::lines(rule.expected);
    size_t k = 0;
    while (k < rows.size() && k < wanted.size() && rows[k] == wanted[k]) {
        k++;
    }
    if (k < rows.size() && k < wanted.size()) {
        return broken("line " + std::to_string(k + 1) + " is not line " + std::to_string(k + 1) + " of " +
                          rule.expected_file + ", " + rules::quoted(wanted[k]),
                      excerpt(rows, k + 1, k + 1));
    }
    if (k < wanted.size()) {
        return broken("the output ends after line " + std::to_string(k) + ", where " + rule.expected_file + " has " +
                      std::to_string(wanted.size()) + " lines");
    }
    if (k < rows.size()) {
        return broken("line " + std::to_string(k + 1) + " is past the end of " + rule.expected_file + ", which has " +
                          std::to_string(wanted.size()) + " lines",
                      excerpt(rows, k + 1, k + 1));
    }
    return broken("the output differs from " + rule.expected_file + " in its last newline");
}

// A fresh folder with FILES of the assignment's folder in it, each by its
// name alone.
std::string folder_with(const Assignment &a, const std::vector<std::string> &files)
{
    std::string dir = child::make_temp_dir();
    std::error_code failed;
    for (const std::string &file : files) {
        std::filesystem::copy_file(a.dir + "/" + file, dir + "/" + file.substr(file.rfind('/') + 1), failed);
    }
    return dir;
}

// A teacher's command, given OUT on its standard input, in a folder of its
// own with its files; in the sandbox, where the tools run the hand-ins in
// one.
Outcome judge_command(const Assignment &a, const Rule &rule, const std::string &out)
{
    std::string dir = folder_with(a, rule.files);
    child::Result checked = child::run({.program = "/bin/sh",
                                        .args = {"-c", rule.command},
                                        .cwd = dir,
                                        .input = out,
                                        .timeout = std::chrono::seconds(60),
                                        .max_output = 1L << 20,
                                        .max_processes = 64});
    child::remove_tree(dir);
    if (checked.unsandboxed) {
        return unjudged("no sandbox could be made for the teacher's command");
    }
    if (checked.status == 0 && !checked.hung) {
        return {};
    }
    std::vector<std::string> said = trace::lines(checked.out + checked.err);
    std::string first = said.empty() ? "" : ": " + said.front();
    std::string rest;
    for (size_t k = 1; k < said.size() && k < 4; k++) {
        rest += rules::quoted(said[k]) + "\n";
    }
    return broken("the check " + rule.command + " failed (" + ending(checked) + ")" + first, rest);
}

// The first lost update of a run, from its record's fields: who stored
// what over another thread's store, where.
std::string first_lost(const record::Run &run)
{
    const nlohmann::json &lost =
        run.end.is_object() ? run.end.value("lost_updates", nlohmann::json()) : nlohmann::json();
    if (!lost.is_array() || lost.empty() || !lost.front().is_object()) {
        return "a store wiped out what another thread had stored since its load";
    }
    const nlohmann::json &first = lost.front();
    std::string load = record::place(first.value("load", nlohmann::json()));
    std::string store = record::place(first.value("store", nlohmann::json()));
    return first.value("name", std::string("a thread")) + " loaded " + first.value("object", std::string("a place")) +
           (load.empty() ? "" : " at " + load) + " and stored it" + (store.empty() ? "" : " at " + store) +
           ", over what another thread had stored in between";
}

// How the scheduler ended a run, from its record.
Outcome judge_never(const Rule &rule, const child::Result &result, bool scheduled, const record::Run &run, bool cut)
{
    if (!scheduled) {
        return unjudged("only a run under the scheduler shows it");
    }
    std::string end = run.text(suite::record::end);
    std::string why = run.text(suite::record::why);
    for (const std::string &never : rule.never) {
        if (never == "deadlock" && result.status == suite::status::deadlock && end == "deadlock") {
            return broken("a deadlock: " + why);
        }
        if (never == "endless-spin" && result.status == suite::status::no_progress && end == "stalled") {
            return broken("no progress: " + why);
        }
        long lost = run.number(suite::record::lost);
        if (never == "lost-update" && lost > 0) {
            return broken("it lost " + std::to_string(lost) + (lost == 1 ? " update" : " updates") + ": " +
                          first_lost(run));
        }
    }
    if (cut && !(end == "deadlock" || end == "stalled")) {
        return unjudged("the run was stopped before it could show it");
    }
    // A build without the access points shows no load or store: no lost
    // update could have been seen.
    bool lost_asked = std::find(rule.never.begin(), rule.never.end(), "lost-update") != rule.never.end();
    if (lost_asked && run.number(suite::record::accesses) == 0) {
        return unjudged("the hand-in's copy with the access points, where a lost update shows, did not build");
    }
    return {};
}

// One run as every rule reads it: the run, whether the scheduler ran it,
// its record and the record's word for its end (none where it left none),
// and whether it ended before its output was whole.
struct Seen {
    const child::Result &result;
    bool scheduled;
    const record::Run &run;
    std::string end;
    bool cut = false;
    [[nodiscard]] const std::string *said_end() const { return run.end.is_null() ? nullptr : &end; }
};

Outcome judge_rule(const Assignment &a, const Rule &rule, const Seen &seen)
{
    const child::Result &result = seen.result;
    const bool scheduled = seen.scheduled;
    const bool cut = seen.cut;
    switch (rule.check) {
    case Rule::Check::ends: {
        child::Result quiet = result;
        if (rule.any_stderr) {
            quiet.err.clear();
        }
        Verdict ended = ended_as(quiet, rule.status, scheduled, seen.said_end());
        if (!ended.kept()) {
            return broken(ended.why, ended.lines);
        }
        if (rule.status != 0 && !rule.any_stderr && !result.err.empty()) {
            return broken("it wrote on standard error", first_lines(result.err, 3));
        }
        return {};
    }
    case Rule::Check::never:
        return judge_never(rule, result, scheduled, seen.run, cut);
    case Rule::Check::lines:
        return judge_lines(rule, result.out, cut);
    case Rule::Check::output:
        if (cut) {
            return unjudged("the run ended before its output was whole");
        }
        return Pattern(rule.pattern, true).matches(result.out)
                   ? Outcome{}
                   : broken("the output does not match " + rules::quoted(rule.pattern), first_lines(result.out, 4));
    case Rule::Check::output_file:
        return cut ? unjudged("the run ended before its output was whole") : judge_output_file(rule, result.out);
    case Rule::Check::value:
        return judge_value(a, rule, trace::lines(result.out), cut);
    case Rule::Check::command:
        return cut && !rule.partial ? unjudged("the run ended before its output was whole")
                                    : judge_command(a, rule, result.out);
    }
    return {};
}

// The rules way WAY decides, as indices into the assignment's rules; every
// rule for -1.
std::vector<int> decided_by(const Assignment &a, int way)
{
    std::vector<int> chosen;
    for (size_t k = 0; k < a.rules.size(); k++) {
        const std::vector<int> &ways = a.rules[k].ways;
        if (way < 0 || std::find(ways.begin(), ways.end(), way) != ways.end()) {
            chosen.push_back(static_cast<int>(k));
        }
    }
    return chosen;
}

// One run judged by RULES, each on its own: the first broken, the others
// broken after it, and those the run could not judge.
Verdict judged(const Assignment &a, const std::vector<int> &chosen, const child::Result &result, bool scheduled,
               const record::Run &run)
{
    Verdict found;
    Seen seen{result, scheduled, run, run.text(suite::record::end)};
    seen.cut =
        (scheduled ? cut_short(result, seen.said_end()) : result.hung || result.signal != 0) || child::ran_away(result);
    Verdict ended = ended_as(result, 0, scheduled, seen.said_end());
    for (int k : chosen) {
        Outcome outcome = judge_rule(a, a.rules[static_cast<size_t>(k)], seen);
        if (outcome.state == Outcome::State::broken) {
            add(found, broke(k, outcome.why, outcome.lines));
        } else if (outcome.state == Outcome::State::unjudged) {
            found.unjudged.push_back(k);
            found.not_judged = found.not_judged.empty() ? outcome.why : found.not_judged;
        }
    }
    found.reached = every_rule;
    found.stopped = ended.stopped;
    found.runaway = ended.runaway;
    return found;
}

// ---- running a hand-in -----------------------------------------------------

// A fresh working folder for one run, with the assignment's files in it.
std::string working_folder(const Assignment &a)
{
    return folder_with(a, a.files);
}

// The hand-in at PATH run as the assignment runs it, in CWD.
child::Options run_options(const Assignment &a, const Subject &subject, const std::string &path, const std::string &cwd)
{
    child::Options options = options_for(subject, path);
    options.args.insert(options.args.end(), a.args.begin(), a.args.end());
    options.input = a.input;
    options.cwd = cwd;
    return options;
}

// The hand-in's build for the scheduled runs: with the access points where
// it has them.
std::string scheduled_path(const Subject &subject)
{
    return subject.instrumented.empty() ? subject.path : subject.instrumented;
}

// How many steps the hand-in makes under the scheduler without
// preemption, run as the assignment runs it: what PCT draws its change
// points from. Counted once for each build.
long steps_of(const Assignment &a, const Subject &subject)
{
    std::string cwd = working_folder(a);
    long steps = child::steps_of(run_options(a, subject, scheduled_path(subject), cwd));
    child::remove_tree(cwd);
    return steps;
}

// The scheduler's settings for a run of WAY, seed or schedule string aside.
void schedule_env(const Assignment &a, const Subject &subject, const Way &way, child::Options &options)
{
    options.env.emplace_back("LD_PRELOAD", child::scheduler_library());
    if (way.kind == Way::Kind::pct) {
        options.env.insert(options.env.end(), {{suite::variable::schedule, "pct"},
                                               {suite::variable::pct_depth, std::to_string(way.depth)},
                                               {suite::variable::pct_steps, std::to_string(steps_of(a, subject))}});
    } else {
        options.env.emplace_back(suite::variable::schedule, way.kind == Way::Kind::all ? "replay" : "random");
    }
    options.env.emplace_back(suite::variable::spurious, way.spurious ? "1" : "0");
    if (way.tso) {
        options.env.emplace_back(suite::variable::memory, "tso");
    }
    options.fixed_addresses = true;
}

// The run of WAY that VALUE names (a seed, or a search's schedule string),
// as the scheduler made it; with TOLD, every step kept in the record there
// and the story told from output line LINE.
child::Result scheduled_run(const Assignment &a, const Subject &subject, const Way &way, const std::string &value,
                            std::string &record, const std::string &told = "", long line = 0)
{
    std::string cwd = working_folder(a);
    child::Options options = run_options(a, subject, scheduled_path(subject), cwd);
    schedule_env(a, subject, way, options);
    options.env.emplace_back(way.kind == Way::Kind::all ? suite::variable::replay : suite::variable::seed, value);
    child::Result result;
    if (told.empty()) {
        result = run_recorded(options, record);
    } else {
        options.env.insert(
            options.env.end(),
            {{suite::variable::record, told}, {suite::variable::record_steps, "1"}, {suite::variable::explain, "1"}});
        options.writable.push_back(told.substr(0, told.rfind('/')));
        result = child::run(options);
        story::add(result, told, line, true);
        record = child::read_file(told);
    }
    child::remove_tree(cwd);
    return result;
}

std::string way_words(const Way &way)
{
    std::string words;
    switch (way.kind) {
    case Way::Kind::seeds:
        words = "under the scheduler, a uniform choice";
        break;
    case Way::Kind::pct:
        words = "under the scheduler, PCT " + std::to_string(way.depth);
        break;
    case Way::Kind::all:
        words = "the search of every schedule within " + std::to_string(way.preemptions) + " preemption" +
                (way.preemptions == 1 ? "" : "s") + ", under the scheduler";
        break;
    case Way::Kind::real:
        return way.one_processor ? "pinned to one processor" : "on all processors";
    }
    return words + (way.spurious ? ", spurious wake-ups" : "") + (way.tso ? ", store buffers" : "");
}

// The rules file and the files it names, copied below DIR as they stand
// below the rules file, for the search to read in its sandbox; the copy's
// path.
std::string rules_copy(const Assignment &a, const std::string &dir)
{
    std::error_code failed;
    std::string top = dir + "/rules";
    std::filesystem::create_directories(top, failed);
    std::string copy = top + "/" + a.path.substr(a.path.rfind('/') + 1);
    std::filesystem::copy_file(a.path, copy, failed);
    for (const std::string &file : assignment::named_files(a)) {
        std::filesystem::path to = std::filesystem::path(top) / file;
        std::filesystem::create_directories(to.parent_path(), failed);
        std::filesystem::copy_file(a.dir + "/" + file, to, failed);
    }
    return copy;
}

// Every rule of CHOSEN left unjudged by one run, for WHY.
Verdict none_judged(const std::vector<int> &chosen, std::string why)
{
    Verdict verdict;
    verdict.unjudged = chosen;
    verdict.not_judged = std::move(why);
    verdict.reached = every_rule;
    return verdict;
}

// The search of every schedule of WAY: the explorer, in the sandbox as a
// whole, judging each run by the rules the way decides (CHOSEN); its simplest
// failing run, where it found one, made again and judged here. Its
// schedule string into FOUND, for the replay and the page.
Verdict search(const Assignment &a, int way_index, const std::vector<int> &chosen, const Subject &subject,
               std::string &found)
{
    const Way &way = a.ways[static_cast<size_t>(way_index)];
    std::string dir = child::make_temp_dir();
    std::string rules = rules_copy(a, dir);
    std::string cwd = working_folder(a);
    // The library and the program by their own paths, not through the
    // links of the hand-in's folder, which the sandbox does not show.
    std::error_code failed;
    std::string library = std::filesystem::canonical(child::scheduler_library(), failed).string();
    std::string program = std::filesystem::canonical(scheduled_path(subject), failed).string();
    std::vector<std::string> args = {"--library",     library,
                                     "--rules",       rules,
                                     "--way",         way.name,
                                     "--preemptions", std::to_string(way.preemptions),
                                     "--time",        std::to_string(way.time),
                                     "--timeout",     std::to_string(a.timeout),
                                     "--jobs",        "1",
                                     "--record",      dir + "/found"};
    if (way.tso) {
        args.insert(args.end(), {"--memory", "tso"});
    }
    args.emplace_back("--");
    args.push_back(program);
    args.insert(args.end(), a.args.begin(), a.args.end());
    child::Result searched = child::run({.program = child::own_dir() + "/explorer",
                                         .args = args,
                                         .cwd = cwd,
                                         .timeout = std::chrono::seconds(way.time + a.timeout + 30),
                                         .max_output = subject.max_output,
                                         .max_processes = std::max(subject.max_processes, 64) * 2,
                                         .writable = {dir},
                                         .readable = {program, library}});
    std::string record = child::read_file(dir + "/found");
    child::remove_tree(cwd);
    child::remove_tree(dir);
    record::Run told = record::of(record);
    found = told.header.is_object() ? told.text(suite::record::schedule) : "";
    if (!found.empty()) {
        std::string again;
        child::Result result = scheduled_run(a, subject, way, found, again);
        Verdict verdict = judged(a, chosen, result, true, record::end_of(again));
        if (verdict.kept()) {
            return none_judged(chosen, "the search stopped at a run that broke none of the rules it decides");
        }
        return verdict;
    }
    if (searched.status == 0 && !searched.hung) {
        Verdict kept;
        kept.reached = every_rule;
        return kept;
    }
    if (searched.status == suite::status::time_limit || searched.hung) {
        return none_judged(chosen,
                           "the search of every schedule did not end within its " + std::to_string(way.time) + " s");
    }
    std::vector<std::string> said = trace::lines(searched.err.empty() ? searched.out : searched.err);
    return none_judged(chosen, "the search of every schedule could not run the hand-in" +
                                   (said.empty() ? ": " + ending(searched) : ": " + said.back()));
}

// The case of one way.
Case way_case(const std::shared_ptr<const Assignment> &a, int index)
{
    const Way &way = a->ways[static_cast<size_t>(index)];
    bool scheduled = way.kind != Way::Kind::real;
    Case made{.name = way.name,
              .words = way_words(way),
              .runs = way.kind == Way::Kind::all ? 1 : way.runs,
              .quick = way.kind == Way::Kind::all ? 1 : way.runs,
              .preload = scheduled,
              .checks = decided_by(*a, index),
              .by_chance = !scheduled,
              .search = way.kind == Way::Kind::all};
    auto schedule = std::make_shared<std::string>();  // what the search found, for its replay and page
    made.once = [a, index, schedule, scheduled, chosen = made.checks](const Subject &subject, int run,
                                                                      Observed &observed) {
        observed.runs++;
        const Way &way = a->ways[static_cast<size_t>(index)];
        if (way.kind == Way::Kind::all) {
            return search(*a, index, chosen, subject, *schedule);
        }
        if (!scheduled) {
            std::string cwd = working_folder(*a);
            child::Options options = run_options(*a, subject, subject.path, cwd);
            options.pinned = way.one_processor;
            child::Result result = child::run(options);
            child::remove_tree(cwd);
            return judged(*a, chosen, result, false, record::Run{});
        }
        std::string record;
        child::Result result = scheduled_run(*a, subject, way, std::to_string(run + 1), record);
        return judged(*a, chosen, result, true, record::end_of(record));
    };
    if (!scheduled) {
        return made;
    }
    auto value = [a, index, schedule](int run) {
        return a->ways[static_cast<size_t>(index)].kind == Way::Kind::all ? *schedule : std::to_string(run + 1);
    };
    made.replay = [a, index, value](const Subject &subject, int run) {
        return subject.schedule_tool + subject.schedule_args + " " + a->ways[static_cast<size_t>(index)].name + " " +
               value(run);
    };
    made.tell = [a, index, value](const Subject &subject, int run, long line, const std::string &told) {
        std::string record;
        return scheduled_run(*a, subject, a->ways[static_cast<size_t>(index)], value(run), record, told, line);
    };
    return made;
}

}  // namespace

Program program_of(const Assignment &a, int way)
{
    auto kept = std::make_shared<const Assignment>(a);
    Program program;
    program.name = a.name;
    for (const Rule &rule : a.rules) {
        program.rules.push_back(rule.name);
    }
    for (size_t k = 0; k < a.ways.size(); k++) {
        program.cases.push_back(way_case(kept, static_cast<int>(k)));
    }
    std::vector<int> chosen = decided_by(a, way);
    program.check = [kept, chosen](const child::Result &result, bool scheduled, const record::Run &run) {
        return judged(*kept, chosen, result, scheduled, run);
    };
    return program;
}

std::vector<double> points_of(const Assignment &a)
{
    std::vector<double> points;
    std::transform(a.rules.begin(), a.rules.end(), std::back_inserter(points), [](const Rule &r) { return r.points; });
    return points;
}

bool replay_of(const Assignment &a, const Subject &subject, const std::string &way, const std::string &value,
               const std::string &record, long line, child::Result &result)
{
    auto found = std::find_if(a.ways.begin(), a.ways.end(), [&](const Way &w) { return w.name == way; });
    if (found == a.ways.end() || found->kind == Way::Kind::real) {
        return false;
    }
    if (found->kind != Way::Kind::all) {
        char *end = nullptr;
        long seed = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || seed < 1 || seed > INT_MAX) {
            return false;
        }
    }
    std::string kept;
    result = scheduled_run(a, subject, *found, value, kept, record, line);
    return true;
}

}  // namespace rules
