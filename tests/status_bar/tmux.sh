#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's tmux status line, pasted as it stands into a tmux of its own,
# whose client runs in the pane of another, detached tmux, so that what the
# status line shows is read with capture-pane: against hb_sim with the
# README's template, it shows that the service waits, the rate, that the
# source went silent, "off" once the service ended, stopped or was killed,
# and the rate again each time a new service starts. Run it in a private
# /tmp, as hb_in_private_tmp gives one.
#
# tmux.sh BUILD_DIR README: exits 0 when the line showed each, 77 (skipped,
# saying why) without tmux, 1 otherwise.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/serving.sh"

build=$(cd "$1" && pwd)
readme=$2
command -v tmux >/dev/null || { echo "skipped: tmux is not on the PATH (Debian's tmux)"; exit 77; }

# The lines of the sh block under "### polybar and tmux", and the template
# that its paragraph gives.
awk '
    /^#+ / { under = ($0 == "### polybar and tmux"); next }
    under && /^```sh$/ { inside = 1; next }
    under && /^```/ { inside = 0; next }
    under && inside { print }
' "$readme" >/tmp/tmux.conf
grep -q 'status-right' /tmp/tmux.conf || { echo "FAILED: no tmux status line in $readme"; exit 1; }
template=$(grep -o -- "--reply '[^']*'" "$readme" | grep -m 1 '{state}' | sed "s/^--reply '//; s/'$//")
[ -n "$template" ] || { echo "FAILED: no one-line template in $readme"; exit 1; }

export LANG=C.UTF-8 PATH=$build/src:$PATH
tmux -L outer -f /dev/null new-session -d -x 100 -y 3 "tmux -L inner -f /tmp/tmux.conf new-session"
sim=
trap 'tmux -L outer kill-server 2>/dev/null || true; tmux -L inner kill-server 2>/dev/null || true;
      [ -z "$sim" ] || kill "$sim" 2>/dev/null || true' EXIT

# The inner tmux's status line: the last line of the outer pane.
status_line() { tmux -L outer capture-pane -p | sed '/^$/d' | tail -n 1; }
# Waits until the status line ends with what matches; fails at the
# deadline, or as soon as a hb_sim that should serve has ended, saying with
# what status.
shows() {
    local wanted=$1 case=$2
    for _ in $(seq 150); do
        [[ $(status_line) =~ $wanted\ *$ ]] && return 0
        ! sim_ended "$case" /tmp/sim.out || exit 1
        sleep 0.1
    done
    echo "FAILED: $case: the status line is \"$(status_line)\", not one ending in \"$wanted\""
    [ -z "$sim" ] || echo "hb_sim said: $(cat /tmp/sim.out)"
    exit 1
}
# Starts hb_sim with these arguments and the template, its input from
# $input.
input=/dev/null
serve() { "$build/sim/hb_sim" "$@" --reply "$template" <"$input" >/tmp/sim.out 2>&1 & sim=$!; }

mkfifo /tmp/beats
input=/tmp/beats serve --follow -
exec 3>/tmp/beats
shows '♥ -- waiting' "before the first beat"
echo 800 >&3
shows '♥ 75 measuring' "a beat of 800 ms"
shows '♥ -- silent' "5 s without a beat"
exec 3>&-
status=0
wait "$sim" || status=$?
sim=
[ "$status" = 1 ] || { echo "FAILED: hb_sim exited with status $status once its stream ended, not 1"; exit 1; }
shows '♥ off' "the service ended"

for stop in TERM KILL; do
    serve --seed 1
    shows '♥ [0-9]+ measuring' "a service started (before SIG$stop)"
    kill -"$stop" "$sim"
    { wait "$sim"; } 2>/dev/null || true
    sim=
    shows '♥ off' "the service ended by SIG$stop"
done
serve --seed 1
shows '♥ [0-9]+ measuring' "a service started over what the killed one left"
echo "the status line showed each state"
