#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the client both ways, the simulator and the yardsticks, then prints
# what one query costs. Usage: bench/run.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-2000}

cmake -S . -B build -DHB_BENCH=ON >/dev/null
cmake --build build -j --target hb_query hb_sim hb_floor hb_floor_fork hb_floor_service hb_floor_poller \
    hb_floor_parser hb_floor_follower hb_bench \
    >/dev/null
# A strap's notifications are measured where hb_sim has Bluetooth sensors.
sensor=()
if cmake --build build -j --target hb_floor_subscriber fake_bluez >/dev/null 2>&1; then
    sensor=(--floor-subscriber build/bench/hb_floor_subscriber --fake-bluez build/tests/fake_bluez)
fi
# The web page's costs, where hb_sim has it.
web=()
if build/sim/hb_sim --version | grep -q '+http' \
    && cmake --build build -j --target hb_floor_broadcaster hb_floor_responder >/dev/null 2>&1; then
    web=(--floor-broadcaster build/bench/hb_floor_broadcaster --floor-responder build/bench/hb_floor_responder)
fi
cmake -S . -B build-bench-dynamic -DHB_STATIC=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-dynamic -j --target hb_query >/dev/null

build/bench/hb_bench --rounds "$rounds" \
    --floor build/bench/hb_floor --forking-floor build/bench/hb_floor_fork \
    --query build/src/hb_query --dynamic-query build-bench-dynamic/src/hb_query \
    --sim build/sim/hb_sim --floor-service build/bench/hb_floor_service \
    --floor-poller build/bench/hb_floor_poller \
    --floor-parser build/bench/hb_floor_parser --floor-follower build/bench/hb_floor_follower \
    "${sensor[@]}" "${web[@]}"
