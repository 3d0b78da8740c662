#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts hb_sim, asks it five times about a second apart with hb_query, and
# lets it end by itself after the fifth reply, removing its pipes.
# Usage: sim/demo.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
sim=$build/sim/hb_sim
query=$build/src/hb_query
queries=5

coproc simulator { exec "$sim" --count "$queries"; }
sim_pid=$simulator_PID
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT INT TERM

# The simulator says when it serves; if it refuses the channels (a real
# service holds them), its own message says why and nothing was touched.
if ! read -r ready <&"${simulator[0]}"; then
    wait "$sim_pid" || exit
    exit 1
fi
echo "$ready"
for ((i = 1; i <= queries; i++)); do
    timeout 5 "$query"
    ((i == queries)) || sleep 1
done
wait "$sim_pid"
