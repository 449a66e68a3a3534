// What the files of each family's rules share, and what each hands to the
// list of programs in rules.cpp. Not for use outside the rules.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "child.hpp"
#include "rules.hpp"

namespace rules {

// ---- evidence (rules.cpp) --------------------------------------------------

// TEXT in double quotes.
std::string quoted(const std::string &text);
// Lines FROM to TO (from 1) of ROWS, each as `line N: "..."`.
std::string excerpt(const std::vector<std::string> &rows, size_t from, size_t to);
// The first, or the last, few lines of a text, each quoted.
std::string first_lines(const std::string &text, size_t most = 4);
std::string last_lines(const std::string &text, size_t most = 4);
// A verdict breaking RULE.
Verdict broke(int rule, std::string why, std::string lines = "");
// FOUND with NEXT's breach added, where a trace's reader goes on after one
// to judge the other rules: the first breach of each rule, in the order
// found. A reader that judged every rule so says with `every_rule`.
void add(Verdict &found, Verdict next);
// A short account of how a run ended, and of what WHO wrote and said, for
// the evidence of an exchange.
std::string ending(const child::Result &result);
std::string account(const char *who, const child::Result &result);

// Whether a run ended before its output was whole: stopped, killed, or
// ended by the scheduler (in a deadlock, at a call or a spin it could not
// go past), as END, the record's word for its end, bears out.
bool cut_short(const child::Result &result, const std::string *end);

// ---- the placements (rules.cpp) --------------------------------------------

// Options for running SUBJECT: its executable, through its wrapper if any,
// within its bounds.
child::Options options_for(const Subject &subject, const std::string &path);
// The fault library preloaded into SUBJECT's run, with these calls
// disturbed; through a wrapper, in the program alone.
std::vector<std::pair<std::string, std::string>> faults_for(const Subject &subject, const std::string &path,
                                                            const std::string &calls);
// A scheduled run of OPTIONS, and the record the scheduler leaves of it
// into RECORD (which tells its own ends from the program's), in a folder
// the run may write.
child::Result run_recorded(child::Options options, std::string &record);
// A threaded program under one placement, and every placement a threaded
// program is checked under.
Case threaded_case(const child::Scheduling &placement, std::string words, int runs, int quick);
std::vector<Case> threaded_cases(int scheduled_runs, int scheduled_quick, bool spurious_first);
// The rules of a program, after the first: that it ends by itself.
std::vector<std::string> with_ends(std::vector<std::string> rest);

// What a threaded program's text makes and calls, as the scheduler's
// record counts it in a run without preemption: the threads it makes, and
// at least so many of each call.
struct Calls {
    long made = 0;
    long locks = 0;
    long waits = 0;
    long signals = 0;
    long sem_waits = 0;
    long sem_posts = 0;
};
// PROGRAM's last rule, RULE: that it makes its threads and calls as CALLS
// says, judged by a case of its own; the other cases judge the rules
// before it. A trace printed with no threads behind it keeps every other
// rule, and breaks this one.
void add_calls_rule(Program &program, std::string rule, const Calls &calls);

// ---- each family's programs --------------------------------------------------

Program stockroom_program();                                       // rules/buffer.cpp
Program muster_program();                                          // rules/rendezvous.cpp
Program pairmeet_program();                                        // rules/rendezvous.cpp
std::vector<Program> counter_programs();                           // rules/counters.cpp
Program letterflow_program();                                      // rules/pipes.cpp
Program fifo_program(const char *name);                            // rules/pipes.cpp
Verdict letterflow_output(const std::string &out, bool buffered);  // rules/pipes.cpp

}  // namespace rules
