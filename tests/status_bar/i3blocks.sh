#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's i3blocks block, run by Debian's i3blocks on its own (it
# prints the bar's protocol on standard output), against hb_sim
# --reply i3blocks following a stream of beats: the block shows that it
# waits, the rate as the heart beats, that it went silent, and a steady
# "off" once the service has ended. Run it in a private /tmp, as
# hb_in_private_tmp gives one.
#
# i3blocks.sh BUILD_DIR README: exits 0 when the block showed each, 77
# (skipped, saying why) without i3blocks, 1 otherwise.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/serving.sh"

build=$1
readme=$2
command -v i3blocks >/dev/null || { echo "skipped: i3blocks is not on the PATH (Debian's i3blocks)"; exit 77; }

# The first ini block under the README's "### i3blocks".
awk '
    /^#+ / { under = ($0 == "### i3blocks"); fence = 0; next }
    under && /^```/ { fence++; next }
    under && fence == 1 { print }
' "$readme" >/tmp/i3blocks.conf
grep -q '^command=' /tmp/i3blocks.conf || { echo "FAILED: no i3blocks block in $readme"; exit 1; }

mkfifo /tmp/beats
"$build/sim/hb_sim" --follow - --reply i3blocks </tmp/beats >/tmp/sim.out 2>&1 &
sim=$!
exec 3>/tmp/beats
PATH=$build/src:$PATH i3blocks -c /tmp/i3blocks.conf </dev/null >/tmp/bar.out 2>/tmp/bar.err 3>&- &
bar=$!
trap 'kill "$bar" "$sim" 2>/dev/null || true' EXIT

# The block as the bar showed it last.
last_block() { grep -o '{[^{}]*"name":"heart"[^{}]*}' /tmp/bar.out | tail -n 1; }
# Waits until the bar shows the block; fails at the deadline or as soon as
# i3blocks, or a hb_sim that should serve, has ended.
shows() {
    local wanted=$1 case=$2
    for _ in $(seq 150); do
        [ "$(last_block)" = "$wanted" ] && return 0
        kill -0 "$bar" 2>/dev/null || {
            echo "FAILED: $case: i3blocks ended: $(cat /tmp/bar.err)"
            exit 1
        }
        ! sim_ended "$case" /tmp/sim.out || exit 1
        sleep 0.1
    done
    echo "FAILED: $case: the block is $(last_block), not $wanted"
    echo "hb_sim said: $(cat /tmp/sim.out)"
    exit 1
}

shows '{"":"","full_text":"-- waiting","short_text":"--","color":"#808080","name":"heart"}' \
    "before the first beat"
echo 800 >&3
shows '{"":"","full_text":"75 bpm","short_text":"75","name":"heart"}' "a beat of 800 ms"
echo 1000 >&3
shows '{"":"","full_text":"60 bpm","short_text":"60","name":"heart"}' "a beat of 1000 ms"
shows '{"":"","full_text":"-- silent","short_text":"--","color":"#808080","name":"heart"}' \
    "5 s without a beat"
exec 3>&-
status=0
wait "$sim" || status=$?
sim=
[ "$status" = 1 ] || { echo "FAILED: hb_sim exited with status $status once its stream ended, not 1"; exit 1; }
shows '{"":"","full_text":"-- off","short_text":"--","color":"#808080","name":"heart"}' \
    "the service ended"
echo "the block showed each state"
