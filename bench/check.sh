#!/bin/sh
# How long tools/check takes on the unchanged tree: for each program, the
# median over RUNS runs (default 5) of a whole check with its default runs,
# in seconds, on the processors this shell may use (taskset -c 0,1 for two).
# Usage: bench/check.sh [RUNS]   (after the test build)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}

# The median wall time of a command, in milliseconds.
median_ms() {
    k=0
    while [ $k -lt "$runs" ]; do
        began=$(date +%s%N)
        "$@" >/dev/null 2>&1 || echo "bench: $* failed" >&2
        echo $((($(date +%s%N) - began) / 1000000))
        k=$((k + 1))
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

echo "tools/check on $(nproc) processors, median of $runs runs"
for program in stockroom muster pairmeet tallylatch tallygate tallyloose letterflow fifofeed fifotap; do
    ms=$(median_ms tools/check "$program")
    printf '%-11s %5d.%d s\n' "$program" $((ms / 1000)) $((ms % 1000 / 100))
done
