#!/bin/sh
# Three versions of stockroom as students might hand them in, made from the
# program's own source in a scratch folder, then checked as a teacher
# would: alice's is the source as it stands, bob's waits on libre under an
# if instead of a while, and carol's does not compile. Run from the top of
# the sources.
set -eu
top=$(pwd)
hand_in=$(mktemp -d)
trap 'rm -rf "$hand_in"' EXIT
source=$top/producer_consumer/stockroom.cpp
cp "$source" "$hand_in/alice.cpp"
sed 's/while (count == capacity) {/if (count == capacity) {/' "$source" >"$hand_in/bob.cpp"
sed 's/count = count + 1;/count = count + 1 +;/' "$source" >"$hand_in/carol.cpp"
cd "$hand_in"
echo '$ tools/check stockroom --source alice.cpp bob.cpp carol.cpp'
"$top/tools/check" stockroom --source alice.cpp bob.cpp carol.cpp 2>&1 | sed -n "/^==== stockroom: 3 files/,\${s|$top/||;p}"
