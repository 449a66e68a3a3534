#!/bin/sh
# How long grading a class takes: 30 versions of stockroom, as students
# might hand them in (12 as the source stands, 6 with an if for a while,
# 4 that do not compile, 4 that spin for ever once their trace is out, 4
# that print a line too many), checked by one tools/check with both
# reports, on the processors this shell may use (taskset -c 0,1 for two).
# Prints the median over RUNS runs (default 3), in seconds. The compiler
# cache keeps what it compiled before: CCACHE_DISABLE=1 for a class whose
# files it has never seen.
# Usage: bench/grade.sh [RUNS]   (after the test build)
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
runs=${1:-3}

. bench/median.sh

class=$(mktemp -d)
trap 'rm -rf "$class"' EXIT
source=$top/producer_consumer/stockroom.cpp
end='    \/\/ The trace must have gone out whole'
k=0
for kind in good good good good good good good good good good good good if if if if if if \
    typo typo typo typo spin spin spin spin extra extra extra extra; do
    k=$((k + 1))
    case $kind in
    good) cp "$source" "$class/$k.cpp" ;;
    if) sed 's/while (count == capacity) {/if (count == capacity) {/' "$source" >"$class/$k.cpp" ;;
    typo) sed 's/count = count + 1;/count = count + 1 +;/' "$source" >"$class/$k.cpp" ;;
    spin) sed "s/^$end/    static volatile int forever = 1;\n    while (forever) {\n    }\n&/" "$source" >"$class/$k.cpp" ;;
    extra) sed "s/^$end/    std::puts(\"done\");\n&/" "$source" >"$class/$k.cpp" ;;
    esac
done
cd "$class"
# Some files break rules: the check's status is 1, as it should be.
grade() {
    # shellcheck disable=SC2046
    "$top/tools/check" stockroom --source $(ls -- *.cpp | sort -n) --junit report.xml --gradescope results.json ||
        [ $? -eq 1 ]
}
ms=$(median_ms grade)
printf '30 files of stockroom graded on %d processors: %d.%d s, the median of %d runs\n' "$(nproc)" \
    $((ms / 1000)) $((ms % 1000 / 100)) "$runs"
