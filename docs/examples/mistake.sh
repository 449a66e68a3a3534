#!/bin/sh
# A mistake of the gallery under the scheduler, as the pages show it:
# builds the mistake's copy as tools/try-mistake does, into
# build/gallery/NAME, then runs tools/schedule on it with the options
# given, its command line first. Run from the top of the sources.
# Usage: mistake.sh NAME [OPTIONS...]
set -eu
name=$1
shift
patch=mistakes/$name.patch
program=$(sed -n 's/^Program: //p' "$patch")
changed=$(sed -n 's|^+++ b/||p' "$patch" | head -n 1)
copy=build/gallery/$name
mkdir -p build/gallery
patch --batch --forward --silent --reject-file=- -o "$copy.cpp" "$changed" "$patch" >/dev/null
tools/build-copy "$PWD/build" "$program" "$copy.cpp" "$copy" >/dev/null
echo "\$ tools/schedule $program $* --build $copy"
tools/schedule "$program" "$@" --build "$copy" 2>&1
