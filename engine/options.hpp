// The command lines of the engine's programs: options, each a word or a
// word and its value, up to "--" and the command after it. A value missing
// ends the program with its usage line.
#pragma once

#include <string>
#include <vector>

namespace options {

class Reader {
public:
    // From ARGV[FIRST]; USAGE says how the program is used and exits.
    Reader(int argc, char **argv, void (*usage)(), int first = 1) : argc_(argc), argv_(argv), usage_(usage), at_(first)
    {
    }

    // The next option into WORD; false at "--" (passed) or at the end.
    bool next(std::string &word)
    {
        if (at_ >= argc_) {
            return false;
        }
        word = argv_[at_++];
        return word != "--";
    }

    // The value of the option just read.
    std::string value()
    {
        if (at_ >= argc_) {
            usage_();
        }
        return argv_[at_++];
    }

    // The words after "--": the command.
    [[nodiscard]] std::vector<std::string> rest() const { return {argv_ + at_, argv_ + argc_}; }

private:
    int argc_;
    char **argv_;
    void (*usage_)();
    int at_;
};

}  // namespace options
