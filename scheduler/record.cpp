// The record of a run, for every tool that tells or judges it: JSON Lines,
// written once the run is over.
//
//   {"record":"synchro-run","version":1,"program":...,"policy":...,"schedule":...}
//   {"thread":1,"name":"prod"}                       a thread, before its first step
//   {"object":3,"name":"plein","kind":"condition","address":"0x..."}
//   {"step":12,"thread":1,"op":"wait","object":3,"file":...,"line":48,"function":"produce"}
//   ...
//   {"end":"deadlock","why":...,"steps":...,...}
//
// Steps are kept only for a run that asks for them (a story, a record for
// the user); every run has its header and its end. The steps are kept as
// the run makes them, in the order they are done, and placed at their
// source lines only once it is over: nothing of the debug information is
// read while the program's threads run. Strings go through json-c, which
// brings in nothing but the C library.

#include <fcntl.h>
#include <json-c/json.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "primitive.hpp"
#include "scheduler.hpp"
#include "suite.hpp"

namespace synchro {

namespace {

constexpr int record_version = 1;

// One step as it was done: who, what, on which object, from where in the
// program, the values it read and wrote, and the step it took what it
// needed from (a post, a signal, an unlock, a store), or 0.
struct Kept {
    long number = 0;
    const void *object = nullptr;
    const void *mutex = nullptr;  // a condition wait's: the mutex it lets go of, or takes again
    const void *code = nullptr;
    std::int64_t read = 0;
    std::int64_t wrote = 0;
    long from = 0;
    int t = -1;
    Op op = Op::start;
    bool has_read = false;
    bool has_wrote = false;
    bool woken = false;   // a condition wait's return: by a signal (FROM) or by nobody
    bool failed = false;  // a call that took nothing: a try that found it taken, a wait that timed out
    // Not a step: a store of thread T reaching memory from its buffer, after
    // step NUMBER; FROM is the store's step, WROTE its value.
    bool flush = false;
    // Not a step either: under store buffers, the load of step NUMBER by
    // thread T read an older value while T's store of step FROM still
    // waited in the buffer of another thread.
    bool stale = false;
    unsigned size = 0;
    long long until = -1;  // a sleep's: when it ends on the virtual clock
    long wiped = 0;        // a lost update's store: the stores by others it wiped out
};

// The kept steps, in pages of their own (see make_tables); past the
// bound the record says how many it left out.
constexpr long kept_bound = 1L << 20;
Kept *kept = nullptr;
long kept_used = 0;
long kept_over = 0;

Kept *next_kept()
{
    if (kept_used == kept_bound) {
        kept_over++;
        return nullptr;
    }
    return &kept[kept_used++];
}

// The last step that each object was given by: an unlock of a mutex, a
// store to a place; and each semaphore's posts not yet taken, oldest
// first. Open addressing by address; what does not fit has no link.
constexpr int links_kept = 4096;
struct Link {
    const void *object = nullptr;
    long last = 0;
};

constexpr int posts_kept = 64;
struct Posts {
    const void *sem = nullptr;
    long steps[posts_kept];
    int first = 0;
    int count = 0;
};
constexpr int semaphores_kept = 64;

// The threads waiting when the run deadlocked, and the mutexes held then.
struct Stuck {
    int t = 0;
    Op op = Op::start;
    const void *object = nullptr;
    const void *code = nullptr;
    const void *mutex = nullptr;  // a condition wait's, once woken: the mutex it waits for
    bool holds_it = false;        // a lock's: the thread holds that mutex itself
};
struct Held {
    const void *mutex = nullptr;
    int owner = 0;
    const void *code = nullptr;
    bool ended = false;  // its holder has ended
};
constexpr int held_kept = 64;
Stuck stuck[max_threads];
int stuck_count = 0;
int crashed_thread = -1;  // the thread a signal killed
Held held[held_kept];
int held_count = 0;

// The places of the program the steps were made at, each looked up once.
constexpr int places_kept = 1024;
struct Placed {
    const void *code = nullptr;
    char text[400];  // ,"file":...,"line":...,"function":... or empty
};

constexpr int objects_kept = 4096;

// What the record keeps besides its steps, in pages of its own made when
// first needed: in the search's runs, which fork from one another, pages
// of the library's own data that no run writes are pages no fork copies.
struct Tables {
    Link links[links_kept];
    Posts posts[semaphores_kept];
    long woken_by[max_threads];  // the signal step that woke each thread's wait
    Placed places[places_kept];
    const void *declared[objects_kept];
    int declared_count;
    bool thread_declared[max_threads];
    unsigned char chosen[kept_bound / 8 + 1];  // the steps that came of a choice, a bit each
    // The steps made right after a switch from a thread that could have
    // gone on (a preemption), or from one that spins; a bit each.
    unsigned char preempted[kept_bound / 8 + 1];
    unsigned char spinning[kept_bound / 8 + 1];
    // The places whose source lines the record holds (see write_source).
    const void *texts[places_kept];
    int texts_count;
};
Tables *tables = nullptr;

// The tables and the steps, in one mapping made with the first step kept,
// its pages given only as they are written. It lies far below where the C
// library maps the threads' stacks, at a place asked for, so that a run
// that keeps its steps makes its threads at the same addresses as one that
// keeps none: the threads' identifiers in the output are the same in a
// run and in its replay told. Where it cannot be made, no step is kept.
bool make_tables()
{
    static bool tried = false;
    if (!tried) {
        tried = true;
        std::size_t size = sizeof(Tables) + kept_bound * sizeof(Kept);
        auto *far_below =
            reinterpret_cast<void *>(std::uintptr_t{1} << 44);  // NOLINT(performance-no-int-to-ptr): a place to ask for
        // An anonymous mapping has no descriptor: -1 is the one POSIX asks for.
        // cppcheck-suppress invalidFunctionArg
        void *made = mmap(far_below, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (made != MAP_FAILED) {
            tables = new (made) Tables();
            kept = reinterpret_cast<Kept *>(static_cast<char *>(made) + sizeof(Tables));
        }
    }
    return tables != nullptr;
}

Tables &the()
{
    return *tables;  // made before the first step kept: every caller is one's
}

bool wanted()
{
    return keeping_steps() && !exploring() && make_tables();
}

Link *link_of(const void *object)
{
    auto start = static_cast<int>((reinterpret_cast<std::uintptr_t>(object) >> 2) % links_kept);
    for (int k = 0; k < links_kept; k++) {
        Link &at = the().links[(start + k) % links_kept];
        if (at.object == object || at.object == nullptr) {
            at.object = object;
            return &at;
        }
    }
    return nullptr;
}

Posts *posts_of(const void *sem)
{
    Posts *all = the().posts;
    Posts *found =
        std::find_if(all, all + semaphores_kept, [&](const Posts &p) { return p.sem == sem || p.sem == nullptr; });
    if (found == all + semaphores_kept) {
        return nullptr;
    }
    found->sem = sem;
    return found;
}

std::int64_t signed_of(std::uint64_t value, unsigned size)
{
    switch (size) {
    case 1:
        return static_cast<std::int8_t>(value);
    case 2:
        return static_cast<std::int16_t>(value);
    case 4:
        return static_cast<std::int32_t>(value);
    default:
        return static_cast<std::int64_t>(value);
    }
}

void set_bit(unsigned char *bits, long number)
{
    if (number >= 0 && number <= kept_bound) {
        bits[number / 8] |= static_cast<unsigned char>(1U << (number % 8));
    }
}

bool bit(const unsigned char *bits, long number)
{
    return number >= 0 && number <= kept_bound && (bits[number / 8] & (1U << (number % 8))) != 0;
}

// T's step under way: the last kept, past the flushes it made.
Kept *last_of(int t)
{
    long k = kept_used - 1;
    while (k >= 0 && (kept[k].flush || kept[k].stale)) {
        k--;
    }
    return k >= 0 && kept[k].t == t ? &kept[k] : nullptr;
}

}  // namespace

void keep_step(int t, const Pending &done, long number)
{
    if (!wanted()) {
        return;
    }
    Kept *k = next_kept();
    if (k == nullptr) {
        return;
    }
    *k = {};
    k->number = number;
    k->t = t;
    k->op = done.op;
    k->object = done.object;
    k->mutex = done.op == Op::wait || done.op == Op::relock ? done.mutex : nullptr;
    k->code = done.code;
    k->size = done.size;
    k->until = done.op == Op::sleep ? done.deadline : -1;
    switch (done.op) {
    case Op::unlock:
        if (Link *l = link_of(done.object)) {
            l->last = number;
        }
        break;
    case Op::wait:
        if (Link *l = k->mutex != nullptr ? link_of(k->mutex) : nullptr) {
            l->last = number;  // the wait lets go of its mutex
        }
        break;
    case Op::lock:
    case Op::try_lock:
        if (Link *l = link_of(done.object)) {
            k->from = l->last;
        }
        break;
    case Op::relock:
        k->woken = true;
        k->from = the().woken_by[t];
        the().woken_by[t] = 0;
        break;
    default:
        break;
    }
}

void keep_access(int t, Op op, const void *address, unsigned size, bool has_read, std::uint64_t read, bool has_wrote,
                 std::uint64_t wrote, const void *code)
{
    Kept *k = wanted() ? last_of(t) : nullptr;
    if (k == nullptr || k->object != address) {
        return;
    }
    k->code = code;
    Link *l = link_of(address);
    // The store it reads, or 0: the value it had before the run's first.
    // Under store buffers a thread reads its own newest store to the place
    // while that waits in its buffer, and memory otherwise: the last store
    // to reach it, flushed (see keep_flushed) or made at once (an update,
    // a store the buffer does not take: see keep_stored_at_once).
    long own = buffering() ? buffered_step(t, address, size) : 0;
    if (op != Op::store && l != nullptr) {
        k->from = own > 0 ? own : own == 0 ? l->last : 0;
    }
    k->has_read = has_read;
    k->read = signed_of(read, size);
    k->has_wrote = has_wrote;
    k->wrote = signed_of(wrote, size);
    if (l != nullptr && (op == Op::update || (op == Op::store && !buffering()))) {
        l->last = k->number;
    }
}

void keep_stored_at_once(int t, const void *address)
{
    Kept *k = wanted() ? last_of(t) : nullptr;
    Link *l = k != nullptr && k->op == Op::store ? link_of(address) : nullptr;
    if (l != nullptr) {
        l->last = k->number;
    }
}

void keep_output(int t, long bytes)
{
    Kept *k = wanted() ? last_of(t) : nullptr;
    if (k != nullptr && k->op == Op::output && bytes >= 0) {
        k->has_wrote = true;
        k->wrote = bytes;
    }
}

void keep_flushed(int t, const void *address, unsigned size, long store, std::uint64_t value)
{
    if (!wanted()) {
        return;
    }
    if (Link *l = link_of(address)) {
        l->last = store;
    }
    Kept *k = next_kept();
    if (k == nullptr) {
        return;
    }
    *k = {};
    k->flush = true;
    k->number = step_doing();
    k->t = t;
    k->op = Op::store;
    k->object = address;
    k->size = size;
    k->from = store;
    k->has_wrote = true;
    k->wrote = signed_of(value, size);
}

void keep_settled(int t, const void *address, unsigned size, std::uint64_t value)
{
    Kept *k = wanted() ? last_of(t) : nullptr;
    if (k != nullptr && k->object == address && k->op == Op::store) {
        k->has_wrote = true;
        k->wrote = signed_of(value, size);
    }
}

void keep_choice(bool of_next)
{
    if (wanted()) {
        set_bit(the().chosen, step_doing() + (of_next ? 1 : 0));
    }
}

void keep_switch(bool preempted, bool spinning)
{
    if (wanted()) {
        long number = step_doing() + 1;  // the step of the thread that goes on
        if (preempted) {
            set_bit(the().preempted, number);
        }
        if (spinning) {
            set_bit(the().spinning, number);
        }
    }
}

void keep_lost(int t, const void *address, long wiped)
{
    Kept *k = wanted() ? last_of(t) : nullptr;
    if (k != nullptr && k->object == address && k->op == Op::store) {
        k->wiped = wiped;
    }
}

void keep_stale(int t, long store)
{
    Kept *k = wanted() ? next_kept() : nullptr;
    if (k != nullptr) {
        *k = {};
        k->stale = true;
        k->number = step_doing();
        k->t = t;
        k->from = store;
    }
}

void keep_failed(int t)
{
    Kept *k = wanted() ? last_of(t) : nullptr;
    if (k != nullptr) {
        k->failed = true;
        k->from = 0;
    }
}

void keep_woke(int woken)
{
    if (wanted() && woken >= 0 && woken < max_threads) {
        the().woken_by[woken] = step_doing();
    }
}

namespace {

// The value a semaphore call of T's found, as its step's read.
void found_value(int t, const void *sem, long value)
{
    Kept *k = last_of(t);
    if (k != nullptr && k->object == sem) {
        k->has_read = true;
        k->read = value;
    }
}

}  // namespace

void keep_posted(int t, const void *sem, long value_before)
{
    if (!wanted()) {
        return;
    }
    found_value(t, sem, value_before);
    Posts *p = posts_of(sem);
    if (p != nullptr && p->count < posts_kept) {
        p->steps[(p->first + p->count) % posts_kept] = step_doing();
        p->count++;
    }
}

void keep_took(int t, const void *sem, long value_before)
{
    if (!wanted()) {
        return;
    }
    found_value(t, sem, value_before);
    Posts *p = posts_of(sem);
    Kept *k = last_of(t);
    // Tokens are taken oldest first, and those of the semaphore's first
    // value are older than any post.
    if (p == nullptr || k == nullptr || p->count == 0 || value_before > p->count) {
        return;
    }
    k->from = p->steps[p->first];
    p->first = (p->first + 1) % posts_kept;
    p->count--;
}

// ---- writing it out --------------------------------------------------------

void record_waiting(int t, const Pending &next)
{
    if (stuck_count < max_threads) {
        const Object *m = next.op == Op::lock ? find_object(next.object) : nullptr;
        const void *woken_for = next.op == Op::relock && thread(t).woken ? next.mutex : nullptr;
        stuck[stuck_count++] = {t, next.op, next.object, next.code, woken_for, m != nullptr && m->owner == t};
    }
}

void record_crashed(int t)
{
    crashed_thread = t;
}

void record_held(const void *mutex, int owner, const void *code)
{
    if (held_count < held_kept) {
        held[held_count++] = {mutex, owner, code, thread(owner).finished};
    }
}

const char *op_word(Op op)
{
    switch (op) {
    case Op::start:
        return "start";
    case Op::create:
        return "create";
    case Op::join:
        return "join";
    case Op::exit:
        return "exit";
    case Op::end_process:
        return "end_process";
    case Op::lock:
        return "lock";
    case Op::unlock:
        return "unlock";
    case Op::wait:
        return "wait";
    case Op::relock:
        return "wake";
    case Op::signal:
        return "signal";
    case Op::broadcast:
        return "broadcast";
    case Op::sem_wait:
        return "sem_wait";
    case Op::sem_post:
        return "sem_post";
    case Op::sem_try:
        return "sem_trywait";
    case Op::try_lock:
        return "trylock";
    case Op::read_lock:
        return "read_lock";
    case Op::write_lock:
        return "write_lock";
    case Op::try_rw:
        return "try_rwlock";
    case Op::rw_unlock:
        return "rw_unlock";
    case Op::arrive:
        return "barrier_arrive";
    case Op::depart:
        return "barrier_depart";
    case Op::once:
        return "once";
    case Op::sleep:
        return "sleep";
    case Op::yield:
        return "yield";
    case Op::output:
        return "output";
    case Op::load:
        return "load";
    case Op::store:
        return "store";
    case Op::update:
        return "update";
    }
    return "?";
}

namespace {

const char *kind_word(Op op)
{
    switch (op) {
    case Op::lock:
    case Op::unlock:
    case Op::try_lock:
        return "mutex";
    case Op::wait:
    case Op::relock:
    case Op::signal:
    case Op::broadcast:
        return "condition";
    case Op::sem_wait:
    case Op::sem_post:
    case Op::sem_try:
        return "semaphore";
    case Op::read_lock:
    case Op::write_lock:
    case Op::try_rw:
    case Op::rw_unlock:
        return "rwlock";
    case Op::arrive:
    case Op::depart:
        return "barrier";
    case Op::once:
        return "once";
    case Op::load:
    case Op::store:
    case Op::update:
        return "data";
    case Op::output:
        return "output";
    case Op::join:
        return "thread";
    default:
        return nullptr;
    }
}

// TEXT as a JSON string, escaped by json-c where it needs it (the words of
// every run but a few need none, and each run made by the search then
// costs none of json-c's code).
void put_string(std::FILE *into, const char *text)
{
    const char *at = text;
    while (*at >= ' ' && *at <= '~' && *at != '"' && *at != '\\') {
        at++;
    }
    if (*at == '\0') {
        std::fprintf(into, "\"%s\"", text);
        return;
    }
    json_object *string = json_object_new_string(text);
    std::fputs(json_object_to_json_string_ext(string, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE), into);
    json_object_put(string);
}

void put_line(std::FILE *into, json_object *line)
{
    std::fputs(json_object_to_json_string_ext(line, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE), into);
    std::fputc('\n', into);
    json_object_put(line);
}

// A step's place as the fields of its line, looked up once for each place.
const char *place_fields(const void *code)
{
    if (code == nullptr) {
        return "";
    }
    auto start = static_cast<int>((reinterpret_cast<std::uintptr_t>(code) >> 2) % places_kept);
    Placed *slot = nullptr;
    for (int k = 0; k < places_kept && slot == nullptr; k++) {
        Placed &at = the().places[(start + k) % places_kept];
        if (at.code == code) {
            return at.text;
        }
        slot = at.code == nullptr ? &at : nullptr;
    }
    if (slot == nullptr) {
        return "";
    }
    SourcePlace found;
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *fields = open_memstream(&text, &size);
    if (fields != nullptr && source_place(code, found)) {
        if (found.line > 0) {
            std::fputs(",\"file\":", fields);
            put_string(fields, found.file);
            std::fprintf(fields, ",\"line\":%ld", found.line);
        }
        if (found.function[0] != '\0') {
            std::fputs(",\"function\":", fields);
            put_string(fields, found.function);
        }
    }
    if (fields != nullptr) {
        std::fclose(fields);
    }
    slot->code = code;
    std::snprintf(slot->text, sizeof slot->text, "%s", text != nullptr ? text : "");
    free(text);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's
    return slot->text;
}

// Objects and threads are declared on a line of their own before the first
// step that names them; a step names them by number.
int object_number(std::FILE *into, const void *address, Op op, unsigned size)
{
    const char *kind = kind_word(op);
    if (kind == nullptr || address == nullptr) {
        return 0;
    }
    for (int n = 0; n < the().declared_count; n++) {
        if (the().declared[n] == address) {
            return n + 1;
        }
    }
    if (the().declared_count == objects_kept) {
        return 0;
    }
    the().declared[the().declared_count++] = address;
    char name[128];
    if (op == Op::output) {
        std::snprintf(name, sizeof name, "standard output");
    } else if (kind[0] == 'd') {
        object_name(address, name, sizeof name, size);
    } else {
        Pending as{op, address};
        name_of_object(as, name, sizeof name);
    }
    json_object *line = json_object_new_object();
    json_object_object_add(line, "object", json_object_new_int(the().declared_count));
    json_object_object_add(line, "name", json_object_new_string(name));
    json_object_object_add(line, "kind", json_object_new_string(kind));
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    json_object_object_add(line, "address", json_object_new_string(text));
    put_line(into, line);
    return the().declared_count;
}

void declare_thread(std::FILE *into, int t)
{
    if (t < 0 || t >= max_threads || the().thread_declared[t]) {
        return;
    }
    the().thread_declared[t] = true;
    char name[96];
    thread_name(t, name, sizeof name);
    json_object *line = json_object_new_object();
    json_object_object_add(line, "thread", json_object_new_int(t));
    json_object_object_add(line, "name", json_object_new_string(name));
    put_line(into, line);
}

// A flush: the store, the place and the value that reached memory, and
// the step it came after.
void write_flush(std::FILE *into, const Kept &k)
{
    int place = object_number(into, k.object, Op::store, k.size);
    std::fprintf(into, "{\"flush\":%ld,\"thread\":%d,\"object\":%d,\"wrote\":%" PRId64 ",\"after\":%ld}\n", k.from, k.t,
                 place, k.wrote, k.number);
}

// The source line of a wait's place and the one above it, once for each
// place: what the story shows of a wait that returned without its
// condition. Read here, by the program itself, so that no tool reads a
// file the program names.
void write_source(std::FILE *into, const void *code)
{
    const void **texts = the().texts;
    if (code == nullptr || the().texts_count == places_kept ||
        std::find(texts, texts + the().texts_count, code) != texts + the().texts_count) {
        return;
    }
    texts[the().texts_count++] = code;
    SourcePlace found;
    char line[512];
    char above[512];
    long number = 0;
    long above_number = 0;
    if (!source_place(code, found) || found.line <= 0 || !source_text(code, 0, line, sizeof line, &number)) {
        return;
    }
    json_object *told = json_object_new_object();
    json_object_object_add(told, "source", json_object_new_string(found.file));
    json_object_object_add(told, "line", json_object_new_int64(number));
    json_object_object_add(told, "text", json_object_new_string(line));
    if (source_text(code, 1, above, sizeof above, &above_number)) {
        json_object_object_add(told, "above", json_object_new_string(above));
    }
    put_line(into, told);
}

void write_stale(std::FILE *into, const Kept &k)
{
    std::fprintf(into, "{\"stale\":%ld,\"thread\":%d,\"store\":%ld}\n", k.number, k.t, k.from);
}

void write_step(std::FILE *into, const Kept &k)
{
    if (k.flush) {
        write_flush(into, k);
        return;
    }
    if (k.stale) {
        write_stale(into, k);
        return;
    }
    declare_thread(into, k.t);
    if (k.op == Op::relock) {
        write_source(into, k.code);
    }
    int acted_on = object_number(into, k.object, k.op, k.size);
    int mutex = k.mutex != nullptr ? object_number(into, k.mutex, Op::lock, 0) : 0;
    std::fprintf(into, "{\"step\":%ld,\"thread\":%d,\"op\":\"%s\"", k.number, k.t, op_word(k.op));
    if (acted_on > 0) {
        std::fprintf(into, ",\"object\":%d", acted_on);
    }
    if (mutex > 0) {
        std::fprintf(into, ",\"mutex\":%d", mutex);
    }
    if (k.has_read) {
        std::fprintf(into, ",\"read\":%" PRId64, k.read);
    }
    if (k.has_wrote) {
        std::fprintf(into, ",\"wrote\":%" PRId64, k.wrote);
    }
    if (bit(the().chosen, k.number)) {
        std::fputs(",\"choice\":true", into);
    }
    if (bit(the().preempted, k.number)) {
        std::fputs(",\"preempted\":true", into);
    }
    if (bit(the().spinning, k.number)) {
        std::fputs(",\"spinning\":true", into);
    }
    if (k.until >= 0) {
        std::fprintf(into, ",\"until\":%lld", k.until);
    }
    if (k.wiped > 0) {
        std::fprintf(into, ",\"wiped\":%ld", k.wiped);
    }
    if (k.failed) {
        std::fputs(",\"failed\":true", into);
    } else if (k.from > 0) {
        std::fprintf(into, ",\"from\":%ld", k.from);
    } else if (k.woken) {
        std::fputs(",\"spurious\":true", into);
    }
    std::fputs(place_fields(k.code), into);
    std::fputs("}\n", into);
}

json_object *place_object(json_object *into, const void *code)
{
    SourcePlace found;
    if (code != nullptr && source_place(code, found)) {
        if (found.line > 0) {
            json_object_object_add(into, "file", json_object_new_string(found.file));
            json_object_object_add(into, "line", json_object_new_int64(found.line));
        }
        if (found.function[0] != '\0') {
            json_object_object_add(into, "function", json_object_new_string(found.function));
        }
    }
    return into;
}

// A field of the header or the end: its key, and its value as the
// caller writes it.
void put_key(std::FILE *into, const char *key, bool first = false)
{
    std::fprintf(into, first ? "{\"%s\":" : ",\"%s\":", key);
}

void put_number(std::FILE *into, const char *key, long value)
{
    put_key(into, key);
    std::fprintf(into, "%ld", value);
}

void put_text(std::FILE *into, const char *key, const char *text)
{
    put_key(into, key);
    put_string(into, text);
}

void put_json(std::FILE *into, const char *key, json_object *value)
{
    put_key(into, key);
    std::fputs(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE), into);
    json_object_put(value);
}

void write_header(std::FILE *into)
{
    put_key(into, suite::record::record, true);
    put_string(into, "synchro-run");
    put_number(into, suite::record::version, record_version);
    put_text(into, suite::record::program, program_invocation_short_name);
    char policy[128];
    policy_words(policy, sizeof policy);
    put_text(into, suite::record::policy, policy);
    put_text(into, suite::record::memory, settings().tso ? "tso" : "sc");
    // Digits, dots and x: nothing in it to escape.
    put_key(into, suite::record::schedule);
    std::fputc('"', into);
    write_schedule(into);
    std::fputs("\"}\n", into);
}

// An object of the end that names thread T: its number, its name.
json_object *thread_fields(int t)
{
    json_object *one = json_object_new_object();
    char who[96];
    thread_name(t, who, sizeof who);
    json_object_object_add(one, "thread", json_object_new_int(t));
    json_object_object_add(one, "name", json_object_new_string(who));
    return one;
}

json_object *lost_updates_array()
{
    json_object *all = json_object_new_array();
    constexpr int told = 8;
    LostFacts facts[told];
    int count = story_lost_facts(facts, told);
    for (int k = 0; k < count; k++) {
        const LostFacts &f = facts[k];
        json_object *one = thread_fields(f.thread);
        char what[128];
        object_name(f.address, what, sizeof what, f.size);
        json_object_object_add(one, "object", json_object_new_string(what));
        json_object_object_add(one, "load_step", json_object_new_int64(f.loaded_step));
        json_object_object_add(one, "read", json_object_new_int64(f.loaded));
        json_object_object_add(one, "load", place_object(json_object_new_object(), f.loaded_code));
        json_object_object_add(one, "store_step", json_object_new_int64(f.stored_step));
        json_object_object_add(one, "wrote", json_object_new_int64(f.stored));
        json_object_object_add(one, "store", place_object(json_object_new_object(), f.stored_code));
        json_object_object_add(one, "wiped", json_object_new_int64(f.wiped));
        char who[96];
        if (f.out_step >= 0) {
            json_object_object_add(one, "out_step", json_object_new_int64(f.out_step));
            json_object_object_add(one, "out_to", json_object_new_int(f.out_to));
            thread_name(f.out_to, who, sizeof who);
            json_object_object_add(one, "out_to_name", json_object_new_string(who));
        }
        json_object_object_add(one, "other", json_object_new_int(f.other));
        thread_name(f.other, who, sizeof who);
        json_object_object_add(one, "other_name", json_object_new_string(who));
        json_object_object_add(one, "other_value", json_object_new_int64(f.other_value));
        json_object_array_add(all, one);
    }
    return all;
}

json_object *waiting_array()
{
    json_object *waiting = json_object_new_array();
    for (int k = 0; k < stuck_count; k++) {
        const Stuck &s = stuck[k];
        json_object *one = thread_fields(s.t);
        char what[128];
        Pending as{s.op, s.object};
        name_of_object(as, what, sizeof what);
        // A condition wait that waits to be woken is still the wait.
        json_object_object_add(one, "op", json_object_new_string(op_word(s.op == Op::relock ? Op::wait : s.op)));
        json_object_object_add(one, "object", json_object_new_string(what));
        const char *kind = kind_word(s.op);
        json_object_object_add(one, "kind", json_object_new_string(kind != nullptr ? kind : "other"));
        if (s.mutex != nullptr) {
            object_name(s.mutex, what, sizeof what, sizeof(pthread_mutex_t));
            json_object_object_add(one, "woken", json_object_new_boolean(1));
            json_object_object_add(one, "mutex", json_object_new_string(what));
        }
        if (s.holds_it) {
            json_object_object_add(one, "holds_it", json_object_new_boolean(1));
        }
        json_object_array_add(waiting, place_object(one, s.code));
    }
    return waiting;
}

// Each thread not ended, and the call it was about to make when the run
// ended: what a story says it was about to do when it last gave way.
json_object *pending_array()
{
    json_object *all = json_object_new_array();
    for (int t = 0; t < threads_used(); t++) {
        const Thread &each = thread(t);
        if (!each.live) {
            continue;
        }
        json_object *one = thread_fields(t);
        json_object_object_add(one, "op", json_object_new_string(op_word(each.next.op)));
        if (kind_word(each.next.op) != nullptr && each.next.object != nullptr) {
            char what[128];
            name_of_object(each.next, what, sizeof what);
            json_object_object_add(one, "object", json_object_new_string(what));
        }
        if (each.next.op == Op::sleep && each.next.deadline >= 0) {
            json_object_object_add(one, "until", json_object_new_int64(each.next.deadline));
        }
        json_object_array_add(all, one);
    }
    return all;
}

// What the objects the threads wait on saw, for the deadlock's report
// (WAITED), or the conditions signalled that nobody waited on.
json_object *objects_array(bool waited)
{
    static ObjectFacts facts[64];
    int count = waited ? history_waited(facts, 64) : history_unwaited(facts, 64);
    json_object *all = json_object_new_array();
    for (int k = 0; k < count; k++) {
        const ObjectFacts &f = facts[k];
        json_object *one = json_object_new_object();
        char what[128];
        object_name(f.object, what, sizeof what, f.semaphore ? sizeof(sem_t) : sizeof(pthread_cond_t));
        json_object_object_add(one, "object", json_object_new_string(what));
        json_object_object_add(one, "kind", json_object_new_string(f.semaphore ? "semaphore" : "condition"));
        if (f.counted) {
            json_object_object_add(one, "value", json_object_new_int64(f.value));
        }
        json_object_object_add(one, "unheard", json_object_new_int64(f.unheard));
        json_object *acts = json_object_new_array();
        for (int a = 0; a < f.acts; a++) {
            const ActFacts &act = f.act[a];
            json_object *made = thread_fields(act.t);
            json_object_object_add(made, "op", json_object_new_string(op_word(act.op)));
            json_object_object_add(made, "count", json_object_new_int64(act.count));
            if (act.stuck) {
                json_object_object_add(made, "stuck", json_object_new_boolean(1));
            }
            json_object_array_add(acts, place_object(made, act.code));
        }
        json_object_object_add(one, "acts", acts);
        json_object_array_add(all, one);
    }
    return all;
}

json_object *held_array()
{
    json_object *holding = json_object_new_array();
    for (int k = 0; k < held_count; k++) {
        const Held &h = held[k];
        json_object *one = thread_fields(h.owner);
        char what[128];
        object_name(h.mutex, what, sizeof what, sizeof(pthread_mutex_t));
        json_object_object_add(one, "mutex", json_object_new_string(what));
        if (h.ended) {
            json_object_object_add(one, "ended", json_object_new_boolean(1));
        }
        json_object_array_add(holding, place_object(one, h.code));
    }
    return holding;
}

void write_end(std::FILE *into, const char *end, const char *why, const RunCalls &calls)
{
    put_key(into, suite::record::end, true);
    put_string(into, end);
    if (why[0] != '\0') {
        put_text(into, suite::record::why, why);
    }
    bool by_one = false;
    long shortfall = lost_shortfall(by_one);
    put_number(into, suite::record::steps, steps());
    put_number(into, suite::record::handovers, handovers_so_far());
    put_number(into, suite::record::accesses, accesses_seen());
    // The search's count of preemptions: the switches from a thread that
    // could have gone on, and the flushes put before one.
    put_number(into, suite::record::preemptions, preemptions_made() + flush_preemptions());
    put_number(into, suite::record::flushes_first, flush_preemptions());
    if (crashed_thread >= 0) {
        put_number(into, suite::record::crashed, crashed_thread);
    }
    put_number(into, suite::record::lost, lost_updates());
    put_number(into, suite::record::wiped, wiped_stores());
    put_number(into, suite::record::shortfall, shortfall);
    put_key(into, suite::record::increments);
    std::fputs(by_one ? "true" : "false", into);
    put_number(into, suite::record::made, calls.made);
    put_number(into, suite::record::locks, calls.locks);
    put_number(into, suite::record::waits, calls.waits);
    put_number(into, suite::record::signals, calls.signals);
    put_number(into, suite::record::sem_waits, calls.sem_waits);
    put_number(into, suite::record::sem_posts, calls.sem_posts);
    if (lost_updates() > 0) {
        put_json(into, suite::record::lost_updates, lost_updates_array());
    }
    if (std::strcmp(end, "deadlock") == 0) {
        put_json(into, suite::record::waiting, waiting_array());
        put_json(into, suite::record::held, held_array());
        put_json(into, suite::record::waited, objects_array(true));
        put_json(into, suite::record::unwaited, objects_array(false));
    }
    if (std::strcmp(end, "finished") != 0) {
        put_json(into, suite::record::pending, pending_array());
    }
    if (kept_over > 0) {
        put_number(into, suite::record::steps_left_out, kept_over);
    }
    std::fputs("}\n", into);
}

}  // namespace

void record_write(const char *end, const char *why, const RunCalls &calls)
{
    const Settings &s = settings();
    if (s.record == nullptr || *s.record == '\0') {
        return;
    }
    // A temporary file beside it, then renamed: a reader never sees half a
    // record, and a link standing at its path is replaced, not followed.
    // The search's own runs write theirs in its private folder, at once.
    char path[700];
    std::snprintf(path, sizeof path, "%.600s.XXXXXX", s.record);
    bool direct = exploring();
    int fd = direct ? open(s.record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600) : mkstemp(path);
    std::FILE *file = fd < 0 ? nullptr : fdopen(fd, "w");
    if (file == nullptr) {
        return;
    }
    write_header(file);
    for (long k = 0; k < kept_used; k++) {
        write_step(file, kept[k]);
    }
    write_end(file, end, why, calls);
    if (direct) {
        std::fclose(file);
    } else if (std::fclose(file) == 0) {
        rename(path, s.record);
    } else {
        unlink(path);
    }
}

}  // namespace synchro
