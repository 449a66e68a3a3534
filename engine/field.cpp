// What the shell tools read of a run's record: the fields KEY... of its
// header or its end, one a line, through the one reader (record.cpp).
//
//   record-field FILE KEY...
//
// Status 0; 1 where FILE holds no record (the run left none); 2 on wrong
// use or a key the record does not have.

#include <cstdio>
#include <cstring>
#include <string>

#include "record.hpp"

namespace {

int usage(std::FILE *to, int status)
{
    std::fprintf(to, "usage: record-field FILE KEY...\n"
                     "prints the fields KEY of a scheduled run's record (its header's or its end's), one a line\n");
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return usage(stdout, 0);
    }
    if (argc < 3) {
        return usage(stderr, 2);
    }
    record::Run run = record::read(argv[1]);
    if (run.header.is_null()) {
        std::fprintf(stderr, "record-field: %s holds no run's record\n", argv[1]);
        return 1;
    }
    for (int k = 2; k < argc; k++) {
        bool known = run.header.contains(argv[k]) || (run.end.is_object() && run.end.contains(argv[k]));
        if (!known) {
            std::fprintf(stderr, "record-field: the record in %s has no field \"%s\"\n", argv[1], argv[k]);
            return 2;
        }
        std::printf("%s\n", run.text(argv[k]).c_str());
    }
    return 0;
}
