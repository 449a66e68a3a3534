// What the run did to shared data, seen as it happens.
//
// Each shared location the instrumented program touches gets a version,
// one more at every store. A thread's load remembers the version it saw.
// A lost update is a read-modify-write split by another thread's store: a
// thread loads a location, another thread stores to it, and then the first
// thread stores to it, with no store of its own anywhere in between (its
// store is the write of what it computed from that load). A blind store
// (the thread has not loaded the location since its own last store there,
// or has stored elsewhere since) and an indivisible read-modify-write
// never lose one. The record marks each lost update's store with how many
// stores by others it wiped out, and its end keeps the first few whole;
// it marks each switch from a thread that could have gone on too. The
// story is told from the record, by the engine.
//
// The same accesses show a spin: a thread that loads the same locations
// at the same code again and again, with nothing stored to them since, is
// waiting for another thread to store there (see model.cpp).

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include <iterator>
#include <semaphore.h>

#include "explored.hpp"
#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

struct Cell {
    const void *address = nullptr;
    unsigned size = 0;
    long version = 0;  // stores so far
    long changes = 0;  // stores so far that may have changed its value
    std::uint64_t value = 0;
    std::uint64_t before = 0;  // its value before the last change
    int writer = -1;           // who stored last
    bool lost_here = false;    // a lost update wiped out stores to it
    bool adds = true;          // every store to it so far followed its thread's load of it
    bool by_one = true;        // ... and added one to what that load saw
};

constexpr int cell_count = 1 << 12;  // a power of two
Cell cells[cell_count];

// The cell of ADDRESS, or nullptr when the table is full (the story then
// leaves that location out).
Cell *cell(const void *address, unsigned size)
{
    auto key = reinterpret_cast<std::uintptr_t>(address);
    for (std::uintptr_t k = 0; k < cell_count; k++) {
        Cell &c = cells[((key >> 2U) + k) & (cell_count - 1)];
        if (c.address == address) {
            return &c;
        }
        if (c.address == nullptr) {
            c.address = address;
            c.size = size;
            return &c;
        }
    }
    return nullptr;
}

// What a thread last saw of a location: the version and value of its last
// load (or of its own last store), and when; for a load, how many stores the
// thread had made when it loaded.
struct Seen {
    const void *address = nullptr;
    long version = 0;
    std::uint64_t value = 0;
    long step = 0;
    bool loaded = false;  // by a load, not by its own store
    unsigned size = 0;
    long stores = 0;
    const void *code = nullptr;  // where the program made that access
};
constexpr int seen_count = 8;

// What each thread saw, kept together, so that a run of a few threads
// writes a page or two of it, not one of each table (every run the
// explorer forks faults in each page it writes).
struct Sight {
    Seen seen[seen_count];
    int seen_next = 0;
    Seen *last_seen = nullptr;
    long stores_by = 0;         // its stores so far
    Cell *last_cell = nullptr;  // its last cell, for a quick look first
};
Sight sight[max_threads];

Seen *seen_by(int t, const void *address)
{
    if (sight[t].last_seen != nullptr && sight[t].last_seen->address == address) {
        return sight[t].last_seen;
    }
    Seen *found = std::find_if(std::begin(sight[t].seen), std::end(sight[t].seen),
                               [&](const Seen &s) { return s.address == address; });
    return found == std::end(sight[t].seen) ? nullptr : found;
}

void remember(int t, const void *address, unsigned size, long version, std::uint64_t value, bool loaded,
              const void *code)
{
    Seen *s = seen_by(t, address);
    if (s == nullptr) {
        s = &sight[t].seen[sight[t].seen_next];
        sight[t].seen_next = (sight[t].seen_next + 1) % seen_count;
    }
    *s = {address, version, value, step_doing(), loaded, size, sight[t].stores_by, code};
    sight[t].last_seen = s;
}

struct Lost {
    int thread = -1;
    const void *address = nullptr;
    unsigned size = 0;
    std::uint64_t loaded = 0;
    long loaded_step = 0;
    long out_step = -1;  // when the thread was switched out after its load
    int out_to = -1;     // ... and who went on
    long wiped = 0;      // the stores by others it overwrote
    int other = -1;      // who stored last before it
    std::uint64_t other_value = 0;
    std::uint64_t stored = 0;
    long stored_step = 0;
    const void *loaded_code = nullptr;  // where the program loaded
    const void *stored_code = nullptr;  // ... and stored
};
constexpr int lost_kept = 3;
Lost lost[lost_kept];
long lost_total = 0;
long access_total = 0;
// The stores the lost updates wiped out, and by how much they set their
// values back (as signed whole numbers).
long wiped_total = 0;
long long set_back_total = 0;

// A store whose value is read once the thread's step is over.
struct Unsettled {
    const void *address = nullptr;
    unsigned size = 0;
    int lost = -1;               // the lost update it makes, if any
    bool loaded = false;         // the thread loaded the place before it stored,
    std::uint64_t seen = 0;      // ... and saw this
    bool blind = false;          // it had not loaded it since its last store
    const void *code = nullptr;  // where the program stored
};
Unsettled unsettled[max_threads];

long preemption_total = 0;  // switches from a thread that could have gone on

struct Out {
    long step = -1;
    int to = -1;
};
Out last_out[max_threads];

// VALUE, of SIZE bytes, as a signed whole number.
long long signed_value(std::uint64_t value, unsigned size)
{
    if (size >= 8) {
        return static_cast<long long>(value);
    }
    const unsigned shift = 64 - 8 * size;
    return static_cast<long long>(value << shift) >> shift;
}

// Whether STORED is SEEN plus one, as whole numbers of SIZE bytes.
bool adds_one(std::uint64_t seen, std::uint64_t stored, unsigned size)
{
    return signed_value(stored, size) == signed_value(seen, size) + 1;
}

// What a store of STORED to C tells of what C counts: whether its thread
// had loaded it (and seen SEEN), and added one.
void count_store(Cell &c, bool loaded, std::uint64_t seen, std::uint64_t stored)
{
    c.adds = c.adds && loaded;
    c.by_one = c.by_one && loaded && adds_one(seen, stored, c.size);
}

std::uint64_t read_value(const void *address, unsigned size)
{
    std::uint64_t value = 0;
    if (size == 1 || size == 2 || size == 4 || size == 8) {
        std::memcpy(&value, address, size);
    }
    return value;
}

// A spin: the same thread loading the same locations at the same code
// again and again, none of them changed since. Each thread keeps the loads
// it made since its own last store; a load met again with nothing changed
// is a repeat, and after so many the thread is spinning: it waits for a
// store to one of those locations.
//
// For the explorer, a load tells more. A repeat with nothing new to the
// thread since its last load there (no call, no output, no store of its
// own, no load that saw something it had not seen) is one more turn of a
// spin that ends where it began: no step of the trace. A load, or a
// read-modify-write, that sees the one store made there since is the
// spin's end; before that store it would have been one more turn, and so
// would the spin's first load after it. And a load the thread makes again
// at the same code, having seen since only what a spin's next turn would
// see again (first loads of other places, stores of the value it saw
// before), was a turn of a spin that came round: what it saw, the load
// made again sees, or a later store, so a store between them makes no
// other trace there than at the later load.
struct Watched {
    const void *address = nullptr;
    const void *code = nullptr;
    long changes = 0;
    std::uint64_t value = 0;  // what it saw then
    long news = 0;            // the thread's news when it last loaded here
    long alike = 0;           // ... and of them, those a next turn sees again
    long step = -1;           // the explorer's step of its last load here that was a step
    long logged = 0;          // the thread's loads in its turns up to that one
    long looked = 0;          // the thread's loads, idle or not, up to its last one here
};
constexpr int watched_count = 8;
constexpr long spin_repeats = 8;
int spinners = 0;  // threads waiting on their spin

// The turns of each thread's spins: its loads since its last news that was
// no load, each told by where in the code it was made and what it saw, as
// a rolling hash of all of them so far (the last turn_room kept); and the
// turns that came round, each a hash of the loads from one to the load
// made again at its code.
constexpr int turn_room = 16;
constexpr std::uint64_t turn_base = 0x100000001b3ULL;
constexpr int rounds_kept = 8;

// What each thread's spins are, kept together as Sight is.
struct Spins {
    Watched watched[watched_count];
    int watched_used = 0;
    long repeats = 0;
    long news = 0;   // what the thread did or saw that was new to it
    long alike = 0;  // ... of which loads a spin's next turn sees again
    long looks = 0;  // its loads of watched places, idle or not
    std::uint64_t turn_hashes[turn_room]{};
    long turn_loads = 0;  // its loads so far
    long turn_from = 0;   // ... before its last news that was no load
    std::uint64_t rounds_seen[rounds_kept]{};
    int rounds_used = 0;
    int rounds_next = 0;
};
Spins spins[max_threads];

std::uint64_t turn_event(const void *code, std::uint64_t value)
{
    return explored::mix(reinterpret_cast<std::uintptr_t>(code) ^ explored::mix(value + 0x9e3779b97f4a7c15ULL));
}

// The hash of T's loads after its first FROM, up to the last.
std::uint64_t turn_since(int t, long from)
{
    std::uint64_t power = 1;
    for (long k = from; k < spins[t].turn_loads; k++) {
        power *= turn_base;
    }
    std::uint64_t start = from == 0 ? 0 : spins[t].turn_hashes[from % turn_room];
    return spins[t].turn_hashes[spins[t].turn_loads % turn_room] - start * power;
}

void turn_load(int t, const void *code, std::uint64_t value)
{
    std::uint64_t so_far = spins[t].turn_hashes[spins[t].turn_loads % turn_room];
    spins[t].turn_loads++;
    spins[t].turn_hashes[spins[t].turn_loads % turn_room] = so_far * turn_base + turn_event(code, value);
}

void remember_round(int t, std::uint64_t turn)
{
    for (int k = 0; k < spins[t].rounds_used; k++) {
        if (spins[t].rounds_seen[k] == turn) {
            return;
        }
    }
    spins[t].rounds_seen[spins[t].rounds_next] = turn;
    spins[t].rounds_next = (spins[t].rounds_next + 1) % rounds_kept;
    spins[t].rounds_used = std::min(spins[t].rounds_used + 1, rounds_kept);
}

// Whether T, had its load at CODE seen VALUE, would have made a turn of
// a spin that came round before, from one of its loads since its last
// news.
bool turn_came_round(int t, const void *code, std::uint64_t value)
{
    if (spins[t].rounds_used == 0) {
        return false;
    }
    long first = std::max(spins[t].turn_from, spins[t].turn_loads - turn_room + 1);
    for (long from = first; from <= spins[t].turn_loads; from++) {
        std::uint64_t h = turn_since(t, from) * turn_base + turn_event(code, value);
        for (int k = 0; k < spins[t].rounds_used; k++) {
            if (spins[t].rounds_seen[k] == h) {
                return true;
            }
        }
    }
    return false;
}

// Thread T made progress of its own (a store, or loads of new places): it
// no longer spins.
void forget_loads(int t)
{
    spins[t].news++;
    spins[t].turn_from = spins[t].turn_loads;
    spins[t].watched_used = 0;
    spins[t].repeats = 0;
    if (thread(t).spin_wait) {
        thread(t).spin_wait = false;
        spinners--;
    }
}

// Whether T has loaded each place it watches since the last store there:
// a spin whose other place changed meanwhile may end at its next load.
bool seen_every_change(int t)
{
    for (int k = 0; k < spins[t].watched_used; k++) {
        const Cell *c = cell(spins[t].watched[k].address, 0);
        // A place not loaded in the run of repeats is no place of the
        // spin (the loads before an inner loop).
        if (c == nullptr || c->changes == spins[t].watched[k].changes ||
            spins[t].watched[k].looked <= spins[t].looks - spins[t].repeats) {
            continue;
        }
        // A place loaded at two codes (the test and the test-and-set of
        // a lock) is seen when it is seen at either.
        bool seen_there = false;
        for (int j = 0; j < spins[t].watched_used && !seen_there; j++) {
            seen_there =
                spins[t].watched[j].address == spins[t].watched[k].address && spins[t].watched[j].changes == c->changes;
        }
        if (!seen_there) {
            return false;
        }
    }
    return true;
}

// Whether the places T watches but C are as T last saw them.
bool others_unchanged(int t, const Cell &c)
{
    for (int k = 0; k < spins[t].watched_used; k++) {
        const Cell *other = cell(spins[t].watched[k].address, 0);
        if (spins[t].watched[k].address != c.address && other != nullptr &&
            other->changes != spins[t].watched[k].changes) {
            return false;
        }
    }
    return true;
}

Watched *watched_at(int t, const Cell &c, const void *code)
{
    for (int k = 0; k < spins[t].watched_used; k++) {
        if (spins[t].watched[k].address == c.address && spins[t].watched[k].code == code) {
            return &spins[t].watched[k];
        }
    }
    return nullptr;
}

// T's access of C at CODE, just made, ends its spin there (see above).
void tell_spin_end(int t, const Watched *w, const Cell &c)
{
    if (w != nullptr && w->news == spins[t].news && c.changes == w->changes + 1) {
        explore_turned(explore_step_of(t), Turned::awaited);
        explore_turned(w->step, Turned::first_turn);
    }
}

void watch_load(int t, const Cell &c, const void *code, std::uint64_t value)
{
    spins[t].looks++;
    Watched *w = watched_at(t, c, code);
    // A load that sees another thread's store, where the value before it
    // would have made a turn like one that came round: before that store
    // it would have been a turn of a spin, and the spin would have ended
    // here once the store came.
    if (exploring() && c.writer != t && c.writer >= 0 && (w == nullptr || w->changes != c.changes) &&
        others_unchanged(t, c) && turn_came_round(t, code, c.before)) {
        explore_turned(explore_step_of(t), Turned::awaited);
    }
    if (w == nullptr) {
        if (spins[t].watched_used == watched_count) {
            forget_loads(t);
        }
        spins[t].news++;
        spins[t].alike++;
        turn_load(t, code, value);
        w = &spins[t].watched[spins[t].watched_used++];
        *w = {c.address,           code,          c.changes, value, spins[t].news, spins[t].alike, explore_step_of(t),
              spins[t].turn_loads, spins[t].looks};
        return;
    }
    bool came_round = spins[t].news - w->news == spins[t].alike - w->alike;
    w->looked = spins[t].looks;
    if (w->changes == c.changes) {
        if (++spins[t].repeats >= spin_repeats && seen_every_change(t)) {
            thread(t).spinning = true;
        }
        if (w->news == spins[t].news) {
            explore_turned(explore_step_of(t), Turned::idle);
            return;
        }
    } else {
        tell_spin_end(t, w, c);
        w->changes = c.changes;
        spins[t].repeats = 0;
        spins[t].news++;
        spins[t].alike += value == w->value ? 1 : 0;
        w->value = value;
    }
    if (came_round) {
        explore_turned(w->step, Turned::first_turn);
        if (w->logged > spins[t].turn_from && spins[t].turn_loads - w->logged + 1 < turn_room) {
            remember_round(t, turn_since(t, w->logged - 1));
        }
    }
    turn_load(t, code, value);
    w->news = spins[t].news;
    w->alike = spins[t].alike;
    w->step = explore_step_of(t);
    w->logged = spins[t].turn_loads;
}

// A store that may change ADDRESS: it wakes each thread spinning on it.
void changed(const Cell &c)
{
    if (spinners == 0) {
        return;
    }
    for (int t = 0; t < threads_used(); t++) {
        if (!thread(t).spin_wait) {
            continue;
        }
        for (int k = 0; k < spins[t].watched_used; k++) {
            if (spins[t].watched[k].address == c.address) {
                thread(t).spin_wait = false;
                spinners--;
                spins[t].repeats = 0;
                break;
            }
        }
    }
    spin_may_end();
}

}  // namespace

void story_access(int t, Op op, const void *address, unsigned size, bool known, std::uint64_t value, const void *code)
{
    access_total++;
    Cell *c = sight[t].last_cell != nullptr && sight[t].last_cell->address == address ? sight[t].last_cell
                                                                                      : cell(address, size);
    if (c == nullptr) {
        return;
    }
    sight[t].last_cell = c;
    if (op == Op::load) {
        std::uint64_t seen_now = read_value(address, size);
        if (c->version == 0) {
            c->value = seen_now;
        }
        remember(t, address, c->size, c->version, seen_now, true, code);
        record_access(t, op, address, size, true, seen_now, false, 0, code);
        watch_load(t, *c, code, seen_now);
        return;
    }
    if (op == Op::store) {
        record_access(t, op, address, size, false, 0, known, value, code);
        const Seen *s = seen_by(t, address);
        int made = -1;
        bool loaded = s != nullptr && s->loaded;
        std::uint64_t seen = loaded ? s->value : 0;
        // A store that may lose an update: its thread loaded the place and
        // has stored nothing since.
        bool blind = !(loaded && s->stores == sight[t].stores_by);
        if (!blind && s->version < c->version) {
            c->lost_here = true;
            record_lost(t, address, c->version - s->version);
            lost_total++;
            wiped_total += c->version - s->version;
            set_back_total += signed_value(c->value, size) - signed_value(s->value, size);
            if (lost_total <= lost_kept) {
                made = static_cast<int>(lost_total - 1);
                Lost &l = lost[made];
                l = {t, address, size, s->value, s->step, -1, -1, c->version - s->version, c->writer, c->value};
                if (last_out[t].step > s->step) {
                    l.out_step = last_out[t].step;
                    l.out_to = last_out[t].to;
                }
                l.stored_step = step_doing();
                l.loaded_code = s->code;
                l.stored_code = code;
            }
        }
        c->before = known ? c->value : read_value(address, size);
        c->version++;
        c->changes++;
        c->writer = t;
        sight[t].stores_by++;
        forget_loads(t);
        changed(*c);
        if (known) {
            c->value = value;
            count_store(*c, loaded, seen, value);
            remember(t, address, c->size, c->version, value, false, code);
            if (made >= 0) {
                lost[made].stored = value;
            }
            if (blind) {
                explore_stored(t, address, size, value);
            }
        } else {
            unsettled[t] = {address, size, made, loaded, seen, blind, code};
            thread(t).unsettled = true;
        }
        return;
    }
    // An indivisible read-modify-write sees the latest value: nothing lost.
    // One that leaves the value as it was (a test-and-set of a flag that is
    // set) is a load to a spin.
    // Such a load stores nothing another thread's store could wipe out: it
    // leaves the version as it was.
    std::uint64_t now_value = known ? value : read_value(address, size);
    record_access(t, op, address, size, c->version > 0, c->value, true, now_value, code);
    if (c->version > 0 && now_value == c->value) {
        remember(t, address, c->size, c->version, c->value, false, code);
        explore_turned(explore_step_of(t), Turned::reads);
        watch_load(t, *c, code, now_value);
        return;
    }
    c->before = c->value;
    c->by_one = c->by_one && (c->version == 0 || adds_one(c->value, now_value, size));
    c->version++;
    c->writer = t;
    c->value = now_value;
    remember(t, address, c->size, c->version, c->value, false, code);
    tell_spin_end(t, watched_at(t, *c, code), *c);
    c->changes++;
    sight[t].stores_by++;
    forget_loads(t);
    changed(*c);
}

void story_flushed(int t, const void *address, unsigned size)
{
    Cell *c = cell(address, size);
    if (c != nullptr) {
        c->changes++;
        c->writer = t;
        changed(*c);
    }
}

void story_settle(int t)
{
    thread(t).unsettled = false;
    Unsettled &u = unsettled[t];
    if (u.address == nullptr) {
        return;
    }
    std::uint64_t value = read_value(u.address, u.size);
    record_settled(t, u.address, u.size, value);
    Cell *c = sight[t].last_cell != nullptr && sight[t].last_cell->address == u.address ? sight[t].last_cell
                                                                                        : cell(u.address, u.size);
    if (c != nullptr) {
        c->value = value;
        count_store(*c, u.loaded, u.seen, value);
        remember(t, u.address, c->size, c->version, value, false, u.code);
    }
    if (u.lost >= 0) {
        lost[u.lost].stored = value;
    }
    if (u.blind) {
        explore_stored(t, u.address, u.size, value);
    }
    u = {};
}

void story_act(int t)
{
    spins[t].news++;
    spins[t].turn_from = spins[t].turn_loads;
}

void story_spin(int t)
{
    if (!thread(t).spin_wait) {
        thread(t).spin_wait = true;
        spinners++;
    }
}

void story_spin_places(int t, char *into, std::size_t room)
{
    std::size_t used = 0;
    into[0] = '\0';
    for (int k = 0; k < spins[t].watched_used && used + 1 < room; k++) {
        bool again = false;
        for (int j = 0; j < k; j++) {
            again = again || spins[t].watched[j].address == spins[t].watched[k].address;
        }
        if (again) {
            continue;
        }
        char name[96];
        const Cell *c = cell(spins[t].watched[k].address, 0);
        object_name(spins[t].watched[k].address, name, sizeof name, c != nullptr ? c->size : 0);
        int wrote = std::snprintf(into + used, room - used, "%s%s", used == 0 ? "" : " and ", name);
        used += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
}

void story_forget_thread(int t)
{
    std::fill(std::begin(sight[t].seen), std::end(sight[t].seen), Seen{});
    sight[t].seen_next = 0;
    sight[t].last_seen = nullptr;
    sight[t].last_cell = nullptr;
    sight[t].stores_by = 0;
    unsettled[t] = {};
    last_out[t] = {};
    spins[t].rounds_used = 0;
    spins[t].rounds_next = 0;
    forget_loads(t);
}

void story_switch(int from, int to, bool preempted)
{
    record_switch(preempted, thread(from).live && thread(from).spin_wait);
    preemption_total += preempted ? 1 : 0;
    // At the step TO makes next.
    last_out[from] = {step_doing() + 1, to};
}

long lost_updates()
{
    return lost_total;
}

long wiped_stores()
{
    return wiped_total;
}

long lost_shortfall(bool &by_one)
{
    // Where every store follows its thread's load of the place, each lost
    // update sets the value back by what it wiped out (what the value had
    // become, less what its thread had seen), and the value ends short of
    // what the threads added to it by those amounts together.
    by_one = true;
    for (const Cell &c : cells) {
        if (c.lost_here && !c.adds) {
            by_one = false;
            return -1;
        }
        by_one = by_one && (!c.lost_here || c.by_one);
    }
    return static_cast<long>(set_back_total);
}

int story_lost_facts(LostFacts *into, int room)
{
    int count = 0;
    for (long k = 0; k < lost_total && k < lost_kept && count < room; k++) {
        const Lost &l = lost[k];
        into[count++] = {l.thread,
                         l.address,
                         l.size,
                         l.loaded_step,
                         l.stored_step,
                         signed_value(l.loaded, l.size),
                         signed_value(l.stored, l.size),
                         l.wiped,
                         l.loaded_code,
                         l.stored_code,
                         l.out_step,
                         l.out_to,
                         l.other,
                         signed_value(l.other_value, l.size)};
    }
    return count;
}

long accesses_seen()
{
    return access_total;
}

long preemptions_made()
{
    return preemption_total;
}

}  // namespace synchro
