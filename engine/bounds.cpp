// The sandbox's watched bounds: a memory cgroup of a run's own, and the
// looks at its processes and at what it wrote (see bounds.hpp).

#include "bounds.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

namespace bounds {

namespace {

std::string read_text(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (ssize_t got = 0; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

bool write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    return done;
}

bool is_number(const std::string &name)
{
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The files of a memory cgroup, by version.
struct Layout {
    std::string base;    // the folder this process's own group is, where one is made beside it
    const char *limit;   // the bound on memory
    const char *swap;    // the bound on memory and swap (v1) or on swap (v2)
    const char *events;  // where the ends at the bound are counted
    bool v2;
};

// Where a memory cgroup may be made: the line of /proc/self/cgroup for
// the memory hierarchy (v1, "N:memory:/path") or the unified one (v2,
// "0::/path", where the memory controller is handed down).
Layout layout()
{
    std::istringstream lines(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        std::string path = line.substr(second + 1);
        path = path == "/" ? "" : path;
        if (controllers.find(",memory,") != std::string::npos) {
            return {"/sys/fs/cgroup/memory" + path, "memory.limit_in_bytes", "memory.memsw.limit_in_bytes",
                    "memory.oom_control", false};
        }
        if (controllers == ",," &&
            read_text("/sys/fs/cgroup" + path + "/cgroup.subtree_control").find("memory") != std::string::npos) {
            return {"/sys/fs/cgroup" + path, "memory.max", "memory.swap.max", "memory.events", true};
        }
    }
    return {"", "", "", "", false};
}

constexpr char prefix[] = "synchro-sandbox-";

// Groups of sandboxes whose process is gone: one killed before it could
// remove its own. A group still in use is not empty, and stays.
void remove_orphans(const std::string &base)
{
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(base, ignored)) {
        std::string name = entry.path().filename();
        if (!name.starts_with(prefix) || !is_number(name.substr(sizeof prefix - 1))) {
            continue;
        }
        auto pid = static_cast<pid_t>(std::strtol(name.c_str() + sizeof prefix - 1, nullptr, 10));
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            rmdir(entry.path().c_str());
        }
    }
}

}  // namespace

MemoryGroup make_memory_group(long mib)
{
    Layout where = layout();
    if (where.base.empty() || access((where.base + "/cgroup.procs").c_str(), W_OK) != 0) {
        return {};
    }
    remove_orphans(where.base);
    std::string dir = where.base + "/" + prefix + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) {
        return {};
    }
    const std::string bytes = std::to_string(mib << 20);
    if (!write_text(dir + "/" + where.limit, bytes)) {
        rmdir(dir.c_str());
        return {};
    }
    // Where there is no swap, or no bound on it, memory is bound alone.
    write_text(dir + "/" + where.swap, where.v2 ? "0" : bytes);
    return {dir, dir + "/" + where.events, open(where.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
}

void remove_memory_group(const MemoryGroup &group)
{
    if (group.parent_fd < 0) {
        return;
    }
    // Its last processes may still be on their way out.
    const std::string name = group.dir.substr(group.dir.rfind('/') + 1);
    for (int tries = 0; unlinkat(group.parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno == EBUSY && tries < 1000;
         tries++) {
        struct timespec millisecond = {0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    close(group.parent_fd);
}

long ended_at_bound(int events_fd)
{
    char text[1024];
    ssize_t got = events_fd < 0 ? -1 : pread(events_fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    // "oom_kill N", in v1's memory.oom_control and v2's memory.events.
    const char *line = std::strstr(text, "oom_kill ");
    return line == nullptr ? 0 : std::strtol(line + 9, nullptr, 10);
}

Census census(bool with_memory)
{
    Census found;
    const long page = sysconf(_SC_PAGESIZE);
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        if (!is_number(entry.path().filename())) {
            continue;
        }
        found.processes++;
        if (with_memory) {
            // statm: size, resident, shared, ... in pages.
            std::istringstream pages(read_text(entry.path().string() + "/statm"));
            long long size = 0;
            long long resident = 0;
            long long shared = 0;
            pages >> size >> resident >> shared;
            found.memory += std::max(0LL, resident - shared) * page;
        }
    }
    return found;
}

long long on_disk(const std::vector<std::string> &folders)
{
    std::set<std::pair<dev_t, ino_t>> counted;
    long long total = 0;
    auto add = [&](const struct stat &info) {
        if (counted.insert({info.st_dev, info.st_ino}).second) {
            total += std::max(static_cast<long long>(info.st_blocks) * 512, 4096LL);
        }
    };
    std::error_code ignored;
    for (const std::string &folder : folders) {
        for (std::filesystem::recursive_directory_iterator
                 walk(folder, std::filesystem::directory_options::skip_permission_denied, ignored),
             end;
             walk != end; walk.increment(ignored)) {
            struct stat info {};
            if (lstat(walk->path().c_str(), &info) == 0) {
                add(info);
            }
        }
    }
    // Files deleted while they are held open take room all the same.
    for (const auto &process : std::filesystem::directory_iterator("/proc", ignored)) {
        if (!is_number(process.path().filename())) {
            continue;
        }
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
            struct stat info {};
            if (stat(fd.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 0) {
                add(info);
            }
        }
    }
    return total;
}

}  // namespace bounds
