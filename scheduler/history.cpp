// What each synchronisation object saw in the run: who waited on it,
// signalled or posted it, locked it, and at which line of the program. A
// deadlock's report tells it for the objects the threads wait on, so that
// what nobody does shows: a semaphore nobody posted, a condition that only
// its own waiter signals, a signal given to a condition nobody waits on.

#include <semaphore.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "primitive.hpp"
#include "scheduler.hpp"

namespace synchro {

namespace {

// One kind of call by one thread at one place, and how often.
struct Act {
    Op op = Op::start;
    int t = -1;
    const void *code = nullptr;
    long count = 0;
    long last_step = 0;
};

constexpr int acts_kept = 16;

struct Seen {
    const void *object = nullptr;
    Act acts[acts_kept];
    int used = 0;
    long unheard = 0;        // signals and broadcasts that found nobody waiting
    bool condition = false;  // a condition variable's (waited on, or signalled)
};

// Looked up by address, open addressing; what does not fit is not told.
constexpr int seen_kept = 1024;
Seen seen[seen_kept];

Seen *seen_of(const void *object, bool make)
{
    auto start = static_cast<int>((reinterpret_cast<std::uintptr_t>(object) >> 3) % seen_kept);
    for (int k = 0; k < seen_kept; k++) {
        Seen &at = seen[(start + k) % seen_kept];
        if (at.object == object) {
            return &at;
        }
        if (at.object == nullptr) {
            if (!make) {
                return nullptr;
            }
            at.object = object;
            return &at;
        }
    }
    return nullptr;
}

// The calls worth telling, and the one each counts as.
bool noted(Op op)
{
    switch (op) {
    case Op::lock:
    case Op::try_lock:
    case Op::wait:
    case Op::signal:
    case Op::broadcast:
    case Op::sem_wait:
    case Op::sem_try:
    case Op::sem_post:
    case Op::read_lock:
    case Op::write_lock:
    case Op::arrive:
        return true;
    default:
        return false;
    }
}

bool is_signal(Op op)
{
    return op == Op::signal || op == Op::broadcast;
}

bool is_post(Op op)
{
    return op == Op::sem_post;
}

bool is_wait(Op op)
{
    return op == Op::wait;
}

bool is_take(Op op)
{
    return op == Op::sem_wait || op == Op::sem_try;
}

// Whether thread T is stuck at that very call now: its wait was noted,
// and never done.
bool stuck_there(const Act &act, const void *object)
{
    const Thread &each = thread(act.t);
    Op waiting = act.op == Op::wait ? Op::relock : act.op;
    return each.live && each.next.op == waiting && each.next.object == object && each.next.code == act.code;
}

// How many times the acts of SEEN that PICK keeps were made, less those
// still under way when LESS_STUCK.
template <typename Pick>
long times(const Seen &s, Pick pick, bool less_stuck)
{
    long total = 0;
    for (int k = 0; k < s.used; k++) {
        if (pick(s.acts[k].op)) {
            total += s.acts[k].count - (less_stuck && stuck_there(s.acts[k], s.object) ? 1 : 0);
        }
    }
    return total;
}

// "prod at stockroom.cpp:52 and cons at stockroom.cpp:66": the acts PICK
// keeps, each thread and place once; with LESS_STUCK, none that is only
// the wait under way.
template <typename Pick>
void tell_who(std::FILE *into, const Seen &s, Pick pick, bool less_stuck)
{
    const Act *told[acts_kept];
    int count = 0;
    for (int k = 0; k < s.used; k++) {
        const Act &act = s.acts[k];
        if (!pick(act.op) || (less_stuck && act.count == 1 && stuck_there(act, s.object))) {
            continue;
        }
        bool again = std::any_of(told, told + count,
                                 [&](const Act *before) { return before->t == act.t && before->code == act.code; });
        if (!again) {
            told[count++] = &act;
        }
    }
    for (int k = 0; k < count; k++) {
        char who[96];
        char place[112];
        thread_name(told[k]->t, who, sizeof who);
        code_place(told[k]->code, place, sizeof place);
        const char *between = k == 0 ? "" : k == count - 1 ? " and " : ", ";
        std::fprintf(into, "%s%s%s%s", between, who, place[0] != '\0' ? " " : "", place);
    }
}

const char *times_words(long n, char *into, std::size_t room)
{
    if (n == 1) {
        std::snprintf(into, room, "once");
    } else {
        std::snprintf(into, room, "%ld times", n);
    }
    return into;
}

void tell_semaphore(std::FILE *into, const Seen &s)
{
    char name[96];
    char words[32];
    object_name(s.object, name, sizeof name, sizeof(sem_t));
    const Object *sem = find_object(s.object);
    std::fprintf(into, "  semaphore %s", name);
    if (sem != nullptr && sem->counted) {
        std::fprintf(into, ", now %ld", sem->value);
    }
    long posts = times(s, is_post, false);
    if (posts == 0) {
        std::fprintf(into, ": nobody posted it in this run\n");
        return;
    }
    std::fprintf(into, ": posted %s, by ", times_words(posts, words, sizeof words));
    tell_who(into, s, is_post, false);
    long takes = times(s, is_take, true);
    if (takes > 0) {
        std::fprintf(into, "; taken %s, by ", times_words(takes, words, sizeof words));
        tell_who(into, s, is_take, true);
    }
    std::fputc('\n', into);
}

void tell_condition(std::FILE *into, const Seen &s)
{
    char name[96];
    char words[32];
    object_name(s.object, name, sizeof name, sizeof(pthread_cond_t));
    std::fprintf(into, "  condition %s: waited on by ", name);
    tell_who(into, s, is_wait, false);
    long signals = times(s, is_signal, false);
    if (signals == 0) {
        std::fprintf(into, "; nobody signalled it in this run\n");
        return;
    }
    std::fprintf(into, "; signalled %s", times_words(signals, words, sizeof words));
    if (s.unheard > 0) {
        std::fprintf(into, " (%ld while nobody waited)", s.unheard);
    }
    std::fprintf(into, ", by ");
    tell_who(into, s, is_signal, false);
    std::fputc('\n', into);
}

// A condition signalled that nobody ever waited on: often the one meant
// for the threads that wait on another.
void tell_unwaited(std::FILE *into, const Seen &s)
{
    char name[96];
    char words[32];
    object_name(s.object, name, sizeof name, sizeof(pthread_cond_t));
    long signals = times(s, is_signal, false);
    std::fprintf(into, "  condition %s: signalled %s, by ", name, times_words(signals, words, sizeof words));
    tell_who(into, s, is_signal, false);
    std::fprintf(into, ", and nobody ever waited on it\n");
}

// The object thread T waits on at the deadlock, if it is one told here.
const void *waited_object(int t)
{
    const Pending &next = thread(t).next;
    switch (next.op) {
    case Op::sem_wait:
        return next.object;
    case Op::relock:
        return thread(t).woken ? nullptr : next.object;  // woken, it waits for the mutex
    default:
        return nullptr;
    }
}

}  // namespace

void history_note(int t, const Pending &next)
{
    if (!noted(next.op)) {
        return;
    }
    Seen *s = seen_of(next.object, true);
    if (s == nullptr) {
        return;
    }
    Act *act = std::find_if(s->acts, s->acts + s->used,
                            [&](const Act &a) { return a.op == next.op && a.t == t && a.code == next.code; });
    if (act == s->acts + s->used) {
        if (s->used == acts_kept) {
            return;
        }
        *act = {next.op, t, next.code, 0, 0};
        s->used++;
    }
    act->count++;
    act->last_step = step_doing() + 1;  // a call about to be made
    s->condition = s->condition || next.op == Op::wait || is_signal(next.op);
}

void history_unheard(const void *cond)
{
    Seen *s = seen_of(cond, true);
    if (s != nullptr) {
        s->unheard++;
    }
}

const void *history_locked_at(const void *mutex)
{
    const Seen *s = seen_of(mutex, false);
    const Object *m = find_object(mutex);
    if (s == nullptr || m == nullptr || m->owner < 0) {
        return nullptr;
    }
    const Act *last = nullptr;
    for (int k = 0; k < s->used; k++) {
        const Act &act = s->acts[k];
        // Not the lock it waits at now, unless it locked there before.
        bool made = act.count > (stuck_there(act, mutex) ? 1 : 0);
        if ((act.op == Op::lock || act.op == Op::try_lock) && act.t == m->owner && made &&
            (last == nullptr || act.last_step > last->last_step)) {
            last = &act;
        }
    }
    return last == nullptr ? nullptr : last->code;
}

void history_tell(std::FILE *into)
{
    const void *told[max_threads];
    int count = 0;
    bool on_condition = false;
    for (int t = 0; t < threads_used(); t++) {
        const void *waited = thread(t).live ? waited_object(t) : nullptr;
        if (waited == nullptr || std::find(told, told + count, waited) != told + count) {
            continue;
        }
        const Seen *s = seen_of(waited, false);
        if (s == nullptr) {
            continue;
        }
        told[count++] = waited;
        if (thread(t).next.op == Op::sem_wait) {
            tell_semaphore(into, *s);
        } else {
            tell_condition(into, *s);
            on_condition = true;
        }
    }
    if (!on_condition) {
        return;
    }
    for (const Seen &s : seen) {
        if (s.condition && times(s, is_wait, false) == 0) {
            tell_unwaited(into, s);
        }
    }
}

}  // namespace synchro
