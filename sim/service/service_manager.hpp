// SPDX-License-Identifier: MIT
#pragma once

#include "base/loop_guest.hpp"

#include <string_view>

// Tells a service manager such as systemd, where NOTIFY_SOCKET names one,
// that the service is ready, with its status line, or that it is stopping.
// Nothing happens without one, or in a build without libsystemd.
void tell_service_manager_ready(std::string_view status);
// Tells the latest status line held back first.
void tell_service_manager_stopping();
// A new status line, as a live source's state changes, which a device may
// change as fast as it likes: told at most two at once and then once a
// second, the latest last, each one only if it differs from the one told
// before. One held back is told once its time has come, as the service's
// loop looks at status_pace(), or at the stop.
void tell_service_manager_status(std::string_view status);
[[nodiscard]] loop_guest& status_pace();
