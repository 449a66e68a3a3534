// What each program guarantees, in plain words, and the ways of running it
// that check it: the one place the tests and tools/check both take their
// checks from.
//
// A program has a list of rules and a list of cases. A case runs the
// program once in some way (on all processors, under the scheduler with a
// seed, through a pipe to a peer, with a call made to fail...) and returns
// a verdict: every rule kept, or the first rule the run broke, why, and the
// lines that show it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "child.hpp"
#include "record.hpp"

namespace assignment {
struct Assignment;
}

namespace rules {

struct Verdict {
    int broken = -1;       // the rule broken, an index into the program's rules; -1: none
    std::string why;       // what broke it, in a few words
    std::string lines;     // the lines of the run that show it, one a line, quoted
    bool stopped = false;  // the run had to be stopped: it hung or ran wild
    bool runaway = false;  // stopped for running wild (see child::ran_away): not a run to replay by hand
    // What a trace's reader says of a line that is not of the program's
    // form: its number (from 1), so that the other rules can be judged on
    // the trace without it; or that the last line only lacks its newline.
    size_t aside = 0;
    bool unended = false;
    // Where the run was judged against each rule on its own (check_run):
    // the further rules it broke, and how many rules it judged. Rules from
    // `reached` on were not judged by this run (for `not_judged`), except
    // those it broke. -1: the run judged the rules before `broken` alone.
    std::vector<Verdict> others{};
    int reached = -1;
    std::string not_judged{};
    // Rules before `reached` this run could not judge all the same (a
    // teacher's rules are each judged on their own): for `not_judged`.
    std::vector<int> unjudged{};
    [[nodiscard]] bool kept() const { return broken < 0; }
};

// `reached` for a run that judged every rule.
constexpr int every_rule = 1 << 20;

// What is checked: a program's executable (a build of the tree's source or
// of another file), and how its runs are made.
struct Subject {
    std::string name;  // which program it is: "stockroom"
    std::string path;  // the executable under check
    // The same source built with the access points, for the scheduled
    // cases; empty when there is none (the plain build is scheduled then).
    std::string instrumented{};
    // A command that each run of the suite's programs goes through (valgrind
    // and its options, say); empty for none.
    std::vector<std::string> wrapper{};
    std::chrono::milliseconds timeout{child::default_timeout()};
    // Bounds for a program that runs wild (see child::Options); 0 for none.
    long max_output = 0;
    int max_processes = 0;
    // How a scheduled run is replayed by hand: this command, then the
    // program's name and `schedule_args`, then the run's seed and policy.
    std::string schedule_tool = "tools/schedule";
    std::string schedule_args{};
};

// The subject for the tree's own build of a program.
Subject own(const std::string &name);

// What the tests report having seen over many runs.
struct Observed {
    int runs = 0;
    int full = 0;        // stockroom: runs that reached a full buffer
    int empty = 0;       // stockroom: runs that found it empty before the end
    int short_runs = 0;  // the counters: runs whose largest report fell short
    long lost = 0;       // the counters: increments lost for certain, in all
};

struct Case {
    std::string name;           // for a test's name: "AllProcessors"
    std::string words;          // for a person: "real runs on all processors"
    int runs = 1;               // how many runs the tests make (child::runs scales the repeated ones)
    int quick = 1;              // how many tools/check makes by default
    bool preload = false;       // needs a preloaded library (the fault library, the scheduler)
    bool faults = false;        // needs the fault library
    std::vector<int> checks{};  // the rules a run of it checks; empty for all
    // Real runs of threads: their interleaving is the machine's, differs
    // from run to run and cannot be replayed. What they show is told, but
    // a rule's verdict never rests on them alone.
    bool by_chance = false;
    // The search of every schedule: one run of the checker's, which tells
    // the simplest of the schedules that failed.
    bool search = false;
    std::function<Verdict(const Subject &, int run, Observed &)> once{};
    // The command that replays run RUN exactly, where the scheduler chose
    // its interleaving; empty otherwise.
    std::function<std::string(const Subject &, int run)> replay = nullptr;
    // Run RUN again, where the scheduler chose it, to be told: every step
    // kept in the record at RECORD (in a folder the run may write), its
    // story told from output line LINE (0: none); empty otherwise.
    std::function<child::Result(const Subject &, int run, long line, const std::string &record)> tell = nullptr;
};

// A blocking call made in one of a program's functions, and the object it
// waits on there: "pthread_cond_wait" in "deposer" waits on "libre".
struct Blocking {
    std::string call;
    std::string function;
    std::string object;
};

struct Program {
    std::string name;
    std::vector<std::string> rules;
    std::vector<Case> cases;
    // What a run that kept every rule showed, for its verdict line ("buffer
    // full 3 times, empty twice before the end"), from its output's lines;
    // none: how many lines it wrote.
    std::function<std::string(const std::vector<std::string> &rows)> shown{};
    // What a run's lines show, as the demonstration sums it up ("200
    // deposits, 200 withdrawals, buffer full twice, ..."), whatever rule
    // they keep or break; none: nothing to sum up.
    std::function<std::string(const std::vector<std::string> &rows)> summary{};
    // How much of what the demonstration looks for a run's lines show, for
    // it to pick the run it prints: stockroom's buffer both full and empty
    // before the end (1, or 0), a counter's increments lost; none: nothing
    // to look for.
    std::function<long(const std::vector<std::string> &rows)> weight{};
    // What the timelines need to know of the program's functions: its
    // thread bodies, and what each blocking call made in one of its
    // functions waits on.
    std::vector<std::string> bodies{};
    std::vector<Blocking> blocking{};
    // How one run is judged, where the program's rules are not the
    // suite's own (a teacher's assignment): the run as the helper returns
    // it, whether the scheduler ran it, and its record. None: check_run.
    std::function<Verdict(const child::Result &, bool scheduled, const record::Run &)> check{};
};

// A teacher's assignment as a program: its rules, each with its points, and
// a case for each of its ways of running a hand-in (see assignment.hpp).
// The subject's `schedule_tool` and `schedule_args` then begin the command
// that replays a run, which the way's name and the run's seed (or, for the
// search of every schedule, its schedule string) end.
// With WAY, an index into its ways, each run is judged by the rules that
// way decides alone: what the search of every schedule fails a run on.
Program program_of(const assignment::Assignment &a, int way = -1);
// The points of each of its rules.
std::vector<double> points_of(const assignment::Assignment &a);
// One run of an assignment's hand-in made again, as the way called WAY
// made it: VALUE is the run's seed, or the schedule string of a search's
// run. With RECORD, every step is kept there, and the story is told from
// output line LINE. False where no such way or run is.
bool replay_of(const assignment::Assignment &a, const Subject &subject, const std::string &way,
               const std::string &value, const std::string &record, long line, child::Result &result);

// The Nth word of a line, separated by blanks (from 1), or "".
std::string word_of(const std::string &line, size_t n);
// The last word of a line, or "".
std::string last_word(const std::string &line);
// "once", or "N times".
std::string times(long n);

// Every program of the suite, and one by name (nullptr for none).
const std::vector<Program> &programs();
const Program *find(const std::string &name);

// One run's output checked against the program's rules: the threaded
// programs and letterflow. Given the run as the helper returns it;
// `scheduled` says whether the suite's scheduler ran it.
// END is what the scheduler's record says of the run's end ("deadlock",
// "stalled", ...), where the run left one: a status that the scheduler
// ends a run with is the scheduler's only when its record says so, and
// the program's own otherwise. Without END such a status is taken as the
// scheduler's.
Verdict check_run(const std::string &program, const child::Result &result, bool scheduled, Observed &observed,
                  const std::string *end = nullptr);

// The verdict for how a run ended: by itself, with EXPECTED as its status
// and nothing on standard error, or else how it did end. Always rule 0.
Verdict ended_as(const child::Result &result, int expected, bool scheduled, const std::string *end = nullptr);

// The largest report tallyloose gives under the scheduler's round robin
// of every N shared accesses, computed from N alone by a model of that
// policy run on the counter's own accesses.
int round_robin_largest(int every);

// The report lines of the counters, and the stockroom trace checked alone:
// for the tests of the checkers themselves.
Verdict stockroom_trace(const std::string &out, Observed &observed);
Verdict muster_trace(const std::string &out);
Verdict pairmeet_trace(const std::string &out);
Verdict counter_trace(const std::string &program, const std::string &out, Observed &observed);

}  // namespace rules
