// Runs a built program as a child process, the way the tests need it:
// output captured, descriptors and processor under control, never left
// hanging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace child {

// How long a child may run before it counts as hung: the environment's
// SYNCHRO_TIMEOUT in seconds when set, otherwise 20 seconds.
std::chrono::milliseconds default_timeout();

struct Options {
    std::string program{};            // path of the executable
    std::vector<std::string> args{};  // arguments after argv[0]
    std::string cwd{};                // working directory; empty: inherit
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env{};
    bool pinned = false;  // run on one processor only: the lowest one this process may use
    // What standard output is: captured in a file, a pipe or a terminal,
    // or /dev/full, where every write fails for want of space.
    enum class Stdout { file, pipe, terminal, full } stdout_is = Stdout::file;
    std::vector<int> closed{};           // standard descriptors (0, 1, 2) the program starts without
    int max_fds = -1;                    // the limit on open descriptors (RLIMIT_NOFILE); -1: inherit
    int umask = -1;                      // the file-creation mask; -1: inherit
    std::optional<std::string> input{};  // standard input's content; none: /dev/null
    std::chrono::milliseconds timeout{default_timeout()};
    // Bounds for a program that runs wild: the bytes it may write to a
    // file (its captured output included), and the processes its group may
    // hold at once; 0 for no bound. Past either, the whole group is killed.
    // The processes are bounded by a pids cgroup where one can be made;
    // else by RLIMIT_NPROC, for the user itself, or as root for a user of
    // this process's own that the program becomes before its code runs
    // (its working folder, when made by make_temp_dir, is given to that
    // user with what stands in it).
    long max_output = 0;
    int max_processes = 0;
    // Without address randomisation: the same stacks, and so the same
    // thread identifiers, in every run the same schedule makes.
    bool fixed_addresses = false;
    // Folders besides the working folder that the child writes in (a
    // record's): bound writable where it runs in a sandbox (see
    // sandbox_tool), given to its user where it runs as one of its own.
    std::vector<std::string> writable{};
    // Files besides the program that the child reads (a program it runs
    // in turn): bound read-only where it runs in a sandbox.
    std::vector<std::string> readable{};
};

struct Result {
    std::string out;           // everything written on standard output
    std::string err;           // everything written on standard error
    int status = -1;           // exit status, or -1 when killed by a signal
    int signal = 0;            // the terminating signal, or 0
    bool hung = false;         // the timeout struck: the whole process group was killed
    bool stray = false;        // processes of the child's group outlived it (and were killed)
    bool flooded = false;      // it wrote more than max_output and was killed
    bool forked = false;       // its group held more than max_processes and was killed
    bool overran = false;      // in a sandbox, it used up its processor time and was killed
    bool over_memory = false;  // in a sandbox, it used more than its memory and was killed
    bool over_disk = false;    // in a sandbox, it wrote more than its room on disk and was killed
    bool unsandboxed = false;  // no sandbox could be made for it: it did not run (why in err)
};

// Whether it went past a bound that says it runs wild (processes, output,
// memory, disk) and was killed with all it started.
inline bool ran_away(const Result &result)
{
    return result.forked || result.flooded || result.over_memory || result.over_disk;
}

// The sandbox every child runs in, where the environment's SYNCHRO_SANDBOX
// names its program (engine/sandbox): what tools/check sets for the files
// handed in. Empty: children run as this process's own. In a sandbox a
// child sees the system read-only, its program, the libraries it preloads,
// its working folder and `writable`, and nothing else of this machine's;
// it runs as a user of its own, with an environment of only the options'
// variables (and the scheduler's, inherited), within these limits.
const std::string &sandbox_tool();
constexpr long sandbox_memory_mib = 1024;
constexpr long sandbox_cpu_seconds = 30;
constexpr long sandbox_disk_mib = 64;

// A started child. The child runs in a process group of its own, with
// standard input from /dev/null (or the given input) and only descriptors
// 0, 1 and 2 open. Several may run at once; finish each one.
struct Running {
    pid_t pid = -1;
    int pidfd = -1;
    int out_fd = -1;        // capture file, pipe's read end or pseudo-terminal's master
    int err_fd = -1;        // capture file for standard error
    int in_fd = -1;         // the given input, or -1
    bool streamed = false;  // out_fd is a stream, read while the child runs
    bool captured = true;   // out_fd holds what the child wrote (not so for /dev/full)
    std::string out;
    std::chrono::steady_clock::time_point deadline;
    long max_output = 0;
    int max_processes = 0;
    std::string cgroup{};  // the pids cgroup that bounds its processes, or empty
    bool by_user = false;  // ... or a user of its own, held to RLIMIT_NPROC (as root, without a cgroup)
    int end_fd = -1;       // in a sandbox, where it says how the program ended
};

Running start(const Options &options);
Result finish(Running &running);

// What an engine program calls first: it ends with its parent, and when
// the tool that started the whole call is gone (SYNCHRO_TOOL, the tool's
// process, set by tools/schedule and tools/check however deep the call),
// it ends too, and so does every process of the groups of the children it
// started (its own children end with it as well). Nothing a tool starts
// outlives it, whatever ended it.
void end_with_tool();
// A process group of this process's own making, ended with it (start and
// finish do this for their children).
void track_group(pid_t group);
void untrack_group(pid_t group);
Result run(const Options &options);

// The folder this program's executable is in: an engine program's is the
// engine's (<build>/engine, or the installed libexec/synchro); empty
// where it cannot be told.
std::string own_dir();

// The folder of the built programs under test, and the path of one of
// them (a path with a slash is kept as it is).
std::string bin_dir();
std::string program(const std::string &name);

// The path of the fault-injection library.
std::string fault_library();

// The top of the build tree under test: SYNCHRO_BUILD_DIR when set (a
// tree built with a sanitizer or another compiler, whose programs the
// tests of this tree then run), otherwise the tree this executable was
// built in. And the path of a file in the project's sources, given from
// their top.
std::string build_dir();
std::string source(const std::string &path);

// A whole file's content; empty when it cannot be read.
std::string read_file(const std::string &path);
// TEXT written whole into a new file beside PATH, of MODE, then put in
// PATH's place: never through a link that stands at PATH, never seen half
// written. False, with the file left out, where it cannot be.
bool write_beside(const std::string &path, const std::string &text, unsigned mode);

// Repetitions for the concurrency tests: the environment's
// SYNCHRO_RUNS when set, otherwise the given default.
int runs(int fallback);

// Waits until a FIFO stands at the path, for at most the limit; false
// when none came.
bool wait_for_fifo(const std::string &path, std::chrono::milliseconds limit);

// A fresh empty folder, removed with its content by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string &path);

// How a concurrency test places a program: on all processors or pinned
// to one, optionally with platform calls disturbed by the fault library,
// or under the suite's scheduler, which picks the interleaving by seed.
struct Scheduling {
    const char *name;
    bool pinned;
    const char *faults = nullptr;    // for SYNCHRO_FAULTS, or nullptr
    const char *schedule = nullptr;  // the scheduler's policy ("random", "pct"), or nullptr
    bool spurious = false;           // under the scheduler: condition waits may wake for nothing
};

// The two placements every concurrency test covers.
inline const Scheduling everywhere[] = {{"AllProcessors", false}, {"OneProcessor", true}};

// For the threaded programs, those two and the scheduler choosing at
// random, first: a deadlock under it is reported at once, where a real run
// can only hang until the timeout.
inline const Scheduling threaded[] = {
    {"Scheduled", false, nullptr, "random"}, {"AllProcessors", false}, {"OneProcessor", true}};

// Options for running the program (a name, or a path) under the
// scheduling.
Options scheduled(const std::string &name, const Scheduling &scheduling);

// The path of a threaded program's instrumented copy, whose every shared
// access is a point under the scheduler; empty when the build has none.
std::string instrumented(const std::string &name);

// How many steps the program at PATH makes under the scheduler without
// preemption: what PCT draws its change points from. Counted once.
long steps_of(const std::string &path);
// The same for the run HOW makes (its program and arguments, its input,
// folder and bounds): counted once for each command line.
long steps_of(Options how);

// The options for run number RUN (from 0): under the scheduler, the run's
// seed is RUN + 1, so that each run of a test is a different interleaving
// and each one can be replayed.
Options for_run(Options options, const Scheduling &scheduling, int run);

// For a failure message: how to replay run RUN by hand, or nothing when
// the run was not scheduled.
std::string replay(const std::string &program, const Scheduling &scheduling, int run);

// The path of the scheduler library.
std::string scheduler_library();

// Why the fault library cannot be used with these programs, or nullptr
// when it can: a sanitizer's runtime intercepts the same calls and must
// come first.
const char *faults_unavailable();

// The sanitizers the programs are built with, as -fsanitize= took them;
// empty for none.
const char *sanitizers();

// The fault library preloaded, with these calls disturbed.
std::vector<std::pair<std::string, std::string>> faults(const std::string &calls);

// A readable account of a result, for failure messages.
std::string describe(const Result &result);

}  // namespace child
