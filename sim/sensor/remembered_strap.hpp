// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <optional>
#include <string>

// The strap that hb_sim last measured, kept for the user in
// $XDG_STATE_HOME/hb-sim/strap (by default ~/.local/state/hb-sim/strap) as
// one line of its address, so that it is taken before any other strap.

// The address kept, if one is; none where nothing is kept (or the way to it
// is not the user's alone). A file that is not the user's own regular file,
// or holds anything but one line of an address, is a failure that says so.
[[nodiscard]] result<std::optional<std::string>> remembered_strap();

// Keeps the address, replacing what was kept at once (a new file renamed
// over the old), making the directories as the user's alone. It is not
// synced, so that the service never waits for a disk: a file cut short by a
// crash holds no address, and the next strap measured is kept again.
[[nodiscard]] result<> remember_strap(std::string const& address);
