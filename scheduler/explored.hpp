// What a run the explorer asked for tells it, besides its record: every
// decision it made and every step it took, as plain arrays in a file of
// their own (ID.run beside ID.rec), written by the scheduler at the run's
// end and read whole by the explorer. Both sides are built from this one
// description of the layout.
#pragma once

#include <cstdint>

namespace explored {

// The mixing both sides hash with.
inline std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 33U;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33U;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33U;
    return x;
}

struct Header {
    std::uint32_t decisions;
    std::uint32_t options;
    std::uint32_t steps;
    std::uint32_t touches;
    std::uint64_t final_state;  // the fingerprint where the run ended
    std::uint32_t truncated;    // 1: the run was too long to record whole
    std::uint32_t unused;
};

// A choice between two or more: its kind (t: who goes on; w: which waiter
// a signal wakes; s: a spurious wake-up or not), the thread at it, whether
// that thread gave way, what was chosen, its options (COUNT of them from
// FIRST in the options), and the fingerprint of where the run stood.
struct Decision {
    char kind;
    bool voluntary;
    std::int16_t me;
    std::int32_t chosen;
    std::int32_t first;
    std::int32_t count;
    std::uint64_t state;
};

// A step: its thread, the decisions made before it, and what it touched
// (FIRST to END in the touches). KIND: a, it takes what another releases
// (a lock, a semaphore's wait, a join, the wait at a barrier, a
// condition's wake-up); r, it releases; w, a spin's load that sees the
// one store made to its place since the thread last loaded it, or a
// store before which it would have made a turn like one that came round
// (before that store it would have been one more turn of the spin); f,
// that last load, the spin's first turn (after that store it would have
// been the spin's end: the same trace), or a load made again at the same
// code by a spin that came round (a store after it, the load made again
// sees, or a later one); o, anything else; m, no step: the step before
// made the thread THREAD; c, no step: nobody could go on, and the clock
// jumped to the next wake-up.
struct Step {
    char kind;
    char unused;
    std::int16_t thread;
    std::int32_t decisions;
    std::int32_t first;
    std::int32_t end;
};

// A place a step touched. WRITES: 0, it reads it; 1, it writes it; 2, a
// blind store set the whole place to VALUE (one by a thread that had not
// loaded the place since its last store: in no order could it lose an
// update).
struct Touch {
    std::uint64_t place;
    std::uint32_t writes;
    std::uint32_t value;
};

// Whether two touches keep their order in every run of a trace: one place,
// and one of them writes it, unless both set it to the same value. Two
// such stores leave the same memory in either order, and what the run
// tells of them is the same: neither loses an update.
inline bool conflict(const Touch &one, const Touch &other)
{
    return one.place == other.place && (one.writes != 0 || other.writes != 0) &&
           !(one.writes == 2 && other.writes == 2 && one.value == other.value);
}

}  // namespace explored
