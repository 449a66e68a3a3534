#!/bin/sh
# Runs every program of the suite once, each after a heading.
# Usage: demo.sh BINDIR SCRATCHDIR
#   BINDIR      the folder that holds the built programs
#   SCRATCHDIR  a folder for the named pipe; made if missing
set -eu

bin=$1
scratch=$2

heading() {
    printf '\n==== %s: %s\n' "$1" "$2"
}

heading stockroom "a producer and a consumer around a bounded buffer of 100"
"$bin/stockroom"
