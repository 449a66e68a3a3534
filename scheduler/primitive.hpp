// What the model asks of each primitive about the operations it makes. A
// primitive's file (mutex.cpp, condition.cpp, semaphore.cpp, rwlock.cpp,
// barrier.cpp, once.cpp, thread.cpp, output.cpp; the clock's and the
// accesses' in clock.cpp and access.cpp) holds the calls it takes over
// and, for each of its operations, these: the rule for when a thread
// about to make it may go on, the deadlock report's words for a thread
// stuck at it, and the story's words for what a thread is about to do.
// The list in primitives.cpp puts them together: a new primitive is a new
// file and one line there.
#pragma once

#include <cstddef>
#include <cstdio>

#include "scheduler.hpp"

namespace synchro {

struct Operation {
    Op op = Op::start;
    // The size of one object it acts on, to name an object in an array;
    // 0 for the size the point gives (an access's).
    std::size_t element = 0;
    // Whether thread T, about to make NEXT, may go on; EXPIRED, its
    // deadline on the virtual clock has come. nullptr: it always may.
    bool (*may_go_on)(int t, const Pending &next, bool expired) = nullptr;
};

struct Primitive {
    const char *name;
    const Operation *operations;
    std::size_t count;
};

// The primitives, each in its own file. (A spin lock, in spin.cpp, is
// modelled as a mutex, with the mutex's operations.)
extern const Primitive thread_primitive;
extern const Primitive mutex_primitive;
extern const Primitive condition_primitive;
extern const Primitive semaphore_primitive;
extern const Primitive rwlock_primitive;
extern const Primitive barrier_primitive;
extern const Primitive once_primitive;
extern const Primitive output_primitive;
extern const Primitive clock_primitive;
extern const Primitive access_primitive;

// The description of one operation (primitives.cpp).
const Operation &operation(Op op);

template <std::size_t N>
constexpr Primitive primitive(const char *name, const Operation (&operations)[N])
{
    return {name, operations, N};
}

// The name of the object NEXT acts on, as the program calls it.
void name_of_object(const Pending &next, char *into, std::size_t room);

// Shared by the primitives' files: a timed call's deadline on the virtual
// clock (clock.cpp), and whether thread T may take a mutex now (mutex.cpp).
long long timeout_of(const struct timespec *absolute);
bool may_lock(int t, const void *mutex);

}  // namespace synchro
