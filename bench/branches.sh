#!/bin/sh
# The search by trace with its runs forked at the program's start and
# from copies made where they branch (the explorer's --forks), side by
# side in one run: for each row and way, the runs, the traces (the
# distinct orders of steps up to those that commute, as the explorer's
# --orders lists them), the runs per trace, the time and the traces a
# second per processor, on
# the processors this shell may use (taskset -c 0,1 sh bench/branches.sh
# for two). "branch" keeps the explorer's default distance between copies;
# "branch/1" leaves a copy at every branch. The rows with a time limit
# stop at it, and then count what they ran by then.
# Usage: bench/branches.sh   (after the test build)
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
processors=$(nproc)
out=${TMPDIR:-/tmp}/branches.$$
orders=$out.orders
trap 'rm -f "$out" "$orders"' EXIT

way() {
    name=$1 program=$2 bound=$3 limit=$4
    shift 4
    start=$(date +%s%N)
    "$build/engine/explorer" --library "$build/lib/libsynchro_sched.so" --name "$program" --reduction \
        --preemptions "$bound" --time "$limit" --jobs "$processors" --orders "$orders" "$@" \
        -- "$build/instrumented/bin/$program" \
        >"$out" 2>/dev/null || true
    end=$(date +%s%N)
    # "N schedules run (...), M distinct traces, in T s"
    runs=$(grep -E '^[0-9]+ schedules? run ' "$out" | tail -n 1 | sed 's/ .*//')
    traces=$(wc -l <"$orders")
    awk -v name="$name" -v runs="$runs" -v traces="$traces" -v ns=$((end - start)) -v p="$processors" 'BEGIN {
        s = ns / 1e9
        printf "  %-9s %8d runs %7d traces %6.2f runs/trace %7.1f s %8.0f traces/s/processor\n",
            name, runs, traces, runs / (traces > 0 ? traces : 1), s, traces / s / p
    }'
    grep -E "not where they branch|forked from copies" "$out" | sed 's/^/            /' || true
}

row() {
    echo "$1 within $2 preemption(s), at most $3 s:"
    way start "$1" "$2" "$3" --forks start
    way branch "$1" "$2" "$3" --forks branch
    way branch/1 "$1" "$2" "$3" --forks branch --copy-gap 1
}

echo "the explorer by trace on $processors processor(s)"
row pairmeet 1 60
row stockroom 1 60
row muster 0 60
row muster 1 120
row stockroom 2 120
row tallylatch 1 60
row tallygate 1 60
