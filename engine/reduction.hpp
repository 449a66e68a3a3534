// The explorer's reduction: one run for each trace, in place of one for
// each schedule. Two schedules that differ only in the order of steps that
// commute (on different places, loads of a place between the same two
// stores) are one trace; a run's record tells each step's thread and the
// places it reads and writes, and from them which pairs of its steps are
// in a race: dependent, of two threads, with nothing between them that
// orders them (a jump of the clock, which comes only when nobody can go
// on, orders every step before it before each thread's next step). For
// each race the tree of decisions gets one branch more, at the state
// before the first step of the pair, for a thread that can begin the
// other order there (a source set); a thread whose next step commutes
// with everything done since it was explored from an earlier state
// sleeps, and is not explored again (a sleep set). No branch is added
// where a thread that can begin the other order is taken, asked for or
// asleep there already, and each branch carries the threads asleep
// where it begins, for its run to pass over where it may.
//
// With a bound on preemptions, a branch that would pass it is also tried
// at the start of the run of steps the first step of the race belongs to,
// where the switch costs no more than the one made there, and a race that
// comes right after steps of its thread that touch nothing is branched
// before them; sleep sets are left out, as they do not combine with a
// bound.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "explored.hpp"

namespace reduction {

// What a run told the explorer (see explored.hpp), read whole.
struct Record {
    explored::Header header{};
    std::vector<explored::Decision> decisions;
    std::vector<int> options;
    std::vector<explored::Step> steps;  // the steps alone
    std::vector<int> made;              // for each step, the thread it made, or -1
    std::vector<explored::Touch> touches;
    std::vector<size_t> jumps;  // for each jump of the clock, the steps before it

    std::span<const int> options_of(const explored::Decision &d) const
    {
        return {options.data() + d.first, static_cast<size_t>(d.count)};
    }
};

// The record beside the run's record at PATH (PATH.run); an empty one
// when there is none.
Record read_record(const std::string &path);

// Whether taking OPTION at decision X is a preemption: the thread at the
// decision could go on and did not give way; a flush of a store buffer
// counts as one.
bool is_preemption(const Record &record, size_t x, int option);

// The trace of the run RECORD tells, as a number: the same for two runs
// whose steps differ only in the order of steps that commute. For each
// place, the steps that wrote it in order, and the steps that read it
// between two writes in any order, each step named by its thread and its
// count among that thread's steps that touched anything. A spin's idle
// turns touch nothing, and its turns that came round and its first turn
// (kind f) are left out, as the reduction leaves out their races; a spin
// over two places can still tell two runs of one trace apart by its
// visible loads.
std::uint64_t trace_of(const Record &record);

// A thread asleep where a run branches (no bound only): explored from
// there or before, it need not go on until a step that does not commute
// with NEXT, the places its next step touches, wakes it.
struct Sleeper {
    int thread = 0;
    std::vector<explored::Touch> next;
};

// A run to make, found in a run: its decisions up to DECISION, then
// OPTION there, at a cost of COST preemptions, with the threads ASLEEP
// there.
struct Branch {
    long decision = 0;
    int option = 0;
    long cost = 0;
    std::vector<Sleeper> asleep;
};

class Tree {
public:
    // BOUND: the most preemptions, -1 for none.
    explicit Tree(long bound);
    // The first run: 0.
    int root();
    // A run that branches from run PARENT at its decision DECISION: its
    // number.
    int child(int parent, long decision);
    // The record of run RUN: the runs it finds to make, each once. BEYOND
    // is set when one was left out for passing the bound.
    std::vector<Branch> add(int run, const Record &record, bool &beyond);

private:
    // Each run's own decisions are those from FROM on; those before are
    // its parent's, and so on up to the first run.
    struct Run {
        int parent = -1;
        long from = 0;
    };
    // A decision where more than the first run's choice was asked for:
    // that choice, then the others in the order they were asked for.
    struct Node {
        int first = 0;
        std::vector<int> asked;
    };

    // One run's record laid over the tree: where it sleeps, its races,
    // the branches they ask for.
    class Walk;

    long bound_;
    std::vector<Run> runs_;
    std::unordered_map<std::uint64_t, Node> nodes_;
};

}  // namespace reduction
