// The bounds the sandbox holds a command to besides its resource limits:
// its memory, by a memory cgroup of its own where one can be made, or
// else by a look at its processes every few milliseconds; and the total it
// writes to disk, looked at the same way.
#pragma once

#include <string>
#include <vector>

namespace bounds {

// A memory cgroup of one run's own.
struct MemoryGroup {
    std::string dir;     // empty: none could be made here
    std::string events;  // the file that counts the processes ended at the bound
    // The folder it is made in, open: the one who made it may be moved
    // into a root where the cgroups cannot be seen before it removes it.
    int parent_fd = -1;
};

// One made beside this process's own (cgroup v1's memory hierarchy, or
// v2's where memory is delegated), holding its members to MIB in all,
// swap included; empty where this process may make none. Those left
// behind by runs that were killed before they could remove theirs are
// removed first.
MemoryGroup make_memory_group(long mib);
// Removed once nothing is in it any more.
void remove_memory_group(const MemoryGroup &group);
// How many processes the kernel ended at the group's bound, from its
// events file opened as EVENTS_FD.
long ended_at_bound(int events_fd);

// What the processes that /proc lists hold now: how many there are, and
// the memory of their own (resident, less what is shared), in bytes.
struct Census {
    long processes = 0;
    long long memory = 0;
};
Census census(bool with_memory);

// What stands on disk in FOLDERS, links not followed, and in the files
// deleted that the processes /proc lists still hold open, each file once:
// its blocks, and at least a block for each entry, so that a million
// empty files count too.
long long on_disk(const std::vector<std::string> &folders);

}  // namespace bounds
