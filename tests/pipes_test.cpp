// The pipes: letterflow's alphabet through an anonymous pipe, and the ten
// digits that fifofeed sends fifotap through the named pipe "fichtub".
// Every named-pipe case runs in a fresh folder of its own, and a blocked
// open ends as a hang at the helper's timeout, never as a stuck suite.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "child.hpp"

namespace {

using Stdout = child::Options::Stdout;

// ---- letterflow ----------------------------------------------------------

constexpr char header[] = "\navant:  tube[0]=-1 et tube[1]=-1\n après: tube[0]=3 et tube[1]=4\n";

std::string alphabet()
{
    std::string text;
    for (char c = 'a'; c <= 'z'; c++) {
        text += std::string(1, c) + "\n";
    }
    return text;
}

struct Redirection {
    const char *name;
    Stdout stdout_is;
    std::string expected;
};

class Letterflow : public testing::TestWithParam<Redirection> {};

// Buffered output (a file, a pipe) still holds the header at the fork, so
// both processes write it out at their exit: the child first, with its
// letters, then the parent, which waited for it. A terminal is
// line-buffered: the header is out before the fork.
TEST_P(Letterflow, SendsTheAlphabetThroughThePipe)
{
    for (const child::Scheduling &scheduling : child::everywhere) {
        child::Options options = child::scheduled("letterflow", scheduling);
        options.stdout_is = GetParam().stdout_is;
        for (int run = 0; run < child::runs(200) / 4; run++) {
            child::Result result = child::run(options);
            ASSERT_TRUE(child::ended(result, 0)) << scheduling.name << ", run " << run;
            ASSERT_EQ(result.out, GetParam().expected) << scheduling.name << ", run " << run;
            ASSERT_EQ(result.err, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stdout, Letterflow,
                         testing::Values(Redirection{"File", Stdout::file, header + alphabet() + header},
                                         Redirection{"Pipe", Stdout::pipe, header + alphabet() + header},
                                         Redirection{"Terminal", Stdout::terminal, header + alphabet()}),
                         [](const testing::TestParamInfo<Redirection> &info) { return info.param.name; });

TEST(Letterflow, ReportsAFailedFork)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Result result = child::run({.program = child::program("letterflow"), .env = child::faults("fork")});
    EXPECT_TRUE(child::ended(result, 2));
    EXPECT_EQ(result.err, "impossible de créer un processus: Resource temporarily unavailable\n");
    EXPECT_EQ(result.out, header) << "nothing but the header, once: no letter was sent";
}

// ---- fifofeed and fifotap ------------------------------------------------

constexpr char message_line[] = "J’ai lu 0123456789\n";

class NamedPipe : public testing::Test {
protected:
    void SetUp() override
    {
        dir = child::make_temp_dir();
        fifo = dir + "/fichtub";
    }
    void TearDown() override { child::remove_tree(dir); }

    child::Options in_dir(const std::string &program, std::vector<std::string> args = {}) const
    {
        bool ours = program.find('/') == std::string::npos;
        return {.program = ours ? child::program(program) : program, .args = std::move(args), .cwd = dir};
    }

    // The kind of file "fichtub" is, or 0 when there is none.
    mode_t kind() const
    {
        struct stat st;
        return lstat(fifo.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }

    mode_t permissions() const
    {
        struct stat st;
        return lstat(fifo.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    struct Exchange {
        child::Result writer;
        child::Result reader;
    };

    // The writer starts first; once it has made the FIFO, the reader
    // follows. A writer that never makes it fails the test.
    Exchange writer_first(const child::Options &writer, const child::Options &reader)
    {
        child::Running running = child::start(writer);
        EXPECT_TRUE(child::wait_for_fifo(fifo, std::chrono::seconds(10))) << "the writer made no FIFO";
        check_while_open();
        child::Result read = child::run(reader);
        return {child::finish(running), read};
    }

    // The FIFO is made here; the reader starts first and waits in its open
    // for the writer.
    Exchange reader_first(const child::Options &reader, const child::Options &writer)
    {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        child::Running running = child::start(reader);
        child::Result written = child::run(writer);
        return {written, child::finish(running)};
    }

    // The exchange went through: both programs ended with status 0 and
    // said nothing but the reader's line.
    static testing::AssertionResult delivered(const Exchange &exchange)
    {
        const child::Result &writer = exchange.writer;
        const child::Result &reader = exchange.reader;
        if (!child::clean(writer) || !child::clean(reader) || !writer.out.empty() || reader.out != message_line) {
            return testing::AssertionFailure()
                   << "writer: " << child::describe(writer) << "\nreader: " << child::describe(reader);
        }
        return testing::AssertionSuccess();
    }

    // Runs while the writer is waiting for its reader.
    std::function<void()> check_while_open = [] {};

    std::string content() const { return child::read_file(fifo); }

    std::string dir;
    std::string fifo;
};

TEST_F(NamedPipe, WriterFirstThenReader)
{
    EXPECT_TRUE(delivered(writer_first(in_dir("fifofeed"), in_dir("fifotap"))));
    EXPECT_EQ(kind(), S_IFIFO) << "the FIFO stays after both have ended";
}

TEST_F(NamedPipe, ReaderFirstOnAnExistingFifo)
{
    EXPECT_TRUE(delivered(reader_first(in_dir("fifotap"), in_dir("fifofeed"))));
    EXPECT_EQ(kind(), S_IFIFO);
}

TEST_F(NamedPipe, ASecondWriterReusesTheFifoSilently)
{
    for (int round = 0; round < 2; round++) {
        EXPECT_TRUE(delivered(writer_first(in_dir("fifofeed"), in_dir("fifotap")))) << "round " << round;
    }
}

TEST_F(NamedPipe, RepeatedExchangesInBothOrdersOnAllProcessorsAndOnOne)
{
    for (const child::Scheduling &scheduling : child::everywhere) {
        child::Options feed = in_dir("fifofeed");
        child::Options tap = in_dir("fifotap");
        feed.pinned = tap.pinned = scheduling.pinned;
        for (int run = 0; run < child::runs(200) / 10; run++) {
            for (bool reader_starts : {false, true}) {
                ASSERT_TRUE(delivered(reader_starts ? reader_first(tap, feed) : writer_first(feed, tap)))
                    << scheduling.name << ", run " << run << (reader_starts ? ", reader first" : ", writer first");
                unlink(fifo.c_str());
            }
        }
    }
}

TEST_F(NamedPipe, PermissionsAreOwnerOnlyLessTheMask)
{
    for (auto [mask, expected] : {std::pair{022, 0600}, {0277, 0400}, {0477, 0200}, {0, 0600}}) {
        child::Options feed = in_dir("fifofeed");
        feed.umask = mask;
        check_while_open = [&, mask = mask, expected = expected] {
            EXPECT_EQ(permissions(), static_cast<mode_t>(expected)) << "umask " << std::oct << mask;
        };
        EXPECT_TRUE(delivered(writer_first(feed, in_dir("fifotap")))) << "umask " << std::oct << mask;
        unlink(fifo.c_str());
    }
}

// Peers that are not ours: the channel is a plain FIFO carrying ten bytes.
TEST_F(NamedPipe, CatReadsWhatTheWriterSends)
{
    auto [fed, cat] = writer_first(in_dir("fifofeed"), in_dir("/bin/cat", {"fichtub"}));
    EXPECT_TRUE(child::ended(fed, 0));
    EXPECT_TRUE(child::ended(cat, 0));
    EXPECT_EQ(cat.out, "0123456789");
}

TEST_F(NamedPipe, TheReaderTakesTenBytesFromAShell)
{
    auto [shell, tapped] = reader_first(in_dir("fifotap"), in_dir("/bin/sh", {"-c", "printf 0123456789 > fichtub"}));
    EXPECT_TRUE(child::ended(shell, 0));
    EXPECT_TRUE(child::ended(tapped, 0));
    EXPECT_EQ(tapped.out, message_line);
}

TEST_F(NamedPipe, AWriterThatSendsNothingGivesAnEmptyText)
{
    auto [shell, tapped] = reader_first(in_dir("fifotap"), in_dir("/bin/sh", {"-c", ": > fichtub"}));
    EXPECT_TRUE(child::ended(shell, 0));
    EXPECT_TRUE(child::ended(tapped, 0));
    EXPECT_EQ(tapped.out, "J’ai lu \n");
    EXPECT_EQ(tapped.err, "");
}

// Failures are reported, never passed off as success: one line on
// standard error, exit status 1, nothing on standard output.
void expect_refusal(const child::Result &result, const std::string &error)
{
    EXPECT_TRUE(child::ended(result, 1));
    EXPECT_EQ(result.err, error);
    EXPECT_EQ(result.out, "");
}

TEST_F(NamedPipe, TheReaderReportsAMissingFifo)
{
    expect_refusal(child::run(in_dir("fifotap")), "fichtub: No such file or directory\n");
    EXPECT_EQ(kind(), 0) << "the reader never creates the FIFO";
}

TEST_F(NamedPipe, TheWriterReportsAFifoItCannotMake)
{
    child::Options options = in_dir("fifofeed");
    options.cwd = "/proc";  // no file can be made there
    child::Result result = child::run(options);
    EXPECT_TRUE(child::ended(result, 1));
    EXPECT_TRUE(result.err.starts_with("fichtub: ") && result.err.ends_with("\n")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
    EXPECT_EQ(result.out, "");
}

TEST_F(NamedPipe, ARegularFileIsNeitherReadNorOverwritten)
{
    const std::string original = "a regular file of that name, not to be touched\n";
    std::ofstream(fifo) << original;
    for (const char *program : {"fifofeed", "fifotap"}) {
        expect_refusal(child::run(in_dir(program)), "fichtub: not a named pipe\n");
        EXPECT_EQ(kind(), S_IFREG) << program;
        EXPECT_EQ(content(), original) << program;
    }
}

TEST_F(NamedPipe, ADirectoryIsRefused)
{
    ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);
    expect_refusal(child::run(in_dir("fifofeed")), "fichtub: Is a directory\n");
    expect_refusal(child::run(in_dir("fifotap")), "fichtub: not a named pipe\n");
    EXPECT_EQ(kind(), S_IFDIR);
}

TEST_F(NamedPipe, AFailedReadIsReported)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Options tap = in_dir("fifotap");
    tap.env = child::faults("read");
    // The shell may outlive the reader's close and die of a broken pipe:
    // only the reader's account matters here.
    auto [shell, tapped] = reader_first(tap, in_dir("/bin/sh", {"-c", "printf 0123456789 > fichtub"}));
    EXPECT_FALSE(shell.hung);
    expect_refusal(tapped, "fichtub: Input/output error\n");
}

TEST_F(NamedPipe, AFailedWriteIsReported)
{
    SKIP_WITHOUT_FAULT_LIBRARY();
    child::Options feed = in_dir("fifofeed");
    feed.env = child::faults("write");
    auto [fed, cat] = writer_first(feed, in_dir("/bin/cat", {"fichtub"}));
    expect_refusal(fed, "fichtub: Input/output error\n");
    EXPECT_TRUE(child::ended(cat, 0));
    EXPECT_EQ(cat.out, "") << "nothing went through";
}

}  // namespace
