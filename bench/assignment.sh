#!/bin/sh
# How long grading a course's own assignment takes on two processors: the
# bank assignment's six hand-ins (its solution and five wrong ones), then
# thirty (each of the six five times, in folders of their own), each batch
# graded with --jobs 2 under taskset on processors 0 and 1, and a rules file
# with a typo refused. Prints each time in seconds.
# Usage: bench/assignment.sh   (after the test build; needs taskset, and a sandbox)
set -eu
cd "$(dirname "$0")/.."
bank=docs/assignments/bank
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
six="$bank/solution $bank/handins/lock-order $bank/handins/if-for-while $bank/handins/missing-unlock"
six="$six $bank/handins/lost-update $bank/handins/print-outside-lock"
thirty=
for k in 1 2 3 4 5; do
    for handin in $six; do
        mkdir -p "$work/$k/$(basename "$handin")"
        cp "$handin/bank.c" "$work/$k/$(basename "$handin")/"
        thirty="$thirty $work/$k/$(basename "$handin")"
    done
done
# Seconds since the epoch, to the millisecond, and the seconds between two.
now() { date +%s.%N; }
between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
timed() {
    began=$(now)
    # shellcheck disable=SC2086
    taskset -c 0,1 tools/check --rules "$bank/bank.toml" --source $1 --jobs 2 >"$work/log" 2>&1 || true
    ended=$(now)
    echo "$2: $(between "$began" "$ended") s"
}
timed "$six" "six hand-ins"
timed "$thirty" "thirty hand-ins"
cp -R "$bank" "$work/typo"
sed 's/^runs = 20$/rusn = 20/' "$bank/bank.toml" >"$work/typo/bank.toml"
began=$(now)
taskset -c 0,1 tools/check --rules "$work/typo/bank.toml" --source "$bank/solution" >/dev/null 2>"$work/said" || true
ended=$(now)
echo "a typo refused: $(between "$began" "$ended") s: $(sed "s|$work/typo/||" "$work/said")"
