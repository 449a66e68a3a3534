#!/bin/sh
# The named pipe's two programs in a scratch folder, as the pages show
# them: "meet" starts the writer in the background, then the reader;
# "refuse" runs each where fichtub is missing or is not a FIFO. Run from
# the top of the sources.
set -eu
bin=$(pwd)/build/bin
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
case ${1:-} in
meet)
    echo '$ cd /tmp && ~/synchro/build/bin/fifofeed &'
    echo '$ ~/synchro/build/bin/fifotap'
    "$bin/fifofeed" &
    # As at a prompt: the reader comes once the writer has made fichtub.
    while [ ! -p fichtub ]; do sleep 0.01; done
    "$bin/fifotap"
    wait
    ;;
refuse)
    echo '$ fifotap            # in a folder without fichtub'
    "$bin/fifotap" 2>&1 || true
    echo '$ echo hi > fichtub; fifofeed'
    echo hi >fichtub
    "$bin/fifofeed" 2>&1 || true
    ;;
*)
    echo "usage: fifo.sh meet | refuse" >&2
    exit 2
    ;;
esac
