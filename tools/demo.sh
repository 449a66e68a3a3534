#!/bin/sh
# Runs every program of the suite once, each after a heading.
# Usage: demo.sh BINDIR SCRATCHDIR
#   BINDIR      the folder that holds the built programs
#   SCRATCHDIR  a folder for the named pipe, made if missing; the pipe
#               "fichtub" is left there, as the programs leave it
set -eu

bin=$1
scratch=$2

heading() {
    printf '\n==== %s: %s\n' "$1" "$2"
}

heading stockroom "a producer and a consumer around a bounded buffer of 100"
"$bin/stockroom"

heading muster "five threads meet before their second step"
"$bin/muster"

heading pairmeet "two threads meet through two semaphores"
"$bin/pairmeet"

heading tallylatch "three threads count to 30000 under a mutex"
"$bin/tallylatch"

heading tallygate "three threads count to 30000 under a semaphore"
"$bin/tallygate"

heading tallyloose "three threads count from 5 to 30005 with no guard"
"$bin/tallyloose"

heading letterflow "a parent sends the alphabet to its child through a pipe"
"$bin/letterflow"

heading "fifofeed and fifotap" "ten digits through the named pipe $scratch/fichtub"
mkdir -p "$scratch"
cd "$scratch"
# The writer makes the FIFO and waits in its open until the reader comes.
timeout 10 "$bin/fifofeed" &
feed=$!
tries=0
until [ -p fichtub ] || [ $tries -ge 1000 ]; do
    sleep 0.01
    tries=$((tries + 1))
done
timeout 10 "$bin/fifotap"
wait $feed
