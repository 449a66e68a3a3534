#!/bin/sh
# How long tools/check takes on the unchanged tree: for each program, the
# median over RUNS runs (default 5) of a whole check with its default runs,
# in seconds, on the processors this shell may use (taskset -c 0,1 for two).
# Usage: bench/check.sh [RUNS]   (after the test build)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}

. bench/median.sh

echo "tools/check on $(nproc) processors, median of $runs runs"
. build/suite.sh
for program in $suite_programs; do
    ms=$(median_ms tools/check "$program")
    printf '%-11s %5d.%d s\n' "$program" $((ms / 1000)) $((ms % 1000 / 100))
done
