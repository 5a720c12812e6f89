#!/usr/bin/env bash
# Runs a command with busy processes beside it, as on a machine where a game or a build keeps the
# cores busy: `scripts/under-load.sh 6 ctest -L e2e --repeat until-fail:10 -j2`. The busy processes
# are ended (by their own process ids) when the command ends; the command's exit status is kept.
# Usage: scripts/under-load.sh <busy processes> <command> [arguments...]
set -uo pipefail
count=$1
shift
pids=()
cleanup() { [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null; }
trap cleanup EXIT
for ((i = 0; i < count; i++)); do
    ( trap - EXIT; while :; do :; done ) &
    pids+=("$!")
done
echo "under-load: $count busy processes; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$@"
status=$?
echo "under-load: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$status"
