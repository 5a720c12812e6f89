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

# The tests get a /dev/shm of their own where the system allows it (as root, in a mount namespace):
# shared memory that other programs left behind must not decide a run (a JACK lock left held by a
# killed client makes every later JACK open wait for ever, the window's media playback among them),
# nor what a run leaves behind the next one or the machine's own programs.
own_shm() {
    if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
        unshare --mount --propagation private -- \
            sh -c 'mount -t tmpfs -o mode=1777 kivo-tests /dev/shm && exec "$@"' own-shm "$@"
    else
        "$@"
    fi
}
KIVO_REQUIRE_X=1 KIVO_CRASH_LEDGER="$ledger" own_shm ctest -j "$jobs" --output-on-failure --timeout 600 \
    --repeat until-pass:2 "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}

# CTest's result lines: "Test  #12: name .....***Failed" or "...***Exception: SegFault" (a signal).
# A name may hold spaces ("Suite/Case.Name/disk  # GetParam() = disk"), so a line is known by its
# test number, and the whole name is taken from CTest's own list.
names=$(ctest -N 2>/dev/null | sed -nE 's/^ *Test +#([0-9]+): (.*)$/\1\t\2/p')
name_of() { printf '%s\n' "$names" | awk -F '\t' -v n="$1" '$1 == n { sub(/^[^\t]*\t/, ""); print; exit }'; }
retried=""
crashed=""
while IFS=$'\t' read -r number verdict; do
    [ -n "$number" ] || continue
    name=$(name_of "$number")
    [ -n "$name" ] || name="test #$number"
    retried+="$name"$'\n'
    case "$verdict" in
    Exception*) crashed+="$name: the test program died: $verdict"$'\n' ;;
    esac
done < <(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)' "$output" |
         sed -nE 's/.*Test +#([0-9]+): .*\*\*\*(Failed|Timeout|Exception.*[^ ]) +[0-9.]+ sec$/\1\t\2/p')
retried=$(printf '%s' "$retried" | sort -u)
crashed=$(printf '%s' "$crashed" | sort -u)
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
