#!/bin/sh
# A program of one's own under the scheduler, as the pages show it: one of
# classics/ built into a scratch folder with synchro-c++ (or, with
# --plain, with g++ the ordinary way), then tools/schedule with the
# options given, run there. Run from the top of the sources.
# Usage: own.sh [--plain] NAME [OPTIONS...]
set -eu
top=$(pwd)
plain=
[ "$1" != --plain ] || { plain=yes; shift; }
name=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ -n "$plain" ]; then
    g++ -O2 -g -pthread -o "$scratch/$name" "classics/$name.cpp"
else
    tools/synchro-c++ -O2 -g -o "$scratch/$name" "classics/$name.cpp"
fi
cd "$scratch"
echo "\$ tools/schedule $* -- ./$name"
"$top/tools/schedule" "$@" -- "./$name" 2>&1 | sed "s|$top/||g"
