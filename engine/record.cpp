// The run's record, read with nlohmann's JSON library.

#include "record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>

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

// The keys of a line, as its SAX events come; each line's object ends
// with the call to EACH.
class Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit Reader(const std::function<void(const Line &)> &each) : each_(each) {}

    bool null() override { return true; }
    bool boolean(bool value) override { return set(value ? 1 : 0); }
    bool number_integer(number_integer_t value) override { return set(value); }
    bool number_unsigned(number_unsigned_t value) override { return set(static_cast<long long>(value)); }
    bool number_float(number_float_t value, const string_t &) override { return set(static_cast<long long>(value)); }
    bool string(string_t &value) override
    {
        if (at_ != Line::k_other) {
            line_.texts[at_] = value;
        }
        return set(0);
    }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override
    {
        line_.has.fill(false);
        return true;
    }
    bool key(string_t &value) override
    {
        at_ = key_of(value);
        return true;
    }
    bool end_object() override
    {
        each_(line_);
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    const std::function<void(const Line &)> &each_;
    Line line_;
    Line::Key at_ = Line::k_other;

    // The key's slot, found by its first letter, then the whole of it.
    static Line::Key key_of(const std::string &name)
    {
        static const std::array<std::pair<const char *, Line::Key>, Line::k_count> keys = {{
            {"step", Line::k_step},
            {"thread", Line::k_thread},
            {"object", Line::k_object},
            {"read", Line::k_read},
            {"wrote", Line::k_wrote},
            {"from", Line::k_from},
            {"until", Line::k_until},
            {"wiped", Line::k_wiped},
            {"line", Line::k_line},
            {"stale", Line::k_stale},
            {"store", Line::k_store},
            {"source", Line::k_source},
            {"op", Line::k_op},
            {"file", Line::k_file},
            {"function", Line::k_function},
            {"name", Line::k_name},
            {"kind", Line::k_kind},
            {"text", Line::k_text},
            {"above", Line::k_above},
            {"spurious", Line::k_spurious},
            {"failed", Line::k_failed},
            {"preempted", Line::k_preempted},
            {"spinning", Line::k_spinning},
        }};
        auto found = std::find_if(keys.begin(), keys.end(),
                                  [&](const auto &k) { return k.first[0] == name[0] && name == k.first; });
        return found == keys.end() ? Line::k_other : found->second;
    }

    bool set(long long value)
    {
        if (at_ != Line::k_other) {
            line_.numbers[at_] = value;
            line_.has[at_] = true;
        }
        return true;
    }
};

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

void each_line(const std::string &text, const std::function<void(const Line &)> &each)
{
    std::size_t start = text.find('\n');  // past the header
    std::size_t last_start = 0;
    bool ended = end_line(text, last_start).is_object();
    std::size_t stop_all = ended ? last_start : text.size();
    Reader reader(each);
    while (start != std::string::npos && start + 1 < stop_all) {
        std::size_t end = text.find('\n', start + 1);
        std::size_t stop = end == std::string::npos || end > stop_all ? stop_all : end;
        nlohmann::json::sax_parse(text.begin() + static_cast<long>(start) + 1, text.begin() + static_cast<long>(stop),
                                  &reader);
        start = end;
    }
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
