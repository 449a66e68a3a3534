// The rendezvous (muster, pairmeet): every first-step line before every
// second-step one, and the threads the lines name.

#include "rules.hpp"

#include <algorithm>
#include <set>

#include "rules/parts.hpp"
#include "trace.hpp"

namespace rules {

// ---- the rendezvous ------------------------------------------------------

namespace {

// The last three stand in the same order as the three rule texts that rendezvous_program hands to
// with_ends, so change both lists together.
enum RendezvousRule { rendezvous_ends, rendezvous_lines, rendezvous_order, rendezvous_threads };

// One line of output once read. read_steps pushes one per row in output order, so steps[k]
// describes rows[k], which steps_in_order relies on to name line numbers.
struct StepLine {
    int thread;  // which of the program's threads (0 for muster's, all alike)
    int step;    // 1 or 2
    unsigned long id;
};

// The exact text around the number in one kind of line, with the thread and step that a matching
// line is recorded under.
struct Text {
    const char *before;
    const char *after;
    int thread;
    int step;
};

// Reads each line as one of the given step lines; the line that is none.
Verdict read_steps(const std::string &out, const std::vector<Text> &texts, size_t expected, const char *shape,
                   std::vector<StepLine> &steps, std::vector<std::string> &rows)
{
    bool unterminated = false;
    rows = trace::lines(out, &unterminated);
    // Tested before any line is matched, so output cut off mid-line is reported as unterminated
    // and not as a misshapen line.
    if (unterminated) {
        Verdict v = broke(rendezvous_lines, "the last line has no newline", excerpt(rows, rows.size(), rows.size()));
        v.unended = true;
        return v;
    }
    for (size_t k = 0; k < rows.size(); k++) {
        const std::string &row = rows[k];
        // The number must print back as the same text, so an identifier written 007 matches
        // nothing.
        auto text = std::find_if(texts.begin(), texts.end(), [&](const Text &t) {
            return trace::number_in<unsigned long>(row, t.before, t.after).has_value();
        });
        if (text != texts.end()) {
            steps.push_back(
                {text->thread, text->step, *trace::number_in<unsigned long>(row, text->before, text->after)});
        } else {
            Verdict v =
                broke(rendezvous_lines, "line " + std::to_string(k + 1) + " is none of the step lines, as written",
                      excerpt(rows, k + 1, k + 1));
            v.aside = k + 1;
            return v;
        }
    }
    // Past this check there are exactly `expected` steps, which muster_trace needs for its 10 -
    // ones. Empty output has no row to fail above and is caught here as 0 lines.
    if (rows.size() != expected) {
        return broke(rendezvous_lines, std::to_string(rows.size()) + " lines, not " + shape, last_lines(out, 2));
    }
    return {};
}

// Every step-1 line before every step-2 line.
Verdict steps_in_order(const std::vector<StepLine> &steps, const std::vector<std::string> &rows)
{
    // Both are line numbers counted from 1, with 0 for none. Steps 1, 1, 2, 1, 2 give last1 = 4
    // and first2 = 3, and 3 < 4 breaks the rule.
    size_t last1 = 0;
    size_t first2 = 0;
    for (size_t k = 0; k < steps.size(); k++) {
        if (steps[k].step == 1) {
            last1 = k + 1;
        } else if (first2 == 0) {
            first2 = k + 1;
        }
    }
    // Without the test for 0, output with no step-2 line would count as out of order.
    if (first2 != 0 && first2 < last1) {
        return broke(rendezvous_order,
                     "line " + std::to_string(first2) + " begins step 2 before line " + std::to_string(last1) +
                         " has finished step 1",
                     excerpt(rows, first2, first2) + excerpt(rows, last1, last1));
    }
    return {};
}

}  // namespace

// A wrong shape or count returns at once, since the later checks assume five lines of each step;
// order and thread breaches are gathered in one verdict.
Verdict muster_trace(const std::string &out)
{
    std::vector<StepLine> steps;
    std::vector<std::string> rows;
    const std::vector<Text> texts = {{"Thread ", " finished step 1...", 0, 1}, {"thread ", " begins step 2... ", 0, 2}};
    if (Verdict v = read_steps(out, texts, 10, "ten", steps, rows); !v.kept()) {
        return v;
    }
    // Multisets keep repeats, so an identifier printed twice within a step still shows in the
    // comparison below.
    std::multiset<unsigned long> first;
    std::multiset<unsigned long> second;
    for (const StepLine &line : steps) {
        (line.step == 1 ? first : second).insert(line.id);
    }
    auto ones = std::count_if(steps.begin(), steps.end(), [](const StepLine &line) { return line.step == 1; });
    if (ones != 5) {
        return broke(rendezvous_lines,
                     std::to_string(ones) + " step-1 lines and " + std::to_string(10 - ones) +
                         " step-2 lines, not five of each",
                     first_lines(out, 10));
    }
    Verdict found = steps_in_order(steps, rows);
    // Five distinct values in `first`, plus equality, make `second` distinct too. 1 2 3 4 5
    // against 1 2 3 4 4 fails on equality; 1 1 2 3 4 in both steps fails on the size.
    if (std::set<unsigned long>(first.begin(), first.end()).size() != 5 || first != second) {
        add(found, broke(rendezvous_threads, "not the same five distinct threads in both steps", first_lines(out, 10)));
    }
    found.reached = found.kept() ? -1 : every_rule;
    return found;
}

Verdict pairmeet_trace(const std::string &out)
{
    std::vector<StepLine> steps;
    std::vector<std::string> rows;
    // Spacing and capitals are part of the match: the step-1 texts have two spaces before the
    // number, the step-2 texts one.
    const std::vector<Text> texts = {{"1111111 : Thread 1 with id  ", " finished step 1...", 1, 1},
                                     {"22222222 : Thread 2 with id  ", " finished step 1...", 2, 1},
                                     {"1111111 : thread 1 with id ", " begins step 2... ", 1, 2},
                                     {"22222222 : thread 2 with ", " begins step 2... ", 2, 2}};
    if (Verdict v = read_steps(out, texts, 4, "four", steps, rows); !v.kept()) {
        return v;
    }
    // Indexed directly by thread and step, both 1 or 2, so row and column 0 stay unused.
    int seen[3][3] = {};
    unsigned long ids[3][3] = {};
    for (const StepLine &line : steps) {
        seen[line.thread][line.step]++;
        ids[line.thread][line.step] = line.id;
    }
    for (int thread = 1; thread <= 2; thread++) {
        // Four lines in total do not ensure one of each: a repeated line gives a count of 2 and
        // leaves another at 0. Returning here also means no overwritten or unset identifier is
        // compared below.
        if (seen[thread][1] != 1 || seen[thread][2] != 1) {
            return broke(rendezvous_lines, "thread " + std::to_string(thread) + " does not have one line for each step",
                         first_lines(out));
        }
    }
    Verdict found = steps_in_order(steps, rows);
    for (int thread = 1; thread <= 2; thread++) {
        if (ids[thread][1] != ids[thread][2]) {
            add(found, broke(rendezvous_threads, "thread " + std::to_string(thread) + " shows two identifiers",
                             first_lines(out)));
        }
    }
    // Step-1 identifiers are enough here, as a thread whose two lines differ has already been
    // reported above.
    if (ids[1][1] == ids[2][1]) {
        add(found, broke(rendezvous_threads, "both threads show the same identifier", first_lines(out)));
    }
    found.reached = found.kept() ? -1 : every_rule;
    return found;
}

namespace {

Program rendezvous_program(const char *name, const char *lines, const char *threads)
{
    Program program{
        name, with_ends({lines, "every \"finished step 1\" line comes before every \"begins step 2\" line", threads}),
        threaded_cases(200, 50, false),
        [](const std::vector<std::string> & /*rows*/) { return std::string("every step 1 before any step 2"); }};
    program.summary = [](const std::vector<std::string> &rows) {
        long finished = 0;
        size_t last_finished = 0;
        size_t first_began = 0;
        for (size_t k = 0; k < rows.size(); k++) {
            if (rows[k].find("finished step 1") != std::string::npos) {
                finished++;
                last_finished = k + 1;
            }
            if (rows[k].find("begins step 2") != std::string::npos && first_began == 0) {
                first_began = k + 1;
            }
        }
        return std::to_string(finished) + " threads finished step 1 " +
               (last_finished < first_began ? "before any began" : "NOT before all began") + " step 2";
    };
    return program;
}

}  // namespace

Program muster_program()
{
    Program program = rendezvous_program(
        "muster", "ten lines: five \"Thread N finished step 1...\" and five \"thread N begins step 2... \", as written",
        "the same five distinct threads in both steps");
    program.bodies = {"samplefunction"};
    program.blocking = {{"sem_wait", "samplefunction", "sem_rdv"}, {"pthread_mutex_lock", "samplefunction", "mutex"}};
    add_calls_rule(program,
                   "it makes five threads, which count their arrivals under its mutex and meet through its "
                   "semaphore, each waiting on it and posting it",
                   {.made = 5, .locks = 5, .sem_waits = 5, .sem_posts = 5});
    return program;
}

Program pairmeet_program()
{
    Program program =
        rendezvous_program("pairmeet", "four lines: each thread's step-1 and step-2 line, exactly as written",
                           "each thread shows one identifier in both its lines, and the two threads differ");
    program.bodies = {"p1", "p2"};
    program.blocking = {{"sem_wait", "p1", "sem_arrive1"}, {"sem_wait", "p2", "sem_arrive2"}};
    add_calls_rule(program,
                   "it makes two threads, which meet through its semaphores, each posting one and waiting on one",
                   {.made = 2, .sem_waits = 2, .sem_posts = 2});
    return program;
}

}  // namespace rules
