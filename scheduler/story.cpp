// What the run did to shared data, told in a few lines.
//
// Each shared location the instrumented program touches gets a version,
// one more at every store. A thread's load remembers the version it saw.
// A lost update is a read-modify-write split by another thread's store: a
// thread loads a location, another thread stores to it, and then the first
// thread stores to it, with no store of its own anywhere in between (its
// store is the write of what it computed from that load). The story names
// who loaded what, who stored on meanwhile, and how many of their stores
// the write wiped out. A blind store (the thread has not loaded the
// location since its own last store there, or has stored elsewhere since)
// and an indivisible read-modify-write never lose one. Without lost
// updates the story is the switches that mattered: where a thread that
// could have gone on was made to give way.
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
    const void *code = nullptr;  // where the program stored
};
Unsettled unsettled[max_threads];

struct Switch {
    long step = 0;
    int from = -1;
    int to = -1;
    Pending what;  // what FROM was about to do
    bool preempted = false;
    bool spinning = false;  // FROM waited, spinning, for a store
};
constexpr int switches_kept = 8;
Switch first_preemptions[switches_kept];
Switch last_switches[switches_kept];
long preemption_total = 0;
long switch_total = 0;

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

// What a thread about to do NEXT is about to do, in words: its
// operation's, with the name of the object it acts on.
void doing_words(const Pending &next, char *into, std::size_t room)
{
    char what[96] = "";
    name_of_object(next, what, sizeof what);
    // NOLINTNEXTLINE(clang-diagnostic-format-nonliteral): each primitive's words, with one %s or none
    std::snprintf(into, room, operation(next.op).doing, what);
}

void tell_lost(std::FILE *into, const Lost &l)
{
    story_cite(l.loaded_step);
    story_cite(l.out_step);
    story_cite(l.stored_step);
    char who[96];
    char where[96];
    char loaded[32];
    char stored[32];
    char other_value[32];
    char other[96];
    thread_name(l.thread, who, sizeof who);
    object_name(l.address, where, sizeof where, l.size);
    value_words(l.loaded, l.size, loaded, sizeof loaded);
    value_words(l.stored, l.size, stored, sizeof stored);
    value_words(l.other_value, l.size, other_value, sizeof other_value);
    thread_name(l.other, other, sizeof other);
    char loaded_at[128];
    char stored_at[128];
    at_place(l.loaded_code, loaded_at, sizeof loaded_at);
    at_place(l.stored_code, stored_at, sizeof stored_at);
    std::fprintf(into, "  step %ld: %s loads %s = %s%s\n", l.loaded_step, who, where, loaded, loaded_at);
    if (l.out_step >= 0) {
        char to[96];
        thread_name(l.out_to, to, sizeof to);
        std::fprintf(into, "  step %ld: %s is switched out before its store, and %s goes on\n", l.out_step, who, to);
    }
    std::fprintf(into, "  meanwhile %ld store%s by others, the last by %s: %s = %s\n", l.wiped, l.wiped == 1 ? "" : "s",
                 other, where, other_value);
    if (l.wiped == 1) {
        std::fprintf(into, "  step %ld: %s stores %s = %s%s: a lost update, wiping out that store\n", l.stored_step,
                     who, where, stored, stored_at);
    } else {
        std::fprintf(into, "  step %ld: %s stores %s = %s%s: a lost update, wiping out those %ld stores\n",
                     l.stored_step, who, where, stored, stored_at, l.wiped);
    }
}

void tell_switch(std::FILE *into, const Switch &s)
{
    char from[96];
    char to[96];
    char doing[160];
    thread_name(s.from, from, sizeof from);
    thread_name(s.to, to, sizeof to);
    doing_words(s.what, doing, sizeof doing);
    if (s.what.op == Op::exit && !s.preempted) {
        std::fprintf(into, "  step %ld: %s ends, and %s goes on\n", s.step, from, to);
    } else if (s.what.op == Op::sleep && !s.preempted) {
        std::fprintf(into, "  step %ld: %s sleeps until %.3f ms, and %s goes on\n", s.step, from,
                     static_cast<double>(s.what.deadline) / 1e6, to);
    } else if (s.what.op == Op::yield) {
        std::fprintf(into, "  step %ld: %s yields, and %s goes on\n", s.step, from, to);
    } else if (s.preempted) {
        std::fprintf(into, "  step %ld: %s, about to %s, is preempted, and %s goes on\n", s.step, from, doing, to);
    } else if (s.spinning) {
        std::fprintf(into, "  step %ld: %s spins, waiting for another thread's store, and %s goes on\n", s.step, from,
                     to);
    } else {
        std::fprintf(into, "  step %ld: %s cannot %s yet, and %s goes on\n", s.step, from, doing, to);
    }
}

// The waits that returned without a signal, when asked for: the first
// few on each condition, so that a rare one on another condition (the
// producer's on libre among the consumer's on plein) is told too.
struct Wakeup {
    long step = 0;
    int t = -1;
    const void *cond = nullptr;
    const void *code = nullptr;  // where the wait was called
};
constexpr int wakeups_kept = 8;
constexpr int wakeups_each = 2;
Wakeup wakeups[wakeups_kept];
int wakeups_used = 0;
long wakeup_total = 0;

Wakeup last_wakeup[max_threads];  // each thread's last wait that returned without a signal

// What led to the line of output the story was asked to lead with: who
// wrote it and when, and what stood just before.
struct Cause {
    bool taken = false;
    long step = 0;
    int t = -1;
    const void *code = nullptr;  // where the line was written
    Wakeup wakeup;               // the writer's last wake-up without a signal, if any
    Lost lost;                   // the last lost update before it, if any
    long losts = 0;              // lost updates before it
    Switch switches[switches_kept];
    long switch_count = 0;
};
Cause cause;
long outputs = 0;
Lost last_lost;

// Whether a line of source opens an if (and no loop): what a wait under
// it does not test again once it returns.
bool opens_if(const char *text)
{
    const char *at = text + std::strspn(text, " \t}");
    if (std::strncmp(at, "else ", 5) == 0) {
        at += 5 + std::strspn(at + 5, " \t");
    }
    bool is_if = std::strncmp(at, "if (", 4) == 0 || std::strncmp(at, "if(", 3) == 0;
    return is_if && std::strstr(text, "while") == nullptr && std::strstr(text, "for (") == nullptr;
}

// The source around a wait that returned without a signal: its line and
// the one above it, and, where that is an if, that nothing tests the
// condition again; with ONLY_UNDER_IF, nothing for a wait that is not.
void tell_wait_source(std::FILE *into, const void *code, bool only_under_if)
{
    char above[512];
    char line[512];
    long above_number = 0;
    long number = 0;
    if (!source_text(code, 0, line, sizeof line, &number)) {
        return;
    }
    bool has_above = source_text(code, 1, above, sizeof above, &above_number);
    bool under_if = opens_if(line) || (has_above && opens_if(above));
    if (only_under_if && !under_if) {
        return;
    }
    if (has_above) {
        std::fprintf(into, "      %ld | %s\n", above_number, above);
    }
    std::fprintf(into, "      %ld | %s\n", number, line);
    if (under_if) {
        std::fprintf(into, "  the wait is under an if, not a while: once it returns, nothing tests the condition "
                           "again\n");
    }
}

void tell_wakeups(std::FILE *into)
{
    if (wakeup_total == 0) {
        return;
    }
    std::fprintf(into, "  %ld wait%s returned without a signal%s:\n", wakeup_total, wakeup_total == 1 ? "" : "s",
                 wakeup_total > wakeups_used ? "; the first on each condition" : "");
    for (int k = 0; k < wakeups_used; k++) {
        char who[96];
        char cond[96];
        char place[128];
        thread_name(wakeups[k].t, who, sizeof who);
        object_name(wakeups[k].cond, cond, sizeof cond, sizeof(pthread_cond_t));
        at_place(wakeups[k].code, place, sizeof place);
        story_cite(wakeups[k].step);
        std::fprintf(into, "  step %ld: %s wakes from its wait on %s%s, though nobody signalled\n", wakeups[k].step,
                     who, cond, place);
        tell_wait_source(into, wakeups[k].code, true);
    }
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
        if (s != nullptr && s->loaded && s->stores == sight[t].stores_by && s->version < c->version) {
            c->lost_here = true;
            lost_total++;
            wiped_total += c->version - s->version;
            set_back_total += signed_value(c->value, size) - signed_value(s->value, size);
            last_lost = {t, address, size, s->value, s->step, -1, -1, c->version - s->version, c->writer, c->value};
            last_lost.stored_step = step_doing();
            last_lost.loaded_code = s->code;
            last_lost.stored_code = code;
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
            if (last_out[t].step > s->step) {
                last_lost.out_step = last_out[t].step;
                last_lost.out_to = last_out[t].to;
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
            if (last_lost.thread == t && last_lost.stored_step == step_doing()) {
                last_lost.stored = value;
            }
        } else {
            unsettled[t] = {address, size, made, loaded, seen, code};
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

void value_words(std::uint64_t value, unsigned size, char *into, std::size_t room)
{
    switch (size) {
    case 1:
        std::snprintf(into, room, "%u", static_cast<unsigned>(static_cast<std::uint8_t>(value)));
        break;
    case 2:
        std::snprintf(into, room, "%d", static_cast<int>(static_cast<std::int16_t>(value)));
        break;
    case 4:
        std::snprintf(into, room, "%d", static_cast<int>(static_cast<std::int32_t>(value)));
        break;
    case 8:
        std::snprintf(into, room, "%" PRId64, static_cast<std::int64_t>(value));
        break;
    default:
        std::snprintf(into, room, "?");
        break;
    }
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
    if (last_lost.thread == t && last_lost.address == u.address) {
        last_lost.stored = value;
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

bool story_last_seen(int t, Sighting &into)
{
    const Seen *s = sight[t].last_seen;
    if (s == nullptr || s->address == nullptr) {
        return false;
    }
    into = {s->address, s->value, s->size};
    return true;
}

void story_wait_under_if(std::FILE *into, const void *code)
{
    tell_wait_source(into, code, true);
}

void sighting_words(const Sighting &seen, char *into, std::size_t room)
{
    char where[96];
    char value[32];
    object_name(seen.address, where, sizeof where, seen.size);
    value_words(seen.value, seen.size, value, sizeof value);
    std::snprintf(into, room, "%s = %s", where, value);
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
    last_wakeup[t] = {};
    spins[t].rounds_used = 0;
    spins[t].rounds_next = 0;
    forget_loads(t);
}

void story_wakeup(int t, const void *cond)
{
    last_wakeup[t] = {step_doing(), t, cond, thread(t).site};
    int same = 0;
    for (int k = 0; k < wakeups_used; k++) {
        same += wakeups[k].cond == cond ? 1 : 0;
    }
    if (wakeups_used < wakeups_kept && same < wakeups_each) {
        wakeups[wakeups_used++] = {step_doing(), t, cond, thread(t).site};
    }
    wakeup_total++;
}

void story_output(int t)
{
    outputs++;
    if (outputs != settings().explain_line || cause.taken) {
        return;
    }
    cause.taken = true;
    cause.step = step_doing();
    cause.t = t;
    cause.code = thread(t).next.code;
    cause.wakeup = last_wakeup[t];
    cause.lost = last_lost;
    cause.losts = lost_total;
    std::copy(std::begin(last_switches), std::end(last_switches), std::begin(cause.switches));
    cause.switch_count = switch_total;
}

void story_switch(int from, int to, bool preempted)
{
    // At the step TO makes next.
    Switch s{step_doing() + 1, from, to, thread(from).next, preempted, thread(from).live && thread(from).spin_wait};
    last_switches[switch_total % switches_kept] = s;
    switch_total++;
    if (preempted) {
        if (preemption_total < switches_kept) {
            first_preemptions[preemption_total] = s;
        }
        preemption_total++;
    }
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
                         l.stored_code};
    }
    return count;
}

long accesses_seen()
{
    return access_total;
}

namespace {

// What led to the line asked for: who wrote it, the step that let it, and
// the switches just before.
void tell_cause(std::FILE *into)
{
    if (!cause.taken) {
        return;
    }
    char who[96];
    char place[128];
    thread_name(cause.t, who, sizeof who);
    at_place(cause.code, place, sizeof place);
    std::fprintf(into, "  line %ld was written by %s at step %ld%s; what led to it:\n", settings().explain_line, who,
                 cause.step, place);
    story_cite(cause.step);
    if (cause.wakeup.t == cause.t) {
        story_cite(cause.wakeup.step);
        char cond[96];
        object_name(cause.wakeup.cond, cond, sizeof cond, sizeof(pthread_cond_t));
        at_place(cause.wakeup.code, place, sizeof place);
        std::fprintf(into, "  step %ld: %s woke from its wait on %s%s, though nobody signalled\n", cause.wakeup.step,
                     who, cond, place);
        tell_wait_source(into, cause.wakeup.code, false);
    } else {
        history_tell_passage(into, cause.t, cause.step);
    }
    if (cause.losts > 0) {
        tell_lost(into, cause.lost);
    }
    long first = cause.switch_count > switches_kept ? cause.switch_count - switches_kept : 0;
    if (cause.switch_count > 0) {
        std::fprintf(into, "  the switches before it:\n");
    }
    for (long k = first; k < cause.switch_count; k++) {
        tell_switch(into, cause.switches[k % switches_kept]);
    }
    std::fprintf(into, "  the whole run:\n");
}

}  // namespace

namespace {

// Who ended the process while others lived, and when; -1 for nobody.
int process_end_by = -1;
long process_end_step = 0;

// The threads that never ended, as the process ended under them.
void tell_process_end(std::FILE *into)
{
    if (process_end_by < 0) {
        return;
    }
    char who[96];
    thread_name(process_end_by, who, sizeof who);
    char others[256] = "";
    std::size_t used = 0;
    int count = 0;
    for (int t = 0; t < threads_used(); t++) {
        if (t == process_end_by || !thread(t).live) {
            continue;
        }
        char name[96];
        thread_name(t, name, sizeof name);
        int wrote = std::snprintf(others + used, sizeof others - used, "%s%s", count == 0 ? "" : ", ", name);
        used +=
            wrote > 0 && static_cast<std::size_t>(wrote) < sizeof others - used ? static_cast<std::size_t>(wrote) : 0;
        count++;
    }
    if (count > 0) {
        story_cite(process_end_step);
        std::fprintf(into, "  step %ld: %s ended the process (%s) while %s had not ended: %s\n", process_end_step, who,
                     process_end_by == 0 ? "main returned, or exit was called" : "it called exit", others,
                     count == 1 ? "it never ran again" : "they never ran again");
    }
}

}  // namespace

namespace {

constexpr int cited_kept = 64;
long cited[cited_kept];
int cited_count = 0;

}  // namespace

void story_cite(long step)
{
    if (step <= 0 || cited_count == cited_kept || std::find(cited, cited + cited_count, step) != cited + cited_count) {
        return;
    }
    cited[cited_count++] = step;
}

int story_cited(long *into, int room)
{
    int count = std::min(cited_count, room);
    std::copy(cited, cited + count, into);
    return count;
}

void story_process_end(int t, long step)
{
    process_end_by = t;
    process_end_step = step;
}

void story_tell(std::FILE *into)
{
    char policy[128];
    policy_words(policy, sizeof policy);
    // The count of preemptions is the search's: the switches that were
    // preemptions, and the flushes put before a thread that could go on.
    long flushes_first = flush_preemptions();
    long counted = preemption_total + flushes_first;
    char flushes[96] = "";
    if (flushes_first > 0) {
        std::snprintf(flushes, sizeof flushes, " and %ld flush%s put first,", flushes_first,
                      flushes_first == 1 ? "" : "es");
    }
    std::fprintf(into,
                 "schedule: the story of this run (%s): %ld steps, %ld shared accesses, %ld switch%s%s of which %ld "
                 "preemption%s, %ld lost update%s\n",
                 policy, steps(), access_total, switch_total, switch_total == 1 ? "" : "es", flushes, counted,
                 counted == 1 ? "" : "s", lost_total, lost_total == 1 ? "" : "s");
    tell_cause(into);
    tell_process_end(into);
    tell_wakeups(into);
    buffers_tell(into);
    if (lost_total > 0) {
        for (long k = 0; k < lost_total && k < lost_kept; k++) {
            tell_lost(into, lost[k]);
        }
        if (lost_total > lost_kept) {
            std::fprintf(into, "  and %ld more lost updates\n", lost_total - lost_kept);
        }
        return;
    }
    if (switch_total <= switches_kept) {
        if (switch_total > 0) {
            std::fprintf(into, "  the switches:\n");
        }
        for (long k = 0; k < switch_total; k++) {
            tell_switch(into, last_switches[k]);
        }
        return;
    }
    if (preemption_total > 0) {
        std::fprintf(into, "  the %s preemptions:\n", preemption_total <= switches_kept ? "run's" : "first");
        for (long k = 0; k < preemption_total && k < switches_kept; k++) {
            tell_switch(into, first_preemptions[k]);
        }
    }
    std::fprintf(into, "  the last switches:\n");
    for (long k = switch_total - switches_kept; k < switch_total; k++) {
        tell_switch(into, last_switches[k % switches_kept]);
    }
}

void story_before_deadlock(std::FILE *into)
{
    if (lost_total == 0) {
        return;
    }
    std::fprintf(into, "  before it, %ld lost update%s; the first:\n", lost_total, lost_total == 1 ? "" : "s");
    tell_lost(into, lost[0]);
}

}  // namespace synchro
