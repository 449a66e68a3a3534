// The page of a run (see page.hpp): the record read once, made compact
// for the script (a step is an array, its file and function numbers into
// tables), and put into the page with its styles and script.

#include "page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "child.hpp"
#include "page_assets.hpp"
#include "record.hpp"

namespace page {

namespace {

using nlohmann::json;

// The largest source file put into a page.
constexpr off_t source_bound = off_t{512} * 1024;

// Names numbered in the order first seen: a step names its file and its
// function by number.
class Table {
public:
    int number(const std::string &name)
    {
        if (name.empty()) {
            return -1;
        }
        auto [at, made] = numbers_.try_emplace(name, static_cast<int>(names_.size()));
        if (made) {
            names_.push_back(name);
        }
        return at->second;
    }
    [[nodiscard]] const std::vector<std::string> &names() const { return names_; }

private:
    std::map<std::string, int> numbers_;
    std::vector<std::string> names_;
};

json value_or_null(const json &line, const char *key)
{
    return line.contains(key) ? line[key] : json();
}

// A step as the script reads it: [number, thread, op, object, mutex, read,
// wrote, from, marks, file, line, function], marks 1 a choice, 2 a call
// that took nothing, 4 a wake-up no signal gave.
json step_of(const json &line, Table &files, Table &functions)
{
    int marks = (line.value("choice", false) ? 1 : 0) | (line.value("failed", false) ? 2 : 0) |
                (line.value("spurious", false) ? 4 : 0);
    return json::array({line.value("step", 0L), line.value("thread", 0L), line.value("op", ""),
                        line.value("object", 0L), line.value("mutex", 0L), value_or_null(line, "read"),
                        value_or_null(line, "wrote"), line.value("from", 0L), marks,
                        files.number(line.value("file", "")), line.value("line", 0L),
                        functions.number(line.value("function", ""))});
}

// The text of the file called NAME: one of FILES of that name, or the
// file of that name in one of DIRS; a plain file of a bounded size, never
// reached through a link; empty where there is none. NAME is a file's
// name alone, as the record gives it.
std::string source_named(const std::string &name, const std::vector<std::string> &files,
                         const std::vector<std::string> &dirs)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return "";
    }
    std::vector<std::string> paths;
    std::copy_if(files.begin(), files.end(), std::back_inserter(paths),
                 [&](const std::string &file) { return file == name || file.ends_with("/" + name); });
    std::transform(dirs.begin(), dirs.end(), std::back_inserter(paths),
                   [&](const std::string &dir) { return std::string(dir).append("/").append(name); });
    for (const std::string &path : paths) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        struct stat about {};
        std::string text;
        if (fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_size <= source_bound) {
            text.resize(static_cast<size_t>(about.st_size));
            ssize_t got = read(fd, text.data(), text.size());
            text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        }
        close(fd);
        if (!text.empty()) {
            return text;
        }
    }
    return "";
}

// The data as the page holds it: JSON inside a script element, where "<"
// could end the element and "&" and ">" mean nothing; JSON escapes them.
// Bytes that are not UTF-8 (a program's output may have any) become
// U+FFFD.
std::string inline_json(const json &data)
{
    std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string safe;
    safe.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        switch (c) {
        case '<':
            safe += "\\u003c";
            break;
        case '>':
            safe += "\\u003e";
            break;
        case '&':
            safe += "\\u0026";
            break;
        default:
            safe += c;
        }
    }
    return safe;
}

// TEXT with each MARK replaced by its text, once, the marks in the order
// they stand in it: what one puts in is never searched for the next.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>> &marks)
{
    size_t from = 0;
    for (const auto &[mark, with] : marks) {
        size_t at = text.find(mark, from);
        if (at != std::string::npos) {
            text.replace(at, mark.size(), with);
            from = at + with.size();
        }
    }
    return text;
}

std::string title_of(const json &header)
{
    std::string title = header.value("program", "a run") + ", " + header.value("policy", "");
    std::string escaped;
    for (char c : title) {
        escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    }
    return escaped;
}

}  // namespace

std::string make(const Run &run)
{
    record::Run read = record::read(run.record, true);
    std::string note;
    if (!read.header.is_object()) {
        read.header = {{"program", run.program}, {"policy", ""}};
        note = "the run was stopped before it could write its record: its steps are not known";
    }
    Table files;
    Table functions;
    json threads = json::array();
    json objects = json::array();
    json steps = json::array();
    json flushes = json::array();
    for (const json &line : read.lines) {
        if (line.contains("step")) {
            steps.push_back(step_of(line, files, functions));
        } else if (line.contains("flush")) {
            flushes.push_back(json::array({line.value("flush", 0L), line.value("thread", 0L), line.value("object", 0L),
                                           value_or_null(line, "wrote"), line.value("after", 0L)}));
        } else if (line.contains("object") && line.contains("kind")) {
            objects.push_back(json::array({line.value("object", 0L), line.value("name", ""), line.value("kind", "")}));
        } else if (line.contains("thread") && line.contains("name")) {
            threads.push_back(json::array({line.value("thread", 0L), line.value("name", "")}));
        }
    }
    json sources = json::object();
    for (const std::string &file : files.names()) {
        std::string text = source_named(file, run.source_files, run.source_dirs);
        if (!text.empty()) {
            sources[file] = text;
        }
    }
    const json &end = read.end.is_object() ? read.end : json::object();
    json data = {{"header", read.header},
                 {"note", note},
                 {"end", end},
                 {"verdict",
                  {{"status", run.verdict.status},
                   {"kind", run.verdict.kind},
                   {"line", run.verdict.line},
                   {"at", run.verdict.at}}},
                 {"replay", run.replay},
                 {"threads", threads},
                 {"objects", objects},
                 {"files", files.names()},
                 {"functions", functions.names()},
                 {"steps", steps},
                 {"flushes", flushes},
                 {"output", run.output},
                 {"sources", sources}};
    return filled(std::string(assets::page_html), {{"@TITLE@", title_of(read.header)},
                                                   {"/*@STYLE@*/", assets::page_css},
                                                   {"@DATA@", inline_json(data)},
                                                   {"/*@SCRIPT@*/", assets::page_js}});
}

bool write(const Run &run, const std::string &path, std::string &why)
{
    if (!child::write_beside(path, make(run), 0644)) {
        why = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace page
