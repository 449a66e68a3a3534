# Sourced by the benchmarks: the median wall time of a command over RUNS
# runs, in milliseconds (median_ms) or microseconds (median_us). Its output
# is dropped; a failing run is said on standard error, and still timed.
median_us() {
    k=0
    while [ $k -lt "$runs" ]; do
        began=$(date +%s%N)
        "$@" >/dev/null 2>&1 || echo "bench: $* failed" >&2
        echo $((($(date +%s%N) - began) / 1000))
        k=$((k + 1))
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

median_ms() {
    echo $(($(median_us "$@") / 1000))
}
