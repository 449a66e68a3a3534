#!/bin/sh
# What the scheduler costs: for each threaded program, the median over RUNS
# runs (default 11) of its instrumented copy run alone, then under the
# scheduler with PCT of depth 3 (its change points over the program's own
# steps) and with a uniform choice at every point, in milliseconds, and
# each against the plain run. On the processors this shell may use
# (taskset -c 0,1 for two).
# Usage: bench/schedule.sh [RUNS]   (after the test build)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-11}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

. bench/median.sh

alone() { env "build/instrumented/bin/$1"; }
pct() { env SYNCHRO_SCHEDULE=pct SYNCHRO_PCT_STEPS="$steps" SYNCHRO_SEED=3 "build/instrumented/bin/$1"; }
uniform() { env SYNCHRO_SCHEDULE=random SYNCHRO_SEED=3 "build/instrumented/bin/$1"; }

echo "the scheduler on $(nproc) processors, median of $runs runs"
printf '%-11s %9s %9s %6s %9s %6s\n' program alone pct '' uniform ''
. build/suite.sh
for program in $suite_threaded; do
    SYNCHRO_SCHEDULE=none SYNCHRO_RECORD=$scratch/steps "build/instrumented/bin/$program" >/dev/null 2>&1
    steps=$(build/engine/record-field "$scratch/steps" steps)
    a=$(median_us alone "$program")
    p=$(median_us pct "$program")
    u=$(median_us uniform "$program")
    awk -v n="$program" -v a="$a" -v p="$p" -v u="$u" \
        'BEGIN { printf "%-11s %6.1f ms %6.1f ms %5.2fx %6.1f ms %5.1fx\n", n, a / 1000, p / 1000, p / a, u / 1000, u / a }'
done
