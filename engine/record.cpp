// The run's record, read with nlohmann's JSON library.

#include "record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "child.hpp"
#include "suite.hpp"

namespace record {

namespace {

nlohmann::json object_of(const std::string &line)
{
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json();
}

const nlohmann::json *field(const Run &run, const char *key)
{
    for (const nlohmann::json *part : {&run.end, &run.header}) {
        if (part->is_object()) {
            auto found = part->find(key);
            if (found != part->end()) {
                return &*found;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::string Run::text(const char *key) const
{
    const nlohmann::json *value = field(*this, key);
    if (value == nullptr || value->is_null()) {
        return "";
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? "1" : "0";
    }
    return value->dump();
}

long Run::number(const char *key) const
{
    const nlohmann::json *value = field(*this, key);
    return value != nullptr && value->is_number_integer() ? value->get<long>() : 0;
}

bool Run::flag(const char *key) const
{
    const nlohmann::json *value = field(*this, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

namespace {

// Where the record's last line starts, or npos where it has a header alone
// (the run never wrote its end).
std::size_t last_line(const std::string &text, std::size_t &last_end)
{
    std::size_t first_end = text.find('\n');
    last_end = text.find_last_not_of('\n');
    if (last_end == std::string::npos || first_end == std::string::npos || first_end >= last_end) {
        return std::string::npos;
    }
    std::size_t start = text.rfind('\n', last_end);
    return start == std::string::npos ? 0 : start + 1;
}

nlohmann::json end_line(const std::string &text, std::size_t &last_start)
{
    std::size_t last_end = 0;
    last_start = last_line(text, last_end);
    if (last_start == std::string::npos) {
        return {};
    }
    nlohmann::json last = object_of(text.substr(last_start, last_end + 1 - last_start));
    return last.contains(suite::record::end) ? last : nlohmann::json();
}

}  // namespace

std::string place(const nlohmann::json &at)
{
    if (!at.is_object() || !at.contains("line")) {
        return "";
    }
    return at.value("file", "") + ":" + std::to_string(at.value("line", 0L));
}

Run end_of(const std::string &text)
{
    Run run;
    std::size_t last_start = 0;
    run.end = end_line(text, last_start);
    return run;
}

Run of(const std::string &text, bool lines)
{
    Run run;
    std::size_t first_end = text.find('\n');
    run.header = object_of(text.substr(0, first_end));
    std::size_t last_start = 0;
    run.end = end_line(text, last_start);
    if (lines && last_start != std::string::npos) {
        std::istringstream rows(text.substr(first_end + 1, last_start - first_end - 1));
        for (std::string row; std::getline(rows, row);) {
            run.lines.push_back(object_of(row));
        }
    }
    return run;
}

Run read(const std::string &path, bool lines)
{
    return of(child::read_file(path), lines);
}

bool add_to_end(const std::string &path, const std::string &text, const char *key, const nlohmann::json &value)
{
    std::size_t last_start = 0;
    if (!end_line(text, last_start).is_object()) {
        return false;
    }
    // Its keys kept in their order, and the lines before it left as they
    // are: the end is written again in place.
    nlohmann::ordered_json end = nlohmann::ordered_json::parse(text.substr(last_start), nullptr, false);
    end[key] = value;
    std::string line = end.dump() + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    auto at = static_cast<off_t>(last_start);
    bool whole = pwrite(fd, line.data(), line.size(), at) == static_cast<ssize_t>(line.size()) &&
                 ftruncate(fd, at + static_cast<off_t>(line.size())) == 0;
    return close(fd) == 0 && whole;
}

}  // namespace record
