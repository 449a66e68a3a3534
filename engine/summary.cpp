// What the demonstration and the timelines know of one of the suite's
// programs, as the program's rules say it (see engine/rules/):
//
//   summary PROGRAM FILE            what a run whose output is in FILE
//                                   showed, in the demonstration's words
//   summary --weight PROGRAM FILE   how much of what the demonstration
//                                   looks for it showed, as a number
//   summary --functions PROGRAM     the program's thread bodies ("body
//                                   NAME") and what each blocking call in
//                                   a function waits on ("wait CALL
//                                   FUNCTION OBJECT"), one a line
//
// Status 0; 2 on wrong use, a program the suite does not have, one whose
// rules do not say what is asked, or a FILE that cannot be read.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rules.hpp"
#include "trace.hpp"

namespace {

const char *const usage = "usage: summary PROGRAM FILE\n"
                          "       summary --weight PROGRAM FILE\n"
                          "       summary --functions PROGRAM\n";

int wrong_use()
{
    std::fputs(usage, stderr);
    return 2;
}

int refuse(const char *program, const char *what)
{
    std::fprintf(stderr, "summary: %s is no program of the suite with %s\n", program, what);
    return 2;
}

std::optional<std::vector<std::string>> rows_of(const char *path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "summary: cannot read %s\n", path);
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return trace::lines(text.str());
}

int functions(const rules::Program *program, const char *name)
{
    if (program == nullptr || program->bodies.empty()) {
        return refuse(name, "thread bodies");
    }
    for (const std::string &body : program->bodies) {
        std::printf("body %s\n", body.c_str());
    }
    for (const rules::Blocking &b : program->blocking) {
        std::printf("wait %s %s %s\n", b.call.c_str(), b.function.c_str(), b.object.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%swhat a run of PROGRAM whose output is in FILE showed, in a line; how much of what the\n"
                    "demonstration looks for it showed; or what the timelines need of PROGRAM's functions\n",
                    usage);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--functions") == 0) {
        return functions(rules::find(argv[2]), argv[2]);
    }
    bool weight = argc == 4 && std::strcmp(argv[1], "--weight") == 0;
    if (argc != 3 && !weight) {
        return wrong_use();
    }
    const char *name = argv[argc - 2];
    const rules::Program *program = rules::find(name);
    if (program == nullptr || (weight ? !program->weight : !program->summary)) {
        return refuse(name, weight ? "a weight" : "a summary");
    }
    std::optional<std::vector<std::string>> rows = rows_of(argv[argc - 1]);
    if (!rows) {
        return 2;
    }
    if (weight) {
        std::printf("%ld\n", program->weight(*rows));
    } else {
        std::printf("%s\n", program->summary(*rows).c_str());
    }
    return 0;
}
