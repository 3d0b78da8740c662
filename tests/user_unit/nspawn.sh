#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed user unit in a Debian 12 container booted with
# systemd-nspawn, whose logind and user manager run it as on a booted
# machine: the container's /proc/kmsg is a FIFO there, which some sandbox
# settings cannot hide, so that every start would fail.
#
# nspawn.sh BUILD_DIR: exits 0 when the unit starts, serves a client and
# does not retry a bad option, 77 (skipped, saying why) where no container
# can be made or booted, 1 otherwise.
set -euo pipefail

build=$(cd "$1" && pwd)
skipped=77
skip() {
    echo "skipped: $*"
    exit "$skipped"
}
[ "$(id -u)" = 0 ] || skip "a container needs root"
for tool in debootstrap systemd-nspawn nsenter; do
    command -v "$tool" >/dev/null || skip "$tool is not on the PATH (Debian's debootstrap, systemd-container)"
done

# Kept in the build, so that a second run needs no download.
root=$build/nspawn-root
# hb_sim's own libraries are in it, libmicrohttpd for --http among them.
if [ ! -x "$root/usr/lib/systemd/systemd" ] || ! compgen -G "$root/usr/lib/*/libmicrohttpd.so.12" >/dev/null; then
    rm -rf "$root"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libpam-systemd,libmicrohttpd12 bookworm "$root" \
        >"$build/nspawn-debootstrap.log" 2>&1 ||
        skip "debootstrap could not make a Debian 12 tree: $(tail -1 "$build/nspawn-debootstrap.log")"
fi
chroot "$root" id hb-unit >/dev/null 2>&1 || chroot "$root" useradd -m -u 1000 hb-unit
DESTDIR=$root cmake --install "$build" --component simulator --prefix /usr/local >/dev/null
cp "$build/src/hb_query" "$root/usr/local/bin/hb_query"
rm -rf "$root/home/hb-unit/.config/hb-sim"

systemd-nspawn -D "$root" --boot --console=passive -M hb-unit-check --register=no --keep-unit \
    >"$build/nspawn.log" 2>&1 &
container=$!
init=""
in_container() { nsenter -t "$init" -a "$@"; }
as_user() { in_container runuser -u hb-unit -- env XDG_RUNTIME_DIR=/run/user/1000 "$@"; }
stop_container() {
    [ -n "$init" ] && in_container systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 100); do
        kill -0 "$container" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$container" 2>/dev/null || true
}
trap stop_container EXIT
for _ in $(seq 300); do
    kill -0 "$container" 2>/dev/null || skip "systemd-nspawn ended: $(tail -3 "$build/nspawn.log")"
    init=$(pgrep -P "$container" | head -n 1 || true)
    state=$([ -n "$init" ] && in_container systemctl is-system-running 2>/dev/null || true)
    [ "$state" = running ] || [ "$state" = degraded ] && break
    sleep 0.1
done
[ "$state" = running ] || [ "$state" = degraded ] || skip "the container did not boot: it is $state"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
shown() { as_user systemctl --user show -p "$1" --value hb-sim; }

in_container systemctl start user@1000.service || fail "the container's user@1000.service did not start"
as_user timeout 30 systemctl --user start hb-sim ||
    fail "systemctl --user start hb-sim exited with status $?: hb_sim $(shown ExecMainStatus), $(in_container journalctl --no-pager -n 5 | tr '\n' ' ')"
printed=$(as_user timeout 10 /usr/local/bin/hb_query) || fail "the client exited with status $?"
[[ $printed =~ ^[0-9]+\ bpm$ ]] || fail "the client in the container printed \"$printed\""
as_user mkdir -p /home/hb-unit/.config/hb-sim
echo HB_SIM_OPTIONS=--no-such-option | as_user tee /home/hb-unit/.config/hb-sim/options >/dev/null
as_user timeout 30 systemctl --user restart hb-sim 2>/dev/null && fail "a start with a bad option succeeded"
# A restart to come shows at once, as the state auto-restart.
[ "$(shown ExecMainStatus)" = 2 ] || fail "hb_sim with a bad option exited with status $(shown ExecMainStatus), not 2"
[ "$(shown ActiveState)" = failed ] ||
    fail "the unit with a bad option is $(shown ActiveState) ($(shown SubState)), to be started again"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the unit started in the container, served a client and did not retry a bad option"
