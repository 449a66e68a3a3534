// Writes the report of a grading: each submitted file's rules as the
// checker recorded them (checker --record), as JUnit XML, which CI systems
// show, and as the results file a grading platform reads (results.json):
// one test per rule per file, with its score, its maximum, the verdict and
// what shows it. It judges nothing: the verdicts are the checker's; it
// weighs them and writes them out. tools/check runs it.
//
// Usage: report [--table] [--junit FILE] [--gradescope FILE] [--weights FILE] NAME RECORD [NAME RECORD ...]
//        report --weights FILE   (reads the weights alone, to say early what is wrong with them)
//   --table  the table of the files' verdicts on standard output, as
//            tools/check ends
//   NAME     the file as the teacher named it; RECORD its checker record
//   --weights FILE  the points of each rule: lines "RULE POINTS" (rule 3
//            worth 2: "3 2"), # for a comment; every other rule is worth 1
// Exit status: 0 written; 2 wrong use, or a file that cannot be read or written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

[[noreturn]] void usage()
{
    std::fputs(
        "usage: report [--table] [--junit FILE] [--gradescope FILE] [--weights FILE] NAME RECORD [NAME RECORD ...]\n",
        stderr);
    std::exit(2);
}

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "report: %s\n", why.c_str());
    std::exit(2);
}

struct Rule {
    int number = 0;
    std::string state;  // kept broken unjudged unavailable
    std::string text;
    std::string detail;
    std::string page{};  // the page of the run that broke it, where one was written
    double points = 1;
    // Its points when kept, and the most it could have: none where this
    // installation cannot check it.
    [[nodiscard]] double score() const { return state == "kept" ? points : 0; }
    [[nodiscard]] double most() const { return state == "unavailable" ? 0 : points; }
};

struct Submission {
    std::string name;
    std::string program{};
    int status = 0;
    std::string summary{};
    std::vector<Rule> rules{};
    std::string isolation{};  // how its runs were kept from the user's: "sandbox", or "user NAME"
    [[nodiscard]] double score() const
    {
        return std::accumulate(rules.begin(), rules.end(), 0.0,
                               [](double sum, const Rule &rule) { return sum + rule.score(); });
    }
    [[nodiscard]] double most() const
    {
        return std::accumulate(rules.begin(), rules.end(), 0.0,
                               [](double sum, const Rule &rule) { return sum + rule.most(); });
    }
};

// TEXT as a whole number, or -1 when it is not one.
long whole(const std::string &text)
{
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() || *end != '\0' || value < 0 ? -1 : value;
}

// TEXT as a number of points, or -1 when it is not one.
double points_in(const std::string &text)
{
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() || *end != '\0' || !(value >= 0) ? -1 : value;
}

// A file's record, or none where the check of that file left none (it
// was stopped before it could write one): that file alone is failed then.
std::optional<Submission> read_record(const std::string &name, const std::string &path,
                                      const std::map<int, double> &weights)
{
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    Submission made{.name = name};
    try {
        nlohmann::json record = nlohmann::json::parse(file, nullptr, false);
        if (!record.is_object() || record.value("record", "") != "synchro-check" || !record.contains("rules") ||
            !record["rules"].is_array()) {
            fail(path + " is not a checker's record");
        }
        made.program = record.value("program", "");
        made.status = record.value("status", 0);
        made.summary = record.value("summary", "");
        made.isolation = record.value("isolation", "");
        for (const nlohmann::json &each : record["rules"]) {
            Rule rule{.number = each.value("number", 0),
                      .state = each.value("state", ""),
                      .text = each.value("text", ""),
                      .detail = each.value("detail", ""),
                      .page = each.value("page", ""),
                      .points = each.value("points", 1.0)};
            if (auto found = weights.find(rule.number); found != weights.end()) {
                rule.points = found->second;
            }
            made.rules.push_back(rule);
        }
    } catch (const nlohmann::json::exception &) {
        fail(path + " is not a checker's record");  // a field of the wrong type
    }
    if (made.program.empty() || made.rules.empty()) {
        fail(path + " is not a checker's record");
    }
    return made;
}

// The records of the batch are of one program; one that is missing gets
// that program's rules, each unjudged, and says why.
void fill_missing(std::vector<Submission> &all, const std::vector<size_t> &missing)
{
    auto model = std::find_if(all.begin(), all.end(), [](const Submission &s) { return !s.program.empty(); });
    if (model == all.end()) {
        fail("no file's check left a record");
    }
    for (const Submission &s : all) {
        if (!s.program.empty() && s.program != model->program) {
            fail("the records are of different programs: " + model->program + " and " + s.program);
        }
    }
    for (size_t k : missing) {
        Submission &s = all[k];
        s.program = model->program;
        s.status = 1;
        s.summary = "its check left no record: it was stopped before it could write one";
        for (Rule rule : model->rules) {
            rule.state = "unjudged";
            rule.detail = s.summary;
            s.rules.push_back(rule);
        }
    }
}

std::map<int, double> read_weights(const std::string &path)
{
    std::ifstream file(path);
    if (!file) {
        fail("cannot read the weights in " + path);
    }
    std::map<int, double> weights;
    int at = 0;
    for (std::string line; std::getline(file, line);) {
        at++;
        line.resize(std::min(line.size(), line.find('#')));
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        std::istringstream words(line);
        std::string rule;
        std::string points;
        std::string more;
        words >> rule >> points >> more;
        if (whole(rule) < 1 || points_in(points) < 0 || !more.empty()) {
            std::string why = path;
            why += ":" + std::to_string(at) + ": not \"RULE POINTS\": ";
            fail(why + line);
        }
        weights[static_cast<int>(whole(rule))] = points_in(points);
    }
    return weights;
}

// A number as a person writes it: 2, 0.5.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string xml(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // XML 1.0 allows no control character but tab and newline.
            out += static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' ? '?' : c;
        }
    }
    return out;
}

std::string json(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What a rule's test says to the student.
std::string verdict_words(const Rule &rule)
{
    if (rule.state == "kept") {
        return "kept";
    }
    if (rule.state == "broken") {
        return "BROKEN: " + rule.detail;
    }
    if (rule.state == "unavailable") {
        return "not checked by this installation: " + rule.detail;
    }
    return "not judged: " + rule.detail;
}

std::string test_name(const Rule &rule)
{
    return "rule " + std::to_string(rule.number) + ": " + rule.text;
}

// A report written whole into a new file beside PATH, then put in its
// place: never through a link that stands at PATH, never half written.
void write(const std::string &path, const std::string &text)
{
    size_t slash = path.rfind('/');
    std::string made = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".report-XXXXXX";
    int fd = mkstemp(made.data());
    std::FILE *out = fd < 0 ? nullptr : fdopen(fd, "w");
    bool written = out != nullptr && std::fputs(text.c_str(), out) >= 0;
    written = out != nullptr && std::fclose(out) == 0 && written;
    if (!written || fchmodat(AT_FDCWD, made.c_str(), 0644, 0) != 0 || std::rename(made.c_str(), path.c_str()) != 0) {
        if (fd >= 0) {
            unlink(made.c_str());
        }
        fail("cannot write " + path);
    }
}

std::string junit(const std::vector<Submission> &all)
{
    int tests = 0;
    int failures = 0;
    int skipped = 0;
    std::string suites;
    for (const Submission &s : all) {
        int failed = 0;
        int skips = 0;
        std::string cases;
        for (const Rule &rule : s.rules) {
            cases += "    <testcase classname=\"" + xml(s.program + "." + s.name) + "\" name=\"" +
                     xml(test_name(rule)) + "\">\n" + "      <properties>\n" +
                     "        <property name=\"score\" value=\"" + number(rule.score()) + "\"/>\n" +
                     "        <property name=\"max_score\" value=\"" + number(rule.most()) + "\"/>\n" +
                     "        <property name=\"verdict\" value=\"" + rule.state + "\"/>\n" +
                     (rule.page.empty() ? "" : "        <property name=\"page\" value=\"" + xml(rule.page) + "\"/>\n") +
                     "      </properties>\n";
            if (rule.state == "broken" || rule.state == "unjudged") {
                failed++;
                std::string first = rule.detail.substr(0, rule.detail.find('\n'));
                cases += "      <failure type=\"" + std::string(rule.state == "broken" ? "broken" : "not judged") +
                         "\" message=\"" + xml(first) + "\">" + xml(verdict_words(rule)) + "</failure>\n";
            } else if (rule.state == "unavailable") {
                skips++;
                cases += "      <skipped message=\"" + xml(rule.detail) + "\"/>\n";
            }
            cases += "    </testcase>\n";
        }
        tests += static_cast<int>(s.rules.size());
        failures += failed;
        skipped += skips;
        suites += "  <testsuite name=\"" + xml(s.name) + "\" tests=\"" + std::to_string(s.rules.size()) +
                  "\" failures=\"" + std::to_string(failed) + "\" errors=\"0\" skipped=\"" + std::to_string(skips) +
                  "\">\n" + "    <properties>\n" + "      <property name=\"program\" value=\"" + xml(s.program) +
                  "\"/>\n" + "      <property name=\"status\" value=\"" + std::to_string(s.status) + "\"/>\n" +
                  "      <property name=\"score\" value=\"" + number(s.score()) + "\"/>\n" +
                  "      <property name=\"max_score\" value=\"" + number(s.most()) + "\"/>\n" +
                  "      <property name=\"verdict\" value=\"" + xml(s.summary) + "\"/>\n" + "    </properties>\n" +
                  cases + "  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + xml(all.front().program) +
           "\" tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\">\n" + suites + "</testsuites>\n";
}

// How the runs were kept from the grader's files, in words, where the
// records say.
std::string isolation_words(const std::vector<Submission> &all)
{
    std::string said;
    for (const Submission &s : all) {
        std::string words = s.isolation == "sandbox" ? "in the sandbox"
                            : s.isolation.starts_with("user ")
                                ? "without the sandbox, as the user " + s.isolation.substr(5)
                                : "";
        if (!words.empty() && said.find(words) == std::string::npos) {
            said += "The runs were made " + words + ".\n";
        }
    }
    return said;
}

std::string results(const std::vector<Submission> &all)
{
    double score = 0;
    std::string tests;
    std::string submissions;
    for (const Submission &s : all) {
        score += s.score();
        for (const Rule &rule : s.rules) {
            if (!tests.empty()) {
                tests += ",\n";
            }
            tests += "    {\n      \"name\": " + json((all.size() > 1 ? s.name + ": " : "") + test_name(rule)) +
                     ",\n      \"number\": " + json(s.name + " " + std::to_string(rule.number)) +
                     ",\n      \"score\": " + number(rule.score()) + ",\n      \"max_score\": " + number(rule.most()) +
                     (rule.state == "unavailable"
                          ? std::string()
                          : ",\n      \"status\": " + json(rule.state == "kept" ? "passed" : "failed")) +
                     ",\n      \"output\": " + json(verdict_words(rule)) +
                     ",\n      \"visibility\": \"visible\"\n    }";
        }
        submissions += std::string(submissions.empty() ? "" : ",\n") + "      {\"file\": " + json(s.name) +
                       ", \"status\": " + std::to_string(s.status) + ", \"score\": " + number(s.score()) +
                       ", \"max_score\": " + number(s.most()) + ", \"verdict\": " + json(s.summary) +
                       (s.isolation.empty() ? "" : ", \"isolation\": " + json(s.isolation)) + "}";
    }
    std::string output;
    for (const Submission &s : all) {
        output += s.name + ": " + s.summary + "\n";
    }
    output += isolation_words(all);
    return "{\n  \"score\": " + number(score) + ",\n  \"output\": " + json(output) +
           ",\n  \"visibility\": \"visible\",\n  \"stdout_visibility\": \"hidden\",\n  \"tests\": [\n" + tests +
           "\n  ],\n  \"extra_data\": {\n    \"program\": " + json(all.front().program) +
           ",\n    \"submissions\": [\n" + submissions + "\n    ]\n  }\n}\n";
}

// The table tools/check ends with: one row a file, a column a rule (+
// kept, X broken, ? not judged, - not built), and the file's summary on
// one line.
std::string table(const std::vector<Submission> &all)
{
    size_t width = 0;
    for (const Submission &s : all) {
        width = std::max(width, s.name.size());
    }
    auto padded = [&](const std::string &text) { return text + std::string(width - text.size(), ' '); };
    std::string out = padded("file") + " ";
    for (size_t rule = 1; rule <= all.front().rules.size(); rule++) {
        out += " " + std::to_string(rule);
    }
    out += "  verdict\n";
    for (const Submission &s : all) {
        bool built = !s.summary.starts_with("does not compile: ");
        std::string marks;
        for (const Rule &rule : s.rules) {
            marks += !built ? " -" : rule.state == "kept" ? " +" : rule.state == "broken" ? " X" : " ?";
        }
        std::string summary = s.summary;
        std::replace(summary.begin(), summary.end(), '\n', ' ');
        out += padded(s.name);
        out.append(" ").append(marks).append("  ").append(summary).append("\n");
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string junit_file;
    std::string results_file;
    std::map<int, double> weights;
    std::vector<std::string> words;
    bool tabled = false;
    for (int k = 1; k < argc; k++) {
        std::string word = argv[k];
        if (word == "--table") {
            tabled = true;
        } else if (word == "--junit" || word == "--gradescope" || word == "--weights") {
            if (k + 1 >= argc) {
                usage();
            }
            std::string value = argv[++k];
            if (word == "--junit") {
                junit_file = value;
            } else if (word == "--gradescope") {
                results_file = value;
            } else {
                weights = read_weights(value);
            }
        } else if (word.starts_with("--")) {
            usage();
        } else {
            words.push_back(word);
        }
    }
    if (words.empty() && junit_file.empty() && results_file.empty() && !tabled) {
        return 0;  // the weights alone, read and found sound
    }
    if (words.empty() || words.size() % 2 != 0) {
        usage();
    }
    std::vector<Submission> all;
    std::vector<size_t> missing;
    for (size_t k = 0; k < words.size(); k += 2) {
        std::optional<Submission> read = read_record(words[k], words[k + 1], weights);
        if (!read) {
            missing.push_back(all.size());
            all.push_back({.name = words[k]});
            continue;
        }
        all.push_back(*read);
    }
    if (tabled && missing.size() == all.size()) {
        for (Submission &s : all) {
            s.summary = "its check left no record: it was stopped before it could write one";
        }
        std::fputs(table(all).c_str(), stdout);
        return 0;
    }
    fill_missing(all, missing);
    if (tabled) {
        std::fputs(table(all).c_str(), stdout);
    }
    for (const auto &[rule, points] : weights) {
        if (rule > static_cast<int>(all.front().rules.size())) {
            fail("the weights name rule " + std::to_string(rule) + ", and " + all.front().program + " has " +
                 std::to_string(all.front().rules.size()));
        }
    }
    if (!junit_file.empty()) {
        write(junit_file, junit(all));
    }
    if (!results_file.empty()) {
        write(results_file, results(all));
    }
    return 0;
}
