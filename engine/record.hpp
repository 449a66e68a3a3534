// The record a scheduled run leaves (JSON Lines, see docs/record.md), read
// in one place for the judgement, the runner, the explorer, the checker
// and the tools.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace record {

// A run's record: its header (the first line) and its end (the last), each
// null where the record has none (a run stopped before it could write
// one); and, when asked for, every line between, as written.
struct Run {  // NOLINT(bugprone-exception-escape): nlohmann's moves check invariants, and throw nothing
    nlohmann::json header;
    nlohmann::json end;
    std::vector<nlohmann::json> lines;

    // A field of the end, else of the header, as text ("" where neither
    // has it): numbers in decimal, true and false as 1 and 0.
    [[nodiscard]] std::string text(const char *key) const;
    [[nodiscard]] long number(const char *key) const;
    [[nodiscard]] bool flag(const char *key) const;
};

// One line between a record's header and its end, as the fast reader
// gives it: each key a story reads, with its number (true and false as 1
// and 0) or its text. A line's objects are flat; keys not listed here are
// passed over.
struct Line {
    enum Key : std::uint8_t {
        k_step,
        k_thread,
        k_object,
        k_read,
        k_wrote,
        k_from,
        k_until,
        k_wiped,
        k_line,
        k_stale,
        k_store,
        k_source,
        k_op,
        k_file,
        k_function,
        k_name,
        k_kind,
        k_text,
        k_above,
        k_spurious,
        k_failed,
        k_preempted,
        k_spinning,
        k_count,
        k_other = k_count,
    };
    std::array<long long, k_count> numbers{};
    std::array<std::string, k_count> texts;
    std::array<bool, k_count> has{};

    [[nodiscard]] long long number(Key k, long long otherwise = 0) const { return has[k] ? numbers[k] : otherwise; }
    [[nodiscard]] std::string text(Key k) const { return has[k] ? texts[k] : ""; }
};

// Each line of the record written in TEXT between its header and its end,
// given to EACH in turn, read with nlohmann's SAX interface: no document
// is built (a story reads every one of a run's steps).
void each_line(const std::string &text, const std::function<void(const Line &)> &each);

// A place of the record's ({"file", "line", "function"}) as "FILE:LINE",
// or "" where it names no line.
std::string place(const nlohmann::json &at);

// The record written in TEXT; every line with LINES, else only the header
// and the end (a record of 60 000 steps is read at once).
Run of(const std::string &text, bool lines = false);
// Its end alone, for the judgement of each of the search's runs.
Run end_of(const std::string &text);
// The same as `of`, from the file at PATH.
Run read(const std::string &path, bool lines = false);

// Sets KEY to VALUE in the end of the record at PATH, whose text is TEXT
// (what a tool that tells the run adds: the steps its story names); false
// where it has no end, or it cannot be written.
bool add_to_end(const std::string &path, const std::string &text, const char *key, const nlohmann::json &value);

}  // namespace record
