// Runs a program once under the scheduler and says how the run ended, as
// judge.hpp judges it: what tools/schedule runs for each seed. The
// scheduler's settings come in the environment; this adds the record the
// verdict reads, runs the program without address randomisation (so that a
// seed gives the same trace byte for byte), and stops it at the time limit.
//
// Usage: runner [--name PROGRAM] [--check COMMAND] [--timeout S] --out FILE --err FILE
//               [--html PAGE [--replay-command COMMAND] [--source-dir DIR]...] -- PATH [ARGS...]
// It writes the run's output and errors to the files, and on its own
// standard output one line: STATUS, KIND, the line of output that broke a
// rule (0 for none) and the verdict's line, with a tab between each. With
// --html it also writes the run's page (see page.hpp), its steps from the
// record the scheduler keeps where SYNCHRO_RECORD says, the command that
// replays it in its header, and the source files its steps name read
// from the folders given.
// Exit status 0, 2 for wrong use, 3 when the page cannot be written.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.hpp"
#include "judge.hpp"
#include "options.hpp"
#include "page.hpp"
#include "story.hpp"
#include "suite.hpp"

namespace {

[[noreturn]] void usage()
{
    std::fputs("usage: runner [--name PROGRAM] [--check COMMAND] [--timeout S] --out FILE --err FILE [--html PAGE "
               "[--replay-command COMMAND] [--source-dir DIR]...] -- PATH [ARGS...]\n",
               stderr);
    std::exit(2);
}

bool write_file(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    bool whole = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && whole;
}

}  // namespace

int main(int argc, char **argv)
{
    child::end_with_tool();
    judge::Settings settings;
    std::string out;
    std::string err;
    std::string html;
    page::Run told;
    options::Reader read(argc, argv, usage);
    for (std::string word; read.next(word);) {
        if (word == "--name") {
            settings.name = read.value();
        } else if (word == "--check") {
            settings.check = read.value();
        } else if (word == "--timeout") {
            std::string value = read.value();
            char *end = nullptr;
            settings.timeout = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || settings.timeout < 1) {
                usage();
            }
        } else if (word == "--out") {
            out = read.value();
        } else if (word == "--err") {
            err = read.value();
        } else if (word == "--html") {
            html = read.value();
        } else if (word == "--replay-command") {
            told.replay = read.value();
        } else if (word == "--source-dir") {
            told.source_dirs.push_back(read.value());
        } else {
            usage();
        }
    }
    std::vector<std::string> command = read.rest();
    if (command.empty() || out.empty() || err.empty()) {
        usage();
    }
    // In a sandbox the program alone is in reach: it is started without
    // address randomisation by the helper itself.
    const bool fixed = !child::sandbox_tool().empty();
    std::vector<std::string> words;
    if (!fixed && access("/usr/bin/setarch", X_OK) == 0) {
        words = {"/usr/bin/setarch", "-R"};
    }
    words.insert(words.end(), command.begin(), command.end());
    // The record the verdict reads: where the caller asked for it, or a
    // file of this run's own.
    const char *asked = std::getenv(suite::variable::record);  // NOLINT(concurrency-mt-unsafe): one thread
    std::string dir = child::make_temp_dir();
    std::string record = asked != nullptr && *asked != '\0' ? asked : dir + "/record";
    child::Result result = child::run({.program = words[0],
                                       .args = {words.begin() + 1, words.end()},
                                       .env = {{suite::variable::record, record}},
                                       .timeout = std::chrono::seconds(settings.timeout),
                                       .fixed_addresses = fixed,
                                       .writable = {dir, record.substr(0, record.rfind('/'))}});
    judge::Verdict verdict = judge::of(settings, result, child::read_file(record));
    // A run asked to be explained is told from its record, after what the
    // program and the scheduler wrote on standard error.
    const char *explain = std::getenv(suite::variable::explain);            // NOLINT(concurrency-mt-unsafe)
    const char *explain_line = std::getenv(suite::variable::explain_line);  // NOLINT(concurrency-mt-unsafe)
    story::add(result, record, explain_line != nullptr ? std::strtol(explain_line, nullptr, 10) : 0,
               explain != nullptr && std::strcmp(explain, "1") == 0);
    std::string why;
    told.program = settings.name.empty() ? command[0].substr(command[0].rfind('/') + 1) : settings.name;
    told.record = record;
    told.output = result.out;
    told.verdict = verdict;
    bool paged = html.empty() || page::write(told, html, why);
    child::remove_tree(dir);
    if (!paged) {
        std::fprintf(stderr, "runner: the run's page: %s\n", why.c_str());
        return 3;
    }
    if (!write_file(out, result.out) || !write_file(err, result.err)) {
        std::perror("runner");
        return 2;
    }
    std::printf("%d\t%s\t%ld\t%s\n", verdict.status, verdict.kind.c_str(), verdict.at, verdict.line.c_str());
    return 0;
}
