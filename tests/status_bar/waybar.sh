#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's Waybar module and style sheet, pasted as they stand, in a
# real Waybar under sway's headless backend (as a user who is not root, as
# sway asks), against hb_sim --reply waybar following a stream of beats:
# from screenshots of the bar (grim), each state shows in its own colour
# (waiting, the rate, silent, and the service gone), the style sheet gives
# every state a colour of its own, and Waybar complains of nothing. Run it
# in a private /tmp, as hb_in_private_tmp gives one.
#
# waybar.sh BUILD_DIR README: exits 0 when the bar showed each, 77
# (skipped, saying why) where it cannot run, 1 otherwise.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/serving.sh"

build=$(cd "$1" && pwd)
readme=$2
skipped=77
skip() {
    echo "skipped: $*"
    exit "$skipped"
}
for tool in sway waybar grim; do
    command -v "$tool" >/dev/null || skip "$tool is not on the PATH (Debian's sway, waybar and grim)"
done
# sway refuses to run as root: as root, the bar is a user's of the test's own.
# A command started as `"${as_user[@]}" COMMAND &` is the process that $!
# names, so that it can be stopped.
uid=4345
if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null || skip "setpriv is not on the PATH"
    as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
else
    uid=$(id -u)
    as_user=()
fi

home=/tmp/waybar-test
runtime=$home/run
# The programs are copied where the user may run them, whoever may read
# the build.
mkdir -p "$runtime" "$home/bin"
cp "$build/src/hb_query" "$build/sim/hb_sim" "$home/bin/"
chown -R "$uid:$uid" "$home" 2>/dev/null || true
chmod 700 "$runtime"

# The blocks under "### Waybar": the module (a member of the bar's object)
# and the style sheet.
block() {
    awk -v fence="$1" '
        /^#+ / { under = ($0 == "### Waybar"); next }
        under && $0 == "```" fence { inside = 1; next }
        under && /^```/ { inside = 0; next }
        under && inside { print }
    ' "$readme"
}
module=$(block json)
style=$(block css)
[ -n "$module" ] && [ -n "$style" ] || { echo "FAILED: no Waybar module and style sheet in $readme"; exit 1; }
printf '{\n"position": "top", "height": 30, "modules-left": ["custom/heart"],\n%s\n}\n' "$module" >"$home/config"
printf '%s\n' "$style" >"$home/style.css"
cat >"$home/sway.conf" <<CONF
xwayland disable
output HEADLESS-1 resolution 400x200 background #000000 solid_color
exec waybar -c $home/config -s $home/style.css >$runtime/waybar.log 2>&1
CONF
chmod 644 "$home/config" "$home/style.css" "$home/sway.conf"

# Each state's colour, as "R G B", from the style sheet; each state has one
# of its own.
declare -A colour
while read -r state hex; do
    colour[$state]="$((16#${hex:0:2})) $((16#${hex:2:2})) $((16#${hex:4:2}))"
done < <(printf '%s\n' "$style" | sed -n 's/^#custom-heart\.\([a-z-]*\) { color: #\([0-9a-fA-F]\{6\}\); }$/\1 \2/p')
for state in measuring waiting no-contact silent away choose ended off; do
    [ -n "${colour[$state]:-}" ] || { echo "FAILED: the style sheet gives $state no colour"; exit 1; }
done
[ "$(printf '%s\n' "${colour[@]}" | sort -u | wc -l)" = "${#colour[@]}" ] ||
    { echo "FAILED: two states share a colour in the style sheet"; exit 1; }

"${as_user[@]}" mkfifo -m 600 "$home/beats"
"${as_user[@]}" env -i HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin "$home/bin/hb_sim" --follow - --reply waybar \
    <"$home/beats" >"$home/sim.out" 2>&1 &
sim=$!
exec 3>"$home/beats"
"${as_user[@]}" env -i HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH="$home/bin:/usr/bin:/bin" LANG=C.UTF-8 \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$home/sway.conf" >"$home/sway.log" 2>&1 3>&- &
compositor=$!
trap 'kill "$compositor" "$sim" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
    [ -S "$runtime/wayland-1" ] && grep -q 'Bar configured' "$runtime/waybar.log" 2>/dev/null && break
    kill -0 "$compositor" 2>/dev/null || skip "sway's headless backend cannot run here: $(tail -n 3 "$home/sway.log")"
    sleep 0.1
done
grep -q 'Bar configured' "$runtime/waybar.log" 2>/dev/null ||
    skip "Waybar showed no bar under headless sway: $(tail -n 3 "$runtime/waybar.log" 2>&1)"

# How many pixels of the bar have this colour.
pixels_of() {
    "${as_user[@]}" env -i XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=wayland-1 grim -g "0,0 400x30" -t ppm - |
        tail -c +15 | od -An -tu1 -v -w3 | awk -v rgb="$1" '
            BEGIN { split(rgb, want, " ") }
            $1 == want[1] && $2 == want[2] && $3 == want[3] { n++ }
            END { print n + 0 }'
}
# Waits until the bar shows the state's colour, and no other state's.
shows() {
    local state=$1 case=$2
    for _ in $(seq 150); do
        local others=0
        if [ "$(pixels_of "${colour[$state]}")" -ge 20 ]; then
            for other in "${!colour[@]}"; do
                [ "$other" = "$state" ] || [ "$(pixels_of "${colour[$other]}")" -lt 20 ] || others=1
            done
            [ "$others" = 0 ] && return 0
        fi
        kill -0 "$compositor" 2>/dev/null || { echo "FAILED: $case: sway ended: $(tail -n 3 "$home/sway.log")"; exit 1; }
        ! sim_ended "$case" "$home/sim.out" || exit 1
        sleep 0.2
    done
    echo "FAILED: $case: the bar does not show $state in its colour (${colour[$state]})"
    echo "hb_sim said: $(cat "$home/sim.out")"
    exit 1
}

shows waiting "before the first beat"
echo 800 >&3
shows measuring "a beat of 800 ms"
shows silent "5 s without a beat"
exec 3>&-
status=0
wait "$sim" || status=$?
sim=
[ "$status" = 1 ] || { echo "FAILED: hb_sim exited with status $status once its stream ended, not 1"; exit 1; }
shows off "the service ended"
if grep -E '\[(error|critical)\]|Gtk-(WARNING|CRITICAL)|style\.css:[0-9]' "$runtime/waybar.log"; then
    echo "FAILED: Waybar complained of the above"
    exit 1
fi
echo "the bar showed each state in its colour"
