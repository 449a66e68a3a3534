// The schedule string, written and read in one place for the scheduler and
// the engine: a run's decisions in order, each run of one value written
// VALUE, or VALUExCOUNT for COUNT of them, joined by dots ("0.1x3.2"); "-"
// or nothing for a run with no decision. Plain C++ with no library, for
// the scheduler loaded into every run.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace schedule_string {

struct Run {
    long value = 0;
    long count = 1;
};

// RUN as text, after the runs before it (FIRST: there are none), through
// PUT, which takes a C string.
template <typename Put>
void put_run(const Run &run, bool first, Put put)
{
    char text[48];
    if (run.count > 1) {
        std::snprintf(text, sizeof text, first ? "%ldx%ld" : ".%ldx%ld", run.value, run.count);
    } else {
        std::snprintf(text, sizeof text, first ? "%ld" : ".%ld", run.value);
    }
    put(static_cast<const char *>(text));
}

// The next run of the string at AT, AT moved past it: false at the end of
// the string, or where it is none (BAD set then).
inline bool next_run(const char *&at, Run &run, bool &bad)
{
    bad = false;
    if (at == nullptr || *at == '\0' || *at == '\n' || (*at == '-' && (at[1] == '\0' || at[1] == '\n'))) {
        return false;
    }
    char *end = nullptr;
    run.value = std::strtol(at, &end, 10);
    run.count = 1;
    if (end == at || run.value < 0) {
        bad = true;
        return false;
    }
    if (*end == 'x') {
        const char *times = end + 1;
        run.count = std::strtol(times, &end, 10);
        if (end == times || run.count < 1) {
            bad = true;
            return false;
        }
    }
    if (*end != '.' && *end != '\0' && *end != '\n') {
        bad = true;
        return false;
    }
    at = *end == '.' ? end + 1 : end;
    return true;
}

}  // namespace schedule_string
