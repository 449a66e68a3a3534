#include "child.hpp"
#include "record.hpp"
#include "suite.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char **environ;

namespace child {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A setting from the environment, or an empty text. Nothing in the test
// programs changes their environment, so reading it is safe from any thread.
std::string setting(const char *name)
{
    const char *value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the environment never changes
    return value != nullptr ? value : "";
}

// The build tree this executable was built in (see below).
std::string home_dir();

}  // namespace

std::string own_dir()
{
    static const std::string own = [] {
        std::error_code error;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::string() : self.parent_path().string();
    }();
    return own;
}

namespace {

std::string read_all(int fd)
{
    std::string text;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

// Reads what a pipe or a pseudo-terminal has for us now; false once the
// writing side is closed for good.
bool drain(int fd, std::string &into)
{
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<size_t>(got));
        } else if (got < 0 && errno == EAGAIN) {
            return true;
        } else {
            return false;  // end of file, or EIO once no terminal descriptor is left
        }
    }
}

int lowest_allowed_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        fail("sched_getaffinity");
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &set)) {
            return cpu;
        }
    }
    throw std::runtime_error("no processor allowed");
}

// The inherited environment, with the given variables added or replaced.
std::vector<std::string> environment(const Options &options)
{
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string line = *entry;
        bool replaced = false;
        for (const auto &[key, value] : options.env) {
            replaced = replaced || line.starts_with(key + "=");
        }
        if (!replaced) {
            result.push_back(line);
        }
    }
    for (const auto &[key, value] : options.env) {
        result.push_back(key);
        result.back() += "=";
        result.back() += value;
    }
    return result;
}

// The groups of the children under way, ended when the tool is gone.
std::mutex groups_lock;
std::set<pid_t> groups_under_way;

// This process, as its children see their parent before they exec.
pid_t starter = 0;

// How the child's processes are bounded, made ready before the fork: a
// pids cgroup of its own to enter (where this process may make one), or
// else a limit on the processes of its user.
struct Bound {
    std::string procs;  // the cgroup's cgroup.procs, or empty
    rlim_t nproc = 0;   // RLIMIT_NPROC to set, or 0
};

// In the child between fork and exec: only async-signal-safe calls. END,
// when not -1, becomes descriptor 3: where the sandbox tells the end.
[[noreturn]] void become(const Options &options, const Bound &bound, int in, int out, int err, int end, int cpu,
                         char **argv, char **envp)
{
    setpgid(0, 0);
    // It ends with the thread that started it, and not at all when that
    // is gone already.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != starter) {
        _exit(126);
    }
    if (!bound.procs.empty()) {
        // "0" stands for the writing process itself.
        int fd = open(bound.procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "0", 1) != 1) {
            _exit(126);
        }
        close(fd);
    }
    if (bound.nproc > 0) {
        struct rlimit limit = {bound.nproc, bound.nproc};
        setrlimit(RLIMIT_NPROC, &limit);
    }
    if (options.umask >= 0) {
        umask(static_cast<mode_t>(options.umask));
    }
    if (options.fixed_addresses) {
        personality(ADDR_NO_RANDOMIZE);  // where it is refused, the run still goes
    }
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    if (in < 0) {
        in = open("/dev/null", O_RDONLY);
    }
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
        static const char text[] = "child: cannot enter the working directory\n";
        write(2, text, sizeof text - 1);
        _exit(126);
    }
    if (end >= 0 && dup2(end, 3) < 0) {
        _exit(126);
    }
    close_range(end >= 0 ? 4 : 3, ~0U, 0);
    for (int fd : options.closed) {
        close(fd);
    }
    if (options.max_fds >= 0 && end < 0) {
        struct rlimit limit = {static_cast<rlim_t>(options.max_fds), static_cast<rlim_t>(options.max_fds)};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.max_output > 0) {
        struct rlimit limit = {static_cast<rlim_t>(options.max_output), static_cast<rlim_t>(options.max_output)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(argv[0], argv, envp);
    static const char text[] = "child: cannot execute the program\n";
    write(2, text, sizeof text - 1);
    _exit(127);
}

// How many processes are in the process group GROUP now, from /proc: a
// scan of every process, so only when there is reason to count.
int processes_in(pid_t group)
{
    int count = 0;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The fields after the command's closing parenthesis: state,
        // parent, group.
        std::string stat = read_file(entry.path().string() + "/stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size()) {
            continue;
        }
        char state = stat[end + 2];
        char *after_parent = nullptr;
        std::strtol(stat.c_str() + end + 3, &after_parent, 10);
        long pgrp = std::strtol(after_parent, nullptr, 10);
        if (pgrp == group && state != 'Z') {
            count++;
        }
    }
    return count;
}

// How many threads the whole system has now: one cheap read, watched for
// a sudden rise before the group is counted.
long threads_now()
{
    std::string load = read_file("/proc/loadavg");
    size_t slash = load.find('/');
    return slash == std::string::npos ? 0 : std::strtol(load.c_str() + slash + 1, nullptr, 10);
}

// Reaps whatever of GROUP has ended and became ours (this process is the
// subreaper of everything its children leave behind).
void reap(pid_t group)
{
    siginfo_t info{};
    while (waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        info = siginfo_t{};
    }
}

// Kills every process of the group until none is left. A kill reaches the
// whole group at once, and a process that is being killed cannot fork, so
// even a program that forks without end is gone after the first round;
// the rest is reaping what it leaves behind.
void kill_group(pid_t group)
{
    for (int round = 0; round < 20000; round++) {
        if (kill(-group, SIGKILL) != 0 && errno == ESRCH) {
            return;
        }
        reap(group);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A pids cgroup of its own for a child, holding at most LIMIT processes,
// made beside this process's own (cgroup v1's pids hierarchy, or v2's
// where this process sits at its root); empty where none can be made, as
// for a user without the right.
std::string make_cgroup(int limit)
{
    static std::atomic<int> made{0};
    std::string base;
    std::istringstream mine(read_file("/proc/self/cgroup"));
    for (std::string line; base.empty() && std::getline(mine, line);) {
        // "N:pids:/path" in v1, "0::/path" in v2.
        size_t first = line.find(':');
        size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::string candidate;
        if (controllers == "pids") {
            candidate = "/sys/fs/cgroup/pids" + (path == "/" ? "" : path);
        } else if (controllers.empty() && path == "/" &&
                   read_file("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) {
            candidate = "/sys/fs/cgroup";
        }
        if (!candidate.empty() && access((candidate + "/cgroup.procs").c_str(), W_OK) == 0) {
            base = candidate;
        }
    }
    if (base.empty()) {
        return "";
    }
    std::string dir = base + "/synchro-" + std::to_string(getpid()) + "-" + std::to_string(made.fetch_add(1));
    if (mkdir(dir.c_str(), 0755) != 0) {
        return "";
    }
    std::ofstream(dir + "/pids.max") << limit << "\n";
    if (read_file(dir + "/pids.max") != std::to_string(limit) + "\n") {
        rmdir(dir.c_str());
        return "";
    }
    return dir;
}

// How many processes the child's cgroup holds now.
long processes_in_cgroup(const std::string &dir)
{
    return std::strtol(read_file(dir + "/pids.current").c_str(), nullptr, 10);
}

// The folders make_temp_dir made, which a bounded child's user may be given.
std::mutex made_guard;
std::set<std::string> made_dirs;

bool made_here(const std::string &dir)
{
    std::lock_guard<std::mutex> held(made_guard);
    return made_dirs.count(dir) != 0;
}

// A folder of make_temp_dir's and what stands in it (a FIFO or a file the
// test made for the child) handed to USER, without following links.
void give_folder(const std::string &dir, uid_t user)
{
    lchown(dir.c_str(), user, user);
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
        lchown(entry.path().c_str(), user, user);
    }
}

// This process's own user for the children it bounds as root: a number far
// above any a system gives out, one for each process, so that RLIMIT_NPROC
// counts that process's children and nothing else.
uid_t own_user()
{
    return static_cast<uid_t>(0x5c000000U + (static_cast<unsigned>(getpid()) & 0xffffffU));
}

// The library that gives up root for a bounded user: beside this
// executable where it is the engine's (in a build's engine folder, or
// installed), else in the engine folder of the tree it was built in.
std::string runbound_library()
{
    static const std::string library = [] {
        std::string beside = own_dir() + "/librunbound.so";
        return access(beside.c_str(), R_OK) == 0 ? beside : home_dir() + "/engine/librunbound.so";
    }();
    return library;
}

// LIBRARY preloaded too, after any the options or the environment preload.
void preload(Options &options, const std::string &library)
{
    for (auto &[key, value] : options.env) {
        if (key == "LD_PRELOAD") {
            if (!value.empty()) {
                value += ":";
            }
            value += library;
            return;
        }
    }
    const char *inherited = std::getenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe): read, never set here
    options.env.emplace_back(
        "LD_PRELOAD", inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" + library : library);
}

// PATH with no link and no "." or "..": the sandbox binds what it names
// at that path, and links inside would lead nowhere.
std::string real(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::path found = std::filesystem::weakly_canonical(path, ignored);
    return found.empty() ? path : found.string();
}

// The command line that runs OPTIONS' program in the sandbox: its
// folders, its limits and its environment as the sandbox's options.
std::vector<std::string> sandboxed(const Options &options)
{
    std::vector<std::string> words = {sandbox_tool(), "--status-fd", "3"};
    auto add = [&](const char *option, const std::string &value) {
        words.emplace_back(option);
        words.push_back(value);
    };
    add("--memory", std::to_string(sandbox_memory_mib));
    add("--cpu", std::to_string(sandbox_cpu_seconds));
    add("--disk", std::to_string(sandbox_disk_mib));
    add("--file-size", std::to_string(options.max_output > 0 ? (options.max_output >> 20) + 1 : 64));
    add("--processes", std::to_string(options.max_processes > 0 ? options.max_processes : 128));
    if (options.max_fds >= 0) {
        add("--files", std::to_string(options.max_fds));
    }
    if (!options.cwd.empty()) {
        add("--write", real(options.cwd));
        add("--cwd", real(options.cwd));
    }
    for (const std::string &folder : options.writable) {
        add("--write", real(folder));
    }
    for (const std::string &file : options.readable) {
        add("--read", real(file));
    }
    // The scheduler's library finds its folder by the programs' run path.
    add("--read", real(build_dir() + "/lib"));
    std::vector<std::pair<std::string, std::string>> env = options.env;
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string line = *entry;
        std::string name = line.substr(0, line.find('='));
        bool given = std::any_of(env.begin(), env.end(), [&](const auto &pair) { return pair.first == name; });
        if (name.starts_with("SYNCHRO_") && name != suite::setting::sandbox && name != suite::setting::tool && !given) {
            env.emplace_back(name, line.substr(name.size() + 1));
        }
    }
    for (const auto &[key, value] : env) {
        if (key != "LD_PRELOAD") {
            std::string pair = key;
            pair += '=';
            add("--env", pair += value);
            continue;
        }
        std::istringstream libraries(value);
        std::string preloaded;
        for (std::string library; std::getline(libraries, library, ':');) {
            add("--read", real(library));
            preloaded += (preloaded.empty() ? "" : ":") + real(library);
        }
        add("--env", "LD_PRELOAD=" + preloaded);
    }
    words.emplace_back("--");
    words.push_back(real(options.program));
    words.insert(words.end(), options.args.begin(), options.args.end());
    return words;
}

// How the program in a sandbox ended, as the sandbox told it in END: its
// own status or signal, not the sandbox's. Nothing told, and not stopped
// here: the sandbox could not be made, and its status says so.
void told_end(int end, bool stopped, Result &result)
{
    std::string line = read_all(end);
    auto number_after = [&](const char *word) {
        return static_cast<int>(std::strtol(line.c_str() + std::strlen(word), nullptr, 10));
    };
    if (line.starts_with("status ")) {
        result.status = number_after("status ");
        result.signal = 0;
    } else if (line.starts_with("signal ")) {
        int number = number_after("signal ");
        result.status = -1;
        result.signal = number;
        result.flooded = result.flooded || number == SIGXFSZ;
        result.overran = number == SIGXCPU;
    } else if (line.starts_with("forked")) {
        result.forked = true;
    } else if (line.starts_with("memory")) {
        result.over_memory = true;
    } else if (line.starts_with("disk")) {
        result.over_disk = true;
    } else if (!stopped) {
        result.unsandboxed = true;
    }
    result.stray = result.stray || line.find(" stray") != std::string::npos;
}

}  // namespace

const std::string &sandbox_tool()
{
    static const std::string tool = setting(suite::setting::sandbox);
    return tool;
}

Running start(const Options &options)
{
    Running running;
    running.streamed = options.stdout_is == Options::Stdout::pipe || options.stdout_is == Options::Stdout::terminal;
    running.captured = options.stdout_is != Options::Stdout::full;

    // The child's end of its standard output, and ours.
    int out_child = -1;
    if (options.stdout_is == Options::Stdout::terminal) {
        int master = -1;
        struct termios mode {};
        if (openpty(&master, &out_child, nullptr, nullptr, nullptr) != 0) {
            fail("openpty");
        }
        // Bytes as written: no "\n" to "\r\n" on the way out.
        tcgetattr(out_child, &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(out_child, TCSANOW, &mode);
        running.out_fd = master;
    } else if (options.stdout_is == Options::Stdout::pipe) {
        int ends[2];
        if (pipe(ends) != 0) {
            fail("pipe");
        }
        running.out_fd = ends[0];
        out_child = ends[1];
    } else if (options.stdout_is == Options::Stdout::full) {
        running.out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        out_child = running.out_fd;
    } else {
        running.out_fd = memfd_create("stdout", MFD_CLOEXEC);
        out_child = running.out_fd;
    }
    if (running.streamed) {
        fcntl(running.out_fd, F_SETFL, fcntl(running.out_fd, F_GETFL) | O_NONBLOCK);
        fcntl(running.out_fd, F_SETFD, FD_CLOEXEC);
        fcntl(out_child, F_SETFD, FD_CLOEXEC);
    }
    running.err_fd = memfd_create("stderr", MFD_CLOEXEC);
    if (running.out_fd < 0 || running.err_fd < 0) {
        fail("memfd_create");
    }
    if (options.input) {
        running.in_fd = memfd_create("stdin", MFD_CLOEXEC);
        if (running.in_fd < 0 || write(running.in_fd, options.input->data(), options.input->size()) < 0) {
            fail("standard input");
        }
        lseek(running.in_fd, 0, SEEK_SET);
    }

    running.deadline = std::chrono::steady_clock::now() + options.timeout;
    running.max_output = options.max_output;
    running.max_processes = options.max_processes;
    Bound bound;
    Options with = options;
    const bool in_sandbox = !sandbox_tool().empty();
    if (in_sandbox) {
        running.end_fd = memfd_create("end", MFD_CLOEXEC);
        if (running.end_fd < 0) {
            fail("memfd_create");
        }
    }
    if (options.max_processes > 0) {
        running.cgroup = make_cgroup(options.max_processes);
        if (!running.cgroup.empty()) {
            bound.procs = running.cgroup + "/cgroup.procs";
        } else if (in_sandbox) {
            // The sandbox holds its own user to the bound.
        } else if (geteuid() != 0) {
            // At most this many more than the whole system has now.
            bound.nproc = static_cast<rlim_t>(threads_now() + options.max_processes);
        } else if (sanitizers()[0] == '\0' && options.umask < 0) {
            // (A run under a file-creation mask of its own keeps root's
            // rights over the files it makes, as the cases that set one
            // expect.)
            // Twice the bound may be made, threads and all, so that going
            // past it shows.
            running.by_user = true;
            uid_t user = own_user();
            preload(with, runbound_library());
            with.env.emplace_back(suite::setting::bound_uid, std::to_string(user));
            with.env.emplace_back(suite::setting::bound_processes, std::to_string(2 * options.max_processes));
            if (!options.cwd.empty() && made_here(options.cwd)) {
                give_folder(options.cwd, user);
            }
            for (const std::string &folder : options.writable) {
                if (made_here(folder)) {
                    give_folder(folder, user);
                }
            }
        }
    }

    std::vector<std::string> words{options.program};
    words.insert(words.end(), options.args.begin(), options.args.end());
    // The sandbox itself starts with no environment: it gives the program
    // its own.
    std::vector<std::string> env = in_sandbox ? std::vector<std::string>{} : environment(with);
    if (in_sandbox) {
        words = sandboxed(options);
    }
    std::vector<char *> argv;
    std::vector<char *> envp;
    argv.reserve(words.size() + 1);
    envp.reserve(env.size() + 1);
    auto text_of = [](std::string &word) { return word.data(); };
    std::transform(words.begin(), words.end(), std::back_inserter(argv), text_of);
    std::transform(env.begin(), env.end(), std::back_inserter(envp), text_of);
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int cpu = options.pinned ? lowest_allowed_cpu() : -1;

    // Whatever the child leaves behind when it ends comes to us, not to
    // init, so that it can be found by its group and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    starter = getpid();
    running.pid = fork();
    if (running.pid < 0) {
        fail("fork");
    }
    if (running.pid == 0) {
        become(options, bound, running.in_fd, out_child, running.err_fd, running.end_fd, cpu, argv.data(), envp.data());
    }
    setpgid(running.pid, running.pid);
    track_group(running.pid);
    if (running.streamed) {
        close(out_child);
    }
    running.pidfd = static_cast<int>(syscall(SYS_pidfd_open, running.pid, 0));
    if (running.pidfd < 0) {
        fail("pidfd_open");
    }
    return running;
}

Result finish(Running &running)
{
    Result result;
    bool streaming = running.streamed;
    // With a bound on processes, the system's count of threads is watched
    // every millisecond, and the group is counted when it rises; otherwise
    // the wait is for the child alone.
    const int tick = running.max_processes > 0 ? 1 : -1;
    const long baseline = running.max_processes > 0 ? threads_now() : 0;
    long ticks = 0;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(running.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.hung = true;
            break;
        }
        struct pollfd watch[2] = {{running.pidfd, POLLIN, 0}, {running.out_fd, POLLIN, 0}};
        int wait = static_cast<int>(left.count()) + 1;
        int ready = poll(watch, streaming ? 2 : 1, tick > 0 && tick < wait ? tick : wait);
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        if (streaming && watch[1].revents != 0) {
            streaming = drain(running.out_fd, running.out);
            if (running.max_output > 0 && static_cast<long>(running.out.size()) > running.max_output) {
                result.flooded = true;
                break;
            }
        }
        if (watch[0].revents != 0) {
            break;
        }
        // A user of its own cannot pass twice the bound: its group is
        // counted every few ticks.
        bool over = false;
        if (running.by_user) {
            over = ++ticks % 4 == 0 && processes_in(running.pid) > running.max_processes;
        } else if (tick > 0) {
            over = running.cgroup.empty() ? threads_now() - baseline > running.max_processes &&
                                                processes_in(running.pid) > running.max_processes
                                          : processes_in_cgroup(running.cgroup) >= running.max_processes;
        }
        if (over) {
            result.forked = true;
            break;
        }
    }

    bool stopped = result.hung || result.flooded || result.forked;
    if (stopped) {
        kill(-running.pid, SIGKILL);
    }
    int status = 0;
    waitpid(running.pid, &status, 0);
    reap(running.pid);
    if (!stopped && kill(-running.pid, 0) == 0) {
        result.stray = true;
    }
    kill_group(running.pid);
    untrack_group(running.pid);
    if (!running.cgroup.empty()) {
        // Empty once every process in it has been reaped.
        for (int tries = 0; rmdir(running.cgroup.c_str()) != 0 && errno == EBUSY && tries < 1000; tries++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.flooded = result.flooded || result.signal == SIGXFSZ;
    }
    if (running.end_fd >= 0) {
        told_end(running.end_fd, stopped, result);
        close(running.end_fd);
    }

    if (running.streamed) {
        if (streaming && !result.flooded) {
            drain(running.out_fd, running.out);
        }
        result.out = std::move(running.out);
    } else if (running.captured) {
        result.out = read_all(running.out_fd);
    }
    result.err = read_all(running.err_fd);
    close(running.out_fd);
    close(running.err_fd);
    close(running.pidfd);
    if (running.in_fd >= 0) {
        close(running.in_fd);
    }
    running = Running{};
    return result;
}

void track_group(pid_t group)
{
    std::lock_guard<std::mutex> hold(groups_lock);
    groups_under_way.insert(group);
}

void untrack_group(pid_t group)
{
    std::lock_guard<std::mutex> hold(groups_lock);
    groups_under_way.erase(group);
}

void end_with_tool()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string tool = setting(suite::setting::tool);
    if (tool.empty()) {
        return;
    }
    pid_t pid = static_cast<pid_t>(std::strtol(tool.c_str(), nullptr, 10));
    int fd = pid > 1 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (fd < 0 && errno == ESRCH) {
        _exit(3);  // it is gone already
    }
    if (fd < 0) {
        return;  // not a process of this namespace
    }
    // A thread of its own waits for the tool's end: then every group under
    // way, and this process, end at once.
    std::thread([fd] {
        struct pollfd gone = {fd, POLLIN, 0};
        while (poll(&gone, 1, -1) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> hold(groups_lock);
        for (pid_t group : groups_under_way) {
            kill(-group, SIGKILL);
        }
        _exit(3);
    }).detach();
}

Result run(const Options &options)
{
    Running running = start(options);
    return finish(running);
}

namespace {

// The folder two up from this executable's own: the build tree it was
// built in (<build>/tests/counter_test, <build>/engine/checker).
std::string home_dir()
{
    static const std::string home = [] {
        std::string own = own_dir();
        return own.empty() ? std::string(".") : std::filesystem::path(own).parent_path().string();
    }();
    return home;
}

// One setting of a build tree, as CMake wrote it in <tree>/tree: a line
// "KEY VALUE" each.
std::string tree_setting(const std::string &tree, const std::string &key)
{
    std::ifstream file(tree + "/tree");
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, key.size() + 1, key + " ") == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

}  // namespace

std::string build_dir()
{
    static const std::string dir = [] {
        std::string chosen = setting(suite::setting::build_dir);
        return chosen.empty() ? home_dir() : chosen;
    }();
    return dir;
}

std::string bin_dir()
{
    return build_dir() + "/bin";
}

std::string program(const std::string &name)
{
    return name.find('/') != std::string::npos ? name : bin_dir() + "/" + name;
}

std::string fault_library()
{
    return home_dir() + "/tests/libfaultinject.so";
}

std::string source(const std::string &path)
{
    static const std::string dir = tree_setting(home_dir(), "source");
    return dir + "/" + path;
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool write_beside(const std::string &path, const std::string &text, unsigned mode)
{
    size_t slash = path.rfind('/');
    std::string made = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "-XXXXXX";
    int fd = mkstemp(made.data());
    std::FILE *out = fd < 0 ? nullptr : fdopen(fd, "w");
    if (out == nullptr) {
        if (fd >= 0) {
            close(fd);
            unlink(made.c_str());
        }
        return false;
    }
    bool whole = std::fwrite(text.data(), 1, text.size(), out) == text.size() && fchmod(fd, mode) == 0;
    if (std::fclose(out) != 0 || !whole || std::rename(made.c_str(), path.c_str()) != 0) {
        unlink(made.c_str());
        return false;
    }
    return true;
}

std::string scheduler_library()
{
    return build_dir() + "/lib/libsynchro_sched.so";
}

std::string instrumented(const std::string &name)
{
    std::string path = build_dir() + "/instrumented/bin/" + name;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

long steps_of(const std::string &path)
{
    return steps_of(
        {.program = path, .timeout = std::chrono::seconds(20), .max_output = 4L << 20, .max_processes = 64});
}

long steps_of(Options how)
{
    static std::mutex guard;
    static std::map<std::vector<std::string>, long> counted;
    std::vector<std::string> command = {how.program};
    command.insert(command.end(), how.args.begin(), how.args.end());
    std::lock_guard<std::mutex> hold(guard);
    if (auto found = counted.find(command); found != counted.end()) {
        return found->second;
    }
    std::string dir = make_temp_dir();
    std::string record = dir + "/record";
    how.env.insert(
        how.env.end(),
        {{"LD_PRELOAD", scheduler_library()}, {suite::variable::schedule, "none"}, {suite::variable::record, record}});
    how.writable.push_back(dir);
    run(how);
    long steps = record::read(record).number(suite::record::steps);
    remove_tree(dir);
    steps = steps > 0 ? steps : 2000;
    counted[command] = steps;
    return steps;
}

Options scheduled(const std::string &name, const Scheduling &scheduling)
{
    Options options{.program = program(name), .pinned = scheduling.pinned};
    if (scheduling.faults != nullptr) {
        options.env = faults(scheduling.faults);
    }
    if (scheduling.schedule != nullptr) {
        options.env = {{"LD_PRELOAD", scheduler_library()},
                       {suite::variable::schedule, scheduling.schedule},
                       {suite::variable::spurious, scheduling.spurious ? "1" : "0"}};
        // PCT draws its change points over the program's own steps, as
        // counted in a run without preemption, the same as tools/schedule
        // counts them.
        if (std::string(scheduling.schedule) == "pct") {
            options.env.emplace_back(suite::variable::pct_steps, std::to_string(steps_of(options.program)));
        }
    }
    return options;
}

Options for_run(Options options, const Scheduling &scheduling, int run)
{
    if (scheduling.schedule != nullptr) {
        options.env.emplace_back(suite::variable::seed, std::to_string(run + 1));
    }
    return options;
}

std::string replay(const std::string &program, const Scheduling &scheduling, int run)
{
    if (scheduling.schedule == nullptr) {
        return "";
    }
    std::string pct = std::string(scheduling.schedule) == "pct" ? " --pct 3" : "";
    return "; replay it with: tools/schedule " + program + " --seed " + std::to_string(run + 1) + pct +
           (scheduling.spurious ? " --spurious" : "");
}

const char *sanitizers()
{
    static const std::string used = tree_setting(build_dir(), "sanitize");
    return used.c_str();
}

const char *faults_unavailable()
{
    return *sanitizers() != '\0' ? "the programs are built with a sanitizer, whose runtime intercepts the calls "
                                   "that a preloaded library (the fault library, the scheduler) takes over, and "
                                   "must be loaded first"
                                 : nullptr;
}

std::vector<std::pair<std::string, std::string>> faults(const std::string &calls)
{
    return {{"LD_PRELOAD", fault_library()}, {suite::setting::faults, calls}};
}

namespace {

// A positive whole number from the environment, or the fallback.
int positive_setting(const char *name, int fallback)
{
    std::string text = setting(name);
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value > 0 ? value : fallback;
}

}  // namespace

int runs(int fallback)
{
    return positive_setting(suite::setting::runs, fallback);
}

std::chrono::milliseconds default_timeout()
{
    return std::chrono::seconds(positive_setting(suite::setting::timeout, 20));
}

bool wait_for_fifo(const std::string &path, std::chrono::milliseconds limit)
{
    auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string make_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "synchro-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    std::lock_guard<std::mutex> held(made_guard);
    made_dirs.insert(pattern);
    return pattern;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string describe(const Result &result)
{
    std::string text;
    if (result.hung) {
        text = "hung: killed at the timeout";
    } else if (result.forked) {
        text = "forked without end: killed with every process it started";
    } else if (result.flooded) {
        text = "flooded its output: killed with every process it started";
    } else if (result.over_memory) {
        text = "used more than its memory: killed with every process it started";
    } else if (result.over_disk) {
        text = "wrote more than its room on disk: killed with every process it started";
    } else if (result.signal != 0) {
        text = "killed by signal " + std::to_string(result.signal) + " (SIG" + sigabbrev_np(result.signal) + ")";
    } else {
        text = "exit status " + std::to_string(result.status);
    }
    if (result.stray) {
        text += ", left processes behind";
    }
    text += "\n--- stdout ---\n" + result.out + "\n--- stderr ---\n" + result.err;
    return text;
}

}  // namespace child
