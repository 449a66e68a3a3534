#!/bin/sh
# How long a timeline takes: for each program, the median over RUNS runs
# (default 10) of a plain run, of the same run recorded by uftrace, and of
# tools/timeline recording it and drawing a PNG, in milliseconds.
# Usage: bench/timeline.sh [RUNS]   (after the test and timeline builds)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-10}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

. bench/median.sh

plain() { build/bin/"$1"; }
recorded() {
    rm -rf "$scratch/rec"
    LD_PRELOAD=$PWD/build-timeline/lib/libuftrace_main_exit.so LD_BIND_NOW=1 \
        uftrace record --no-pager -d "$scratch/rec" build-timeline/bin/"$1"
}
drawn() { tools/timeline "$1" -o "$scratch/picture.png"; }

printf '%-11s %9s %9s %9s\n' program plain recorded drawn
# Every program but the pipe pair, which is drawn together below.
. build/suite.sh
for program in $(echo "$suite_programs" | sed 's/ fifofeed//; s/ fifotap//'); do
    printf '%-11s %7s ms %6s ms %6s ms\n' "$program" "$(median_ms plain $program)" \
        "$(median_ms recorded $program)" "$(median_ms drawn $program)"
done
printf '%-11s %9s %9s %6s ms\n' "fifo pair" - - "$(median_ms drawn fifofeed)"
