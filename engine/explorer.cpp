// Explores every schedule of a program up to a bound on preemptions, by
// increasing bound, and stops at the first schedule that breaks a rule:
// the one with the fewest preemptions there is. What tools/schedule --all
// runs.
//
// The program runs once, as a server of runs (see scheduler/server.cpp):
// each schedule asked for is a fork that replays a prefix of decisions,
// then goes on without preemption, and tells back every decision it then
// made, with its choices and a fingerprint of where the run stood. For
// each decision past its prefix the explorer asks for the run that takes
// each other choice, once per state: a state whose fingerprint it has met
// before, as soon or sooner (with no more preemptions, the same thread
// running), has had every choice from it explored already, and so has all
// that follows it in this run. A choice that would pass the bound waits for
// the next bound.
//
// Usage: explorer --library LIB [--name PROGRAM | --rules FILE --way NAME] [--check COMMAND] [--preemptions K]
//                 [--time S] [--timeout S] [--jobs N] [--spurious] [--memory sc|tso] [--replay-command TEXT]
//                 [--no-merging] [--reduction] [--forks start|branch] [--copy-gap N] [--traces FILE]
//                 [--states FILE] [--orders FILE] -- PATH [ARGS...]
// --rules FILE --way NAME judges each run by the rules of a course's own
// assignment (see assignment.hpp) that its way NAME decides, in place of
// a suite program's (--name) or a command's (--check).
// --no-merging runs every schedule there is, states met before or not: the
// check of what the merging leaves out. --traces FILE writes the distinct
// traces met, one line each ("HASH STATUS", sorted), to compare searches;
// --orders FILE the distinct orders of steps, up to those that commute
// (the traces the reduction tells apart), each with the runs that had it
// ("HASH RUNS", sorted): how many runs the search made of each trace.
// --forks branch lets a run go on from a copy of an earlier one made where
// the two branch, rather than replay its schedule from the program's
// start (--forks start, the default); the last lines say how many runs
// were forked each way, and why any could not come from a copy.
// --copy-gap N: a run leaves a copy only N decisions or more past the copy
// it came from (default 1000).
// --jobs N keeps N processors busy (a few quick runs under way for each);
// the counts are the same for every N.
// Exit status: 0 every schedule explored kept every rule; otherwise how the
// first failing one ended (90 deadlock, 91 refused, 92 crash, 93 assertion,
// 94 exit status, 95 check or rule, 96 no progress, 97 time limit), or 97
// when the search stopped at a limit before it was done; 2 wrong
// use; 3 the program did not serve.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assignment.hpp"
#include "child.hpp"
#include "judge.hpp"
#include "options.hpp"
#include "page.hpp"
#include "record.hpp"
#include "reduction.hpp"
#include "rules.hpp"
#include "schedule_string.hpp"
#include "story.hpp"
#include "suite.hpp"
#include "trace.hpp"

extern char **environ;

namespace {

[[noreturn]] void usage()
{
    std::fputs("usage: explorer --library LIB [--name PROGRAM | --rules FILE --way NAME] [--check COMMAND] "
               "[--preemptions K] [--time S] "
               "[--timeout S] [--jobs N] [--spurious] [--memory sc|tso] [--replay-command TEXT] [--no-merging] "
               "[--reduction] [--forks start|branch] [--copy-gap N] [--traces FILE] [--states FILE] [--orders FILE] "
               "[--record FILE] [--html FILE "
               "[--source-dir DIR]...] -- PATH [ARGS...]\n",
               stderr);
    std::exit(2);
}

// A whole number given on the command line, or wrong use.
long whole(const std::string &text)
{
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0) {
        usage();
    }
    return value;
}

struct Settings {
    std::string library;
    std::string name;  // one of the suite's programs, checked against its rules; empty for any
    // A teacher's assignment's rules, those one of its ways decides, in
    // place of a suite program's (--rules FILE --way NAME).
    std::shared_ptr<const rules::Program> program;
    std::string check;
    long bound = -1;  // -1: none
    double seconds = 60;
    int jobs = 2;
    bool spurious = false;
    std::string memory = "sc";             // or tso: stores wait in store buffers
    long run_seconds = 60;                 // a run still going after this long is stopped
    std::string replay_command;            // how to replay a schedule, SCHEDULE standing for it
    bool merging = true;                   // a state met before is not explored again
    bool reduce = false;                   // one run for each trace, by the reduction
    std::string forks = "start";           // where runs are forked: at the start, or where they branch
    long copy_gap = 0;                     // ... and how far apart their copies are at least (0: the default)
    std::string traces;                    // where the distinct traces go, or empty
    std::string states;                    // where the fingerprints runs ended with go, or empty
    std::string orders;                    // where the orders of steps runs had go, or empty
    std::string record;                    // where the record of the failing run told goes, or empty
    std::string html;                      // where its page goes (see page.hpp), or empty
    std::vector<std::string> source_dirs;  // where the page finds the source files its steps name
    std::vector<std::string> command;
};

// A prefix of decisions, run by run: a value and how many times in a row.
using Prefix = std::vector<std::pair<int, long>>;

std::string schedule_of(const Prefix &prefix)
{
    std::string text;
    for (const auto &[value, count] : prefix) {
        schedule_string::put_run({value, count}, text.empty(), [&](const char *run) { text += run; });
    }
    return text.empty() ? "-" : text;
}

void append(Prefix &prefix, int value)
{
    if (!prefix.empty() && prefix.back().first == value) {
        prefix.back().second++;
    } else {
        prefix.emplace_back(value, 1);
    }
}

using Decision = explored::Decision;

// A schedule to run: the first GIVEN - 1 decisions of a run made before
// (its PATH, shared by all the schedules that branch from it), then OPTION,
// then no preemption. The root has no path and gives nothing.
struct Run {
    long id = 0;
    std::shared_ptr<const Prefix> path;
    long given = 0;
    int option = 0;
    long cost = 0;                                // its preemptions
    int tree_run = -1;                            // under the reduction: its number in the tree of runs
    std::vector<reduction::Sleeper> asleep = {};  // ... and the threads asleep where it branches
};

Prefix prefix_of(const Run &run)
{
    Prefix prefix;
    long left = run.given - 1;
    if (run.path) {
        for (const auto &[value, count] : *run.path) {
            if (left <= 0) {
                break;
            }
            prefix.emplace_back(value, std::min(count, left));
            left -= count;
        }
    }
    if (run.given > 0) {
        append(prefix, run.option);
    }
    return prefix;
}

// What the server is asked for RUN: "run ID SCHEDULE", then the threads
// asleep where it branches, if any, from its first decision of its own:
// " asleep FROM THREAD:PLACE(r|w[=VALUE]),... ...", places and values in
// hexadecimal, a value where a blind store sets the place to it.
std::string request_of(const Run &run)
{
    std::string line = "run " + std::to_string(run.id) + " " + schedule_of(prefix_of(run));
    if (!run.asleep.empty()) {
        line += " asleep " + std::to_string(run.given);
        for (const reduction::Sleeper &sleeper : run.asleep) {
            line += " " + std::to_string(sleeper.thread) + ":";
            char place[48];
            for (size_t k = 0; k < sleeper.next.size(); k++) {
                const explored::Touch &touch = sleeper.next[k];
                std::snprintf(place, sizeof place, "%s%llx%c", k == 0 ? "" : ",",
                              static_cast<unsigned long long>(touch.place), touch.writes != 0 ? 'w' : 'r');
                line += place;
                if (touch.writes == 2) {
                    std::snprintf(place, sizeof place, "=%x", touch.value);
                    line += place;
                }
            }
        }
    }
    return line + "\n";
}

// Whether no process has the file at PATH open any more (true when there
// is none: the run ended before it made it). A run holds its output files
// with a shared lock from its start, and so does every process it starts
// that has them still: one that outlives the run keeps the lock, and its
// run's number is not given again.
bool unheld(const std::string &path)
{
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return true;
    }
    bool alone = flock(file, LOCK_EX | LOCK_NB) == 0;
    close(file);
    return alone;
}

// A run made: how it ended, what it wrote, and its record.
struct Made {
    int status = 0;
    child::Result result;
    std::string record;
    reduction::Record run;  // its decisions and steps
};

// The choices explored so far: for each state a decision was made in, and
// each choice there, the fewest preemptions a run had once it took that
// choice. What follows a choice depends only on the state and the choice
// (the thread chosen runs next), so a choice taken again from the same
// state with no fewer preemptions has nothing new to show.
class Explored {
public:
    // True, and kept, when choice OPTION at D, with COST preemptions once
    // taken, has not been explored with as few.
    bool fresh(const Decision &d, int option, long cost)
    {
        // A waiter woken, or a wake-up without a signal, is chosen in the
        // middle of the running thread's step; that thread goes on.
        std::uint64_t key = d.state ^ (static_cast<std::uint64_t>(d.kind) << 56U);
        if (d.kind != 't') {
            key ^= static_cast<std::uint64_t>(d.me + 1) << 40U;
        }
        key = mix(key ^ (static_cast<std::uint64_t>(option + 1) * 0x9e3779b97f4a7c15ULL));
        key = key == 0 ? 1 : key;
        if (slots_.empty()) {
            slots_.resize(1 << 16);
        }
        for (size_t k = key & (slots_.size() - 1);; k = (k + 1) & (slots_.size() - 1)) {
            Slot &slot = slots_[k];
            if (slot.key == key) {
                if (slot.cost <= cost) {
                    return false;
                }
                slot.cost = cost;
                return true;
            }
            if (slot.key == 0) {
                // Past its size the table keeps what it has: a choice not
                // found is only explored once more.
                if (used_ * 2 >= slots_.size()) {
                    return grow() ? fresh(d, option, cost) : true;
                }
                slot = {key, cost};
                used_++;
                return true;
            }
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        long cost = 0;
    };
    static constexpr size_t most = size_t{1} << 24;  // slots: 256 MiB

    static std::uint64_t mix(std::uint64_t x)
    {
        x ^= x >> 33U;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33U;
        return x;
    }

    bool grow()
    {
        if (slots_.size() >= most) {
            return false;
        }
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &slot : old) {
            if (slot.key != 0) {
                size_t k = slot.key & (slots_.size() - 1);
                while (slots_[k].key != 0) {
                    k = (k + 1) & (slots_.size() - 1);
                }
                slots_[k] = slot;
            }
        }
        return true;
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

std::uint64_t hash_of(const std::string &text)
{
    return std::accumulate(
        text.begin(), text.end(), std::uint64_t{1469598103934665603ULL},
        [](std::uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL; });
}

std::string plural(long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string preemptions(long n)
{
    return plural(n, "preemption", "preemptions");
}

struct Server {
    pid_t pid = -1;
    int ask = -1;     // we write requests
    int answer = -1;  // we read "done" lines
    std::string buffered;
    std::string why;       // the server's "stop" line, if it gave one
    std::string fell;      // why a run could not be copied where it branched, if one could not
    long from_start = 0;   // runs forked at the program's start, by their "done" lines
    long from_copies = 0;  // ... and from copies made where they branch
    // The server's end, seen apart from its answers' end: a process the
    // program started before its first run has the answers too, and may
    // outlive the server.
    int ended = -1;
};

Server start_server(const Settings &s, const std::string &dir)
{
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) {
        std::perror("explorer: pipe");
        std::exit(3);
    }
    std::vector<std::string> words;
    if (access("/usr/bin/setarch", X_OK) == 0) {
        words = {"/usr/bin/setarch", "-R"};
    }
    words.insert(words.end(), s.command.begin(), s.command.end());
    // The environment, but what the scheduler reads: the server's own.
    size_t count = 0;
    while (environ[count] != nullptr) {
        count++;
    }
    std::vector<std::string> env;
    std::copy_if(environ, environ + count, std::back_inserter(env), [](const char *e) {
        std::string_view pair(e);
        return !pair.starts_with("SYNCHRO_") && !pair.starts_with("LD_PRELOAD=");
    });
    std::string base = s.command[0].substr(s.command[0].rfind('/') + 1);
    // Every symbol bound once, in the server, not again in each run it
    // forks (the server takes the variable away from the program).
    env.insert(
        env.end(),
        {"LD_PRELOAD=" + s.library, "LD_BIND_NOW=1", std::string(suite::variable::schedule) + "=replay",
         std::string(suite::variable::replay) + "=", std::string(suite::variable::schedule_only) + "=" + base,
         (std::string(suite::variable::spurious) + "=") + (s.spurious ? "1" : "0"),
         std::string(suite::variable::memory) + "=" + s.memory,
         std::string(suite::variable::explore) + "=" + std::to_string(requests[0]) + "," + std::to_string(answers[1]),
         std::string(suite::variable::explore_dir) + "=" + dir,
         std::string(suite::variable::explore_limit_ms) + "=" + std::to_string(s.run_seconds * 1000),
         (std::string(suite::variable::explore_states) + "=") +
             ((!s.reduce && s.merging) || !s.states.empty() ? "1" : "0"),
         std::string(suite::variable::explore_forks) + "=" + s.forks +
             (s.forks == "branch" && s.copy_gap > 0 ? ":" + std::to_string(s.copy_gap) : "")});
    auto pointers = [](std::vector<std::string> &texts) {
        std::vector<char *> made(texts.size() + 1, nullptr);
        std::transform(texts.begin(), texts.end(), made.begin(), [](std::string &text) { return text.data(); });
        return made;
    };
    std::vector<char *> argv = pointers(words);
    std::vector<char *> envp = pointers(env);
    Server server;
    server.pid = fork();
    if (server.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // and its runs with it
        close(requests[1]);
        close(answers[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(requests[0]);
    close(answers[1]);
    server.ask = requests[1];
    server.answer = answers[0];
    server.ended = static_cast<int>(syscall(SYS_pidfd_open, server.pid, 0));
    signal(SIGPIPE, SIG_IGN);
    return server;
}

// The decisions of a schedule string, one by one ("0.1x3" is 0 1 1 1).
std::vector<long> decisions_of(const std::string &schedule)
{
    std::vector<long> each;
    const char *at = schedule.c_str();
    schedule_string::Run run;
    bool bad = false;
    while (schedule_string::next_run(at, run, bad)) {
        for (long k = 0; k < run.count && each.size() < (1U << 20); k++) {
            each.push_back(run.value);
        }
    }
    return each;
}

// Where two runs of one schedule part, from their records: the first
// decision they took differently, or, with the same decisions, their
// steps.
std::string parting(const std::string &searched, const std::string &replayed)
{
    record::Run one = record::of(searched);
    record::Run other = record::of(replayed);
    std::vector<long> first = decisions_of(one.text(suite::record::schedule));
    std::vector<long> second = decisions_of(other.text(suite::record::schedule));
    size_t k = 0;
    while (k < first.size() && k < second.size() && first[k] == second[k]) {
        k++;
    }
    std::string steps =
        one.text(suite::record::steps) + " steps in the search, " + other.text(suite::record::steps) + " in the replay";
    if (k < first.size() || k < second.size()) {
        return "they part at decision " + std::to_string(k + 1) + " (" + steps + ")";
    }
    return "with the same decisions (" + steps +
           "): what differs lies outside the schedule (a file, the environment, the time, an address)";
}

// A file of the list EACH writes, at PATH unless it is empty; false, said,
// when it cannot be written.
bool write_list(const std::string &path, const std::function<void(std::FILE *)> &each)
{
    if (path.empty()) {
        return true;
    }
    std::FILE *into = std::fopen(path.c_str(), "w");
    if (into == nullptr) {
        std::perror(("explorer: " + path).c_str());
        return false;
    }
    each(into);
    if (std::fclose(into) != 0) {
        std::perror(("explorer: " + path).c_str());
        return false;
    }
    return true;
}

// The next "done ID STATUS" line, or nothing once the server is gone.
std::optional<std::pair<long, int>> next_done(Server &server)
{
    for (;;) {
        size_t end = server.buffered.find('\n');
        if (end != std::string::npos) {
            std::string line = server.buffered.substr(0, end);
            server.buffered.erase(0, end + 1);
            if (line.starts_with("stop ")) {
                server.why = line.substr(5);
            }
            if (line.starts_with("fell ")) {
                server.fell = line.substr(5);
            }
            if (line.starts_with("done ")) {
                char *at = line.data() + 5;
                long id = std::strtol(at, &at, 10);
                int status = static_cast<int>(std::strtol(at, &at, 10));
                server.from_start += std::string_view(at) == " s" ? 1 : 0;
                server.from_copies += std::string_view(at) == " b" ? 1 : 0;
                return std::pair{id, status};
            }
            continue;
        }
        // Nothing to read once the server has ended: all it wrote is read.
        struct pollfd watch[2] = {{server.answer, POLLIN, 0}, {server.ended, POLLIN, 0}};
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (watch[0].revents == 0) {
            return std::nullopt;
        }
        char chunk[4096];
        ssize_t got = read(server.answer, chunk, sizeof chunk);
        if (got <= 0) {
            return std::nullopt;
        }
        server.buffered.append(chunk, static_cast<size_t>(got));
    }
}

// How many runs are still to make at the current number of preemptions.
// A level is run in waves, each the runs that the wave before added to it
// (a generation): the runs WAVE_SIZE - READ of the wave under way are still
// to read, and the READ read so far added ADDED to the next one. While the
// generations shrink by that ratio, what is left is the rest of this wave
// and the generations after it, each as much smaller; while they grow,
// there is no telling how far it goes: the estimate says how many wait, at
// least.
struct Estimate {
    long left = 0;
    bool growing = false;
};

Estimate estimate_left(long wave_size, long read, long added)
{
    long unread = wave_size - read;
    if (read < 50) {
        return {unread + added, true};
    }
    double ratio = static_cast<double>(added) / static_cast<double>(read);
    if (ratio >= 0.95) {
        return {unread + added + static_cast<long>(ratio * static_cast<double>(unread)), true};
    }
    double next = ratio * static_cast<double>(wave_size);
    return {unread + static_cast<long>(next / (1 - ratio)), false};
}

// The estimate in words, with the time it would take at RATE runs a second.
std::string estimate_words(const Estimate &estimate, double rate)
{
    char text[160];
    if (estimate.growing) {
        std::snprintf(text, sizeof text, "at least %ld left, and the search still growing", estimate.left);
    } else {
        std::snprintf(text, sizeof text, "about %ld left by an estimate, some %.0f s at %.0f a second", estimate.left,
                      rate > 0 ? static_cast<double>(estimate.left) / rate : 0.0, rate);
    }
    return text;
}

// Schedules waiting for their run, at most so many: past that (a program
// of many thousands of steps) the search stops, as at the time limit,
// rather than run out of memory.
constexpr long most_waiting = 8L << 20;

// How far a search got that found no failure.
struct Reach {
    long ran = 0;
    long ran_at_level = 0;
    long level = 0;
    bool beyond = false;  // a choice was left out for passing the bound
    bool out_of_time = false;
    bool full = false;  // too many schedules waited to run
    bool long_runs = false;
    Estimate left;  // of the level under way
    double rate = 0;
};

// The last lines of a search that found no failure, and its status: 0
// where it went through all it was asked to, else the time limit's.
int tell_passed(const Settings &s, const Reach &reach, const std::string &traces_made, const char *time)
{
    // What the search went through: every schedule, or under the
    // reduction every trace.
    const std::string unit = s.reduce ? "trace" : "schedule";
    std::string bound = s.bound >= 0 && reach.beyond ? "with at most " + preemptions(s.bound) : "with no bound";
    if (reach.out_of_time || reach.full) {
        bound = "with at most " + preemptions(reach.level);
    }
    std::printf("%s run (%s), %s, in %s\n", plural(reach.ran, "schedule", "schedules").c_str(), bound.c_str(),
                traces_made.c_str(), time);
    if (reach.out_of_time || reach.full) {
        char limit[96];
        if (reach.out_of_time) {
            std::snprintf(limit, sizeof limit, "the time limit of %g s", s.seconds);
        } else {
            std::snprintf(limit, sizeof limit, "its limit of %ld schedules waiting to run", most_waiting);
        }
        if (reach.ran == 0) {
            std::printf("stopped at %s before a schedule had ended: nothing was checked\n", limit);
            return judge::time_limit;
        }
        // By trace, the schedule the search runs of a trace may have more
        // preemptions than the trace needs (with no bound, a sleeper
        // stands for runs of any preemptions; with one, the branches made
        // where the bound would cut a race): the levels done are the
        // schedules asked for, not every trace with as few.
        std::string below = reach.level > 0 ? "every " + std::string(s.reduce ? "schedule asked for" : unit) +
                                                  " with at most " + preemptions(reach.level - 1) + ", and "
                                            : "";
        std::string caveat = s.reduce && reach.level > 0
                                 ? ". By trace, a trace may first come in a schedule with more preemptions than its "
                                   "own: traces with at most " +
                                       preemptions(reach.level - 1) + " may be still to come"
                                 : "";
        std::printf("stopped at %s: %s%ld of the schedules with %s (%s); none broke a rule%s\n", limit, below.c_str(),
                    reach.ran_at_level, preemptions(reach.level).c_str(),
                    estimate_words(reach.left, reach.rate).c_str(), caveat.c_str());
        // Less was checked than was asked for: that is no pass.
        return judge::time_limit;
    } else if (reach.long_runs) {
        std::printf("every %s explored kept every rule, but some runs were too long to record whole: the "
                    "choices after their first %d were not explored\n",
                    unit.c_str(), 1 << 18);
    } else {
        std::printf("every %s kept every rule\n", unit.c_str());
    }
    return 0;
}

// The lists asked for, to compare searches: the states runs ended in,
// the distinct traces, the orders of steps. False where one could not be
// written.
bool write_lists(const Settings &s, const std::set<std::uint64_t> &states,
                 const std::set<std::pair<std::uint64_t, int>> &traces, const std::map<std::uint64_t, long> &orders)
{
    bool written = write_list(s.states, [&](std::FILE *into) {
        for (std::uint64_t state : states) {
            std::fprintf(into, "%016llx\n", static_cast<unsigned long long>(state));
        }
    });
    written = written && write_list(s.traces, [&](std::FILE *into) {
                  for (const auto &[hash, status] : traces) {
                      std::fprintf(into, "%016llx %d\n", static_cast<unsigned long long>(hash), status);
                  }
              });
    written = written && write_list(s.orders, [&](std::FILE *into) {
                  for (const auto &[hash, runs] : orders) {
                      std::fprintf(into, "%016llx %ld\n", static_cast<unsigned long long>(hash), runs);
                  }
              });
    return written;
}

// The first failing schedule told: its story, from a replay of it, with
// its record where one was asked for; the replay's command; and where the
// replay parts from the search's run, if it does. Its status is the
// failure's.
int tell_failure(const Settings &s, const judge::Settings &verdict_settings, const Run &run,
                 const judge::Verdict &outcome, const std::string &failure_record)
{
    // Its story, told by a replay of it, stopped as the run was.
    std::string schedule = schedule_of(prefix_of(run));
    std::vector<std::string> words = {"/usr/bin/setarch", "-R"};
    words.insert(words.end(), s.command.begin(), s.command.end());
    std::string told_dir = child::make_temp_dir();
    child::Result told =
        child::run({.program = words[0],
                    .args = {words.begin() + 1, words.end()},
                    .env = {{"LD_PRELOAD", s.library},
                            {suite::variable::schedule, "replay"},
                            {suite::variable::replay, schedule == "-" ? "" : schedule},
                            {suite::variable::spurious, s.spurious ? "1" : "0"},
                            {suite::variable::memory, s.memory},
                            {suite::variable::explain, "1"},
                            {suite::variable::record, told_dir + "/record"},
                            {suite::variable::record_steps, s.record.empty() && s.html.empty() ? "0" : "1"}},
                    .timeout = std::chrono::seconds(s.run_seconds)});
    story::add(told, told_dir + "/record", outcome.at, true);
    std::string told_record = child::read_file(told_dir + "/record");
    if (!write_list(s.record, [&](std::FILE *into) { std::fwrite(told_record.data(), 1, told_record.size(), into); })) {
        std::printf("the record could not be written to %s\n", s.record.c_str());
    }
    judge::Verdict again = judge::of(verdict_settings, told, told_record);
    std::string replay = s.replay_command.empty() ? "--replay SCHEDULE" : s.replay_command;
    size_t at = replay.find("SCHEDULE");
    if (at != std::string::npos) {
        replay.replace(at, 8, schedule);
    }
    std::string why;
    std::string name = s.name.empty() ? s.command[0].substr(s.command[0].rfind('/') + 1) : s.name;
    if (!s.html.empty() &&
        !page::write({name, told_dir + "/record", told.out, again, replay, s.source_dirs}, s.html, why)) {
        std::printf("the page could not be written: %s\n", why.c_str());
    }
    child::remove_tree(told_dir);
    // The report of how it ended, then the story (which tells the lost
    // updates a deadlock report also lists).
    bool skipping = false;
    for (const std::string &line : trace::lines(told.err)) {
        if (line.starts_with("schedule: ")) {
            skipping = false;
        } else if (line.starts_with("  before it, ")) {
            skipping = true;
        }
        if (!skipping && (line.starts_with("schedule: ") || line.starts_with("  "))) {
            std::printf("%s\n", line.c_str());
        }
    }
    // A replay that does not end as the search's run did is said to,
    // with where the two runs part: the run it printed is not
    // reproduced by it.
    if (again.status != outcome.status) {
        std::printf("the replay of this schedule does not reproduce the run: it ended %s, where the search's "
                    "run ended %s; %s\n",
                    again.status == 0 ? ("well (" + again.line + ")").c_str() : again.line.c_str(),
                    outcome.line.c_str(), parting(failure_record, told_record).c_str());
    }
    std::printf("replay it: %s\n", replay.c_str());
    return outcome.status;
}

// The rules of a teacher's assignment that its way WAY decides, from the
// rules file at PATH; or the program ends, saying why.
std::shared_ptr<const rules::Program> assignment_rules(const std::string &path, const std::string &way)
{
    std::string error;
    std::optional<assignment::Assignment> file = assignment::load(path, error);
    if (!file) {
        std::fprintf(stderr, "explorer: %s\n", error.c_str());
        std::exit(2);
    }
    auto found =
        std::find_if(file->ways.begin(), file->ways.end(), [&](const assignment::Way &w) { return w.name == way; });
    if (found == file->ways.end()) {
        std::fprintf(stderr, "explorer: %s has no way called %s\n", path.c_str(), way.c_str());
        std::exit(2);
    }
    return std::make_shared<const rules::Program>(
        rules::program_of(*file, static_cast<int>(found - file->ways.begin())));
}

// The search asked for on the command line, or wrong use.
Settings settings_of(int argc, char **argv)
{
    Settings s;
    std::string rules_file;
    std::string way;
    options::Reader read(argc, argv, usage);
    for (std::string word; read.next(word);) {
        if (word == "--spurious") {
            s.spurious = true;
        } else if (word == "--memory") {
            s.memory = read.value();
            if (s.memory != "sc" && s.memory != "tso") {
                usage();
            }
        } else if (word == "--library") {
            s.library = read.value();
        } else if (word == "--name") {
            s.name = read.value();
        } else if (word == "--check") {
            s.check = read.value();
        } else if (word == "--rules") {
            rules_file = read.value();
        } else if (word == "--way") {
            way = read.value();
        } else if (word == "--preemptions") {
            s.bound = whole(read.value());
        } else if (word == "--time") {
            s.seconds = static_cast<double>(whole(read.value()));
            if (s.seconds <= 0) {
                usage();  // a search of no time checks nothing
            }
        } else if (word == "--jobs") {
            s.jobs = static_cast<int>(std::max(1L, whole(read.value())));
        } else if (word == "--timeout") {
            s.run_seconds = whole(read.value());
            if (s.run_seconds < 1) {
                usage();
            }
        } else if (word == "--replay-command") {
            s.replay_command = read.value();
        } else if (word == "--no-merging") {
            s.merging = false;
        } else if (word == "--reduction") {
            s.reduce = true;
        } else if (word == "--forks") {
            s.forks = read.value();
            if (s.forks != "start" && s.forks != "branch") {
                usage();
            }
        } else if (word == "--copy-gap") {
            s.copy_gap = whole(read.value());
            if (s.copy_gap < 1) {
                usage();
            }
        } else if (word == "--traces") {
            s.traces = read.value();
        } else if (word == "--states") {
            s.states = read.value();
        } else if (word == "--orders") {
            s.orders = read.value();
        } else if (word == "--record") {
            s.record = read.value();
        } else if (word == "--html") {
            s.html = read.value();
        } else if (word == "--source-dir") {
            s.source_dirs.push_back(read.value());
        } else {
            usage();
        }
    }
    s.command = read.rest();
    if (s.command.empty() || s.library.empty() || (!s.name.empty() && rules::find(s.name) == nullptr) ||
        rules_file.empty() != way.empty() || (!rules_file.empty() && !s.name.empty())) {
        usage();
    }
    if (!rules_file.empty()) {
        s.program = assignment_rules(rules_file, way);
    }
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    child::end_with_tool();
    const Settings s = settings_of(argc, argv);

    std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm/synchro-explore-XXXXXX" : "";
    if (dir.empty() || mkdtemp(dir.data()) == nullptr) {
        dir = child::make_temp_dir();
    }
    Server server = start_server(s, dir);
    const judge::Settings verdict_settings{
        .name = s.name, .program = s.program.get(), .check = s.check, .timeout = s.run_seconds};
    auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };

    // The runs still to make, by their preemptions, each level in waves:
    // a wave's runs are made in parallel, then read in the order they were
    // asked for, so that the counts, and the first failure, are the same
    // however many run at once and however fast.
    std::vector<std::vector<Run>> levels(1);
    levels[0].push_back({});
    Explored explored;
    // Each distinct trace: a hash of its output, and how it ended.
    std::set<std::pair<std::uint64_t, int>> traces;
    // Each fingerprint a run ended with: its trace, up to the order of
    // steps that commute.
    std::set<std::uint64_t> states;
    // Each order of steps, up to those that commute: the runs that had it.
    std::map<std::uint64_t, long> orders;
    std::optional<reduction::Tree> tree;
    if (s.reduce) {
        tree.emplace(s.bound);
        levels[0][0].tree_run = tree->root();
    }
    // A run's number names the files it leaves in the folder, and is given
    // again once they have been read, unless a process the run started
    // still has them: the runs write over them, and the folder does not
    // make and remove four files for every run.
    long next_id = 1;
    std::vector<long> free_ids;
    std::vector<size_t> index_of_id(1);  // the run of the wave under way with each number
    auto give_back = [&](long id) {
        std::string base = dir + "/" + std::to_string(id);
        if (unheld(base + ".out") && unheld(base + ".err")) {
            free_ids.push_back(id);
        }
    };
    long ran = 0;
    long ran_at_level = 0;
    // The wave under way at the level: its size, the runs read, and those
    // they added to the level, for the estimate.
    long wave_size = 0;
    long wave_read = 0;
    long wave_added = 0;
    // On a terminal, at most once a second, how far the search has got.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    double shown_at = 0;
    bool shown = false;
    auto unshow = [&] {
        if (shown) {
            std::printf("\r\033[K");
            shown = false;
        }
    };
    // Runs under way at once. A run's threads take turns, each handing over
    // to the next through the kernel, and on several processors a hand-over
    // can leave one idle for a while: so each job keeps a few quick runs
    // under way. Once a run has taken long (a hundredth of the time a run
    // may take, the first run included), one a job, so that no run waits
    // on others for the time it is allowed.
    constexpr int runs_a_job = 4;
    constexpr int most_under_way = 16;  // as many as the server makes at once
    int under_way = s.jobs;
    const double quick = static_cast<double>(s.run_seconds) / 100;
    bool all_quick = true;
    long level = 0;
    bool out_of_time = false;
    bool gone = false;
    bool long_runs = false;
    bool beyond = false;  // a choice was left out for passing the bound
    long waiting = 1;     // schedules waiting for their run (see most_waiting)
    bool full = false;
    std::optional<std::pair<Run, judge::Verdict>> failure;
    // By trace with no bound, a failure found before a search for a
    // simpler one, and the bound of the search under way (-1: none).
    std::optional<std::pair<Run, judge::Verdict>> found;
    std::string failure_record;  // the failing run's record, and the found one's
    std::string found_record;
    long searched = s.bound;

    std::printf("exploring %s's %s, by increasing number of preemptions%s\n",
                (s.name.empty() ? std::filesystem::path(s.command[0]).filename().string() : s.name).c_str(),
                s.reduce ? "traces, one schedule each" : "schedules", s.bound >= 0 ? "" : ", with no bound");
    std::fflush(stdout);
    while (!failure && !out_of_time && !gone && !full) {
        if (levels[static_cast<size_t>(level)].empty()) {
            // Every schedule with LEVEL preemptions has been run, and so
            // every one with at most LEVEL.
            unshow();
            std::printf("  with %s: %s, %s so far, every one kept every rule\n", preemptions(level).c_str(),
                        plural(ran_at_level, "schedule", "schedules").c_str(),
                        plural(static_cast<long>(traces.size()), "distinct trace", "distinct traces").c_str());
            std::fflush(stdout);
            ran_at_level = 0;
            if ((searched >= 0 && level >= searched) || level + 1 >= static_cast<long>(levels.size())) {
                break;
            }
            level++;
            continue;
        }
        std::vector<Run> wave;
        wave.swap(levels[static_cast<size_t>(level)]);
        waiting -= static_cast<long>(wave.size());
        wave_size = static_cast<long>(wave.size());
        wave_read = 0;
        wave_added = 0;
        std::vector<std::optional<Made>> made(wave.size());
        std::vector<double> sent_at(wave.size());
        size_t sent = 0;
        size_t next = 0;  // the next run to read, in order
        long flying = 0;
        while (next < wave.size() && !failure) {
            while (!out_of_time && !gone && !full && flying < under_way && sent < wave.size()) {
                if (elapsed() > s.seconds) {
                    out_of_time = true;
                    break;
                }
                sent_at[sent] = elapsed();
                if (free_ids.empty()) {
                    free_ids.push_back(next_id++);
                    index_of_id.resize(static_cast<size_t>(next_id));
                }
                wave[sent].id = free_ids.back();
                free_ids.pop_back();
                index_of_id[static_cast<size_t>(wave[sent].id)] = sent;
                std::string line = request_of(wave[sent]);
                if (write(server.ask, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                    gone = true;
                    break;
                }
                sent++;
                flying++;
            }
            if (terminal && elapsed() - shown_at >= 1) {
                shown_at = elapsed();
                shown = true;
                std::printf(
                    "\r  %s, %s; with %s: %s\033[K", plural(ran, "schedule", "schedules").c_str(),
                    plural(static_cast<long>(traces.size()), "distinct trace", "distinct traces").c_str(),
                    preemptions(level).c_str(),
                    estimate_words(estimate_left(wave_size, wave_read, wave_added), static_cast<double>(ran) / shown_at)
                        .c_str());
                std::fflush(stdout);
            }
            if (!made[next]) {
                if (flying == 0) {
                    break;  // nothing more will come: the time is up
                }
                auto done = next_done(server);
                if (!done) {
                    gone = true;
                    break;
                }
                flying--;
                auto [id, status] = *done;
                std::string base = dir + "/" + std::to_string(id);
                size_t at = index_of_id[static_cast<size_t>(id)];
                Made &m = made[at].emplace();
                all_quick = all_quick && elapsed() - sent_at[at] < quick;
                under_way = all_quick ? std::min(most_under_way, s.jobs * runs_a_job) : s.jobs;
                m.status = status;
                m.result.out = child::read_file(base + ".out");
                m.result.err = child::read_file(base + ".err");
                m.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                m.result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                // The server kills a run at the time limit of a run.
                m.result.hung = m.result.signal == SIGKILL;
                m.record = child::read_file(base + ".rec");
                m.run = reduction::read_record(base + ".rec");
                give_back(id);
                continue;
            }
            Run &run = wave[next];
            Made m = std::move(*made[next]);
            made[next].reset();
            next++;
            ran++;
            ran_at_level++;
            wave_read++;
            traces.emplace(hash_of(m.result.out), m.status);
            judge::Verdict outcome = judge::of(verdict_settings, m.result, m.record);
            if (!outcome.kept()) {
                failure = std::pair{run, outcome};
                failure_record = m.record;
                break;
            }
            const reduction::Record &record = m.run;
            if (!s.states.empty()) {
                states.insert(record.header.final_state);
            }
            if (!s.orders.empty()) {
                orders[reduction::trace_of(record)]++;
            }
            long_runs = long_runs || record.header.truncated != 0;
            const std::vector<Decision> &decisions = record.decisions;
            auto path = std::make_shared<Prefix>();
            for (const Decision &d : decisions) {
                append(*path, d.chosen);
            }
            if (tree) {
                // The branches the reduction finds in the run.
                // A race can reach back into the run's prefix, to a branch
                // with fewer preemptions than the level under way: it
                // waits in this level, as its cost says.
                for (reduction::Branch &b : tree->add(run.tree_run, record, beyond)) {
                    long at = std::max(b.cost, level);
                    if (at >= static_cast<long>(levels.size())) {
                        levels.resize(static_cast<size_t>(at) + 1);
                    }
                    levels[static_cast<size_t>(at)].push_back({0, path, b.decision + 1, b.option, b.cost,
                                                               tree->child(run.tree_run, b.decision),
                                                               std::move(b.asleep)});
                    wave_added += at == level ? 1 : 0;
                    waiting++;
                }
                continue;
            }
            long cost = 0;
            for (size_t i = 0; i < decisions.size(); i++) {
                const Decision &d = decisions[i];
                if (static_cast<long>(i) >= run.given) {
                    for (int option : record.options_of(d)) {
                        // A thread that gave way (it yields, or spins on a
                        // flag) lets another go first, as a fair scheduler
                        // would: going on itself at once is no new schedule
                        // but the same spin once more.
                        if (d.kind == 't' && d.voluntary && option == d.me) {
                            continue;
                        }
                        long with = cost + (reduction::is_preemption(record, i, option) ? 1 : 0);
                        if (option == d.chosen || (s.bound >= 0 && with > s.bound)) {
                            beyond = beyond || option != d.chosen;
                            continue;
                        }
                        if (s.merging && !explored.fresh(d, option, with)) {
                            continue;
                        }
                        if (waiting >= most_waiting) {
                            full = true;
                            continue;
                        }
                        if (with >= static_cast<long>(levels.size())) {
                            levels.resize(static_cast<size_t>(with) + 1);
                        }
                        levels[static_cast<size_t>(with)].push_back({0, path, static_cast<long>(i) + 1, option, with});
                        wave_added += with == level ? 1 : 0;
                        waiting++;
                    }
                }
                cost += reduction::is_preemption(record, i, d.chosen) ? 1 : 0;
                // The run's own choice: what follows it, explored before,
                // needs no more reading.
                if (s.merging && static_cast<long>(i) >= run.given && !explored.fresh(d, d.chosen, cost)) {
                    break;
                }
            }
        }
        // The runs still out, once the first failure or the time limit
        // ended the wave: waited for, and not counted.
        for (; flying > 0; flying--) {
            auto done = next_done(server);
            if (!done) {
                gone = true;
                break;
            }
            give_back(done->first);
        }
        if (full) {
            break;
        }
        // With no bound, a thread explored before sleeps wherever going on
        // with it would repeat a trace, whatever the preemptions of the runs
        // it stands for: a failing trace may be met first in a schedule with
        // more preemptions than one of its own, or another's, has. A search
        // bounded below the failure's, with no sleepers, looks for that one.
        if (failure && tree && searched < 0 && failure->first.cost > 0 && !out_of_time && !gone) {
            found.swap(failure);
            found_record.swap(failure_record);
            searched = found->first.cost - 1;
            tree.emplace(searched);
            levels.assign(1, {});
            levels[0].push_back({});
            levels[0][0].tree_run = tree->root();
            level = 0;
            waiting = 1;
            ran_at_level = 0;
            unshow();
            std::printf("  a schedule with %s fails; looking for one with fewer\n",
                        preemptions(found->first.cost).c_str());
            std::fflush(stdout);
        }
    }
    if (!failure) {
        failure.swap(found);
        failure_record.swap(found_record);
    }
    unshow();
    close(server.ask);
    for (auto done = next_done(server); done; done = next_done(server)) {
    }
    waitpid(server.pid, nullptr, 0);
    close(server.ended);
    std::filesystem::remove_all(dir);
    if (!write_lists(s, states, traces, orders)) {
        return 3;
    }

    if (!server.fell.empty()) {
        std::printf("%s forked at the program's start, not where they branch: %s\n",
                    plural(server.from_start, "run", "runs").c_str(), server.fell.c_str());
    }
    if (s.forks == "branch") {
        std::printf("%s forked from copies made where they branch, %ld at the program's start\n",
                    plural(server.from_copies, "run", "runs").c_str(), server.from_start);
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", elapsed());
    std::string traces_made = plural(static_cast<long>(traces.size()), "distinct trace", "distinct traces");
    if (gone) {
        std::printf("the program stopped serving runs after %s: %s\n", plural(ran, "schedule", "schedules").c_str(),
                    !server.why.empty() ? server.why.c_str()
                                        : "does it load the scheduler (a dynamically linked pthread program)?");
        return 3;
    }
    if (failure) {
        const auto &[run, outcome] = *failure;
        std::printf("%s run, %s, in %s\n", plural(ran, "schedule", "schedules").c_str(), traces_made.c_str(), time);
        std::printf("the first failing schedule has %s: %s\n", preemptions(run.cost).c_str(), outcome.line.c_str());
        return tell_failure(s, verdict_settings, run, outcome, failure_record);
    }
    Reach reach{.ran = ran,
                .ran_at_level = ran_at_level,
                .level = level,
                .beyond = beyond,
                .out_of_time = out_of_time,
                .full = full,
                .long_runs = long_runs,
                .left = estimate_left(wave_size, wave_read, wave_added),
                .rate = static_cast<double>(ran) / std::max(elapsed(), 0.001)};
    return tell_passed(s, reach, traces_made, time);
}
