// SPDX-License-Identifier: MIT
#include "service/service_manager.hpp"

#include <string>
#include <tuple>

#if HB_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

void tell_service_manager_ready(std::string_view status)
{
#if HB_WITH_SYSTEMD
    // Both assignments travel in one message, separated by a newline, so the manager gets the
    // status together with the readiness.
    std::string const state = "READY=1\nSTATUS=" + std::string(status);
    // The 0 keeps NOTIFY_SOCKET in the environment, which the later status and stopping messages
    // still need.
    std::ignore = sd_notify(0, state.c_str());
#else
    std::ignore = status;
#endif
}

void tell_service_manager_status(std::string_view status)
{
#if HB_WITH_SYSTEMD
    std::string const state = "STATUS=" + std::string(status);
    std::ignore = sd_notify(0, state.c_str());
#else
    std::ignore = status;
#endif
}

void tell_service_manager_stopping()
{
#if HB_WITH_SYSTEMD
    std::ignore = sd_notify(0, "STOPPING=1");
#endif
}
