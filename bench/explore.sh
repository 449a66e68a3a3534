#!/bin/sh
# How long tools/schedule --all takes for the table of every schedule in
# docs/every-schedule.md: one run of each row, its last two lines and its
# wall time, on the processors this shell may use (taskset -c 0,1 sh
# bench/explore.sh for two). The rows with a time limit stop at it. muster with one preemption
# takes minutes: give LONG=1 to include it. BY_TRACE=1 runs every row with
# --by-trace, one schedule for each trace.
# Usage: bench/explore.sh   (after the test build)
set -eu
cd "$(dirname "$0")/.."

row() {
    start=$(date +%s%N)
    tools/schedule "$@" ${BY_TRACE:+--by-trace} 2>/dev/null | tail -n 2 >"${TMPDIR:-/tmp}/explore.$$" || true
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    printf '%s: %d.%d s\n' "$*" $((ms / 1000)) $((ms % 1000 / 100))
    sed 's/^/    /' "${TMPDIR:-/tmp}/explore.$$"
    rm -f "${TMPDIR:-/tmp}/explore.$$"
}

echo "tools/schedule --all${BY_TRACE:+ --by-trace} on $(nproc) processors"
row pairmeet --all
row stockroom --all --preemptions 1
row muster --all --preemptions 0
[ -z "${LONG:-}" ] || row muster --all --preemptions 1 --time 3600
row muster --all --preemptions 2
row tallylatch --all
row tallygate --all
row tallyloose --all
# Beyond the table: by trace, stockroom with two preemptions and muster
# with one complete in minutes (muster without it: LONG=1 above).
long=60
[ -z "${BY_TRACE:-}" ] || long=900
row stockroom --all --preemptions 2 --time $long
row tallylatch --all --preemptions 1
[ -z "${BY_TRACE:-}" ] || row muster --all --preemptions 1 --time 900
