#!/bin/sh
# A Gradescope bundle on a bare Debian 12 as root, with no cgroups given
# to it: the tree the platform lays out (/autograder/source from the
# bundle, /autograder/submission, /autograder/results) in a chroot made by
# debootstrap, setup.sh run once, then run_autograder on a correct hand-in
# and on a wrong one, and each results file read as JSON and its score
# checked. Needs root, debootstrap and the network; what ctest -L chroot
# runs, never the default test run.
#
# Usage: autograder-chroot.sh BUNDLE ROOTDIR GOOD WRONG
#   BUNDLE   the zip archive synchro-check --bundle gradescope wrote
#   ROOTDIR  where the chroot is made, or kept from an earlier run
#   GOOD, WRONG  two hand-ins: GOOD must get every point, WRONG fewer
# Exit status: 0 both graded as they should be; 1 not; 2 wrong use; 3 no
# chroot can be made here.
set -eu
[ $# -eq 4 ] || { echo "usage: autograder-chroot.sh BUNDLE ROOTDIR GOOD WRONG" >&2; exit 2; }
bundle=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") root=$2 good=$3 wrong=$4
[ "$(id -u)" -eq 0 ] || { echo "autograder-chroot.sh: needs root" >&2; exit 3; }
command -v debootstrap >/dev/null 2>&1 || { echo "autograder-chroot.sh: needs debootstrap" >&2; exit 3; }
command -v python3 >/dev/null 2>&1 || { echo "autograder-chroot.sh: needs python3 to read the results" >&2; exit 3; }
if [ ! -x "$root/bin/bash" ]; then
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
    debootstrap --variant=minbase bookworm "$root" ${mirror:+"$mirror"} >"$root.log" 2>&1 ||
        { tail -n 5 "$root.log"; exit 3; }
fi
for m in proc sys dev; do
    mountpoint -q "$root/$m" || case $m in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    *) mount --bind /dev "$root/dev" ;;
    esac
done
trap 'for m in dev sys proc; do umount "$root/$m" 2>/dev/null || true; done' EXIT

rm -rf "$root/autograder"
mkdir -p "$root/autograder/source" "$root/autograder/submission" "$root/autograder/results"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$bundle" \
    "$root/autograder/source"
echo "setup.sh:"
chroot "$root" /bin/sh -c 'cd /autograder/source && sh ./setup.sh' || { echo "setup.sh failed"; exit 1; }

# Grades one hand-in (with WAY, a command that run_autograder runs
# through); its score and most, as the results file says.
grade() {
    way=${2:-}
    rm -rf "$root/autograder/submission" "$root/autograder/results"
    mkdir -p "$root/autograder/submission" "$root/autograder/results"
    cp -R "$1"/. "$root/autograder/submission/"
    chroot "$root" $way /bin/sh -c 'sh /autograder/run_autograder' >"$root/autograder.log" 2>&1 ||
        { cat "$root/autograder.log"; echo "run_autograder failed"; exit 1; }
    python3 - "$root/autograder/results/results.json" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))
tests = results["tests"]
assert isinstance(results["score"], (int, float)) and tests, "a score and a test per rule"
for test in tests:
    assert {"name", "score", "max_score", "status", "output"} <= set(test), test
most = sum(test["max_score"] for test in tests)
assert results["score"] == sum(test["score"] for test in tests)
print(results["score"], most, results["output"].strip().replace("\n", " | "))
EOF
}
set -- $(grade "$good")
echo "the correct hand-in: $*"
[ "$1" = "$2" ] || { echo "it did not get every point"; exit 1; }
set -- $(grade "$wrong")
echo "the wrong hand-in: $*"
[ "$1" != "$2" ] || { echo "it got every point"; exit 1; }
# A container that allows no sandbox: root without the right to mount.
set -- $(grade "$wrong" "setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin")
echo "the wrong hand-in, where no sandbox can be made: $*"
[ "$1" != "$2" ] || { echo "it got every point"; exit 1; }
case "$*" in
*"without the sandbox, as the user synchro-grader"*) ;;
*) echo "the results do not say it ran as the unprivileged user"; exit 1 ;;
esac
echo "every hand-in graded as it should be"
