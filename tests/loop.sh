#!/bin/sh
# The student's loop, tried as a newcomer would: every change the pages'
# "Things to try" suggest, and every patch of the gallery applied by hand,
# each made to the real source of a tree of its own, one at a time. For
# each change:
#   - `cmake --build build` passes and rebuilds the program;
#   - tools/check names the rule it breaks (or says every rule was kept),
#     with the exit status it documents;
#   - the tests that catch the change fail, and the tests that need a copy
#     of the gallery whose patch the change spoiled skip and say why;
# then the change is undone. Once, for the README's own example, the test
# workflow's steps run as well, its tests those that run the program. At
# the end the tree must be as it was.
#
# Usage: loop.sh SOURCES [TREE]
#   SOURCES  the sources to copy (the files git tracks there)
#   TREE     where to work; default a fresh temporary folder. A tree that
#            holds the sources already (CI's own fresh clone, built by the
#            test stage) is used as it is: "--in-place".
set -u

sources=$(cd "$1" && pwd)
tree=${2:-}
failed=0
say() { printf '%s\n' "$*"; }
bad() {
    say "LOOP FAILED: $*"
    failed=1
}

if [ "$tree" = "--in-place" ]; then
    tree=$sources
    git -C "$tree" diff --quiet || { say "loop: $tree has changes of its own; stopping"; exit 1; }
else
    tree=${tree:-$(mktemp -d)}
    mkdir -p "$tree"
    # A fresh clone holds exactly the files git tracks.
    (cd "$sources" && git ls-files -z | tar --null -T - -cf -) | (cd "$tree" && tar xf -)
    (cd "$tree" && git init -q && git add -A && git -c user.name=loop -c user.email=loop@localhost commit -qm pristine)
fi
cd "$tree" || exit 1
log=$tree/build/loop.log

say "==== the README's first command: cmake --workflow --preset demo"
cmake --workflow --preset demo >"$tree/loop-demo.log" 2>&1 || { cat "$tree/loop-demo.log"; bad "the demonstration"; exit 1; }
say "==== the whole build: cmake --build build"
cmake --build build >"$log" 2>&1 || { tail -n 30 "$log"; bad "the pristine build"; exit 1; }

# Where each program's source is, as the build describes it.
. build/suite.sh
source_of() {
    eval "echo \$suite_folder_$1/$1.cpp"
}

# One change: NAME PROGRAM RULES SUITE FILTER, the change itself already
# made to the source. RULES lists the rule numbers of which tools/check
# must name one as broken ("-" for a change that breaks nothing); SUITE and
# FILTER the tests that must fail ("-" for none).
try_change() {
    name=$1 program=$2 rules=$3 suite=$4 filter=$5
    file=$(source_of "$program")
    say ""
    say "==== $name ($file)"
    before=$(stat -c %y "build/bin/$program")
    if ! cmake --build build >"$log" 2>&1; then
        tail -n 20 "$log"
        bad "$name: cmake --build build failed"
    elif [ "$(stat -c %y "build/bin/$program")" = "$before" ]; then
        bad "$name: build/bin/$program was not rebuilt"
    else
        say "built: build/bin/$program rebuilt"
    fi

    status=0
    tools/check "$program" >"$tree/loop-check.out" 2>&1 || status=$?
    tail -n 1 "$tree/loop-check.out"
    if [ "$rules" = "-" ]; then
        [ $status -eq 0 ] && grep -q "^$program: every rule kept$" "$tree/loop-check.out" ||
            { cat "$tree/loop-check.out"; bad "$name: tools/check did not keep every rule (status $status)"; }
    else
        named=no
        for rule in $rules; do
            grep -q "^  BROKEN *$rule\. " "$tree/loop-check.out" && named=yes
        done
        [ $status -eq 1 ] && [ $named = yes ] ||
            { cat "$tree/loop-check.out"; bad "$name: tools/check did not name rule $rules (status $status)"; }
    fi

    if [ "$suite" != "-" ]; then
        if SYNCHRO_TIMEOUT=3 "build/tests/$suite" --gtest_filter="$filter" --gtest_fail_fast --gtest_brief=1 \
            >"$tree/loop-tests.out" 2>&1; then
            bad "$name: the tests that should catch it ($suite $filter) passed"
        else
            say "caught: $(grep -m 1 '^\[  FAILED  \]' "$tree/loop-tests.out")"
        fi
    fi

    # The gallery's copies of this program whose patches no longer apply
    # are not built, and the scheduler's tests that need them say why.
    for skip in build/tests/mistakes/*.skip; do
        [ -f "$skip" ] || continue
        grep -q "no longer applies to $file: the source changed" "$skip" ||
            bad "$name: $(basename "$skip" .skip) was skipped for another reason: $(cat "$skip")"
        copy=$(basename "$skip" .skip)
        if grep -q "\"$copy\"" tests/scheduler_test.cpp; then
            # Only this copy's tests: each skips at once.
            test=$(echo "$copy" | tr - _)
            build/tests/scheduler_test --gtest_filter="Gallery/*/$test" >"$tree/loop-scheduler.out" 2>&1
            grep -q "^mistakes/$copy.patch no longer applies to $file" "$tree/loop-scheduler.out" &&
                grep -q "^\[  SKIPPED \] Gallery/.*/$test\b" "$tree/loop-scheduler.out" &&
                ! grep -q "^\[       OK \]\|^\[  FAILED  \]" "$tree/loop-scheduler.out" ||
                bad "$name: the scheduler's test of $copy did not skip with its reason"
            say "skipped: $(head -n 1 "$skip")"
        fi
    done
}

undo() {
    git checkout -q -- "$(source_of "$1")"
}

# ---- the "Things to try" of docs/programs.md --------------------------------

# The README's own example: a `while` around a wait turned into an `if`.
# For this one the whole test workflow runs too.
sed -i 's/while (count == capacity) {/if (count == capacity) {/' producer_consumer/stockroom.cpp
try_change "Things to try: an if in place of the while around the wait on libre" stockroom 4 \
    producer_consumer_test 'Scheduling/Stockroom.*'
# The test workflow's own steps (configure, build, test), its test step
# kept to the tests that run stockroom: every other test runs the very
# binaries the test stage ran, unchanged by this edit.
say "-- cmake --workflow --preset test, its tests of stockroom"
if ! { cmake --preset default && cmake --build --preset default; } >"$tree/loop-workflow.out" 2>&1; then
    tail -n 20 "$tree/loop-workflow.out"
    bad "the test workflow did not build with the mistake in place"
elif SYNCHRO_TIMEOUT=3 ctest --preset default --tests-regex '[Ss]tockroom' >>"$tree/loop-workflow.out" 2>&1; then
    bad "the test workflow's tests of stockroom passed with the mistake in place"
elif ! grep -q 'tests passed' "$tree/loop-workflow.out"; then
    tail -n 20 "$tree/loop-workflow.out"
    bad "the test workflow did not get to its tests"
else
    grep -q 'Scheduling/Stockroom.EveryTraceIsOneTheMonitorAllows.*Failed' "$tree/loop-workflow.out" ||
        bad "the workflow's stockroom tests did not fail"
    grep -q 'Gallery/SpuriousWakeUps.CatchAnIfForAWhile/stockroom_if_libre.*Skipped' "$tree/loop-workflow.out" ||
        bad "the workflow did not skip the test of the spoiled copy"
    say "workflow: $(grep -m 1 'tests passed' "$tree/loop-workflow.out")"
fi
undo stockroom
# Built by its own target alone, the program's instrumented copy is left as
# it was: tools/schedule notices and builds it again before it runs it.
cmake --build build --target stockroom >"$log" 2>&1 || { tail -n 20 "$log"; bad "cmake --build build --target stockroom"; }
tools/schedule stockroom --seed 1 >/dev/null 2>"$tree/loop-schedule.err"
if grep -q "^rebuild-stale: stockroom-instrumented changed since built: building again$" "$tree/loop-schedule.err" &&
    [ build/instrumented/bin/stockroom -nt producer_consumer/stockroom.cpp ]; then
    say "rebuilt: tools/schedule built the stale instrumented copy of stockroom before its run"
else
    cat "$tree/loop-schedule.err"
    bad "tools/schedule ran a stale instrumented copy of stockroom"
fi

# muster: the turnstile's post after the wait taken out.
sed -i '/sem_wait(&sem_rdv);/{n;/sem_post(&sem_rdv);/d}' rendezvous/muster.cpp
try_change "Things to try: muster without the post after its wait" muster 1 rendezvous_test 'Programs/Rendezvous.*muster*'
undo muster

# pairmeet: one thread waits before it posts (it still works), then both.
sed -i '/sem_post(&sem_arrive2);/{N;s/\(.*\)\n\(.*\)/\2\n\1/}' rendezvous/pairmeet.cpp
try_change "Things to try: pairmeet's thread 1 waits before it posts" pairmeet - - -
sed -i '/sem_post(&sem_arrive1);/{N;s/\(.*\)\n\(.*\)/\2\n\1/}' rendezvous/pairmeet.cpp
try_change "Things to try: both of pairmeet's threads wait before they post" pairmeet 1 rendezvous_test \
    'Programs/Rendezvous.*pairmeet*'
undo pairmeet

# tallyloose counting to a million each: the reports pass the total the
# rules know.
sed -i 's/constexpr int increments = 10000;/constexpr int increments = 1000000;/' counter/tallyloose.cpp
try_change "Things to try: tallyloose with 1000000 increments" tallyloose 3 counter_test 'Programs/Counting.*/tallyloose_*'
undo tallyloose

# tallylatch without its guard.
sed -i '/pthread_mutex_lock(&lock);/d; /pthread_mutex_unlock(&lock);/d' counter/tallylatch.cpp
try_change "Things to try: tallylatch without its guard" tallylatch "3 4" counter_test 'Programs/Counting.*/tallylatch_*'
undo tallylatch

# letterflow's child keeping its copy of the write end.
sed -i '0,/close(tube\[1\]);/{/close(tube\[1\]);/d}' pipes/letterflow.cpp
try_change "Things to try: letterflow's child without its close of the write end" letterflow 1 pipes_test \
    'Cases/Letterflow.*'
undo letterflow

# ---- every patch of the gallery, applied by hand ------------------------------

# The rule each mistake breaks (either of two where the run decides).
rules_of() {
    case $1 in
    fifofeed-no-fifo-check) echo 6 ;;
    letterflow-child-keeps-write-end) echo 1 ;;
    letterflow-flush-before-fork) echo 4 ;;
    muster-last-arrival-early) echo 3 ;;
    muster-count-outside-lock) echo "1 3" ;;
    muster-no-post-after-wait | pairmeet-wait-before-post) echo 1 ;;
    stockroom-missing-signal | stockroom-wrong-condition) echo 1 ;;
    stockroom-count-outside-lock | stockroom-print-after-unlock) echo "3 4" ;;
    stockroom-if-libre | stockroom-if-plein) echo 4 ;;
    tallygate-semaphore-at-2 | tallylatch-no-lock | tallylatch-load-before-lock) echo "3 4" ;;
    *) echo "?" ;;
    esac
}

for patch in mistakes/*.patch; do
    mistake=$(basename "$patch" .patch)
    program=$(sed -n 's/^Program: //p' "$patch")
    set -- $(sed -n 's/^Caught by: //p' "$patch")
    if ! patch -p1 --batch --silent <"$patch"; then
        bad "$mistake: the patch does not apply to the pristine source by hand"
        undo "$program"
        continue
    fi
    try_change "the gallery: $mistake" "$program" "$(rules_of "$mistake")" "$1" "$2"
    undo "$program"
done

say ""
say "==== back to the pristine sources"
cmake --build build >"$log" 2>&1 || { tail -n 20 "$log"; bad "the pristine build, afterwards"; }
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    git status --short
    bad "the tree was left changed"
fi
[ -z "$(ls build/tests/mistakes/*.skip 2>/dev/null)" ] || bad "some copies are still skipped on the pristine sources"
rm -f "$tree"/loop-*.out "$tree/loop-demo.log"
if [ $failed -ne 0 ]; then
    say "loop: FAILED"
    exit 1
fi
say "loop: every change built, was named by tools/check and caught by its tests, and was undone"
