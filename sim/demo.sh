#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts hb_sim in the background, asks it five times about a second apart
# with hb_query, and lets it end by itself after the fifth reply, removing
# its pipes.
# Usage: sim/demo.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
sim=$build/sim/hb_sim
query=$build/src/hb_query
queries=5

# --detach returns once the simulator serves. If it refuses the channels (a
# real service holds them), its own message says why and nothing was
# touched. Its notices go to a file of the demo's, not to the system log.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
sim_pid=$("$sim" --detach --count "$queries" --log "$log")
trap 'kill "$sim_pid" 2>/dev/null || true; rm -f "$log"' EXIT INT TERM
echo "hb_sim: serving /tmp/hb_in and /tmp/hb_out (process $sim_pid)"
for ((i = 1; i <= queries; i++)); do
    timeout 5 "$query"
    ((i == queries)) || sleep 1
done
# It ends once the last reply has been taken. Not being its parent, this
# script cannot wait for it; an ended process that nobody has reaped yet
# still has its entry, as a zombie.
running() { [[ -e /proc/$1 && $(<"/proc/$1/stat") != *") Z "* ]]; }
for ((waited = 0; waited < 100; waited++)); do
    running "$sim_pid" || break
    sleep 0.05
done
if running "$sim_pid"; then
    echo "demo: hb_sim did not end within 5 s of the last query" >&2
    exit 1
fi
rm -f "$log"
trap - EXIT INT TERM
