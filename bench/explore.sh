#!/bin/sh
# How long tools/schedule --all takes for the table of every schedule in
# docs/every-schedule.md: one run of each row, its last two lines and its
# wall time, on the processors this shell may use (taskset -c 0,1 sh
# bench/explore.sh for two). The rows with a time limit stop at it. muster with one preemption
# takes minutes: give LONG=1 to include it.
# Usage: bench/explore.sh   (after the test build)
set -eu
cd "$(dirname "$0")/.."

row() {
    start=$(date +%s%N)
    tools/schedule "$@" 2>/dev/null | tail -n 2 >"${TMPDIR:-/tmp}/explore.$$" || true
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    printf '%s: %d.%d s\n' "$*" $((ms / 1000)) $((ms % 1000 / 100))
    sed 's/^/    /' "${TMPDIR:-/tmp}/explore.$$"
    rm -f "${TMPDIR:-/tmp}/explore.$$"
}

echo "tools/schedule --all on $(nproc) processors"
row pairmeet --all
row stockroom --all --preemptions 1
row muster --all --preemptions 0
[ -z "${LONG:-}" ] || row muster --all --preemptions 1 --time 3600
row muster --all --preemptions 2
row tallylatch --all
row tallygate --all
row tallyloose --all
