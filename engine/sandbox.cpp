// Runs a command that is not ours (a file handed in, its compiler, a
// teacher's check) where it can reach nothing of the user's: a mount
// namespace of its own that holds the system read-only, the paths it is
// given and nothing else (no home, no project tree, no other hand-in), a
// private /tmp of bounded size, no network but its own loopback, a pid
// namespace of its own (it sees and signals only its own processes, and
// they all end with it), an unprivileged user (a fresh one for each run
// where this runs as root), an environment of only what it is given, and
// bounds on memory, processor time, file size, the total it writes and
// processes. Memory is held by a memory cgroup of its own where one can be
// made (the kernel then ends it at the bound), and otherwise watched, with
// the processes and the total written, every few milliseconds.
//
// As root it needs no user namespace, so it works in a chroot or a
// container where those are refused; as any other user it makes one. Where
// neither can be had, it says why and runs nothing: --probe asks that.
//
// Bubblewrap does most of this, but not as root in a chroot (a grading
// container is often one): it must make "/" a slave mount, and there "/" is
// no mount point. This stages the new root on a tmpfs over /proc, which is
// a mount point wherever a program can run, instead.
//
// Usage: sandbox [--read PATH]... [--write DIR]... [--cwd DIR] [--env NAME=VALUE]...
//                [--memory MIB] [--cpu SECONDS] [--file-size MIB] [--disk MIB]
//                [--processes N] [--files N] [--status-fd FD] -- COMMAND [ARG...]
//        sandbox --probe
// --read and --write bind a path of this system at the same path inside,
// read-only or writable; the command itself is readable too. --status-fd
// names a descriptor for one line on how the command ended: "status N",
// "signal N", or, when it went past a bound and was ended, "forked" (more
// than --processes processes at once), "memory" (more than --memory MiB)
// or "disk" (more than --disk MiB written, in the folders it may write, in
// /tmp and in files it holds open); then " stray" when it left processes
// behind (they were ended too). Exit status: the command's own status where there is no
// --status-fd (128 + N for a signal), 0 once the line is written, 125 when
// no sandbox could be made (the reason on standard error), 2 wrong use.

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/sched.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "bounds.hpp"
#include "options.hpp"
#include "suite.hpp"

namespace {

struct Settings {
    std::vector<std::string> read;
    std::vector<std::string> write;
    std::vector<std::string> env;
    std::string cwd = "/tmp";
    long memory_mib = 1024;
    long cpu_seconds = 60;
    long file_size_mib = 64;
    long disk_mib = 64;
    long processes = 64;
    long files = -1;
    int status_fd = -1;
    std::vector<std::string> command;
};

// Where the new root is staged: a tmpfs over /proc, private to the mount
// namespace (see the top).
constexpr char stage[] = "/proc";

// The system, read-only: what a compiler and a program need to start.
const char *const system_paths[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};
// The devices a program may open.
const char *const devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"};

[[noreturn]] void usage()
{
    std::fputs("usage: sandbox [--read PATH]... [--write DIR]... [--cwd DIR] [--env NAME=VALUE]...\n"
               "               [--memory MIB] [--cpu SECONDS] [--file-size MIB] [--disk MIB] [--processes N]\n"
               "               [--files N] [--status-fd FD] -- COMMAND [ARG...]\n"
               "       sandbox --probe\n",
               stderr);
    std::exit(2);
}

// Setting up failed: why, and no command runs.
[[noreturn]] void refuse(const std::string &what)
{
    std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), strerrordesc_np(errno));
    _exit(125);
}

long number(const std::string &text)
{
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0) {
        std::fprintf(stderr, "sandbox: not a whole number: %s\n", text.c_str());
        std::exit(2);
    }
    return value;
}

Settings parse(int argc, char **argv)
{
    Settings settings;
    options::Reader read(argc, argv, usage);
    for (std::string word; read.next(word);) {
        if (word == "--read") {
            settings.read.push_back(read.value());
        } else if (word == "--write") {
            settings.write.push_back(read.value());
        } else if (word == "--cwd") {
            settings.cwd = read.value();
        } else if (word == "--env") {
            settings.env.push_back(read.value());
        } else if (word == "--memory") {
            settings.memory_mib = number(read.value());
        } else if (word == "--cpu") {
            settings.cpu_seconds = number(read.value());
        } else if (word == "--file-size") {
            settings.file_size_mib = number(read.value());
        } else if (word == "--disk") {
            settings.disk_mib = number(read.value());
        } else if (word == "--processes") {
            settings.processes = number(read.value());
        } else if (word == "--files") {
            settings.files = number(read.value());
        } else if (word == "--status-fd") {
            settings.status_fd = static_cast<int>(number(read.value()));
        } else {
            usage();
        }
    }
    settings.command = read.rest();
    if (settings.command.empty()) {
        usage();
    }
    return settings;
}

// ---- the new root --------------------------------------------------------

// Every folder of PATH made under the stage, as root's.
void make_folders(const std::string &path)
{
    std::string at = stage;
    size_t from = 1;
    while (from < path.size()) {
        size_t slash = path.find('/', from);
        at += path.substr(from - 1, (slash == std::string::npos ? path.size() : slash) - from + 1);
        if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
            refuse("mkdir " + at);
        }
        from = slash == std::string::npos ? path.size() : slash + 1;
    }
}

// The mount flags a bind must keep: a user namespace may not clear those
// its mount was given.
unsigned long locked_flags(const std::string &path)
{
    struct statvfs info {};
    unsigned long flags = 0;
    if (statvfs(path.c_str(), &info) == 0) {
        flags |= (info.f_flag & ST_NOSUID) != 0 ? MS_NOSUID : 0;
        flags |= (info.f_flag & ST_NODEV) != 0 ? MS_NODEV : 0;
        flags |= (info.f_flag & ST_NOEXEC) != 0 ? MS_NOEXEC : 0;
        flags |= (info.f_flag & ST_NOATIME) != 0 ? MS_NOATIME : 0;
        flags |= (info.f_flag & ST_RELATIME) != 0 ? MS_RELATIME : 0;
    }
    return flags;
}

// Whether PATH is seen inside already, as part of the system.
bool in_system(const std::string &path)
{
    for (const char *each : system_paths) {
        if (path.starts_with(std::string(each) + "/")) {
            return true;
        }
    }
    return path.starts_with("/dev/") && path.find('/', 5) == std::string::npos;
}

// PATH of this system bound at the same path inside, read-only unless
// WRITABLE; a path that is not there is left out.
void bind(const std::string &path, bool writable)
{
    struct stat info {};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &info) != 0) {
        return;
    }
    std::string inside = stage + path;
    struct stat there {};
    struct stat root {};
    if (stat(inside.c_str(), &there) == 0 && stat(stage, &root) == 0 && there.st_dev != root.st_dev) {
        return;  // within a path bound before
    }
    if (S_ISDIR(info.st_mode)) {
        make_folders(path);
    } else {
        make_folders(path.substr(0, path.rfind('/')));
        int fd = open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            refuse("cannot stand a file at " + inside);
        }
        close(fd);
    }
    if (mount(path.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        refuse("bind " + path);
    }
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_NOSUID | locked_flags(path) | (writable ? 0 : MS_RDONLY);
    if (mount(nullptr, inside.c_str(), nullptr, flags, nullptr) != 0) {
        refuse("remount " + path);
    }
}

// A folder of the system that is a link (/bin on a merged /usr) is the same
// link inside; one that is a folder is bound read-only.
void system_path(const char *path)
{
    char target[PATH_MAX];
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length < 0) {
        bind(path, false);
        return;
    }
    target[length] = '\0';
    if (symlink(target, (std::string(stage) + path).c_str()) != 0) {
        refuse(std::string("link ") + path);
    }
}

void tmpfs(const std::string &path, long mib, const char *mode)
{
    make_folders(path);
    std::string data = "size=" + std::to_string(mib) + "m,mode=" + mode;
    if (mount("tmpfs", (stage + path).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        refuse("tmpfs on " + path);
    }
}

// /dev with the few devices a program opens, /dev/shm for named
// semaphores, and the links to the descriptors.
void devices_inside(long disk_mib)
{
    tmpfs("/dev", 1, "755");
    for (const char *device : devices) {
        bind(device, true);
    }
    tmpfs("/dev/shm", disk_mib, "1777");
    const char *const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                    {"/proc/self/fd/0", "/dev/stdin"},
                                    {"/proc/self/fd/1", "/dev/stdout"},
                                    {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto &[target, name] : links) {
        if (symlink(target, (stage + std::string(name)).c_str()) != 0) {
            refuse(std::string("link ") + name);
        }
    }
}

// The mounts made here stay here: a mount namespace copied from one whose
// mounts are shared would pass them back. In a chroot "/" is no mount
// point and cannot be made private, but nothing is mounted on it here.
void private_mounts()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        mount(nullptr, stage, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        refuse("cannot make the mounts private (is /proc mounted?)");
    }
}

void build_root(const Settings &settings)
{
    private_mounts();
    // What the command may read and write is found before /proc is covered.
    std::vector<std::string> readable = settings.read;
    readable.push_back(settings.command[0]);
    if (mount("tmpfs", stage, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=755") != 0) {
        refuse("tmpfs for the new root");
    }
    for (const char *path : system_paths) {
        system_path(path);
    }
    devices_inside(settings.disk_mib);
    tmpfs("/tmp", settings.disk_mib, "1777");
    // Each path is bound after every path that holds it, whatever the
    // order given: a folder bound over one of its own folders bound
    // before would hide it.
    std::vector<std::pair<std::string, bool>> binds;
    for (const std::string &path : readable) {
        if (!in_system(path)) {
            binds.emplace_back(path, false);
        }
    }
    std::transform(settings.write.begin(), settings.write.end(), std::back_inserter(binds),
                   [](const std::string &path) {
                       return std::pair{path, true};
                   });
    std::stable_sort(binds.begin(), binds.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[path, writable] : binds) {
        bind(path, writable);
    }
    make_folders("/proc");
    if (mount("proc", (std::string(stage) + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        refuse("mount proc");
    }
}

// Into the new root, for good: pivot_root where "/" is a mount point, so
// that the old root is gone; else (a chroot) chroot, which an unprivileged
// user cannot undo.
void enter_root()
{
    if (chdir(stage) != 0) {
        refuse("chdir to the new root");
    }
    if (syscall(SYS_pivot_root, ".", ".") == 0) {
        if (umount2(".", MNT_DETACH) != 0) {
            refuse("umount the old root");
        }
    } else if (chroot(".") != 0) {
        refuse("chroot");
    }
    if (chdir("/") != 0) {
        refuse("chdir /");
    }
}

// The loopback device up, as on a machine with no network.
void loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ioctl(fd, SIOCSIFFLAGS, &request);
    }
    if (fd >= 0) {
        close(fd);
    }
}

// ---- the command ---------------------------------------------------------

struct Identity {
    uid_t uid;
    gid_t gid;
    bool by_namespace;  // a user namespace maps the caller's own user
};

// As root, a user of its own for each run: a number far above any a system
// gives out, told apart by this process's pid (unique while it runs).
Identity identity()
{
    if (geteuid() == 0) {
        auto fresh = static_cast<uid_t>(0x5d000000U + (static_cast<unsigned>(getpid()) & 0xffffffU));
        return {fresh, fresh, false};
    }
    return {geteuid(), getegid(), true};
}

void write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        refuse(std::string("write ") + path);
    }
    close(fd);
}

// The memory cgroup made for this run (or none), and whether the first
// process entered it: then the kernel holds memory to its bound, and it is
// not watched.
bounds::MemoryGroup memory_group;
bool memory_held = false;

// As root, what the command may write is given to its user, links not
// followed: the folders made for it, and what the tool put in them.
uid_t given_to = 0;

int give(const char *path, const struct stat * /*info*/, int /*kind*/, struct FTW * /*at*/)
{
    lchown(path, given_to, given_to);
    return 0;
}

void give_folders(const Settings &settings, const Identity &who)
{
    if (who.by_namespace) {
        return;
    }
    given_to = who.uid;
    for (const std::string &path : settings.write) {
        nftw(path.c_str(), give, 16, FTW_PHYS | FTW_MOUNT);  // NOLINT(concurrency-mt-unsafe): one thread
    }
}

// The caller's own user and group as themselves inside a user namespace.
void map_user(const Identity &who)
{
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(who.uid) + " " + std::to_string(who.uid) + " 1\n");
    write_file("/proc/self/gid_map", std::to_string(who.gid) + " " + std::to_string(who.gid) + " 1\n");
}

// A limit lowered to VALUE; one that is lower already stays.
void limit(int resource, long value, long hard_above = 0)
{
    struct rlimit now {};
    getrlimit(resource, &now);
    struct rlimit bound = {std::min(static_cast<rlim_t>(value), now.rlim_max),
                           std::min(static_cast<rlim_t>(value + hard_above), now.rlim_max)};
    if (setrlimit(resource, &bound) != 0) {
        refuse("setrlimit");
    }
}

// In the command's process, before it is executed: its user, its limits,
// its session, nothing inherited.
[[noreturn]] void run_command(const Settings &settings, const Identity &who)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    if (memory_held) {
        // The first process is kept from the kernel's choice at the bound;
        // the command is not (and after its user changes it may not say).
        write_file("/proc/self/oom_score_adj", "0");
    }
    if (!who.by_namespace && (setgroups(0, nullptr) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
                              setresuid(who.uid, who.uid, who.uid) != 0)) {
        refuse("cannot give up root");
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (!memory_held) {
        // Watched, memory may pass its bound for a few milliseconds before
        // it is ended: at most twice the bound for each process.
        limit(RLIMIT_AS, 2 * (settings.memory_mib << 20));
    }
    limit(RLIMIT_CPU, settings.cpu_seconds, 1);  // then SIGKILL, a second after SIGXCPU
    limit(RLIMIT_FSIZE, settings.file_size_mib << 20);
    // Twice the bound, threads and all, so that going past it shows.
    limit(RLIMIT_NPROC, 2 * settings.processes);
    limit(RLIMIT_CORE, 0);
    if (settings.files >= 0) {
        limit(RLIMIT_NOFILE, settings.files);
    }
    if (chdir(settings.cwd.c_str()) != 0) {
        refuse("cannot enter " + settings.cwd);
    }
    close_range(3, ~0U, 0);
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);  // NOLINT(concurrency-mt-unsafe): one thread
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp", "LANG=C.UTF-8"};
    env.insert(env.end(), settings.env.begin(), settings.env.end());
    std::vector<std::string> words = settings.command;
    std::vector<char *> envp;
    std::vector<char *> argv;
    auto text_of = [](std::string &word) { return word.data(); };
    std::transform(env.begin(), env.end(), std::back_inserter(envp), text_of);
    std::transform(words.begin(), words.end(), std::back_inserter(argv), text_of);
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    // A bare name is looked for on the PATH given to the command.
    execvpe(argv[0], argv.data(), envp.data());
    std::fprintf(stderr, "sandbox: cannot execute %s: %s\n", argv[0], strerrordesc_np(errno));
    _exit(127);
}

// The first process enters the run's memory cgroup, if there is one, and
// keeps its events file open for the end, when the cgroup is out of sight.
int enter_memory_group()
{
    if (memory_group.dir.empty()) {
        return -1;
    }
    int events = open(memory_group.events.c_str(), O_RDONLY | O_CLOEXEC);
    int procs = open((memory_group.dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    memory_held = events >= 0 && procs >= 0 && write(procs, "0", 1) == 1;  // "0": this process
    if (procs >= 0) {
        close(procs);
    }
    if (memory_held) {
        int adjust = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (adjust >= 0) {
            write(adjust, "-1000", 5);
            close(adjust);
        }
    }
    return events;
}

// What the command may write to: the folders it is given, and /tmp and
// /dev/shm.
std::vector<std::string> writable_folders(const Settings &settings)
{
    std::vector<std::string> folders = settings.write;
    folders.emplace_back("/tmp");
    folders.emplace_back("/dev/shm");
    return folders;
}

// Waits for COMMAND to end while it keeps its bounds: every few
// milliseconds (or sooner when a process ends) its processes are counted,
// their memory where no cgroup holds it, and every fourth time what it
// wrote. Its wait status, or the bound it went past ("forked", "memory",
// "disk"; the status is then left as it was).
std::string wait_within_bounds(const Settings &settings, pid_t command, int &status)
{
    const std::vector<std::string> folders = writable_folders(settings);
    const long long written_before = bounds::on_disk(folders);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGCHLD);
    for (long tick = 0;; tick++) {
        int each = 0;
        pid_t ended = waitpid(-1, &each, WNOHANG);
        if (ended == command) {
            status = each;
            return "";
        }
        if (ended < 0 && errno != EINTR) {
            return "";
        }
        if (ended != 0) {
            continue;
        }
        bounds::Census now = bounds::census(!memory_held);
        if (now.processes > settings.processes) {
            return "forked";
        }
        if (now.memory > settings.memory_mib << 20) {
            return "memory";
        }
        if (tick % 4 == 0 && bounds::on_disk(folders) - written_before > settings.disk_mib << 20) {
            return "disk";
        }
        struct timespec wait = {0, 5000000};
        sigtimedwait(&ending, nullptr, &wait);
    }
}

// How the command ended, or the bound it went past, as a line says it.
std::string end_line(const std::string &bound, int status, bool stray)
{
    std::string line = !bound.empty()      ? bound
                       : WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                           : "signal " + std::to_string(WTERMSIG(status));
    return line + (stray ? " stray\n" : "\n");
}

// Where no one asked for the line: the bound said on standard error, and
// the command's status as a shell gives it.
[[noreturn]] void end_without_line(const Settings &settings, const std::string &bound, int status)
{
    if (bound == "forked") {
        std::fprintf(stderr, "sandbox: stopped: it held more than %ld processes\n", settings.processes);
    } else if (bound == "memory") {
        std::fprintf(stderr, "sandbox: stopped: it used more than %ld MiB of memory\n", settings.memory_mib);
    } else if (bound == "disk") {
        std::fprintf(stderr, "sandbox: stopped: it wrote more than %ld MiB\n", settings.disk_mib);
    }
    if (!bound.empty()) {
        _exit(128 + SIGKILL);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The first process of the new pid namespace: it makes the root, starts
// the command and reaps whatever it leaves; once the command has ended (or
// went past a bound) it ends every other process, and says how the
// command ended.
[[noreturn]] void init(const Settings &settings, const Identity &who, int alive)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct pollfd outer = {alive, POLLIN, 0};
    if (poll(&outer, 1, 0) != 0) {
        _exit(125);  // the one that started it is gone already: its end of ALIVE is closed
    }
    close(alive);
    int events = enter_memory_group();
    build_root(settings);
    enter_root();
    loopback_up();
    // SIGCHLD waited for, not handled: the command starts with it open.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGCHLD);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    pid_t command = fork();
    if (command < 0) {
        refuse("fork");
    }
    if (command == 0) {
        run_command(settings, who);
    }
    int status = 0;
    std::string bound = wait_within_bounds(settings, command, status);
    // What ended already is reaped; what is left outlived the command.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Past a bound, the command itself is ended with the rest: no stray.
    bool stray = kill(-1, SIGKILL) == 0 && bound.empty();
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    if (memory_held && bound.empty() && bounds::ended_at_bound(events) > 0) {
        bound = "memory";
    }
    if (settings.status_fd < 0) {
        end_without_line(settings, bound, status);
    }
    std::string line = end_line(bound, status, stray);
    if (write(settings.status_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        _exit(125);
    }
    _exit(0);
}

// Waits until FIRST has ended; or, when the tool that started the whole
// call (SYNCHRO_TOOL) is gone first, ends it, and with it the namespace.
// This process itself ends with its parent.
void wait_or_end_with_tool(pid_t first)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char *tool = std::getenv(suite::setting::tool);  // NOLINT(concurrency-mt-unsafe): one thread
    pid_t pid = tool != nullptr ? static_cast<pid_t>(std::strtol(tool, nullptr, 10)) : 0;
    struct pollfd watch[2] = {{static_cast<int>(syscall(SYS_pidfd_open, first, 0)), POLLIN, 0},
                              {pid > 1 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1, POLLIN, 0}};
    if (pid > 1 && watch[1].fd < 0 && errno == ESRCH) {
        kill(first, SIGKILL);
        return;
    }
    while (watch[0].fd >= 0) {
        if (poll(watch, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (watch[0].revents != 0) {
            return;
        }
        if (watch[1].revents != 0) {
            kill(first, SIGKILL);
            return;
        }
    }
}

// The namespaces, then the first process of the new pid namespace; this
// one waits for it and ends as it does.
int sandboxed(const Settings &settings)
{
    Identity who = identity();
    memory_group = bounds::make_memory_group(settings.memory_mib);
    int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS;
    if (who.by_namespace) {
        flags |= CLONE_NEWUSER;
    }
    if (unshare(flags) != 0) {
        refuse(who.by_namespace ? "cannot make a user namespace (not root, and none allowed here)"
                                : "cannot make the namespaces");
    }
    if (who.by_namespace) {
        map_user(who);
    }
    give_folders(settings, who);
    // A pipe whose writing end only this process holds: closed, it tells
    // the first process that this one is gone.
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        refuse("pipe");
    }
    pid_t first = fork();
    if (first < 0) {
        refuse("fork");
    }
    if (first == 0) {
        close(alive[1]);
        init(settings, who, alive[0]);
    }
    close(alive[0]);
    wait_or_end_with_tool(first);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    bounds::remove_memory_group(memory_group);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) {
        // A whole sandbox round /bin/true, quietly: it can be made or not.
        Settings settings;
        settings.command = {"/bin/true"};
        int status = sandboxed(settings);
        if (status == 0) {
            std::puts(geteuid() == 0 ? "a sandbox can be made: as root, a user of its own for each run"
                                     : "a sandbox can be made: in a user namespace, as this user");
        }
        return status == 0 ? 0 : 1;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("sandbox: runs a command that is not ours with nothing of the user's in reach; see its source");
        return 0;
    }
    return sandboxed(parse(argc, argv));
}
