// Bounds the processes of the program it is preloaded into, where the test
// helper runs as root and can make no pids cgroup (a chroot, most
// containers): root's own processes are never held to RLIMIT_NPROC, so
// before the program's code runs, this gives up root for a user of the
// helper's own, which runs nothing else, and holds that user to the limit.
// The program and its libraries are loaded by then, whatever their folders'
// permissions. With SYNCHRO_BOUND_UID and SYNCHRO_BOUND_PROCESSES unset, or
// not as root (a program this one started), it does nothing.

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "suite.hpp"

namespace {

[[gnu::constructor]] void bound()
{
    const char *user = std::getenv(suite::setting::bound_uid);  // NOLINT(concurrency-mt-unsafe): before any thread
    const char *most =
        std::getenv(suite::setting::bound_processes);  // NOLINT(concurrency-mt-unsafe): before any thread
    if (user == nullptr || most == nullptr || geteuid() != 0) {
        return;
    }
    auto uid = static_cast<uid_t>(std::strtoul(user, nullptr, 10));
    auto limit = static_cast<rlim_t>(std::strtoul(most, nullptr, 10));
    struct rlimit processes = {limit, limit};
    if (uid == 0 || setrlimit(RLIMIT_NPROC, &processes) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        std::fputs("runbound: cannot give up root for a bounded user\n", stderr);
        _exit(126);
    }
}

}  // namespace
