// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// Tells a service manager such as systemd, where NOTIFY_SOCKET names one,
// that the service is ready, with its status line, or that it is stopping.
// Nothing happens without one, or in a build without libsystemd.
void tell_service_manager_ready(std::string_view status);
void tell_service_manager_stopping();
// A new status line, as a live source's state changes.
void tell_service_manager_status(std::string_view status);
