// What a run of one of the suite's programs showed, summed up in the
// demonstration's words from its output, as the program's rules sum it up
// (see engine/rules/): tools/demo.sh prints it after each program's run.
//
//   summary PROGRAM FILE
//
// Status 0; 2 on wrong use, a program the suite does not have, one whose
// rules sum up nothing, or a FILE that cannot be read.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "rules.hpp"
#include "trace.hpp"

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: summary PROGRAM FILE\nwhat a run of PROGRAM whose output is in FILE showed, in a line");
        return 0;
    }
    if (argc != 3) {
        std::fputs("usage: summary PROGRAM FILE\n", stderr);
        return 2;
    }
    const rules::Program *program = rules::find(argv[1]);
    if (program == nullptr || !program->summary) {
        std::fprintf(stderr, "summary: %s is no program of the suite with a summary\n", argv[1]);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "summary: cannot read %s\n", argv[2]);
        return 2;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::printf("%s\n", program->summary(trace::lines(text.str())).c_str());
    return 0;
}
