#!/bin/sh
# What the store buffers cost: for each threaded program, the median over
# RUNS runs (default 11) of its instrumented copy under the scheduler, one
# access at a time (sc) and with the store buffers (tso), with PCT of depth
# 3 (its change points over the program's own steps) and with a uniform
# choice at every point, in milliseconds, and tso against sc. On the
# processors this shell may use (taskset -c 0,1 for two).
# Usage: bench/memory.sh [RUNS]   (after the test build)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-11}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

. bench/median.sh

# POLICY MEMORY PROGRAM
scheduled() { env SYNCHRO_SCHEDULE="$1" SYNCHRO_MEMORY="$2" SYNCHRO_PCT_STEPS="$steps" SYNCHRO_SEED=3 "build/instrumented/bin/$3"; }

echo "the store buffers on $(nproc) processors, median of $runs runs"
printf '%-11s %9s %9s %6s %9s %9s %6s\n' program 'pct sc' 'pct tso' '' 'unif. sc' 'unif. tso' ''
. build/suite.sh
for program in $suite_threaded; do
    SYNCHRO_SCHEDULE=none SYNCHRO_RECORD=$scratch/steps "build/instrumented/bin/$program" >/dev/null 2>&1
    steps=$(build/engine/record-field "$scratch/steps" steps)
    ps=$(median_us scheduled pct sc "$program")
    pt=$(median_us scheduled pct tso "$program")
    us=$(median_us scheduled random sc "$program")
    ut=$(median_us scheduled random tso "$program")
    awk -v n="$program" -v ps="$ps" -v pt="$pt" -v us="$us" -v ut="$ut" \
        'BEGIN { printf "%-11s %6.1f ms %6.1f ms %5.2fx %6.1f ms %6.1f ms %5.2fx\n", n, ps / 1000, pt / 1000, pt / ps, us / 1000, ut / 1000, ut / us }'
done
