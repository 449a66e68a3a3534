// Reading a rules file: every table's keys checked against the keys it may
// have, every value against what it must be, and every name it uses
// against what the file declares, so that a file with a typo is refused at
// once, at the line and column of the typo.

#include "assignment.hpp"

#include <regex.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

namespace assignment {

namespace {

// Why the file is refused, at a place in it.
struct Refused {
    std::string why;
    toml::source_position at;
};

[[noreturn]] void refuse(const toml::node &node, const std::string &why)
{
    throw Refused{why, node.source().begin};
}

// What a file's paths may be: below the rules file's folder, with no way
// out of it, so that a bundle can carry them.
bool inside(const std::string &path)
{
    if (path.empty() || path.front() == '/' || path.find('\n') != std::string::npos) {
        return false;
    }
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// A word: letters, digits, '_' and '-', not first.
bool word(const std::string &text)
{
    return !text.empty() && text.front() != '-' && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A file's name alone, as a hand-in gives it: no folder.
bool file_name(const std::string &text)
{
    return !text.empty() && text != "." && text != ".." && text.front() != '-' &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.' || c == '+';
           });
}

// The groups of an extended regular expression, or -1 when it is none.
long groups_of(const std::string &pattern)
{
    regex_t compiled;
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED) != 0) {
        return -1;
    }
    long groups = static_cast<long>(compiled.re_nsub);
    regfree(&compiled);
    return groups;
}

// One table of the file, its keys checked as they are read.
class Table {
public:
    Table(const toml::table &table, std::string called, std::vector<std::string> keys)
        : table_(table), called_(std::move(called)), keys_(std::move(keys))
    {
        for (const auto &[key, value] : table_) {
            if (std::find(keys_.begin(), keys_.end(), std::string(key.str())) == keys_.end()) {
                std::string known;
                for (const std::string &each : keys_) {
                    known += (known.empty() ? "" : ", ") + each;
                }
                throw Refused{"unknown key \"" + std::string(key.str()) + "\" in " + called_ + "; its keys are " +
                                  known,
                              key.source().begin};
            }
        }
    }

    [[nodiscard]] bool has(const char *key) const { return table_.contains(key); }
    [[nodiscard]] const toml::node &node(const char *key) const { return *table_.get(key); }
    [[nodiscard]] const toml::table &table() const { return table_; }

    [[nodiscard]] std::optional<std::string> text(const char *key) const
    {
        if (!has(key)) {
            return std::nullopt;
        }
        const auto *value = node(key).as_string();
        if (value == nullptr) {
            refuse(node(key), wrong(key, "text in quotes"));
        }
        return value->get();
    }

    [[nodiscard]] std::string required_text(const char *key) const
    {
        std::optional<std::string> value = text(key);
        if (!value) {
            refuse(table_, called_ + " needs \"" + key + "\"");
        }
        return *value;
    }

    [[nodiscard]] std::optional<long> whole(const char *key, long least, long most) const
    {
        if (!has(key)) {
            return std::nullopt;
        }
        const auto *value = node(key).as_integer();
        if (value == nullptr || value->get() < least || value->get() > most) {
            refuse(node(key),
                   wrong(key, "a whole number from " + std::to_string(least) + " to " + std::to_string(most)));
        }
        return value->get();
    }

    [[nodiscard]] std::optional<bool> flag(const char *key) const
    {
        if (!has(key)) {
            return std::nullopt;
        }
        const auto *value = node(key).as_boolean();
        if (value == nullptr) {
            refuse(node(key), wrong(key, "true or false"));
        }
        return value->get();
    }

    [[nodiscard]] std::optional<std::vector<std::string>> texts(const char *key) const
    {
        if (!has(key)) {
            return std::nullopt;
        }
        const auto *array = node(key).as_array();
        if (array == nullptr) {
            refuse(node(key), wrong(key, "a list of texts in quotes, [\"...\", ...]"));
        }
        std::vector<std::string> values;
        for (const toml::node &each : *array) {
            const auto *value = each.as_string();
            if (value == nullptr) {
                refuse(each, wrong(key, "a list of texts in quotes, [\"...\", ...]"));
            }
            values.push_back(value->get());
        }
        return values;
    }

    // KEY, of one of these words.
    [[nodiscard]] std::optional<std::string> choice(const char *key, const std::vector<std::string> &words) const
    {
        std::optional<std::string> value = text(key);
        if (value && std::find(words.begin(), words.end(), *value) == words.end()) {
            std::string said;
            for (const std::string &each : words) {
                said += (said.empty() ? "\"" : ", \"") + each + "\"";
            }
            refuse(node(key), wrong(key, "one of " + said));
        }
        return value;
    }

    [[nodiscard]] std::string wrong(const char *key, const std::string &what) const
    {
        return "\"" + std::string(key) + "\" in " + called_ + " must be " + what;
    }

private:
    const toml::table &table_;
    std::string called_;
    std::vector<std::string> keys_;
};

// The file at DIR/PATH, read whole, or refused at NODE.
std::string read_named(const std::string &dir, const std::string &path, const toml::node &node)
{
    std::ifstream in(dir + "/" + path, std::ios::binary);
    if (!in) {
        refuse(node, "cannot read " + path + " (beside the rules file)");
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    return whole.str();
}

// Paths to the teacher's files under KEY: below the rules file, each
// there, no two of one name (each is put beside the others by its name).
std::vector<std::string> teacher_files(const Table &table, const char *key, const std::string &dir)
{
    std::vector<std::string> paths = table.texts(key).value_or(std::vector<std::string>{});
    std::set<std::string> names;
    for (const std::string &path : paths) {
        if (!inside(path)) {
            refuse(table.node(key), "\"" + path + "\" must be a path below the rules file's folder, with no \"..\"");
        }
        (void)read_named(dir, path, table.node(key));
        if (!names.insert(path.substr(path.rfind('/') + 1)).second) {
            refuse(table.node(key), "two files named " + path.substr(path.rfind('/') + 1) + " in \"" + key + "\"");
        }
    }
    return paths;
}

void read_build(const toml::table &top, Assignment &a)
{
    const toml::node *node = top.get("build");
    if (node == nullptr || !node->is_table()) {
        refuse(node != nullptr ? *node : static_cast<const toml::node &>(top), "the file needs a [build] table");
    }
    Table build(*node->as_table(), "[build]", {"sources", "given", "flags", "link"});
    a.sources = build.texts("sources").value_or(std::vector<std::string>{});
    if (a.sources.empty()) {
        refuse(*node, "[build] needs \"sources\": the files a hand-in is made of");
    }
    std::set<std::string> names;
    for (const std::string &source : a.sources) {
        if (!file_name(source) || !names.insert(source).second) {
            refuse(build.node("sources"),
                   "\"" + source + "\" in \"sources\" must be a file's name, once, with no folder");
        }
    }
    a.given = teacher_files(build, "given", a.dir);
    for (const std::string &given : a.given) {
        if (names.count(given.substr(given.rfind('/') + 1)) != 0) {
            refuse(build.node("given"), given + " has the name of a file the hand-in gives");
        }
    }
    a.flags = build.texts("flags").value_or(a.flags);
    a.link = build.texts("link").value_or(a.link);
}

void read_run(const toml::table &top, Assignment &a)
{
    const toml::node *node = top.get("run");
    if (node == nullptr) {
        return;
    }
    if (!node->is_table()) {
        refuse(*node, "\"run\" must be a table, [run]");
    }
    Table run(*node->as_table(), "[run]", {"args", "stdin", "stdin_file", "files", "timeout"});
    a.args = run.texts("args").value_or(a.args);
    a.input = run.text("stdin");
    if (run.has("stdin_file")) {
        if (a.input) {
            refuse(run.node("stdin_file"), "[run] has \"stdin\" and \"stdin_file\": give one of them");
        }
        a.input_file = run.required_text("stdin_file");
        if (!inside(a.input_file)) {
            refuse(run.node("stdin_file"), "\"stdin_file\" must be a path below the rules file's folder");
        }
        a.input = read_named(a.dir, a.input_file, run.node("stdin_file"));
    }
    a.files = teacher_files(run, "files", a.dir);
    a.timeout = static_cast<int>(run.whole("timeout", 1, 600).value_or(a.timeout));
}

void read_captures(const toml::table &top, Assignment &a)
{
    const toml::node *node = top.get("captures");
    if (node == nullptr) {
        return;
    }
    if (!node->is_table()) {
        refuse(*node, "\"captures\" must be a table, [captures]");
    }
    for (const auto &[key, each] : *node->as_table()) {
        std::string name(key.str());
        if (!word(name) || name == "line_count") {
            throw Refused{"\"" + name + "\" cannot name a capture: a word, not line_count", key.source().begin};
        }
        if (!each.is_table()) {
            refuse(each, "capture " + name + " must be a table: { pattern = \"...\", take = \"first\" }");
        }
        Table capture(*each.as_table(), "capture " + name, {"pattern", "take"});
        Capture made{.name = name, .pattern = capture.required_text("pattern")};
        std::string take = capture.choice("take", {"first", "last", "each", "count"}).value_or("first");
        made.take = take == "last"    ? Capture::Take::last
                    : take == "each"  ? Capture::Take::each
                    : take == "count" ? Capture::Take::count
                                      : Capture::Take::first;
        long groups = groups_of(made.pattern);
        if (groups < 0) {
            refuse(capture.node("pattern"), "the pattern of capture " + name + " is no extended regular expression");
        }
        if (made.take != Capture::Take::count && groups < 1) {
            refuse(capture.node("pattern"),
                   "the pattern of capture " + name + " needs a group, ( ), around the number it takes");
        }
        a.captures.push_back(made);
    }
}

Way read_way(const toml::table &table, const std::vector<Way> &before)
{
    // Its name and kind first: they say what else it may have.
    const auto *name = table.get_as<std::string>("name");
    if (name == nullptr || !word(name->get()) ||
        std::any_of(before.begin(), before.end(), [&](const Way &w) { return w.name == name->get(); })) {
        refuse(table.contains("name") ? *table.get("name") : static_cast<const toml::node &>(table),
               "each way needs a \"name\": a word, and another way's than any before");
    }
    Way made{.name = name->get()};
    const auto *called = table.get_as<std::string>("kind");
    std::string kind = called == nullptr ? "" : called->get();
    if (kind != "seeds" && kind != "pct" && kind != "all" && kind != "real") {
        refuse(table.contains("kind") ? *table.get("kind") : static_cast<const toml::node &>(table),
               "way " + made.name + " needs \"kind\": \"seeds\", \"pct\", \"all\" or \"real\"");
    }
    made.kind = kind == "pct"    ? Way::Kind::pct
                : kind == "all"  ? Way::Kind::all
                : kind == "real" ? Way::Kind::real
                                 : Way::Kind::seeds;
    // What each kind takes: any other key is one it would ignore.
    std::vector<std::string> takes = {"name", "kind"};
    if (made.kind != Way::Kind::all) {
        takes.emplace_back("runs");
    }
    if (made.kind == Way::Kind::pct) {
        takes.emplace_back("depth");
    }
    if (made.kind == Way::Kind::seeds || made.kind == Way::Kind::pct) {
        takes.emplace_back("spurious");
    }
    if (made.kind != Way::Kind::real) {
        takes.emplace_back("memory");
    }
    if (made.kind == Way::Kind::all) {
        takes.insert(takes.end(), {"preemptions", "time"});
    }
    if (made.kind == Way::Kind::real) {
        takes.emplace_back("processors");
    }
    Table kept(table, "way " + made.name + " (" + kind + ")", takes);
    made.runs = static_cast<int>(kept.whole("runs", 1, 10000).value_or(made.runs));
    made.depth = static_cast<int>(kept.whole("depth", 1, 10).value_or(made.depth));
    made.spurious = kept.flag("spurious").value_or(false);
    made.tso = kept.choice("memory", {"sc", "tso"}).value_or("sc") == "tso";
    made.preemptions = static_cast<int>(kept.whole("preemptions", 0, 10).value_or(made.preemptions));
    made.time = static_cast<int>(kept.whole("time", 1, 3600).value_or(made.time));
    made.one_processor = kept.choice("processors", {"all", "one"}).value_or("all") == "one";
    return made;
}

// The ways the file states, or, where it states none, the suite's own.
void read_ways(const toml::table &top, Assignment &a)
{
    const toml::node *node = top.get("ways");
    if (node == nullptr) {
        a.ways = {{.name = "uniform"},
                  {.name = "pct", .kind = Way::Kind::pct},
                  {.name = "spurious", .kind = Way::Kind::pct, .spurious = true},
                  {.name = "real", .kind = Way::Kind::real}};
        return;
    }
    const toml::array *array = node->as_array();
    if (array == nullptr || array->empty()) {
        refuse(*node, "\"ways\" must be one [[ways]] table or more");
    }
    for (const toml::node &each : *array) {
        if (!each.is_table()) {
            refuse(each, "each of \"ways\" must be a table, [[ways]]");
        }
        a.ways.push_back(read_way(*each.as_table(), a.ways));
        if (a.ways.back().kind == Way::Kind::all && a.input) {
            refuse(each, "way " + a.ways.back().name +
                             " explores every schedule, each a copy of one process, which share one standard input: "
                             "give the input as a file in [run] \"files\", not on standard input");
        }
    }
}

// A bound on a value: a number, or a capture's name.
Bound read_bound(const Table &rule, const char *key, const Assignment &a)
{
    const toml::node &node = rule.node(key);
    if (const auto *number = node.as_integer(); number != nullptr) {
        return {number->get()};
    }
    const auto *name = node.as_string();
    auto found = name == nullptr ? a.captures.end()
                                 : std::find_if(a.captures.begin(), a.captures.end(),
                                                [&](const Capture &c) { return c.name == name->get(); });
    if (found == a.captures.end()) {
        refuse(node, rule.wrong(key, "a whole number or the name of a capture"));
    }
    if (found->take == Capture::Take::each) {
        refuse(node, "capture " + found->name + " takes each number, so it is no bound");
    }
    return {0, found->name};
}

// The check a rule makes, from the one key that names it.
void read_check(const toml::table &table, Rule &rule, const Assignment &a)
{
    const std::vector<std::string> checks = {"ends", "never", "lines", "output", "output_file", "value", "command"};
    std::vector<std::string> named;
    for (const std::string &check : checks) {
        if (table.contains(check)) {
            named.push_back(check);
        }
    }
    if (named.size() != 1) {
        refuse(table, "rule \"" + rule.name +
                          "\" needs one check, and only one, of: ends, never, lines, output, output_file, value, "
                          "command");
    }
    std::string check = named.front();
    std::vector<std::string> keys = {"name", "points", "ways", check};
    if (check == "ends") {
        keys.insert(keys.end(), {"status", "stderr"});
    } else if (check == "value") {
        keys.insert(keys.end(), {"equals", "min", "max"});
    } else if (check == "command") {
        keys.insert(keys.end(), {"files", "partial"});
    }
    Table t(table, "rule \"" + rule.name + "\"", keys);
    auto pattern = [&](const char *key) {
        std::string text = t.required_text(key);
        if (groups_of(text) < 0) {
            refuse(t.node(key), "the pattern of rule \"" + rule.name + "\" is no extended regular expression");
        }
        return text;
    };
    if (check == "ends") {
        if (t.flag("ends") != true) {
            refuse(t.node("ends"), "\"ends\" is true, or left out");
        }
        rule.check = Rule::Check::ends;
        rule.status = static_cast<int>(t.whole("status", 0, 255).value_or(0));
        rule.any_stderr = t.choice("stderr", {"empty", "any"}).value_or("empty") == "any";
    } else if (check == "never") {
        rule.check = Rule::Check::never;
        rule.never = t.texts("never").value_or(std::vector<std::string>{});
        const std::vector<std::string> known = {"deadlock", "lost-update", "endless-spin"};
        if (rule.never.empty() || std::any_of(rule.never.begin(), rule.never.end(), [&](const std::string &w) {
                return std::find(known.begin(), known.end(), w) == known.end();
            })) {
            refuse(t.node("never"), "\"never\" is a list of \"deadlock\", \"lost-update\", \"endless-spin\"");
        }
    } else if (check == "lines" || check == "output") {
        rule.check = check == "lines" ? Rule::Check::lines : Rule::Check::output;
        rule.pattern = pattern(check.c_str());
    } else if (check == "output_file") {
        rule.check = Rule::Check::output_file;
        rule.expected_file = t.required_text("output_file");
        if (!inside(rule.expected_file)) {
            refuse(t.node("output_file"), "\"output_file\" must be a path below the rules file's folder");
        }
        rule.expected = read_named(a.dir, rule.expected_file, t.node("output_file"));
    } else if (check == "value") {
        rule.check = Rule::Check::value;
        rule.value = t.required_text("value");
        if (rule.value != "line_count" && std::none_of(a.captures.begin(), a.captures.end(),
                                                       [&](const Capture &c) { return c.name == rule.value; })) {
            refuse(t.node("value"), "\"value\" is line_count or the name of a capture, not " + rule.value);
        }
        if (t.has("equals") && (t.has("min") || t.has("max"))) {
            refuse(t.node("equals"), "rule \"" + rule.name + "\" has \"equals\": it takes no \"min\" or \"max\"");
        }
        for (const char *key : {"equals", "min", "max"}) {
            if (t.has(key)) {
                Bound bound = read_bound(t, key, a);
                (std::string(key) == "equals" ? rule.equals : std::string(key) == "min" ? rule.min : rule.max) = bound;
            }
        }
        if (!rule.equals && !rule.min && !rule.max) {
            refuse(table, "rule \"" + rule.name + "\" needs \"equals\", \"min\" or \"max\"");
        }
    } else {
        rule.check = Rule::Check::command;
        rule.command = t.required_text("command");
        rule.files = teacher_files(t, "files", a.dir);
        rule.partial = t.flag("partial").value_or(false);
    }
}

Rule read_rule(const toml::table &table, const Assignment &a)
{
    Rule rule;
    if (const auto *name = table.get_as<std::string>("name"); name != nullptr) {
        rule.name = name->get();
    }
    if (rule.name.empty() || rule.name.find('\n') != std::string::npos) {
        refuse(table.contains("name") ? *table.get("name") : static_cast<const toml::node &>(table),
               "each rule needs a \"name\", on one line: what it says, in a few words");
    }
    read_check(table, rule, a);
    if (const toml::node *points = table.get("points"); points != nullptr) {
        std::optional<double> value = points->value<double>();
        if (!value || *value < 0 || *value > 1000) {
            refuse(*points, "\"points\" of rule \"" + rule.name + "\" must be a number from 0 to 1000");
        }
        rule.points = *value;
    }
    std::vector<std::string> ways;
    if (const toml::node *node = table.get("ways"); node != nullptr) {
        Table t(table, "rule",
                {"name", "points", "ways", "ends", "status", "stderr", "never", "lines", "output", "output_file",
                 "value", "equals", "min", "max", "command", "files", "partial"});
        ways = t.texts("ways").value_or(ways);
        if (ways.empty()) {
            refuse(*node, "\"ways\" of rule \"" + rule.name + "\" names no way; leave it out for every way");
        }
    } else {
        std::transform(a.ways.begin(), a.ways.end(), std::back_inserter(ways), [](const Way &w) { return w.name; });
    }
    bool scheduled = false;
    for (const std::string &name : ways) {
        auto found = std::find_if(a.ways.begin(), a.ways.end(), [&](const Way &w) { return w.name == name; });
        if (found == a.ways.end()) {
            refuse(*table.get("ways"), "rule \"" + rule.name + "\" names no way called " + name);
        }
        rule.ways.push_back(static_cast<int>(found - a.ways.begin()));
        scheduled = scheduled || found->kind != Way::Kind::real;
    }
    if (!scheduled) {
        refuse(table.contains("ways") ? *table.get("ways") : static_cast<const toml::node &>(table),
               "rule \"" + rule.name +
                   "\" is decided by real runs alone, whose interleaving cannot be replayed: name a way under the "
                   "scheduler too");
    }
    return rule;
}

void read_rules(const toml::table &top, Assignment &a)
{
    const toml::node *node = top.get("rules");
    const toml::array *array = node == nullptr ? nullptr : node->as_array();
    if (array == nullptr || array->empty()) {
        refuse(node != nullptr ? *node : static_cast<const toml::node &>(top),
               "the file needs its rules: one [[rules]] table or more");
    }
    for (const toml::node &each : *array) {
        if (!each.is_table()) {
            refuse(each, "each of \"rules\" must be a table, [[rules]]");
        }
        Rule rule = read_rule(*each.as_table(), a);
        if (std::any_of(a.rules.begin(), a.rules.end(), [&](const Rule &r) { return r.name == rule.name; })) {
            refuse(each, "two rules are named \"" + rule.name + "\"");
        }
        a.rules.push_back(rule);
    }
}

Assignment read(const toml::table &top, const std::string &path)
{
    Table file(top, "the file", {"name", "language", "build", "run", "captures", "ways", "rules"});
    Assignment a;
    a.path = path;
    a.dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    a.dir = a.dir.empty() ? "/" : a.dir;
    a.name = file.required_text("name");
    if (!word(a.name)) {
        refuse(file.node("name"), "\"name\" must be a word: letters, digits, _ and -");
    }
    std::optional<std::string> language = file.choice("language", {"c", "c++"});
    if (!language) {
        refuse(top, "the file needs \"language\": \"c\" or \"c++\"");
    }
    a.cxx = *language == "c++";
    read_build(top, a);
    read_run(top, a);
    read_captures(top, a);
    read_ways(top, a);
    read_rules(top, a);
    return a;
}

}  // namespace

std::optional<Assignment> load(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        toml::table top = toml::parse(text.str(), path);
        return read(top, path);
    } catch (const toml::parse_error &e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column) +
                ": " + std::string(e.description());
    } catch (const Refused &refused) {
        error =
            path + ":" + std::to_string(refused.at.line) + ":" + std::to_string(refused.at.column) + ": " + refused.why;
    }
    return std::nullopt;
}

std::vector<std::string> named_files(const Assignment &a)
{
    std::vector<std::string> files = a.given;
    files.insert(files.end(), a.files.begin(), a.files.end());
    if (!a.input_file.empty()) {
        files.push_back(a.input_file);
    }
    for (const Rule &rule : a.rules) {
        if (!rule.expected_file.empty()) {
            files.push_back(rule.expected_file);
        }
        files.insert(files.end(), rule.files.begin(), rule.files.end());
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

}  // namespace assignment
