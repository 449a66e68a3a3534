#!/bin/sh
# How many runs the search by trace makes of each trace, as it tells
# traces apart (an order of steps up to those that commute, the turns of
# a spin aside; explorer --orders): for each row, the runs, the traces and
# the runs per trace, on the processors this shell may use (taskset -c 0,1
# sh bench/orders.sh for two). muster within one preemption takes a minute
# or more on 2 processors; LONG=1 adds stockroom and muster within two
# (minutes, and muster's a quarter of an hour, on 2 processors).
# Usage: bench/orders.sh   (after the test build)
set -eu
cd "$(dirname "$0")/.."
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT

# row NAME BOUND [PATH [ARGUMENT]]: one of the suite's programs, checked by
# its rules, or with PATH any program (a classic, a fixture), checked by
# how it ends.
row() {
    name=$1
    bound=$2
    path=${3:-}
    argument=${4:-}
    rules="--name $name"
    [ -z "$path" ] || rules=
    # shellcheck disable=SC2086 # RULES is two words, or none
    build/engine/explorer --library "$PWD/build/lib/libsynchro_sched.so" $rules --reduction \
        --jobs "$(nproc)" --time 3600 ${bound:+--preemptions "$bound"} --orders "$lists/orders" \
        -- "${path:-build/instrumented/bin/$name}" $argument >"$lists/out" 2>&1 || true
    whole=
    grep -q '^stopped at' "$lists/out" && whole=", stopped at the time limit"
    case $bound in
    '') what="$name, no bound" ;;
    1) what="$name, at most 1 preemption" ;;
    *) what="$name, at most $bound preemptions" ;;
    esac
    awk -v what="$what" -v whole="$whole" \
        '{ runs += $2; traces++ }
         END { printf "%s: %d runs, %d traces, %.3f runs per trace%s\n", what, runs, traces, traces ? runs / traces : 0, whole }' \
        "$lists/orders"
}

echo "explorer --reduction --orders on $(nproc) processors"
row pairmeet ""
row stockroom 1
row muster 0
row muster 1
# Spins, two rounds each: Peterson's and Dekker's locks, strict alternation.
row peterson "" build/classics/instrumented/bin/peterson
row dekker "" build/classics/instrumented/bin/dekker
row alternation "" build/fixtures/instrumented/bin/alternation
# Writers setting the same two marks, and a reader: blind stores of one
# value commute.
row marks "" build/fixtures/instrumented/bin/marks
row "marks of 9 writers" "" build/fixtures/instrumented/bin/marks 9
[ -z "${LONG:-}" ] || row stockroom 2
[ -z "${LONG:-}" ] || row muster 2
