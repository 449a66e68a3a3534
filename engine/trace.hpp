// Reading the programs' traces in the tests.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace trace {

// Splits output into lines. A last line without its newline is kept and
// flagged: every program here ends its lines.
inline std::vector<std::string> lines(const std::string &text, bool *unterminated = nullptr)
{
    std::vector<std::string> result;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        result.push_back(text.substr(from, end - from));
    }
    if (unterminated != nullptr) {
        *unterminated = from < text.size();
    }
    if (from < text.size()) {
        result.push_back(text.substr(from));
    }
    return result;
}

// The number in a line "<before><number><after>", when the line has that
// shape and the number is written as %d or %lu writes it (no sign but a
// leading minus, no leading zero, no padding).
template <typename Number>
std::optional<Number> number_in(const std::string &line, const std::string &before, const std::string &after)
{
    if (line.size() <= before.size() + after.size() || !line.starts_with(before) || !line.ends_with(after)) {
        return std::nullopt;
    }
    std::string text = line.substr(before.size(), line.size() - before.size() - after.size());
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || std::to_string(value) != text) {
        return std::nullopt;
    }
    return value;
}

}  // namespace trace
