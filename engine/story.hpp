// The story of a scheduled run, told from its record (see docs/record.md):
// what let the line that broke a rule be written, the waits that returned
// without a signal, the lost updates, the store buffers' stale loads and
// the switches that mattered; and a deadlock's report. Every tool that
// explains a run tells it through here, from the record alone.
#pragma once

#include <string>
#include <vector>

#include "child.hpp"
#include "record.hpp"

namespace story {

struct Told {
    std::string text;         // lines, each ending in a newline
    std::vector<long> cited;  // the steps it names before its switches, first named first
};

// The story of the run whose record is TEXT: with LINE above 0, it leads
// with what made the program write that line of its output.
Told tell(const std::string &text, long line);

// A deadlock's words, from the end of RUN's record: who waits on what and
// who holds which mutex, a line each, joined by "; " (the verdict's).
std::string deadlock_why(const record::Run &run);

// What the scheduler leaves to the record to tell: for a deadlock, its
// report (what the objects the threads wait on saw, who waits where, who
// holds what) and the lost updates before it; with EXPLAINED, the story
// (and, for a crash, what let the thread that crashed through). The words
// go after the run's standard error, and the steps the story names into
// the end of the record at RECORD_PATH.
void add(child::Result &run, const std::string &record_path, long line, bool explained);

}  // namespace story
