// How a run ended. The scheduler's record says how the model ended the run
// (a deadlock, a call it cannot model, no progress); a status the program
// gave itself is the program's, whatever its number, and a signal is read
// from the wait status, never guessed from a number above 128.

#include "judge.hpp"
#include "record.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rules.hpp"
#include "story.hpp"
#include "trace.hpp"

namespace judge {

namespace {

std::string plural(long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The first line of TEXT that KEEP keeps, or an empty one.
template <typename Keep>
std::string first_line(const std::string &text, Keep keep)
{
    std::vector<std::string> rows = trace::lines(text);
    auto found = std::find_if(rows.begin(), rows.end(), keep);
    return found == rows.end() ? "" : *found;
}

// The program's own first line on standard error, not the scheduler's.
std::string own_first_line(const std::string &err)
{
    return first_line(err,
                      [](const std::string &row) { return !row.starts_with("schedule: ") && !row.starts_with("  "); });
}

// The program's own standard error: the story --explain adds is the
// scheduler's.
std::string own_err(const std::string &err)
{
    size_t story = err.find("schedule: the story of this run");
    return story == std::string::npos ? err : err.substr(0, story);
}

std::string check_failed(const std::string &check, const std::string &out)
{
    std::string dir = child::make_temp_dir();
    std::string file = dir + "/out";
    if (std::FILE *into = std::fopen(file.c_str(), "w"); into != nullptr) {
        std::fwrite(out.data(), 1, out.size(), into);
        std::fclose(into);
    }
    // The whole command line, as a shell reads it, its input the output.
    child::Result checked = child::run(
        {.program = "/bin/sh", .args = {"-c", "exec <\"$0\"\n" + check, file}, .timeout = std::chrono::seconds(60)});
    child::remove_tree(dir);
    if (checked.status == 0) {
        return "";
    }
    std::string first = (checked.out + checked.err).substr(0, (checked.out + checked.err).find('\n'));
    return first.empty() ? "the check ended with " + (checked.signal != 0 ? std::string("a signal")
                                                                          : "status " + std::to_string(checked.status))
                         : first;
}

// What a run showed, besides its rules: as the program's rules tell it,
// or how many lines it wrote.
std::string shown(const rules::Program *program, const std::string &out)
{
    std::vector<std::string> rows = trace::lines(out);
    return program != nullptr && program->shown ? program->shown(rows) : std::to_string(rows.size()) + " lines";
}

}  // namespace

Verdict of(const Settings &settings, const child::Result &result, const std::string &record)
{
    record::Run run = record::end_of(record);
    std::string end = run.text(suite::record::end);
    // How the scheduler ended the run, in its words, from the record:
    // never read from its sentences on standard error.
    std::string why = run.text(suite::record::why);
    if (end == "misfit" || end == "foreign") {
        // Not a run of the schedule asked for: no verdict on the program.
        return {wrong_schedule, "misfit", "the schedule " + why};
    }
    if (result.hung) {
        return {time_limit, "timeout", "STOPPED after " + std::to_string(settings.timeout) + " s"};
    }
    if (result.signal != 0) {
        std::string failed =
            first_line(result.err, [](const std::string &row) { return row.find("Assertion") != std::string::npos; });
        if (result.signal == SIGABRT && !failed.empty()) {
            return {assertion, "assertion", "ASSERTION: " + failed};
        }
        return {crash, "crash", std::string("CRASH: killed by SIG") + sigabbrev_np(result.signal)};
    }
    if (result.status == deadlock && end == "deadlock") {
        return {deadlock, "deadlock", "DEADLOCK: " + story::deadlock_why(run)};
    }
    if (result.status == refused && end == "unmodelled") {
        return {refused, "refused", "REFUSED: " + why};
    }
    if (result.status == no_progress && end == "stalled") {
        return {no_progress, "busy-wait", "NO PROGRESS: " + why};
    }
    std::string line = "status 0";
    const rules::Program *program = settings.program;
    if (program == nullptr && !settings.name.empty()) {
        program = rules::find(settings.name);
    }
    if (program != nullptr) {
        child::Result own = result;
        own.err = own_err(result.err);
        rules::Observed observed;
        rules::Verdict verdict = program->check ? program->check(own, true, run)
                                                : rules::check_run(program->name, own, true, observed, &end);
        if (!verdict.kept()) {
            // "line 109: a deposit right after the buffer was full"
            long at = verdict.why.starts_with("line ") ? std::strtol(verdict.why.c_str() + 5, nullptr, 10) : 0;
            return {broken, "check",
                    "BROKEN rule " + std::to_string(verdict.broken + 1) + " (" + program->rules[verdict.broken] +
                        "): " + verdict.why,
                    at};
        }
        line = shown(program, result.out);
        if (program->check) {
            // Its own rules say what a run may show: a lost update breaks
            // one of them, or none.
            return {0, "ok", line};
        }
    } else if (result.status != 0) {
        std::string said = own_first_line(result.err);
        return {exit_status, "exit",
                "EXIT STATUS " + std::to_string(result.status) + (said.empty() ? "" : ": " + said)};
    }
    if (!settings.check.empty()) {
        std::string failed = check_failed(settings.check, result.out);
        if (!failed.empty()) {
            return {broken, "check", "CHECK FAILED: " + failed};
        }
    }
    long lost = run.number(suite::record::lost);
    if (lost > 0) {
        // What the lost updates wiped out, and, where every store to those
        // places followed its thread's load, how far short the values end:
        // the increments lost, where each store added one.
        long wiped = run.number(suite::record::wiped);
        long shortfall = run.number(suite::record::shortfall);
        bool increments = run.flag(suite::record::increments);
        std::string how = lost == 1 ? "a store wiped out " : "their stores wiped out ";
        how += wiped > 0 ? plural(wiped, "store", "stores") + " by other threads" : "what another thread had stored";
        if (shortfall > 0) {
            how += increments ? "; " + plural(shortfall, "increment", "increments") + " lost in all"
                              : "; the value ends " + std::to_string(shortfall) + " short of what the threads added";
        }
        return {broken, "lost", "LOST UPDATE: it lost " + plural(lost, "update", "updates") + ": " + how};
    }
    return {0, "ok", line};
}

}  // namespace judge
