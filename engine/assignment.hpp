// A teacher's own assignment, as its rules file states it (TOML, see
// man/synchro-rules.5): how a hand-in is built and run, the ways of
// running it, and the rules it is graded by. Read in one place, and
// refused whole, with the line and column at fault, before anything is
// built.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace assignment {

// A value a hand-in's output shows: a number taken by a pattern from its
// lines, the first, the last or each of them, or the count of lines that
// match.
struct Capture {
    enum class Take { first, last, each, count };
    std::string name;
    std::string pattern;  // an extended regular expression, as grep -E reads one
    Take take = Take::first;
};

// A bound on a value: a number, or the value of a capture.
struct Bound {
    long number = 0;
    std::string capture{};  // empty: the number
};

// One way of running a hand-in, with its count of runs.
struct Way {
    enum class Kind { seeds, pct, all, real };
    std::string name;
    Kind kind = Kind::seeds;
    int runs = 20;               // seeds, pct, real
    int depth = 3;               // pct
    bool spurious = false;       // seeds, pct: condition waits may wake for nothing
    bool tso = false;            // seeds, pct, all: store buffers
    int preemptions = 2;         // all
    int time = 60;               // all: seconds the search may take
    bool one_processor = false;  // real
};

struct Rule {
    enum class Check { ends, never, lines, output, output_file, value, command };
    std::string name;
    double points = 1;
    std::vector<int> ways;  // the ways that decide it, as indices into the assignment's ways
    Check check = Check::ends;
    // ends: the status it ends with, and whether standard error may hold
    // something.
    int status = 0;
    bool any_stderr = false;
    // never: what no scheduled run may show: "deadlock", "lost-update",
    // "endless-spin".
    std::vector<std::string> never{};
    // lines, output: the pattern every line, or the whole output, matches.
    std::string pattern{};
    // output_file: the file the output equals, and its content.
    std::string expected_file{};
    std::string expected{};
    // value: a capture, or "line_count", and its bounds.
    std::string value{};
    std::optional<Bound> equals{};
    std::optional<Bound> min{};
    std::optional<Bound> max{};
    // command: a shell command line given the output on its standard
    // input, run in the sandbox with these files; partial: it also judges
    // the output of a run cut short (a deadlock, a hang).
    std::string command{};
    std::vector<std::string> files{};
    bool partial = false;
};

struct Assignment {
    std::string path;  // the rules file, as given
    std::string dir;   // its folder: where the files it names are
    std::string name;  // a word: the program built from a hand-in
    bool cxx = false;  // C++, else C
    // How a hand-in is built: the files it is made of, the teacher's files
    // compiled with them (or included), the compiler's flags, and what the
    // link takes after the objects.
    std::vector<std::string> sources;
    std::vector<std::string> given{};
    std::vector<std::string> flags{"-O2", "-g", "-Wall", "-pthread"};
    std::vector<std::string> link{};
    // How it is run: its arguments, its standard input, the files put in
    // its working folder, and how long one run may take.
    std::vector<std::string> args{};
    std::optional<std::string> input{};
    std::string input_file{};
    std::vector<std::string> files{};
    int timeout = 10;
    std::vector<Capture> captures{};
    std::vector<Way> ways{};
    std::vector<Rule> rules{};
};

// The assignment PATH states; none, with ERROR saying why ("FILE:LINE:COL:
// what is wrong"), where it does not parse, names a key that is not one,
// or states something that cannot be.
std::optional<Assignment> load(const std::string &path, std::string &error);

// Every file the assignment names, from its folder: what a bundle carries.
std::vector<std::string> named_files(const Assignment &a);

}  // namespace assignment
