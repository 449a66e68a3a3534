// The page of a run: one HTML file, its styles, script and data inline,
// that steps through the run's record in a browser (see docs/viewer.md). A
// column for each thread, a row for each step, the steps the story names
// marked, and beside them the state of every object at the step chosen,
// the output up to it and the source around its line. The page asks for
// nothing from a network or a file: its policy forbids it.
#pragma once

#include <string>
#include <vector>

#include "judge.hpp"

namespace page {

struct Run {
    std::string program;                   // its name, where its record has none
    std::string record;                    // the path of the run's record, every step kept
    std::string output;                    // what the run wrote on its standard output
    judge::Verdict verdict;                // how it ended
    std::string replay;                    // the command that replays it
    std::vector<std::string> source_dirs;  // where the source files its steps name may be read
    // Source files, each put in for a step that names a file of its name
    // (before any of SOURCE_DIRS): a file handed in, and nothing beside it.
    std::vector<std::string> source_files{};
};

// The page of RUN, written to PATH (a temporary file beside it, renamed);
// false, with WHY, where it cannot be written. A run stopped before it
// wrote its record gets a page too: its verdict and output, and no steps.
bool write(const Run &run, const std::string &path, std::string &why);

// The page of RUN, as text.
std::string make(const Run &run);

}  // namespace page
