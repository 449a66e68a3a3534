// The processor's store buffers (SYNCHRO_MEMORY=tso), as on x86: each
// thread's plain stores wait in a first-in first-out buffer of its own
// before they reach the memory the other threads see; its own loads see its
// buffer first. A store leaves the buffer, the oldest first, when the policy
// chooses to flush it (a choice like any other), when the buffer is full,
// and all at once at a draining instruction: a sequentially consistent
// fence, an indivisible read-modify-write, a sequentially consistent atomic
// store, and every synchronisation call and a thread's end.
//
// One thread runs at a time, so the program's memory holds the running
// thread's view: the shared values, with its own buffered stores over
// them. The hook before a store comes before its value, so the value is
// read at the thread's next point, once the store is made, and goes into
// its buffer; the bytes it covered keep, on the side, what the others see.
// When the turn passes, the leaving thread's buffered bytes get the shared
// values back, and the coming thread's buffered values go in. A flush
// writes the oldest store's value to the shared view.
//
// Only stores to the program's own global and static variables are
// buffered: memory the C library may hand out again (the heap, a thread's
// stack) is written by code the scheduler does not see, which a late
// flush would overwrite.

#include <link.h>

#include <cstring>

#include "scheduler.hpp"

namespace synchro {

namespace {

constexpr int room = buffer_room;  // stores a buffer holds
static_assert((room & (room - 1)) == 0, "a power of two, for the ring");
constexpr unsigned widest = 16;  // the widest store buffered, in bytes

struct Store {
    std::uintptr_t address = 0;
    unsigned size = 0;
    unsigned char bytes[widest] = {};
    const void *code = nullptr;  // where in the program it was made
    long step = 0;
};

struct Buffer {
    Store stores[room];
    int first = 0;
    int count = 0;
    Store made;  // a store hooked and not yet read: its size is 0 when there is none
};
Buffer buffers[max_threads];
int holding = 0;  // buffers that hold a store

// The running thread's buffered bytes: what the other threads see there.
struct Shared {
    std::uintptr_t address;
    unsigned char value;
};
Shared shared_bytes[room * widest];
int shared_count = 0;
int viewing = 0;  // whose buffered values the memory holds: main's at first

// The program's own writable segments.
struct Range {
    std::uintptr_t low;
    std::uintptr_t high;
};
Range ranges[8];
int range_count = 0;
bool ranges_found = false;

void find_ranges()
{
    ranges_found = true;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *) {
            for (int k = 0; k < info->dlpi_phnum && range_count < 8; k++) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[k];
                if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
                    std::uintptr_t low = info->dlpi_addr + segment.p_vaddr;
                    ranges[range_count++] = {low, low + segment.p_memsz};
                }
            }
            return 1;  // the first object is the program itself
        },
        nullptr);
}

bool global(std::uintptr_t address, unsigned size)
{
    if (!ranges_found) {
        find_ranges();
    }
    for (int k = 0; k < range_count; k++) {
        if (address >= ranges[k].low && address + size <= ranges[k].high) {
            return true;
        }
    }
    return false;
}

Shared *shared_at(std::uintptr_t address)
{
    for (int k = 0; k < shared_count; k++) {
        if (shared_bytes[k].address == address) {
            return &shared_bytes[k];
        }
    }
    return nullptr;
}

unsigned char *byte(std::uintptr_t address)
{
    return reinterpret_cast<unsigned char *>(address);  // NOLINT(performance-no-int-to-ptr): the program's own memory
}

// Where the Kth store of B, the oldest first, lies in its ring.
int slot(const Buffer &b, int k)
{
    return (b.first + k) & (room - 1);
}

// The newest of T's buffered stores that covers some of SIZE bytes at
// ADDRESS, or nullptr.
const Store *newest(int t, std::uintptr_t address, unsigned size)
{
    const Buffer &b = buffers[t];
    for (int k = b.count - 1; k >= 0; k--) {
        const Store &s = b.stores[slot(b, k)];
        if (address < s.address + s.size && s.address < address + size) {
            return &s;
        }
    }
    return nullptr;
}

std::uint64_t value_of(const unsigned char *bytes, unsigned size)
{
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, size < 8 ? size : 8);
    return value;
}

}  // namespace

bool buffering()
{
    // Asked at every point: known for good once the model runs, after the
    // instrumented objects' constructors have said they are there.
    static int known = -1;
    if (known < 0) {
        known = settings().tso && instrumented() ? 1 : 0;
    }
    return known == 1;
}

bool buffered(int t)
{
    return buffers[t].count > 0;
}

bool buffers_held()
{
    return holding > 0;
}

void buffer_store(int t, const void *address, unsigned size, const void *code)
{
    auto where = reinterpret_cast<std::uintptr_t>(address);
    if (size == 0 || size > widest || !global(where, size)) {
        drain(t);  // made at once, after the stores before it
        record_stored_at_once(t, address);
        return;
    }
    Buffer &b = buffers[t];
    if (b.count == room) {
        flush_oldest(t);
    }
    if (viewing != t) {
        buffers_switch(t);
    }
    // A place stored to again, the most common case, has its shared
    // bytes kept already.
    const Store *before = newest(t, where, size);
    if (before == nullptr || before->address != where || before->size != size) {
        for (std::uintptr_t a = where; a < where + size; a++) {
            if (shared_at(a) == nullptr) {
                shared_bytes[shared_count++] = {a, *byte(a)};
            }
        }
    }
    b.made = {where, size, {}, code, step_doing()};
}

bool buffer_covers(int t, const void *address, unsigned size)
{
    return newest(t, reinterpret_cast<std::uintptr_t>(address), size == 0 ? 1 : size) != nullptr;
}

long buffered_step(int t, const void *address, unsigned size)
{
    auto where = reinterpret_cast<std::uintptr_t>(address);
    const Store &made = buffers[t].made;
    if (made.size != 0 && made.address == where && made.size == size) {
        return made.step;
    }
    const Store *s = newest(t, where, size);
    if (s == nullptr) {
        return 0;
    }
    return s->address == where && s->size == size ? s->step : -1;
}

void buffer_settle(int t)
{
    Buffer &b = buffers[t];
    if (b.made.size == 0) {
        return;
    }
    std::memcpy(b.made.bytes, byte(b.made.address), b.made.size);
    b.stores[slot(b, b.count)] = b.made;
    holding += b.count == 0 ? 1 : 0;
    b.count++;
    b.made.size = 0;
}

void flush_oldest(int t)
{
    buffer_settle(t);
    Buffer &b = buffers[t];
    if (b.count == 0) {
        return;
    }
    Store s = b.stores[slot(b, 0)];
    b.first = (b.first + 1) & (room - 1);
    b.count--;
    holding -= b.count == 0 ? 1 : 0;
    for (unsigned k = 0; k < s.size; k++) {
        std::uintptr_t a = s.address + k;
        Shared *kept = shared_at(a);
        if (kept == nullptr) {
            *byte(a) = s.bytes[k];  // nobody's buffer covers it in view
        } else if (t != viewing || newest(t, a, 1) != nullptr) {
            kept->value = s.bytes[k];  // the viewer's own value stays in view
        } else {
            *kept = shared_bytes[--shared_count];  // the store in view was this one
        }
    }
    story_flushed(t, reinterpret_cast<const void *>(s.address), s.size);          // NOLINT(performance-no-int-to-ptr)
    record_flushed(t, reinterpret_cast<const void *>(s.address), s.size, s.step,  // NOLINT(performance-no-int-to-ptr)
                   value_of(s.bytes, s.size));
    if (exploring()) {
        explore_flush(t, reinterpret_cast<const void *>(s.address), s.size);  // NOLINT(performance-no-int-to-ptr)
    }
}

void drain(int t)
{
    buffer_settle(t);
    while (buffers[t].count > 0) {
        flush_oldest(t);
    }
}

void drain_all()
{
    for (int t = 0; t < threads_used(); t++) {
        drain(t);
    }
}

void buffers_switch(int to)
{
    if (viewing == to) {
        return;
    }
    for (int k = 0; k < shared_count; k++) {
        *byte(shared_bytes[k].address) = shared_bytes[k].value;
    }
    shared_count = 0;
    viewing = to;
    const Buffer &b = buffers[to];
    for (int k = 0; k < b.count; k++) {
        const Store &s = b.stores[slot(b, k)];
        for (unsigned j = 0; j < s.size; j++) {
            std::uintptr_t a = s.address + j;
            if (shared_at(a) == nullptr) {
                shared_bytes[shared_count++] = {a, *byte(a)};
            }
            *byte(a) = s.bytes[j];
        }
    }
}

void buffer_load(int t, const void *address, unsigned size)
{
    if (holding == 0) {
        return;
    }
    if (holding == 1 && buffered(t)) {
        return;  // only its own buffer holds stores
    }
    auto where = reinterpret_cast<std::uintptr_t>(address);
    for (int w = 0; w < threads_used(); w++) {
        const Store *s = w == t || buffers[w].count == 0 ? nullptr : newest(w, where, size);
        if (s == nullptr || (s->address == where && s->size == size && std::memcmp(s->bytes, byte(where), size) == 0)) {
            continue;
        }
        record_stale(t, s->step);
    }
}

}  // namespace synchro
