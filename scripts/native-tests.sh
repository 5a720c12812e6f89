#!/usr/bin/env bash
# Runs the native tests (CTest) in a build folder. A failed test gets one more run, for timing on a
# loaded machine; a crash never passes that way: a test program that dies by a signal, or a program
# a test starts that crashes (recorded by the tests in the crash ledger), fails the run even when
# the second run passed. The tests that needed a second run are listed at the end.
# Usage: scripts/native-tests.sh <build folder> <jobs> [ctest arguments...]
set -uo pipefail
build=$(cd "$1" && pwd)
jobs=$2
shift 2
ledger="$build/crash-ledger.txt"
output="$build/ctest-output.txt"
rm -f "$ledger"
cd "$build"
KIVO_REQUIRE_X=1 KIVO_CRASH_LEDGER="$ledger" ctest -j "$jobs" --output-on-failure --timeout 600 \
    --repeat until-pass:2 "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}

# CTest's result lines: "Test  #12: name .....***Failed" or "...***Exception: SegFault" (a signal).
retried=$(grep -E 'Test +#[0-9]+: [^ ]+ \.+.*\*\*\*(Failed|Exception|Timeout)' "$output" |
          sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u)
crashed=$(grep -E 'Test +#[0-9]+: [^ ]+ \.+.*\*\*\*Exception' "$output" |
          sed -E 's/.*Test +#[0-9]+: ([^ ]+) \.+ *(.*[^ ]) +[0-9.]+ sec$/\1: the test program died: \2/' | sort -u)
if [ -n "$retried" ]; then
    echo
    echo "Tests that failed a run (retried):"
    echo "$retried" | sed 's/^/  /'
fi
if [ -n "$crashed" ] || [ -s "$ledger" ]; then
    echo
    echo "CRASHES (a retry does not make these pass):"
    { [ -n "$crashed" ] && echo "$crashed"; [ -s "$ledger" ] && sort -u "$ledger"; } | sed 's/^/  /'
    status=1
fi
exit "$status"
