#!/bin/sh
# Runs every program of the suite, each after a heading, then sums up what
# the runs showed, read from their own traces. Where a phenomenon depends
# on the scheduler (a full and an empty buffer, lost increments), the
# program runs again until a run shows it, within a bound, and the summary
# says how many runs that took; a phenomenon that did not appear is
# reported as missing, never claimed.
# Usage: demo.sh BINDIR SCRATCHDIR
#   BINDIR      the folder that holds the built programs
#   SCRATCHDIR  a folder for the traces and the named pipe, made if
#               missing; the pipe "fichtub" is left there, as the programs
#               leave it
#
# Exit status: 0 every program ran and the summary was written; a
# program's own status when it failed; 2 wrong use.
#
# Example (what the demo preset runs):
#   tools/demo.sh build/bin build/demo
set -eu

case ${1:-} in
-h | --help)
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
esac
[ $# -eq 2 ] || { echo "usage: demo.sh BINDIR SCRATCHDIR" >&2; exit 2; }
bin=$1
scratch=$2
mkdir -p "$scratch"
summary=$scratch/summary
: >"$summary"

# Runs one program into FILE. Descriptors the build tool may have left open
# go first, so that the programs see what a shell gives them: 0, 1 and 2.
run() {
    "$bin/$1" >"$2" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
}

heading() {
    printf '\n==== %s: %s\n' "$1" "$2"
}

# What a run of PROGRAM, its trace in FILE, showed, as its rules sum it up
# (engine/rules/).
sums_up() {
    "$bin/../engine/summary" "$1" "$2"
}

# Runs one program with its trace kept in SCRATCHDIR/NAME.out, then shows it.
show() {
    heading "$1" "$2"
    run "$1" "$scratch/$1.out"
    cat "$scratch/$1.out"
}

# The bound on repeated runs of one program: at most this many runs, and
# no new run once this many milliseconds have passed.
max_runs=200
max_ms=1500
now_ms() {
    echo $(($(date +%s%N) / 1000000))
}

# Runs NAME until VERDICT (a command given the trace) accepts a run, or the
# bound is reached; the last run's trace is kept in SCRATCHDIR/NAME.out.
# Sets `tries`, and `found` to yes or no.
repeat_until() {
    name=$1 verdict=$2
    tries=0 found=no
    began=$(now_ms)
    while [ $tries -lt $max_runs ] && [ $(($(now_ms) - began)) -lt $max_ms ]; do
        tries=$((tries + 1))
        run "$name" "$scratch/$name.out"
        if $verdict "$scratch/$name.out"; then
            found=yes
            return
        fi
    done
}

# How much of what the demonstration looks for a run of PROGRAM, its trace
# in FILE, showed, as its rules weigh it: for stockroom 1 when the buffer
# was both full and empty before the end, for a counter the increments
# lost.
weighs() {
    "$bin/../engine/summary" --weight "$1" "$2"
}

# A stockroom run shows the buffer full (100) and empty (0) before its end.
full_and_empty() {
    [ "$(weighs stockroom "$1")" -gt 0 ]
}

heading stockroom "a producer and a consumer around a bounded buffer of 100"
repeat_until stockroom full_and_empty
cat "$scratch/stockroom.out"
if [ $found = yes ]; then
    how="run $tries was the first to reach both"
else
    how="no run of $tries reached both full and empty"
fi
echo "stockroom: $(sums_up stockroom "$scratch/stockroom.out") ($how)" >>"$summary"

# Both rendezvous: every step-1 line must come before every step-2 line.
rendezvous() {
    echo "$1: $(sums_up "$1" "$scratch/$1.out")" >>"$summary"
}

show muster "five threads meet before their second step"
rendezvous muster

show pairmeet "two threads meet through two semaphores"
rendezvous pairmeet

# Runs a counter (NAME, RUNS, what to look for) RUNS times, within the
# time bound, and shows the run that lost the most (the first run when none
# lost anything). Each report is a value the counter had once, so it ends
# at most at the largest, and falls short of the total by at least that
# much. (The value it ends with is no report's for certain: a worker may
# read it for its report before another's last store.)
counter() {
    name=$1
    heading "$name" "$3"
    tries=0 losses=0 worst=0
    began=$(now_ms)
    while [ $tries -lt "$2" ] && [ $(($(now_ms) - began)) -lt $max_ms ]; do
        tries=$((tries + 1))
        run "$name" "$scratch/$name.try"
        lost=$(weighs "$name" "$scratch/$name.try")
        [ "$lost" -gt 0 ] && losses=$((losses + 1))
        if [ $tries -eq 1 ] || [ "$lost" -gt "$worst" ]; then
            worst=$lost
            mv "$scratch/$name.try" "$scratch/$name.out"
        fi
    done
    rm -f "$scratch/$name.try"
    cat "$scratch/$name.out"
    if [ $losses -eq 0 ]; then
        how="nothing lost in $tries of $tries runs"
    else
        how="lost increments in $losses of $tries runs; this run lost the most"
    fi
    echo "$name: $(sums_up "$name" "$scratch/$name.out") ($how)" >>"$summary"
}

counter tallylatch 20 "three threads count to 30000 under a mutex"
counter tallygate 20 "three threads count to 30000 under a semaphore"
counter tallyloose 200 "three threads count from 5 to 30005 with no guard"

# The same loss on any machine, one processor included: tallyloose under
# the suite's scheduler, in its instrumented copy, where every load and
# store of i is a point. PCT draws its change points over the program's
# own steps; the first seed that loses increments is shown with its story,
# and the seed replays it exactly.
library=$bin/../lib/libsynchro_sched.so
copy=$bin/../instrumented/bin/tallyloose
printf '\n==== tallyloose under the scheduler: every load and store of i a point, PCT of depth 3\n'
if [ -x "$copy" ] && [ -f "$library" ]; then
    SYNCHRO_SCHEDULE=none SYNCHRO_RECORD=$scratch/steps LD_PRELOAD=$library "$copy" >/dev/null 2>&1 || true
    steps=$("$bin/../engine/record-field" "$scratch/steps" steps)
    seed=0 lost=0
    while [ $seed -lt 20 ] && [ "$lost" -eq 0 ]; do
        seed=$((seed + 1))
        # The record counts the increments the lost updates took: the
        # total less the value the counter ends with, which no report need
        # show (a worker may read it for its report before the last store).
        # The engine's runner tells the run's story from its record; the
        # scheduler it is given takes the program's threads alone.
        SYNCHRO_SCHEDULE=pct SYNCHRO_PCT_STEPS=$steps SYNCHRO_SEED=$seed SYNCHRO_EXPLAIN=1 SYNCHRO_SCHEDULE_ONLY=tallyloose \
            SYNCHRO_RECORD=$scratch/record LD_PRELOAD=$library "$bin/../engine/runner" \
            --out "$scratch/tallyloose-scheduled.out" --err "$scratch/tallyloose-story.txt" -- "$copy" \
            >/dev/null 2>&1 </dev/null || true
        lost=$("$bin/../engine/record-field" "$scratch/record" shortfall 2>/dev/null)
        case $lost in '' | -*) lost=0 ;; esac
    done
    cat "$scratch/tallyloose-scheduled.out"
    sed 's/^schedule: //' "$scratch/tallyloose-story.txt"
    if [ "$lost" -gt 0 ]; then
        echo "tallyloose under the scheduler (pct 3, seed $seed): $lost increments lost, the same in every replay (tools/schedule tallyloose --pct 3 --seed $seed)" >>"$summary"
    else
        echo "tallyloose under the scheduler (pct 3): nothing lost in seeds 1 to 20" >>"$summary"
    fi
else
    echo "(no instrumented copy in this build)"
    echo "tallyloose under the scheduler: no instrumented copy in this build" >>"$summary"
fi

show letterflow "a parent sends the alphabet to its child through a pipe"
echo "letterflow: $(sums_up letterflow "$scratch/letterflow.out")" >>"$summary"

printf '\n==== fifofeed and fifotap: ten digits through the named pipe %s/fichtub\n' "$scratch"
cd "$scratch"
# The writer makes the FIFO and waits in its open until the reader comes.
timeout 10 "$bin/fifofeed" &
feed=$!
tries=0
until [ -p fichtub ] || [ $tries -ge 1000 ]; do
    sleep 0.01
    tries=$((tries + 1))
done
timeout 10 "$bin/fifotap" >fifotap.out
wait $feed
cat fifotap.out
echo "fifofeed and fifotap: $(sums_up fifotap fifotap.out)" >>"$summary"

printf '\n==== What the runs showed\n'
cat "$summary"
