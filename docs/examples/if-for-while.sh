#!/bin/sh
# stockroom with the while around its wait on libre turned into an if, in
# a scratch folder, checked as tools/check checks a student's file; with
# --replay, the run that broke a rule replayed with its story instead. Run
# from the top of the sources.
set -eu
top=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed 's/while (count == capacity) {/if (count == capacity) {/' producer_consumer/stockroom.cpp >"$scratch/stockroom.cpp"
cd "$scratch"
if [ "${1:-}" = --replay ]; then
    echo '$ tools/check stockroom --source stockroom.cpp --replay --seed 1 --pct 3 --spurious'
    "$top/tools/check" stockroom --source stockroom.cpp --replay --seed 1 --pct 3 --spurious 2>&1 >/dev/null |
        sed "s|$top/||g"
else
    echo '$ tools/check stockroom --source stockroom.cpp'
    "$top/tools/check" stockroom --source stockroom.cpp 2>&1 | sed "s|$top/||g"
fi
