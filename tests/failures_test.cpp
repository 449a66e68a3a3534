// When the system is short of what a program needs (a thread, a pipe, room
// for its trace, its standard descriptors), the program says what failed
// on one line of standard error and ends with a non-zero status at once:
// never a hang, never a lost run passed off as a good one, never a process
// left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "expect.hpp"

namespace {

using Stdout = child::Options::Stdout;

// A failure is over quickly; the helper's timeout turns a hang into a
// failed test long before the suite's own limit.
constexpr std::chrono::seconds quick{10};

testing::AssertionResult failed_with(const child::Result &result, int status, const std::string &err)
{
    if (!child::ended(result, status) || result.err != err) {
        return testing::AssertionFailure() << "expected status " << status << " and \"" << err
                                           << "\" on standard error, got " << child::describe(result);
    }
    return testing::AssertionSuccess();
}

// ---- a thread that cannot be made ----------------------------------------

struct Threaded {
    const char *program;
    int threads;              // how many the program creates
    const char *messages[2];  // what it says when the first, or a later, creation fails
};

const Threaded threaded[] = {
    {"stockroom", 2, {"cannot create the producer thread", "cannot create the consumer thread"}},
    {"muster", 5, {"cannot create a worker thread", "cannot create a worker thread"}},
    {"pairmeet", 2, {"cannot create thread 1", "cannot create thread 2"}},
    {"tallylatch", 3, {"cannot create a worker thread", "cannot create a worker thread"}},
    {"tallygate", 3, {"cannot create a worker thread", "cannot create a worker thread"}},
    {"tallyloose", 3, {"cannot create a worker thread", "cannot create a worker thread"}},
};

class ThreadCreation : public testing::TestWithParam<Threaded> {};

// Whichever creation fails, first or last, the program reports it and ends
// with status 2, taking the threads it did start with it: the others
// would wait for the missing one forever, or report a count it never made.
TEST_P(ThreadCreation, FailsAtOnceWithStatus2)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    const Threaded &program = GetParam();
    for (int call = 1; call <= program.threads; call++) {
        for (const child::Scheduling &scheduling : child::everywhere) {
            child::Options options = child::scheduled(program.program, scheduling);
            options.env = child::faults("pthread_create=" + std::to_string(call));
            options.timeout = quick;
            std::string message = program.messages[call == 1 ? 0 : 1];
            EXPECT_TRUE(failed_with(child::run(options), 2, message + ": Resource temporarily unavailable\n"))
                << "creation " << call << " failed, " << scheduling.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ThreadCreation, testing::ValuesIn(threaded),
                         [](const testing::TestParamInfo<Threaded> &info) { return std::string(info.param.program); });

// ---- a trace that cannot be written --------------------------------------

struct Output {
    const char *name;
    Stdout stdout_is;
    int closed;  // a standard descriptor the program starts without, or -1
    const char *reason;
};

const Output outputs[] = {{"FullDisk", Stdout::full, -1, "No space left on device"},
                          {"Closed", Stdout::file, 1, "Bad file descriptor"}};

std::vector<int> closing(const Output &output)
{
    return output.closed >= 0 ? std::vector<int>{output.closed} : std::vector<int>{};
}

class LostTrace : public testing::TestWithParam<std::tuple<const char *, Output>> {};

// Every program that writes a trace checks at its end that all of it went
// out, those that end by leaving their main thread included; letterflow's
// child reports it, and its parent fails with it.
TEST_P(LostTrace, IsReportedWithStatus1)
{
    const auto &[program, output] = GetParam();
    child::Options options{
        .program = child::program(program), .stdout_is = output.stdout_is, .closed = closing(output), .timeout = quick};
    child::Result result = child::run(options);
    EXPECT_TRUE(failed_with(result, 1, std::string("standard output: ") + output.reason + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Programs, LostTrace,
                         testing::Combine(testing::Values("stockroom", "muster", "pairmeet", "tallylatch", "tallygate",
                                                          "tallyloose", "letterflow"),
                                          testing::ValuesIn(outputs)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// ---- the pipe programs ---------------------------------------------------

constexpr char header[] = "\navant:  tube[0]=-1 et tube[1]=-1\n après: tube[0]=3 et tube[1]=4\n";

// With the descriptor limit reached no pipe can be made: the header shows
// no descriptor, and no process is started. (The limit leaves room for one
// descriptor, which the loader needs while it opens the C library.)
TEST(LetterflowFailure, ReportsAPipeItCannotMake)
{
    child::Result result = child::run({.program = child::program("letterflow"), .max_fds = 4, .timeout = quick});
    EXPECT_TRUE(failed_with(result, 2, "impossible de créer un tube: Too many open files\n"));
    EXPECT_EQ(result.out, "\navant:  tube[0]=-1 et tube[1]=-1");
}

// Started without standard input or standard error, letterflow still gets
// descriptors 3 and 4 for its pipe: 0 and 2 are taken before it makes one.
TEST(LetterflowFailure, KeepsItsPipeOffTheStandardDescriptors)
{
    for (int fd : {0, 2}) {
        child::Result result = child::run({.program = child::program("letterflow"), .closed = {fd}, .timeout = quick});
        EXPECT_TRUE(child::ended(result, 0)) << "descriptor " << fd << " closed";
        EXPECT_EQ(result.out.substr(0, sizeof header - 1), header) << "descriptor " << fd << " closed";
    }
}

class NamedPipeFailure : public testing::Test {
protected:
    void SetUp() override { dir = child::make_temp_dir(); }
    void TearDown() override { child::remove_tree(dir); }

    child::Options in_dir(const std::string &program, std::vector<std::string> args = {}) const
    {
        bool ours = program.find('/') == std::string::npos;
        return {
            .program = ours ? child::program(program) : program, .args = std::move(args), .cwd = dir, .timeout = quick};
    }

    std::string content(const std::string &name) const { return child::read_file(dir + "/" + name); }

    std::string dir;
};

// fifotap's line is its trace: lost, it is reported like any other.
TEST_F(NamedPipeFailure, TheReaderReportsALostLine)
{
    for (const Output &output : outputs) {
        ASSERT_EQ(mkfifo((dir + "/fichtub").c_str(), 0600), 0);
        child::Options tap = in_dir("fifotap");
        tap.stdout_is = output.stdout_is;
        tap.closed = closing(output);
        child::Running reader = child::start(tap);
        child::Result writer = child::run(in_dir("/bin/sh", {"-c", "printf 0123456789 > fichtub"}));
        EXPECT_TRUE(child::ended(writer, 0)) << output.name;
        EXPECT_TRUE(failed_with(child::finish(reader), 1, std::string("standard output: ") + output.reason + "\n"))
            << output.name;
        unlink((dir + "/fichtub").c_str());
    }
}

// Started with standard error closed, neither program may open "fichtub"
// as descriptor 2 and write its own refusal into the file it refuses.
TEST_F(NamedPipeFailure, ARegularFileStaysUntouchedWithoutStandardError)
{
    const std::string original = "a regular file of that name, not to be touched\n";
    for (const char *program : {"fifofeed", "fifotap"}) {
        std::ofstream(dir + "/fichtub") << original;
        child::Options options = in_dir(program);
        options.closed = {2};
        child::Result result = child::run(options);
        EXPECT_TRUE(child::ended(result, 1)) << program << ": " << child::describe(result);
        EXPECT_EQ(content("fichtub"), original) << program;
    }
}

}  // namespace
