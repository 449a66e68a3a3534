// The record a scheduled run leaves (JSON Lines, see docs/record.md), read
// in one place for the judgement, the runner, the explorer, the checker
// and the tools.
#pragma once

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
