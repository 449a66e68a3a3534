#!/bin/sh
# The long run: every concurrency test of the suite with SYNCHRO_RUNS
# repetitions (1000 unless set) and every other pipe case 100 times, first
# as it is, then again while busy processes load every processor. Ends with
# the wall time of each phase and the rates the tests observed.
# Usage: stress.sh TESTDIR
set -u

dir=$1
runs=${SYNCHRO_RUNS:-1000}
log=$(mktemp)
spinners=
trap 'rm -f "$log" "$log".*; [ -z "$spinners" ] || kill $spinners 2>/dev/null' EXIT
trap 'exit 1' INT TERM HUP
failed=0
start=$(date +%s)

# phase NAME FILTER: every test that FILTER keeps. The test programs run
# side by side, since a scheduled run keeps one processor busy at most and
# a real one waits on its pipes and its threads; each output is read in a
# fixed order after.
phase() {
    name=$1
    filter=$2
    began=$(date +%s)
    jobs=
    for test in producer_consumer_test rendezvous_test counter_test pipes_test; do
        (SYNCHRO_RUNS="$runs" "$dir/$test" --gtest_brief=1 --gtest_filter="$filter" >"$log.$test" 2>&1 ||
            echo failed >"$log.$test.failed") &
        jobs="$jobs $!"
    done
    # The pipe cases that run once in an ordinary run, each 100 times. With
    # SYNCHRO_RUNS=1 a repeated case makes one run a round too, instead of
    # its hundreds (which the loop above has made already).
    (SYNCHRO_RUNS=1 "$dir/pipes_test" --gtest_brief=1 --gtest_repeat=100 \
        --gtest_filter='Cases/NamedPipe.*:Cases/Letterflow.*' >"$log.single" 2>&1 || echo failed >"$log.single.failed") &
    # shellcheck disable=SC2086
    wait $jobs $!
    for test in producer_consumer_test rendezvous_test counter_test pipes_test single; do
        if [ "$test" = single ]; then
            printf '%s: the single pipe cases, 100 times each\n' "$name"
        else
            printf '%s: %s\n' "$name" "$test"
        fi
        if [ -e "$log.$test.failed" ]; then
            cat "$log.$test"
            failed=1
        fi
        sed -n "s/^\[ observed \] /  $name, /p" "$log.$test" >>"$log"
        rm -f "$log.$test" "$log.$test.failed"
    done
    printf '  %s: %s s\n' "$name" $(($(date +%s) - began)) >>"$log"
}

phase unloaded '*'
# A scheduled run's interleaving is its seed's or its policy's, whatever
# else the processors are doing, so the loaded phase leaves those runs out
# (every placement under the scheduler has Scheduled in its name): under
# load they would only be slow, each hand-over of the turn waiting for a
# processor. One busy process for each processor this shell may use, for
# the whole phase: the test programs that run side by side share the same
# load.
for k in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    spinners="$spinners $!"
done
printf 'loaded: %s busy processes\n' "$(nproc)"
phase loaded '-*Scheduled*'
# shellcheck disable=SC2086
kill $spinners
spinners=

printf '\nStress summary, %s runs of each case:\n' "$runs"
cat "$log"
printf 'wall time: %s s\n' $(($(date +%s) - start))
if [ "$failed" -ne 0 ]; then
    echo "stress: FAILED"
    exit 1
fi
echo "stress: every run kept every invariant"
