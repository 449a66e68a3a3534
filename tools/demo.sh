#!/bin/sh
# Runs every program of the suite once, each after a heading, then sums up
# what each run showed, read from its own trace.
# Usage: demo.sh BINDIR SCRATCHDIR
#   BINDIR      the folder that holds the built programs
#   SCRATCHDIR  a folder for the traces and the named pipe, made if
#               missing; the pipe "fichtub" is left there, as the programs
#               leave it
set -eu

bin=$1
scratch=$2
mkdir -p "$scratch"
summary=$scratch/summary
: >"$summary"

# Runs one program with its trace kept in SCRATCHDIR/NAME.out, then shows it.
show() {
    name=$1
    printf '\n==== %s: %s\n' "$name" "$2"
    # Descriptors the build tool may have left open go first, so that the
    # programs see what a shell gives them: 0, 1 and 2.
    "$bin/$name" >"$scratch/$name.out" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
    cat "$scratch/$name.out"
}

show stockroom "a producer and a consumer around a bounded buffer of 100"
awk '/^P/ { p++ } /^C/ { c++ }
     $3 == 100 { full++ }
     $3 == 0 { empty++ }
     function times(n) { return n == 1 ? "once" : n " times" }
     END { printf "stockroom: %d deposits, %d withdrawals, buffer full %s, empty %s before the end\n",
                  p, c, times(full), times(empty - 1) }' "$scratch/stockroom.out" >>"$summary"

# Both rendezvous: every step-1 line must come before every step-2 line.
rendezvous() {
    awk -v name="$1" '/finished step 1/ { first++; last1 = NR }
        /begins step 2/ { second++; if (!first2) first2 = NR }
        END { verdict = last1 < first2 ? "before any began" : "NOT before all began"
              printf "%s: %d threads finished step 1 %s step 2\n", name, first, verdict }' "$scratch/$1.out" >>"$summary"
}

show muster "five threads meet before their second step"
rendezvous muster

show pairmeet "two threads meet through two semaphores"
rendezvous pairmeet

# The counters: the largest report is the final count when nothing is lost.
counter() {
    awk -v name="$1" -v total="$2" '{ values = values sep $NF; sep = ", "; if ($NF > max) max = $NF }
        END { lost = total - max
              verdict = lost > 0 ? "at least " lost " increments lost" : "all " total " counted, nothing lost"
              printf "%s: reports %s; %s\n", name, values, verdict }' \
        "$scratch/$1.out" >>"$summary"
}

show tallylatch "three threads count to 30000 under a mutex"
counter tallylatch 30000

show tallygate "three threads count to 30000 under a semaphore"
counter tallygate 30000

show tallyloose "three threads count from 5 to 30005 with no guard"
counter tallyloose 30005

show letterflow "a parent sends the alphabet to its child through a pipe"
awk '/^[a-z]$/ { letters = letters $0 } /^avant/ { headers++ }
     END { order = letters == "abcdefghijklmnopqrstuvwxyz" ? "a to z in order" : "NOT a to z in order"
           why = headers == 2 ? "its output went to a file, still buffered at the fork" : "written out before the fork"
           printf "letterflow: %d letters, %s; header %d times (%s)\n", length(letters), order, headers, why }' \
    "$scratch/letterflow.out" >>"$summary"

printf '\n==== fifofeed and fifotap: ten digits through the named pipe %s/fichtub\n' "$scratch"
cd "$scratch"
# The writer makes the FIFO and waits in its open until the reader comes.
timeout 10 "$bin/fifofeed" &
feed=$!
tries=0
until [ -p fichtub ] || [ $tries -ge 1000 ]; do
    sleep 0.01
    tries=$((tries + 1))
done
timeout 10 "$bin/fifotap" >fifotap.out
wait $feed
cat fifotap.out
sed -n 's/^J’ai lu \(.*\)$/fifofeed and fifotap: fifotap read "\1"/p' fifotap.out >>"$summary"

printf '\n==== What the runs showed\n'
cat "$summary"
