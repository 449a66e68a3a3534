#!/bin/sh
# Four versions of stockroom as students might hand them in, made from the
# program's own source in a scratch folder, then graded as a teacher
# would: alice's is the source as it stands, bob's waits on libre under an
# if instead of a while, carol's does not compile, and dave's spins for
# ever once its trace is out. Then what the grading platform's
# results.json says of each, and of bob's broken rule. Run from the top of
# the sources.
set -eu
top=$(pwd)
hand_in=$(mktemp -d)
trap 'rm -rf "$hand_in"' EXIT
source=$top/producer_consumer/stockroom.cpp
cp "$source" "$hand_in/alice.cpp"
sed 's/while (count == capacity) {/if (count == capacity) {/' "$source" >"$hand_in/bob.cpp"
sed 's/count = count + 1;/count = count + 1 +;/' "$source" >"$hand_in/carol.cpp"
sed 's|^    // The trace must have gone out whole|    static volatile int forever = 1;\n    while (forever) {\n    }\n&|' \
    "$source" >"$hand_in/dave.cpp"
cd "$hand_in"
echo '$ tools/check stockroom --source alice.cpp bob.cpp carol.cpp dave.cpp --gradescope results.json'
status=0
"$top/tools/check" stockroom --source alice.cpp bob.cpp carol.cpp dave.cpp --gradescope results.json >out 2>&1 ||
    status=$?
sed -n "/^==== stockroom: 4 files/,\${s|$top/||;p}" out
echo "(status $status)"
echo
echo "\$ jq -r '.extra_data.submissions[] | \"\\(.file) \\(.score)/\\(.max_score)\"' results.json"
jq -r '.extra_data.submissions[] | "\(.file) \(.score)/\(.max_score)"' results.json
echo
echo "\$ jq -r '.tests[] | select(.status == \"failed\" and (.name | startswith(\"bob\"))) | .name, .output' results.json"
jq -r '.tests[] | select(.status == "failed" and (.name | startswith("bob"))) | .name, .output' results.json
