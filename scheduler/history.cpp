// What each synchronisation object saw in the run: who waited on it,
// signalled or posted it, locked it, and at which line of the program. A
// deadlock's record gives it for the objects the threads wait on, so that
// its report can show what nobody does: a semaphore nobody posted, a
// condition that only its own waiter signals, a signal given to a
// condition nobody waits on.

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

constexpr int acts_kept = history_acts;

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

// Whether thread T is stuck at that very call now: its wait was noted,
// and never done.
bool stuck_there(const Act &act, const void *object)
{
    const Thread &each = thread(act.t);
    Op waiting = act.op == Op::wait ? Op::relock : act.op;
    return each.live && each.next.op == waiting && each.next.object == object && each.next.code == act.code;
}

// What SEEN saw, as facts for the record.
ObjectFacts facts_of(const Seen &s, bool semaphore)
{
    ObjectFacts f;
    f.object = s.object;
    f.semaphore = semaphore;
    const Object *sem = semaphore ? find_object(s.object) : nullptr;
    f.counted = sem != nullptr && sem->counted;
    f.value = f.counted ? sem->value : 0;
    f.unheard = s.unheard;
    f.acts = s.used;
    for (int k = 0; k < s.used; k++) {
        const Act &a = s.acts[k];
        f.act[k] = {a.op, a.t, a.code, a.count, stuck_there(a, s.object)};
    }
    return f;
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

int history_waited(ObjectFacts *into, int room)
{
    const void *told[max_threads];
    int count = 0;
    for (int t = 0; t < threads_used() && count < room; t++) {
        const void *waited = thread(t).live ? waited_object(t) : nullptr;
        if (waited == nullptr || std::find(told, told + count, waited) != told + count) {
            continue;
        }
        const Seen *s = seen_of(waited, false);
        if (s == nullptr) {
            continue;
        }
        told[count] = waited;
        into[count++] = facts_of(*s, thread(t).next.op == Op::sem_wait);
    }
    return count;
}

int history_unwaited(ObjectFacts *into, int room)
{
    int count = 0;
    for (const Seen &s : seen) {
        bool waited = std::any_of(s.acts, s.acts + s.used, [](const Act &a) { return a.op == Op::wait; });
        if (s.condition && !waited && count < room) {
            into[count++] = facts_of(s, false);
        }
    }
    return count;
}

}  // namespace synchro
