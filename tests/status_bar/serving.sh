# SPDX-License-Identifier: MIT
# What the status bar tests share; sourced.

# Whether the hb_sim of $sim, which should serve, has ended: then it says
# so, with its status and what it said (the file `said`), for the caller to
# fail at once rather than wait for a bar that cannot change.
sim_ended() {
    local case=$1 said=$2 status=0
    [ -n "$sim" ] && ! kill -0 "$sim" 2>/dev/null || return 1
    wait "$sim" || status=$?
    echo "FAILED: $case: hb_sim exited with status $status: $(cat "$said")"
}
