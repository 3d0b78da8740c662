#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed user unit under a real systemd --user, as a booted machine
# runs it for a user who logs in: a user of the test's own, a delegated
# cgroup, and private /tmp, /run, /dev/shm and /home in a mount namespace of
# the test's, so that nothing of the machine's is touched. It checks what a
# user relies on: the start returns once hb_sim serves, the status shows, a
# client outside the unit is answered, the pipes' modes, --record into the
# home directory, the sandbox writes nowhere but /tmp, the runtime
# directory and home, the web page of --http from the options file on
# loopback (in a network namespace of the test's own), the stop removes the
# pipes, a template of two lines from the options file, a kill -9 is
# restarted and a waiting client answered, a bad option is not tried
# again, and another user's link at a name in /tmp keeps the unit down only
# while it is there.
#
# real_manager.sh BUILD_DIR: exits 0 when every check holds, 77 (skipped,
# saying why) where the machine cannot run a user manager, 1 otherwise.
set -euo pipefail

build=$(cd "$1" && pwd)
uid=4343
user=hb-unit-test
skipped=77

skip() {
    echo "skipped: $*"
    exit "$skipped"
}

if [ "${2:-}" != --inside ]; then
    [ -z "${HB_SKIP_REASON:-}" ] || skip "$HB_SKIP_REASON"
    [ "$(id -u)" = 0 ] || skip "a user of its own and a delegated cgroup need root"
    manager=$(command -v /lib/systemd/systemd /usr/lib/systemd/systemd | head -n 1)
    [ -n "$manager" ] || skip "no systemd (Debian's systemd)"
    for tool in systemctl unshare setpriv timeout; do
        command -v "$tool" >/dev/null || skip "$tool is not on the PATH"
    done
    ! getent passwd "$uid" >/dev/null || skip "uid $uid is taken on this machine"
    # The delegated cgroup: on cgroup2 alone, or on its hierarchy beside
    # systemd's named v1 one, as in a hybrid layout.
    groups=()
    if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
        groups=(/sys/fs/cgroup)
    elif [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
        groups=(/sys/fs/cgroup/unified)
        [ -d /sys/fs/cgroup/systemd ] && groups+=(/sys/fs/cgroup/systemd)
    else
        skip "no cgroup2 hierarchy for a user manager"
    fi
    name=hb-unit-test-$$
    for hierarchy in "${groups[@]}"; do
        mkdir "$hierarchy/$name" 2>/dev/null || skip "cannot make a cgroup in $hierarchy"
    done
    remove_groups() {
        for hierarchy in "${groups[@]}"; do
            [ -d "$hierarchy/$name" ] || continue
            echo $$ >"$hierarchy/cgroup.procs" 2>/dev/null || true
            # What a killed manager left dies with the namespace; the
            # cgroups empty a moment later.
            for _ in $(seq 50); do
                find "$hierarchy/$name" -depth -type d -exec rmdir {} + 2>/dev/null && break
                sleep 0.1
            done
        done
    }
    trap remove_groups EXIT
    for hierarchy in "${groups[@]}"; do
        chown -R "$uid:$uid" "$hierarchy/$name"
        echo $$ >"$hierarchy/$name/cgroup.procs"
    done
    status=0
    MANAGER=$manager unshare --mount --pid --net --fork --propagation private --mount-proc \
        bash "$0" "$build" --inside || status=$?
    exit "$status"
fi

# Inside the namespaces, the shell is process 1: everything started here
# ends with it. Its network is loopback alone.
if command -v ip >/dev/null; then
    ip link set lo up
fi
home=/home/$user
runtime=/run/user/$uid
mount -t tmpfs -o mode=755 hb_test_home /home
mkdir "$home"
# Installed before /tmp is mounted over, since the build may live under it.
cmake --install "$build" --component simulator --prefix "$home/.local" >/dev/null
cp "$build/src/hb_query" "$home/.local/bin/hb_query"
mount -t tmpfs -o mode=1777 hb_test_tmp /tmp
mount -t tmpfs -o mode=755 hb_test_run /run
mount -t tmpfs -o mode=1777 hb_test_shm /dev/shm
# What a booted host has: the marker that systemd runs the machine, the
# root of its services' namespaces, a lock directory, the user's runtime
# directory and an entry in the user database.
mkdir -p /run/systemd/system /run/systemd/unit-root /run/lock "$runtime"
chmod 1777 /run/lock
chown "$uid:$uid" "$runtime"
chmod 700 "$runtime"
for database in passwd group; do
    cp "/etc/$database" "/tmp/$database"
done
echo "$user:x:$uid:$uid::$home:/bin/sh" >>/tmp/passwd
echo "$user:x:$uid:" >>/tmp/group
mount --bind /tmp/passwd /etc/passwd
mount --bind /tmp/group /etc/group
rm /tmp/passwd /tmp/group
chown -R "$uid:$uid" "$home"

as_user() {
    setpriv --reuid="$uid" --regid="$uid" --clear-groups \
        env -i HOME="$home" USER="$user" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin "$@"
}
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
shown() { as_user systemctl --user show -p "$1" --value hb-sim; }
options() {
    as_user mkdir -p "$home/.config/hb-sim"
    echo "HB_SIM_OPTIONS=$*" | as_user tee "$home/.config/hb-sim/options" >/dev/null
}

as_user "$MANAGER" --user >/tmp/manager.log 2>&1 &
manager=$!
for _ in $(seq 150); do
    state=$(as_user systemctl --user is-system-running 2>/dev/null || true)
    [ "$state" = running ] || [ "$state" = degraded ] && break
    kill -0 "$manager" 2>/dev/null || break
    sleep 0.1
done
if [ "$state" != running ] && [ "$state" != degraded ]; then
    kill -0 "$manager" 2>/dev/null && how="is $state after 15 s" || how="ended: $(tail -5 /tmp/manager.log)"
    skip "systemd --user cannot run here: the manager $how"
fi

echo "== start, status, a client, the pipes"
if ! as_user timeout 30 systemctl --user start hb-sim; then
    fail "systemctl --user start hb-sim did not return once hb_sim served: $(shown ActiveState), status $(shown ExecMainStatus)"
fi
status=$(shown StatusText)
[[ $status == "serving /tmp/hb_in and /tmp/hb_out (seed "* ]] || fail "the unit's status is \"$status\""
printed=$(as_user timeout 10 "$home/.local/bin/hb_query") || fail "the client exited with status $?"
[[ $printed =~ ^[0-9]+\ bpm$ ]] || fail "the client outside the unit printed \"$printed\""
for pipe in /tmp/hb_in /tmp/hb_out; do
    mode=$(stat -c '%F %a %U' "$pipe" 2>&1)
    [ "$mode" = "fifo 600 $user" ] || fail "$pipe is \"$mode\", not the user's own FIFO of mode 600"
done

echo "== the stop removes the pipes"
as_user timeout 30 systemctl --user stop hb-sim || fail "systemctl --user stop exited with status $?"
for pipe in /tmp/hb_in /tmp/hb_out; do
    [ ! -e "$pipe" ] || fail "the stop left $pipe"
done

echo "== --record into the home directory, named from there"
echo 800 | as_user tee "$home/beats.txt" >/dev/null
options --follow beats.txt --record session.rr
as_user timeout 30 systemctl --user start hb-sim || fail "the start with --record exited with status $?"
echo 1000 | as_user tee -a "$home/beats.txt" >/dev/null
for _ in $(seq 100); do
    grep -qx 1000 "$home/session.rr" 2>/dev/null && break
    sleep 0.1
done
grep -qx 1000 "$home/session.rr" 2>/dev/null ||
    fail "--record session.rr holds \"$(cat "$home/session.rr" 2>&1)\" after a beat"
as_user timeout 30 systemctl --user stop hb-sim || true

echo "== --http from the options file: the page on loopback"
if command -v curl >/dev/null && command -v ip >/dev/null; then
    options --seed 1 --http 0
    as_user timeout 30 systemctl --user start hb-sim || fail "the start with --http exited with status $?"
    url=$(shown StatusText | grep -o 'http://127\.0\.0\.1:[0-9]*/' || true)
    if [ -z "$url" ]; then
        fail "the unit's status with --http names no page: \"$(shown StatusText)\""
    else
        reading=$(curl -sS --max-time 10 "${url}reading" 2>&1) || true
        [[ $reading =~ ^\{\"bpm\":[0-9]+, ]] || fail "/reading under the unit gave \"$reading\""
    fi
    as_user timeout 30 systemctl --user stop hb-sim || true
else
    echo "not checked: curl and ip (iproute2) are needed"
fi

echo "== a template with a new line, as hb_sim(1) spells it in the options file"
# In single quotes the file keeps its backslashes, and the unit's splitting
# of $HB_SIM_OPTIONS takes one of each two.
as_user tee "$home/.config/hb-sim/options" >/dev/null <<'OPTIONS'
HB_SIM_OPTIONS='--seed 1 --reply "♥ {bpm}\\n{state}"'
OPTIONS
as_user timeout 30 systemctl --user start hb-sim || fail "the start with a template exited with status $?"
printed=$(as_user timeout 10 "$home/.local/bin/hb_query") || fail "the client exited with status $?"
[[ $printed =~ ^♥\ [0-9]+$'\n'measuring$ ]] ||
    fail "the template of two lines from the options file gave \"$printed\""
as_user timeout 30 systemctl --user stop hb-sim || true

echo "== a kill -9 is restarted, and a client waiting meanwhile is answered"
options --seed 1
as_user timeout 30 systemctl --user start hb-sim || fail "the start exited with status $?"
restarts=$(shown NRestarts)
kill -9 "$(shown MainPID)"
as_user timeout 30 "$home/.local/bin/hb_query" >/tmp/waiting.out &
client=$!
if wait "$client"; then
    [[ $(cat /tmp/waiting.out) =~ ^[0-9]+\ bpm$ ]] ||
        fail "the client waiting on the killed service printed \"$(cat /tmp/waiting.out)\""
else
    fail "the client waiting on the killed service exited with status $?"
fi
[ "$(shown NRestarts)" = $((restarts + 1)) ] || fail "the unit restarted $(shown NRestarts) times, not once"
as_user timeout 30 systemctl --user stop hb-sim || true

echo "== the sandbox writes /tmp, the runtime directory and home, nowhere else"
mkdir -p "$home/.config/systemd/user/hb-sim.service.d"
cat >"$home/.config/systemd/user/hb-sim.service.d/probe.conf" <<EOF
[Service]
Type=oneshot
ExecStart=
ExecStart=/bin/sh -c 'for place in /tmp $runtime $home /run /run/lock /dev/shm /var/tmp /etc /home; do touch "\$place/hb-probe" 2>/dev/null && echo "\$place"; done >$home/probe.out; exit 0'
EOF
chown -R "$uid:$uid" "$home/.config"
as_user systemctl --user daemon-reload
as_user timeout 30 systemctl --user start hb-sim || fail "the probe in the unit's sandbox exited with status $?"
written=$(tr '\n' ' ' <"$home/probe.out")
[ "$written" = "/tmp $runtime $home " ] || fail "the unit's sandbox could write: $written"
rm -r "$home/.config/systemd/user/hb-sim.service.d"
as_user systemctl --user daemon-reload

echo "== a bad option, or a file it cannot use, is not tried again"
for bad in "--no-such-option:2" "--follow beats.txt --record /proc/self/comm:3"; do
    options "${bad%:*}"
    as_user systemctl --user reset-failed hb-sim 2>/dev/null || true
    restarts=$(shown NRestarts)
    if as_user timeout 30 systemctl --user start hb-sim 2>/dev/null; then
        fail "\"${bad%:*}\": the start succeeded"
    fi
    # A restart to come shows at once, as the state auto-restart.
    [ "$(shown ExecMainStatus)" = "${bad##*:}" ] ||
        fail "\"${bad%:*}\": hb_sim exited with status $(shown ExecMainStatus), not ${bad##*:}"
    [ "$(shown NRestarts)" = "$restarts" ] || fail "\"${bad%:*}\": the unit was started again"
    [ "$(shown ActiveState)" = failed ] ||
        fail "\"${bad%:*}\": the unit is $(shown ActiveState) ($(shown SubState)), to be started again"
done

echo "== another user's link at a name in /tmp keeps the unit down only while it is there"
ln -s /etc/hostname /tmp/planted.rr
chown -h 4242:4242 /tmp/planted.rr
echo 800 | as_user tee "$home/beats.txt" >/dev/null
options --follow beats.txt --record /tmp/planted.rr
as_user systemctl --user reset-failed hb-sim 2>/dev/null || true
if as_user timeout 30 systemctl --user start hb-sim 2>/dev/null; then
    fail "the start through another user's link succeeded"
fi
[ "$(shown ExecMainStatus)" = 1 ] ||
    fail "through another user's link hb_sim exited with status $(shown ExecMainStatus), not 1"
rm /tmp/planted.rr
for _ in $(seq 150); do
    [ "$(shown ActiveState)" = active ] && break
    sleep 0.1
done
[ "$(shown ActiveState)" = active ] ||
    fail "the unit is $(shown ActiveState) ($(shown SubState)) once the link is gone, not started again"
as_user timeout 30 systemctl --user stop hb-sim || true

kill "$manager" 2>/dev/null || true
if [ "$failures" -gt 0 ]; then
    echo "the manager said:"
    tail -20 /tmp/manager.log
    echo "$failures check(s) failed"
    exit 1
fi
echo "every check held"
