// The pipes (letterflow, fifofeed, fifotap): the outputs and exchanges of
// an anonymous and a named pipe, and the failures each must report.

#include "rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "rules/parts.hpp"
#include "trace.hpp"

namespace rules {

// ---- letterflow ----------------------------------------------------------

namespace {

// Judges three programs that talk through pipes, by running them as children and comparing bytes,
// statuses and error texts. Each builder returns a Program holding rule sentences and cases; a
// case's function sets up options, runs one or two children and turns what they did into a
// Verdict. The enumerators are positions in the list of rule sentences, so the two orders must
// stay in step; here with_ends puts the first rule in front. The named-pipe cases share one list,
// sorted out by program at the end, and each works in a temporary folder that goes when the case
// returns.
enum LetterflowRule { letterflow_ends, letterflow_header, letterflow_letters, letterflow_buffer, letterflow_fork };

constexpr const char *header_rows[] = {"", "avant:  tube[0]=-1 et tube[1]=-1", " après: tube[0]=3 et tube[1]=4"};
constexpr char header[] = "\navant:  tube[0]=-1 et tube[1]=-1\n après: tube[0]=3 et tube[1]=4\n";

}  // namespace

// letterflow's whole output: the header, the letters, and the header once
// more when standard output was buffered at the fork.
Verdict letterflow_output(const std::string &out, bool buffered)
{
    // The checks run from the front of the output to its end, so each later one may take the
    // earlier lines as right, and the verdict names the first rule that fails.
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    for (size_t k = 0; k < std::size(header_rows); k++) {
        // The size is tested first, so output that stops early breaks this rule instead of reading
        // past the rows.
        if (k >= rows.size() || rows[k] != header_rows[k]) {
            return broke(letterflow_header, "line " + std::to_string(k + 1) + " is not the header's",
                         excerpt(rows, 1, 3));
        }
    }
    for (int letter = 0; letter < 26; letter++) {
        size_t k = std::size(header_rows) + letter;
        std::string expected(1, static_cast<char>('a' + letter));
        if (k >= rows.size() || rows[k] != expected) {
            // Excerpt counts from 1, so k is the line before the wrong one and k + 1 the wrong one
            // itself: both are shown, for context.
            return broke(letterflow_letters, "line " + std::to_string(k + 1) + " is not the letter " + expected,
                         excerpt(rows, k, k + 1));
        }
    }
    std::string letters;
    for (char c = 'a'; c <= 'z'; c++) {
        letters += std::string(1, c) + "\n";
    }
    // The rows cannot tell whether the last line ended in a newline or how often the header came,
    // so the whole text is compared too. Header and letters have passed by now, which leaves only
    // the tail to differ. A final "z" without its newline is caught here.
    std::string expected = header + letters + (buffered ? header : "");
    if (out != expected) {
        // 3 + 26 = 29 is the line number of "z", so the evidence starts with the last good line
        // and runs to the end of the output.
        size_t after = std::size(header_rows) + 26;
        return broke(letterflow_buffer,
                     buffered ? "the header does not come once more after the letters, and nothing else"
                              : "something comes after the letters",
                     excerpt(rows, after, rows.size()) + (unterminated ? "(the last line has no newline)\n" : ""));
    }
    return {};
}

namespace {

// ---- letterflow's cases --------------------------------------------------

Case letterflow_redirection(const char *name, const char *words, child::Options::Stdout stdout_is)
{
    // One case for each kind of standard output. It is run many times because parent and child may
    // be scheduled differently each time, while the output has to be the same.
    Case made{.name = name,
              .words = words,
              .runs = 100,
              .quick = 20,
              .checks = {letterflow_ends, letterflow_header, letterflow_letters, letterflow_buffer}};
    made.once = [stdout_is](const Subject &subject, int run, Observed &observed) {
        // Counted before the run is judged, so a run that breaks a rule counts as well.
        observed.runs++;
        child::Options options = options_for(subject, subject.path);
        options.stdout_is = stdout_is;
        options.pinned = run % 2 == 1;  // every other run on one processor
        child::Result result = child::run(options);
        // A run that ended badly is returned as it is: its output may be cut short, and judging
        // that would blame the wrong rule.
        if (Verdict v = ended_as(result, 0, false); !v.kept()) {
            return v;
        }
        // The C library holds back output to a file or a pipe in full blocks, but passes a
        // terminal's on line by line. So a header still unwritten at the fork exists in both
        // processes and appears twice, except on a terminal.
        return letterflow_output(result.out, stdout_is != child::Options::Stdout::terminal);
    };
    return made;
}

}  // namespace

Program letterflow_program()
{
    using Stdout = child::Options::Stdout;
    Program program{
        "letterflow",
        with_ends({"the header first: an empty line, \"avant:  tube[0]=-1 et tube[1]=-1\", then \" après: "
                   "tube[0]=3 et tube[1]=4\"",
                   "then the 26 letters a to z, one a line, in order",
                   "to a file or a pipe, still buffered at the fork, the header comes once more after the letters "
                   "(the parent's copy); to a terminal only once",
                   "a fork that fails is reported (\"impossible de créer un processus: ...\" on standard error) "
                   "with status 2, the header once, and no letter sent"}),
        {letterflow_redirection("File", "to a file, on all processors and on one", Stdout::file),
         letterflow_redirection("Pipe", "to a pipe, on all processors and on one", Stdout::pipe),
         letterflow_redirection("Terminal", "to a terminal, on all processors and on one", Stdout::terminal)}};
    program.cases.push_back({.name = "FailedFork",
                             .words = "with fork failing",
                             .preload = true,
                             .faults = true,
                             .checks = {letterflow_fork},
                             .once = [](const Subject &subject, int, Observed &) {
                                 child::Options options = options_for(subject, subject.path);
                                 options.env = faults_for(subject, subject.path, "fork");
                                 child::Result result = child::run(options);
                                 if (Verdict v = ended_as(result, 2, false); !v.kept()) {
                                     return broke(letterflow_fork, v.why, v.lines);
                                 }
                                 if (result.err != "impossible de créer un processus: Resource temporarily "
                                                   "unavailable\n" ||
                                     result.out != header) {
                                     return broke(letterflow_fork, "not the report alone, after the header once",
                                                  account("letterflow", result));
                                 }
                                 return Verdict{};
                             }});
    // The letters, one a line; the header's first line, once for each
    // copy of the buffer written out.
    program.summary = [](const std::vector<std::string> &rows) {
        std::string letters;
        long headers = 0;
        for (const std::string &row : rows) {
            if (row.size() == 1 && row[0] >= 'a' && row[0] <= 'z') {
                letters += row;
            }
            headers += row.starts_with("avant") ? 1 : 0;
        }
        return std::to_string(letters.size()) + " letters, " +
               (letters == "abcdefghijklmnopqrstuvwxyz" ? "a to z in order" : "NOT a to z in order") + "; header " +
               times(headers) + " (" +
               (headers == 2 ? "its output went to a file, still buffered at the fork"
                             : "written out before the fork") +
               ")";
    };
    return program;
}

namespace {

// ---- the named pipe ------------------------------------------------------

enum FifoRule { fifo_writer_first, fifo_reader_first, fifo_reuse, fifo_permissions, fifo_peers, fifo_failures };

// Compared byte for byte: the apostrophe is the typographic one, several bytes long in UTF-8, so a
// plain one would not match. The writer sends the ten digits alone; the words before them and the
// newline are the reader's.
constexpr char message_line[] = "J’ai lu 0123456789\n";

// A fresh folder for one exchange, removed afterwards.
struct Folder {
    // Must stay declared before fifo, whose initialiser uses it: members are initialised in the
    // order of declaration.
    std::string dir = child::make_temp_dir();
    std::string fifo = dir + "/fichtub";
    // Has to be asked for, because declaring the copy constructor, even as deleted, takes the
    // implicit default constructor away.
    Folder() = default;
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // folder under the other.
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    // Runs on each way out of a case, early returns included. Anything to be learnt from the
    // folder must therefore be read before the return, and the children must have ended, which
    // both exchange functions see to.
    ~Folder() { child::remove_tree(dir); }

    // The kind of file "fichtub" is, or 0 when there is none; its permissions.
    [[nodiscard]] mode_t kind() const
    {
        // With lstat a symbolic link is reported as a link, not as what it points to, so a link to
        // a FIFO does not pass for one.
        struct stat st {};
        return lstat(fifo.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
    [[nodiscard]] mode_t permissions() const
    {
        struct stat st {};
        // The mask keeps the set-ID and sticky bits as well as the nine permission bits. The
        // result 0 can mean no file or a file without permissions; kind tells them apart.
        return lstat(fifo.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

// One of the pair run in the folder (the subject's own build when it is the
// one under check), or another program as it is (cat, sh).
child::Options in(const Subject &subject, const Folder &folder, const std::string &program,
                  std::vector<std::string> args = {})
{
    child::Options options;
    if (program == "fifofeed" || program == "fifotap") {
        // When fifotap is under check, its own path is used for fifotap, while its partner
        // fifofeed comes from child::program. Both get their options from options_for.
        options = options_for(subject, subject.name == program ? subject.path : child::program(program));
    } else {
        // Outside programs get no wrapper, just the subject's time limit, so that a peer that
        // waits for ever still comes to an end.
        options = {.program = program, .timeout = subject.timeout};
    }
    // Added at the end, so arguments that options_for has already put there keep their place in
    // front.
    options.args.insert(options.args.end(), args.begin(), args.end());
    // The programs know the pipe by the bare name "fichtub", so the working folder is what ties
    // both ends to the same FIFO.
    options.cwd = folder.dir;
    return options;
}

// When made is false after writer_first, the reader was never run and its result is still the
// default one; look at made before judging the reader.
struct Exchange {
    child::Result writer;
    child::Result reader;
    bool made = true;  // the writer made the FIFO, when it was to
};

// The writer starts first; once it has made the FIFO, WHILE_OPEN runs and
// the reader follows.
Exchange writer_first(
    const Folder &folder, const child::Options &writer, const child::Options &reader,
    const std::function<void()> &while_open = [] {})
{
    // The writer is started without waiting for its end, since it cannot finish an exchange before
    // a reader has come.
    child::Running running = child::start(writer);
    Exchange exchange;
    exchange.made = child::wait_for_fifo(folder.fifo, writer.timeout);
    // Without a FIFO there is nothing for a reader to open, so it is left out, but the writer is
    // still collected below and its account can serve as evidence.
    if (exchange.made) {
        // The moment between the making of the FIFO and the start of the reader, where a case can
        // look at the file while the exchange is still pending.
        while_open();
        exchange.reader = child::run(reader);
    }
    exchange.writer = child::finish(running);
    return exchange;
}

// The FIFO is made here; the reader starts first and waits in its open for
// the writer.
Exchange reader_first(const Folder &folder, const child::Options &reader, const child::Options &writer)
{
    // The FIFO must exist before the reader starts, or the reader would find no file to open. Then
    // the reader is left running, the writer is run to its end, and only after that is the reader
    // collected; waiting for the reader first would block both.
    Exchange exchange;
    exchange.made = mkfifo(folder.fifo.c_str(), 0600) == 0;
    child::Running running = child::start(reader);
    exchange.writer = child::run(writer);
    exchange.reader = child::finish(running);
    return exchange;
}

// Says nothing of standard output: a reader that printed its line still passes, so callers compare
// out themselves.
bool silent_success(const child::Result &result)
{
    return ended_as(result, 0, false).kept();
}

// Ended by itself with STATUS, whatever it said.
bool ended_with(const child::Result &result, int status)
{
    return !result.hung && !child::ran_away(result) && !result.stray && result.signal == 0 && result.status == status;
}

// The writer's account comes first whichever of the two was started first.
std::string accounts(const Exchange &exchange, const char *writer = "the writer", const char *reader = "the reader")
{
    return account(writer, exchange.writer) + account(reader, exchange.reader);
}

// The exchange went through: both ended with status 0 and said nothing but
// the reader's line.
Verdict delivered(const Exchange &exchange, int rule, const std::string &how)
{
    // Asked first, because without a FIFO the reader never ran, and its empty output would give a
    // misleading reason.
    if (!exchange.made) {
        return broke(rule, how + ": the writer made no FIFO", account("the writer", exchange.writer));
    }
    if (!silent_success(exchange.writer) || !silent_success(exchange.reader) || !exchange.writer.out.empty() ||
        exchange.reader.out != message_line) {
        return broke(rule, how + ": the ten digits did not go through as they should", accounts(exchange));
    }
    return {};
}

// A failure reported as it should be: one line on standard error (this
// one, when given), status 1, nothing on standard output.
Verdict refused(const child::Result &result, const std::string &how, const std::string &error)
{
    // The first newline must also be the last character: "a\n" passes with 1 == 1, "a\nb\n" fails
    // with 1 against 3, and "a" fails as no newline is found. The test for empty text is needed,
    // since size() - 1 would then wrap round to npos, the very value find returns.
    bool one_line = !result.err.empty() && result.err.find('\n') == result.err.size() - 1;
    if (!ended_as(result, 1, false).kept() || !result.out.empty() || !one_line ||
        (!error.empty() && result.err != error)) {
        // An expected text ends in a newline, which is cut off before quoting. An empty one means
        // that the caller accepts any single line, and nothing is printed as expected.
        return broke(fifo_failures, how + ": not refused with one line and status 1",
                     account("it", result) +
                         (error.empty() ? "" : "expected: " + quoted(error.substr(0, error.size() - 1)) + "\n"));
    }
    return {};
}

// Pairs a case with the programs it belongs to, so that one list can serve both; fifo_program
// takes what names its program and drops the rest.
struct FifoCase {
    Case made;
    std::vector<std::string> involves;  // which of the pair it checks
};

// Builds the whole list anew on each call. The rules that each case checks are filled in at the
// end, by name, so renaming a case can change its rules.
std::vector<FifoCase> fifo_cases()
{
    using Once = std::function<Verdict(const Subject &, int, Observed &)>;
    // Covers cases that leave the number of runs at its default. The one flag sets both preload
    // and faults, as the cases that disturb a call need both.
    auto single = [](const char *name, const char *words, std::vector<std::string> involves, Once once,
                     bool preload = false) {
        return FifoCase{{.name = name, .words = words, .preload = preload, .faults = preload, .once = std::move(once)},
                        std::move(involves)};
    };
    const std::vector<std::string> both = {"fifofeed", "fifotap"};
    std::vector<FifoCase> cases;
    cases.push_back(
        single("WriterFirstThenReader", "fifofeed first, then fifotap", both, [](const Subject &s, int, Observed &) {
            Folder folder;
            Exchange e = writer_first(folder, in(s, folder, "fifofeed"), in(s, folder, "fifotap"));
            if (Verdict v = delivered(e, fifo_writer_first, "writer first"); !v.kept()) {
                return v;
            }
            // Both children have ended by now, so a FIFO still there is one that neither removed.
            // Its loss breaks the rule on reuse, not the one on the order of starting.
            if (folder.kind() != S_IFIFO) {
                return broke(fifo_reuse, "the FIFO did not stay after both had ended");
            }
            return Verdict{};
        }));
    cases.push_back(single("ReaderFirstOnAnExistingFifo", "fifotap first, on an existing FIFO", both,
                           [](const Subject &s, int, Observed &) {
                               Folder folder;
                               // Here the FIFO comes from reader_first, so fifofeed meets one that
                               // it did not make and has to use it silently.
                               Exchange e = reader_first(folder, in(s, folder, "fifotap"), in(s, folder, "fifofeed"));
                               if (Verdict v = delivered(e, fifo_reader_first, "reader first"); !v.kept()) {
                                   return v;
                               }
                               if (folder.kind() != S_IFIFO) {
                                   return broke(fifo_reuse, "the FIFO did not stay after both had ended");
                               }
                               return Verdict{};
                           }));
    cases.push_back(single("ASecondWriterReusesTheFifoSilently", "two exchanges, one after the other", both,
                           [](const Subject &s, int, Observed &) {
                               // Declared outside the loop, so the second round finds the FIFO
                               // left by the first; a folder for each round would test nothing of
                               // reuse.
                               Folder folder;
                               for (int round = 1; round <= 2; round++) {
                                   Exchange e =
                                       writer_first(folder, in(s, folder, "fifofeed"), in(s, folder, "fifotap"));
                                   std::string how = round == 1 ? "the first exchange" : "the second exchange";
                                   if (Verdict v = delivered(e, fifo_reuse, how); !v.kept()) {
                                       return v;
                                   }
                               }
                               return Verdict{};
                           }));
    // Written out in full because single has no parameters for the numbers of runs.
    FifoCase repeated{{.name = "RepeatedExchangesInBothOrdersOnAllProcessorsAndOnOne",
                       .words = "exchanges in both orders, on all processors and on one",
                       .runs = 40,
                       .quick = 10},
                      both};
    repeated.made.once = [](const Subject &s, int run, Observed &) {
        Folder folder;
        child::Options feed = in(s, folder, "fifofeed");
        child::Options tap = in(s, folder, "fifotap");
        // Both ends are pinned or neither is: run 0 uses all processors, run 1 just one, and so on
        // in turn.
        feed.pinned = tap.pinned = run % 2 == 1;
        const char *where = run % 2 == 1 ? ", on one processor" : ", on all processors";
        if (Verdict v =
                delivered(writer_first(folder, feed, tap), fifo_writer_first, std::string("writer first") + where);
            !v.kept()) {
            return v;
        }
        // The first exchange leaves its FIFO behind, and mkfifo in reader_first fails on a name
        // that exists, so it has to go first.
        unlink(folder.fifo.c_str());
        return delivered(reader_first(folder, tap, feed), fifo_reader_first, std::string("reader first") + where);
    };
    cases.push_back(repeated);
    cases.push_back(single(
        "PermissionsAreOwnerOnlyLessTheMask", "fifofeed under four file-creation masks", both,
        [](const Subject &s, int, Observed &) {
            // Each expected value is 0600 with the mask's bits taken out: 022 touches none of
            // them, 0277 removes 0200 and leaves 0400, 0477 removes 0400 and leaves 0200. Mask 0
            // shows the mode asked for, with nothing hidden.
            for (auto [mask, expected] : {std::pair{022, 0600}, {0277, 0400}, {0477, 0200}, {0, 0600}}) {
                Folder folder;
                // Both under the mask, as a shell would start both.
                child::Options feed = in(s, folder, "fifofeed");
                feed.umask = mask;
                child::Options tap = in(s, folder, "fifotap");
                tap.umask = mask;
                mode_t seen = 0;
                // The permissions are read after the FIFO is made and before the reader starts. If
                // no FIFO appears, seen stays 0, but delivered reports that first.
                Exchange e = writer_first(folder, feed, tap, [&] { seen = folder.permissions(); });
                char how[64];
                std::snprintf(how, sizeof how, "umask %03o", mask);
                if (Verdict v = delivered(e, fifo_permissions, how); !v.kept()) {
                    return v;
                }
                if (seen != static_cast<mode_t>(expected)) {
                    char why[160];
                    std::snprintf(why, sizeof why, "%s: the FIFO was made with %03o, not %03o", how, seen, expected);
                    return broke(fifo_permissions, why);
                }
            }
            return Verdict{};
        }));
    // Peers that are not ours: the channel is a plain FIFO carrying ten bytes.
    cases.push_back(single(
        "CatReadsWhatTheWriterSends", "fifofeed with cat as its reader", {"fifofeed"},
        [](const Subject &s, int, Observed &) {
            Folder folder;
            Exchange e = writer_first(folder, in(s, folder, "fifofeed"), in(s, folder, "/bin/cat", {"fichtub"}));
            // No newline is expected: cat passes on the bytes as they come, and the writer sends
            // the digits alone.
            if (!e.made || !silent_success(e.writer) || !silent_success(e.reader) || e.reader.out != "0123456789") {
                return broke(fifo_peers, "cat did not read exactly the ten digits", accounts(e, "fifofeed", "cat"));
            }
            return Verdict{};
        }));
    cases.push_back(
        single("TheReaderTakesTenBytesFromAShell", "fifotap with a shell's printf as its writer", {"fifotap"},
               [](const Subject &s, int, Observed &) {
                   Folder folder;
                   // The FIFO exists before the shell starts, so its redirection opens that FIFO
                   // and creates no ordinary file.
                   Exchange e = reader_first(folder, in(s, folder, "fifotap"),
                                             in(s, folder, "/bin/sh", {"-c", "printf 0123456789 > fichtub"}));
                   if (!ended_with(e.writer, 0) || !silent_success(e.reader) || e.reader.out != message_line) {
                       return broke(fifo_peers, "fifotap did not print the shell's ten digits",
                                    accounts(e, "the shell", "fifotap"));
                   }
                   return Verdict{};
               }));
    cases.push_back(
        single("AWriterThatSendsNothingGivesAnEmptyText", "fifotap with a writer that sends nothing", {"fifotap"},
               [](const Subject &s, int, Observed &) {
                   Folder folder;
                   // The shell's ":" does nothing, but the redirection still opens and closes the
                   // FIFO. The reader gets past its open and meets the end of the data with no
                   // byte read, so only its fixed words and the newline remain.
                   Exchange e =
                       reader_first(folder, in(s, folder, "fifotap"), in(s, folder, "/bin/sh", {"-c", ": > fichtub"}));
                   if (!ended_with(e.writer, 0) || !silent_success(e.reader) || e.reader.out != "J’ai lu \n") {
                       return broke(fifo_peers, "fifotap did not print \"J’ai lu \" and nothing more",
                                    accounts(e, "the shell", "fifotap"));
                   }
                   return Verdict{};
               }));
    // Failures are reported, never passed off as success.
    cases.push_back(single("TheReaderReportsAMissingFifo", "fifotap where there is no fichtub", {"fifotap"},
                           [](const Subject &s, int, Observed &) {
                               Folder folder;
                               if (Verdict v = refused(child::run(in(s, folder, "fifotap")), "no FIFO",
                                                       "fichtub: No such file or directory\n");
                                   !v.kept()) {
                                   return v;
                               }
                               // A kind of 0 means that the name is still free: the reader must
                               // report the missing FIFO, not create it.
                               if (folder.kind() != 0) {
                                   return broke(fifo_failures, "no FIFO: the reader made one");
                               }
                               return Verdict{};
                           }));
    cases.push_back(single("TheWriterReportsAFifoItCannotMake", "fifofeed in a folder where nothing can be made",
                           {"fifofeed"}, [](const Subject &s, int, Observed &) {
                               Folder folder;
                               child::Options feed = in(s, folder, "fifofeed");
                               // Must come after in(), which sets the working folder to the
                               // temporary one.
                               feed.cwd = "/proc";  // no file can be made there
                               child::Result result = child::run(feed);
                               // The system's reason for the failure is left open, so only the
                               // name in front is fixed here; refused then gets an empty text and
                               // checks the single line, the status and the silence on standard
                               // output.
                               if (!result.err.starts_with("fichtub: ")) {
                                   return broke(fifo_failures, "a FIFO that cannot be made: no line naming fichtub",
                                                account("fifofeed", result));
                               }
                               return refused(result, "a FIFO that cannot be made", "");
                           }));
    cases.push_back(
        single("ARegularFileIsNeitherReadNorOverwritten", "a regular file called fichtub", both,
               [](const Subject &s, int, Observed &) {
                   Folder folder;
                   const std::string original = "a regular file of that name, not to be touched\n";
                   // The stream is a temporary, closed at the end of this statement, so the text
                   // is in the file before a program looks at it.
                   std::ofstream(folder.fifo) << original;
                   for (const char *program : {"fifofeed", "fifotap"}) {
                       // A subject that is neither of the pair goes through with both programs;
                       // for one of the pair, the partner is skipped because it is judged in its
                       // own turn.
                       if (s.name != program && (s.name == "fifofeed" || s.name == "fifotap")) {
                           continue;  // only the one under check
                       }
                       std::string how = std::string(program) + " on a regular file";
                       if (Verdict v = refused(child::run(in(s, folder, program)), how, "fichtub: not a named pipe\n");
                           !v.kept()) {
                           return v;
                       }
                       // Both are needed: the type shows that the file was not replaced by a FIFO,
                       // the content that nothing was written into it.
                       if (folder.kind() != S_IFREG || child::read_file(folder.fifo) != original) {
                           return broke(fifo_failures, how + ": the file was changed");
                       }
                   }
                   return Verdict{};
               }));
    cases.push_back(
        single("ADirectoryIsRefused", "a directory called fichtub", both, [](const Subject &s, int, Observed &) {
            Folder folder;
            if (mkdir(folder.fifo.c_str(), 0700) != 0) {
                return broke(fifo_failures, "the directory could not be made for the check");
            }
            // The texts differ by program: opening a directory for writing fails with "Is a
            // directory", whereas opening it for reading can succeed, so the reader's refusal
            // speaks of the type.
            const std::pair<const char *, const char *> says[] = {{"fifofeed", "fichtub: Is a directory\n"},
                                                                  {"fifotap", "fichtub: not a named pipe\n"}};
            for (const auto &[program, error] : says) {
                if (s.name != program && (s.name == "fifofeed" || s.name == "fifotap")) {
                    continue;
                }
                if (Verdict v =
                        refused(child::run(in(s, folder, program)), std::string(program) + " on a directory", error);
                    !v.kept()) {
                    return v;
                }
            }
            return Verdict{};
        }));
    cases.push_back(single(
        "AFailedReadIsReported", "fifotap with its read failing", {"fifotap"},
        [](const Subject &s, int, Observed &) {
            Folder folder;
            child::Options tap = in(s, folder, "fifotap");
            // The path is chosen in the same way as in in(), so that the fault is prepared for the
            // executable that really runs.
            tap.env = faults_for(s, s.name == "fifotap" ? s.path : child::program("fifotap"), "read");
            // The shell may outlive the reader's close and die of a broken
            // pipe: only the reader's account matters here.
            Exchange e = reader_first(folder, tap, in(s, folder, "/bin/sh", {"-c", "printf 0123456789 > fichtub"}));
            if (e.writer.hung) {
                return broke(fifo_failures, "a failed read: the writer hung", accounts(e, "the shell", "fifotap"));
            }
            // The injected failure must come out as the system's text for EIO; the digits that the
            // shell may have sent must not be printed.
            return refused(e.reader, "a failed read", "fichtub: Input/output error\n");
        },
        true));
    cases.push_back(single(
        "AFailedWriteIsReported", "fifofeed with its write failing", {"fifofeed"},
        [](const Subject &s, int, Observed &) {
            Folder folder;
            child::Options feed = in(s, folder, "fifofeed");
            feed.env = faults_for(s, s.name == "fifofeed" ? s.path : child::program("fifofeed"), "write");
            Exchange e = writer_first(folder, feed, in(s, folder, "/bin/cat", {"fichtub"}));
            if (Verdict v = refused(e.writer, "a failed write", "fichtub: Input/output error\n"); !v.kept()) {
                return v;
            }
            // When the failed writer ends, its side of the FIFO closes and cat meets the end of
            // the data. It should therefore finish normally with nothing read; any output means
            // that bytes got through.
            if (!ended_with(e.reader, 0) || !e.reader.out.empty()) {
                return broke(fifo_failures, "a failed write: something went through", accounts(e, "fifofeed", "cat"));
            }
            return Verdict{};
        },
        true));
    // Which rules each case checks.
    const std::pair<const char *, std::vector<int>> checks[] = {
        {"WriterFirstThenReader", {fifo_writer_first, fifo_reuse}},
        {"ReaderFirstOnAnExistingFifo", {fifo_reader_first, fifo_reuse}},
        {"ASecondWriterReusesTheFifoSilently", {fifo_reuse}},
        {"RepeatedExchangesInBothOrdersOnAllProcessorsAndOnOne", {fifo_writer_first, fifo_reader_first}},
        {"PermissionsAreOwnerOnlyLessTheMask", {fifo_permissions}},
        {"AWriterThatSendsNothingGivesAnEmptyText", {fifo_peers}},
    };
    for (FifoCase &c : cases) {
        // A first guess from the name: "AFailedReadIsReported" starts with "A" and gets
        // fifo_failures, "CatReadsWhatTheWriterSends" gets fifo_peers. A new case falls under this
        // guess unless the table above lists it.
        c.made.checks = {c.made.name.starts_with("A") || c.made.name.starts_with("TheWriter") ||
                                 c.made.name == "TheReaderReportsAMissingFifo"
                             ? fifo_failures
                             : fifo_peers};
        // An exact name in the table replaces the guess. "ASecondWriterReusesTheFifoSilently"
        // needs this, as its first letter alone would put it among the failures.
        for (const auto &[name, rules] : checks) {
            if (c.made.name == name) {
                c.made.checks = rules;
            }
        }
    }
    return cases;
}

}  // namespace

Program fifo_program(const char *name)
{
    // Each rule is one sentence, some split over two lines.
    Program program{name,
                    {// NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                     "writer first, then reader: fifotap prints \"J’ai lu 0123456789\", both end with status 0 and "
                     "say nothing else",
                     "reader first, waiting in its open on an existing FIFO: the same",
                     "a second writer reuses the FIFO without a word, and the FIFO stays after both have ended",
                     "the FIFO is made with the permissions 0600, less the file-creation mask",
                     "other peers: cat reads exactly the ten digits from fifofeed, fifotap prints a shell's, and a "
                     "writer that sends nothing gives \"J’ai lu \"",
                     "a failure is reported on one line of standard error, with status 1 and nothing on standard "
                     "output: no fichtub, one that cannot be made, a regular file (left untouched) or a directory "
                     "called fichtub, a failed read or write"},
                    {}};
    for (FifoCase &c : fifo_cases()) {
        if (std::find(c.involves.begin(), c.involves.end(), name) != c.involves.end()) {
            program.cases.push_back(std::move(c.made));
        }
    }
    // What the reader read, from its line.
    if (std::string(name) == "fifotap") {
        program.summary = [](const std::vector<std::string> &rows) {
            const std::string said = "J’ai lu ";
            auto line =
                std::find_if(rows.begin(), rows.end(), [&](const std::string &row) { return row.starts_with(said); });
            return line == rows.end() ? std::string("fifotap read nothing")
                                      : "fifotap read \"" + line->substr(said.size()) + "\"";
        };
    }
    return program;
}

}  // namespace rules
