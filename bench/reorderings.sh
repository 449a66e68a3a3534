#!/bin/sh
# How often the processor's reordering breaks the gallery's classics for
# real: each of store-buffering, peterson and dekker, and each fix, run
# RUNS times (default 3000) in its plain build with ROUNDS rounds (default
# 100; store-buffering makes one), and how many runs ended with a non-zero
# status. On the processors this shell may use (taskset -c 0,1 for two).
# Usage: bench/reorderings.sh [RUNS [ROUNDS]]   (after the test build)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-3000}
rounds=${2:-100}
echo "real runs on $(nproc) processors, $runs each, $rounds rounds"
for program in store-buffering store-buffering-fixed peterson peterson-fixed dekker dekker-fixed; do
    failed=0 k=0
    while [ $k -lt "$runs" ]; do
        timeout 20 "build/classics/bin/$program" "$rounds" >/dev/null 2>&1 || failed=$((failed + 1))
        k=$((k + 1))
    done
    printf '%-22s %5d of %d failed\n' "$program" "$failed" "$runs"
done
