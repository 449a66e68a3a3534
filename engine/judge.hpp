// How a run under the scheduler ended, judged in one place: every mode of
// tools/schedule (a seed, a series of seeds, a round robin, a replay,
// every schedule), tools/check, tools/try-mistake and the tests take
// their verdict from here. A run gives one status and one line, whichever
// way it was asked for.
#pragma once

#include <string>

#include "child.hpp"
#include "suite.hpp"

namespace rules {
struct Program;
}

namespace judge {

// The statuses by name (deadlock, refused, crash, assertion, exit_status,
// broken, no_progress, time_limit), as suite.txt gives them.
using namespace suite::status;
// A replayed schedule that is not one of the program's runs: wrong use.
constexpr int wrong_schedule = 2;

struct Settings {
    std::string name{};  // one of the suite's programs, checked against its rules; empty for any other
    // A program's rules that are not the suite's own (a teacher's
    // assignment), checked in place of NAME's; nullptr for none.
    const rules::Program *program = nullptr;
    std::string check{};  // a shell command line given the run's output on its standard input; empty for none
    long timeout = 60;    // seconds a run had before it was stopped
};

struct Verdict {
    int status = 0;
    std::string kind = "ok";  // ok deadlock refused crash assertion exit check lost busy-wait timeout misfit
    std::string line;         // "DEADLOCK: main waits on mutex m; ...", or what a kept run showed
    long at = 0;              // the line of output that broke a rule (from 1), where the rule names one; else 0
    [[nodiscard]] bool kept() const { return status == 0; }
};

// RESULT is the run as the helper returns it, RECORD the scheduler's record
// of it (empty when it wrote none).
Verdict of(const Settings &settings, const child::Result &result, const std::string &record);

}  // namespace judge
