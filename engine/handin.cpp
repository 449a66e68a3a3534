// Builds a hand-in of a teacher's assignment as its rules file says (see
// assignment.hpp), into a folder laid out as a build tree under check:
// DIR/bin/NAME, and DIR/instrumented/bin/NAME with the access points for
// the runs under the scheduler; DIR/src holds the hand-in's files and the
// teacher's, DIR/lib is the scheduler, and DIR/compile.log what the
// compilers said. tools/check builds each hand-in with it, then runs the
// checker with SYNCHRO_BUILD_DIR=DIR.
//
// The compilers run in the sandbox where SYNCHRO_SANDBOX names it (as
// tools/check sets it), on the copies in DIR/src alone. A hand-in's files
// are taken only where they are plain files, never through a link.
//
// Usage: handin RULES HANDIN DIR   HANDIN: the one file a hand-in is made of,
//                                  or a folder that holds its files
//        handin RULES --check      the rules file read, and said sound or refused
//        handin RULES --files      the files it names, one a line, from its folder
//        handin RULES --name       the assignment's name: its program's
//        handin RULES --points     each rule's points and name, a tab between, one a line
// Exit status: 0 built (or sound); 1 the hand-in does not compile, or
// lacks one of its files (why in DIR/compile.log); 2 wrong use, or a rules
// file refused (its line and column said); 3 what the build needs is
// missing.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "assignment.hpp"
#include "child.hpp"

namespace {

namespace fs = std::filesystem;

// The most a hand-in's file may hold.
constexpr std::uintmax_t most_bytes = 1 << 20;

[[noreturn]] void usage()
{
    std::fputs("usage: handin RULES HANDIN DIR | handin RULES --check | --files | --name | --points\n", stderr);
    std::exit(2);
}

[[noreturn]] void missing(const std::string &why)
{
    std::fprintf(stderr, "handin: %s\n", why.c_str());
    std::exit(3);
}

// Installed, the engine's folder holds the scheduler; in a build tree, its
// lib folder does.
bool installed()
{
    return fs::exists(fs::path(child::own_dir()) / "libsynchro_sched.so");
}

fs::path scheduler_dir()
{
    return installed() ? fs::path(child::own_dir()) : fs::path(child::build_dir()) / "lib";
}

// The compiler wrapper that builds with the access points: beside the
// installed tools, or in the sources.
std::string wrapper(bool cxx)
{
    const char *name = cxx ? "synchro-c++" : "synchro-cc";
    if (installed()) {
        return (fs::path(child::own_dir()).parent_path().parent_path() / "bin" / name).string();
    }
    return child::source(std::string("tools/") + name);
}

// NAME found in the folders of PATH, or empty.
std::string on_path(const std::string &name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char *path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read, never set here
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    for (size_t end; from <= folders.size(); from = end + 1) {
        end = folders.find(':', from);
        end = end == std::string::npos ? folders.size() : end;
        fs::path candidate = fs::path(folders.substr(from, end - from)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

// Whether PATH is a plain file (not a link) of at most most_bytes.
bool plain_file(const fs::path &path)
{
    std::error_code failed;
    fs::file_status status = fs::symlink_status(path, failed);
    return !failed && fs::is_regular_file(status) && fs::file_size(path, failed) <= most_bytes && !failed;
}

// Where the hand-in's file NAME is: HANDIN itself (a file), HANDIN/NAME,
// or the one file of that name below HANDIN; empty where there is none,
// or more than one.
fs::path find_source(const fs::path &handin, const std::string &name, bool alone)
{
    std::error_code failed;
    if (!fs::is_directory(fs::symlink_status(handin, failed))) {
        return alone ? handin : fs::path();
    }
    if (fs::exists(fs::symlink_status(handin / name, failed))) {
        return handin / name;
    }
    fs::path found;
    int seen = 0;
    for (fs::recursive_directory_iterator it(handin, failed), end; !failed && it != end; it.increment(failed)) {
        if (it.depth() > 4) {
            it.disable_recursion_pending();
        }
        if (it->path().filename() == name) {
            found = it->path();
            seen++;
        }
    }
    return seen == 1 ? found : fs::path();
}

bool write(const fs::path &path, const std::string &text, bool append = false)
{
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// A file a compiler or a link takes, by its name, as against a header.
bool compiled(const std::string &name)
{
    for (const char *end : {".c", ".cc", ".cpp", ".cxx", ".C", ".o", ".a", ".so"}) {
        if (name.ends_with(end)) {
            return true;
        }
    }
    return false;
}

// The hand-in's files and the teacher's, copied into SRC; false, with why
// in LOG, where one of the hand-in's is missing or is no plain file.
bool lay_out(const assignment::Assignment &a, const fs::path &handin, const fs::path &src, const fs::path &log)
{
    std::error_code failed;
    for (const std::string &name : a.sources) {
        fs::path from = find_source(handin, name, a.sources.size() == 1);
        if (from.empty() || !plain_file(from)) {
            std::string made_of;
            for (const std::string &each : a.sources) {
                made_of += (made_of.empty() ? "" : ", ") + each;
            }
            std::string said = handin.string();
            said += ": error: ";
            said += from.empty() ? "no file " + name + " in the hand-in" : name + " is no plain file of at most 1 MiB";
            said += " (a hand-in of " + a.name + " is made of " + made_of + ")\n";
            write(log, said);
            return false;
        }
        fs::copy_file(from, src / name, failed);
    }
    for (const std::string &given : a.given) {
        fs::copy_file(fs::path(a.dir) / given, src / fs::path(given).filename(), failed);
    }
    return true;
}

// One compiler's run in SRC, what it said appended to LOG; its status.
int compile(const std::vector<std::string> &words, const fs::path &dir, const fs::path &log,
            std::vector<std::pair<std::string, std::string>> env = {})
{
    child::Options options{.program = words.front(),
                           .args = {words.begin() + 1, words.end()},
                           .cwd = (dir / "src").string(),
                           .env = std::move(env),
                           .timeout = std::chrono::seconds(120),
                           .max_output = 4L << 20,
                           // Bounded by the sandbox; without one, the
                           // compiler runs as this user, in folders this
                           // user made.
                           .max_processes = child::sandbox_tool().empty() ? 0 : 64,
                           .writable = {dir.string()}};
    child::Result result = child::run(options);
    write(log, result.out + result.err, true);
    if (result.unsandboxed) {
        missing("no sandbox could be made for the compiler: " + result.err);
    }
    if (result.hung) {
        write(log, "error: the compiler did not finish within 120 s, and was stopped\n", true);
        return 1;
    }
    return result.status == 0 && result.signal == 0 ? 0 : 1;
}

int build(const assignment::Assignment &a, const fs::path &handin, const fs::path &dir)
{
    std::error_code failed;
    fs::remove_all(dir, failed);
    fs::create_directories(dir / "src", failed);
    fs::create_directories(dir / "bin", failed);
    fs::create_directories(dir / "instrumented" / "bin", failed);
    fs::create_symlink(scheduler_dir(), dir / "lib", failed);
    fs::copy_file((installed() ? fs::path(child::own_dir()) : fs::path(child::build_dir())) / "tree", dir / "tree",
                  failed);
    fs::path log = dir / "compile.log";
    write(log, "");
    if (!lay_out(a, handin, dir / "src", log)) {
        return 1;
    }
    std::vector<std::string> inputs;
    std::copy_if(a.sources.begin(), a.sources.end(), std::back_inserter(inputs), compiled);
    for (const std::string &given : a.given) {
        std::string name = fs::path(given).filename();
        if (compiled(name)) {
            inputs.push_back(name);
        }
    }
    const char *chosen = std::getenv(a.cxx ? "CXX" : "CC");  // NOLINT(concurrency-mt-unsafe): read, never set here
    std::string compiler = on_path(chosen != nullptr && *chosen != '\0' ? chosen : a.cxx ? "g++" : "gcc");
    if (compiler.empty()) {
        missing(std::string(a.cxx ? "g++" : "gcc") + " is missing; install it first (on Debian: apt-get install " +
                (a.cxx ? "g++" : "gcc") + ")");
    }
    auto words = [&](const std::string &first, const fs::path &out) {
        std::vector<std::string> made = {first};
        made.insert(made.end(), a.flags.begin(), a.flags.end());
        made.insert(made.end(), {"-o", out.string()});
        made.insert(made.end(), inputs.begin(), inputs.end());
        made.insert(made.end(), a.link.begin(), a.link.end());
        return made;
    };
    if (compile(words(compiler, dir / "bin" / a.name), dir, log) != 0) {
        return 1;
    }
    // The copy with the access points; one that does not build is left
    // out, and the scheduled runs take the plain build.
    fs::path instrumented = dir / "instrumented" / "bin" / a.name;
    if (compile(words(wrapper(a.cxx), instrumented), dir, log,
                {{"SYNCHRO_BUILD", dir.string()}, {a.cxx ? "CXX" : "CC", compiler}}) != 0) {
        fs::remove(instrumented, failed);
        write(log,
              "note: the copy with the access points did not build; the runs under the scheduler take the "
              "plain build\n",
              true);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    child::end_with_tool();
    if (argc < 3) {
        usage();
    }
    std::string error;
    std::optional<assignment::Assignment> a = assignment::load(argv[1], error);
    if (!a) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::string what = argv[2];
    if (argc == 3 && what == "--check") {
        double points = std::accumulate(a->rules.begin(), a->rules.end(), 0.0,
                                        [](double sum, const assignment::Rule &rule) { return sum + rule.points; });
        std::printf("%s: %zu rules worth %g points, decided by %zu ways\n", a->name.c_str(), a->rules.size(), points,
                    a->ways.size());
        return 0;
    }
    if (argc == 3 && what == "--name") {
        std::printf("%s\n", a->name.c_str());
        return 0;
    }
    if (argc == 3 && what == "--points") {
        for (const assignment::Rule &rule : a->rules) {
            std::printf("%g\t%s\n", rule.points, rule.name.c_str());
        }
        return 0;
    }
    if (argc == 3 && what == "--files") {
        for (const std::string &file : assignment::named_files(*a)) {
            std::printf("%s\n", file.c_str());
        }
        return 0;
    }
    if (argc != 4 || what.starts_with("-")) {
        usage();
    }
    std::error_code failed;
    fs::path dir = fs::absolute(argv[3], failed);
    return build(*a, fs::absolute(what, failed), dir);
}
