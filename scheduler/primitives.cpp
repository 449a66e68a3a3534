// The list of primitives, and each operation's description found at once
// by the operation: the model asks at every point.

#include <cstdlib>

#include "primitive.hpp"

namespace synchro {

namespace {

const Primitive *const primitives[] = {
    &thread_primitive,  &mutex_primitive, &condition_primitive, &semaphore_primitive, &rwlock_primitive,
    &barrier_primitive, &once_primitive,  &output_primitive,    &clock_primitive,     &access_primitive,
};

constexpr int operation_count = static_cast<int>(Op::update) + 1;
Operation table[operation_count];

// Filled while the process has a single thread, before the model starts;
// an operation no primitive describes is a fault of the library itself.
[[gnu::constructor]] void fill_table()
{
    bool described[operation_count] = {};
    for (const Primitive *each : primitives) {
        for (std::size_t k = 0; k < each->count; k++) {
            const Operation &o = each->operations[k];
            table[static_cast<int>(o.op)] = o;
            described[static_cast<int>(o.op)] = true;
        }
    }
    for (bool is : described) {
        if (!is) {
            std::abort();
        }
    }
}

}  // namespace

const Operation &operation(Op op)
{
    return table[static_cast<int>(op)];
}

void name_of_object(const Pending &next, char *into, std::size_t room)
{
    if (next.op == Op::join) {
        thread_name(static_cast<int>(static_cast<const Thread *>(next.object) - &thread(0)), into, room);
    } else if (next.object != nullptr) {
        object_name(next.object, into, room, operation(next.op).element != 0 ? operation(next.op).element : next.size);
    } else if (room > 0) {
        *into = '\0';
    }
}

}  // namespace synchro
