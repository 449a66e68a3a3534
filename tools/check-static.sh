#!/bin/sh
# The static checks: clang-tidy and cppcheck over every program and test
# source, and clang-format's verdict on their layout. Needs the compile
# commands of a configured build tree (default: build).
# Usage: check-static.sh [BUILDDIR]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}

sources=$(ls producer_consumer/*.cpp rendezvous/*.cpp counter/*.cpp pipes/*.cpp tests/*.cpp)
jobs=$(nproc)

echo "clang-format: $(echo $sources tests/*.hpp tools/*.cpp | wc -w) files"
clang-format --dry-run -Werror $sources tests/*.hpp tools/*.cpp

echo "clang-tidy: $(echo $sources | wc -w) files, $jobs at a time"
# shellcheck disable=SC2086
printf '%s\n' $sources | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null
# Built into the ThreadSanitizer programs only, so not in this tree's
# compile commands.
clang-tidy --quiet tools/tsan_last_thread.cpp -- -std=c++20 2>/dev/null

echo "cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
    --library=googletest --library=posix --inline-suppr --suppressions-list=.cppcheck-suppressions \
    --error-exitcode=1 --quiet -I tests producer_consumer rendezvous counter pipes tests tools

echo "static checks: clean"
