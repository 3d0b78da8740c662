// SPDX-License-Identifier: MIT
#include "channels.hpp"

#include "directory_lock.hpp"
#include "notices.hpp"
#include "service_exchange.hpp"

#include <filesystem>

namespace {

std::string const channel_directory = std::filesystem::path(request_path).parent_path();

} // namespace

channels::channels() : requests_(request_path, true), reply_(reply_path, false) {}

std::string channels::take(pipe_access access)
{
    directory_lock const taking(channel_directory.c_str());
    if (!taking.problem().empty())
        return taking.problem();
    for (named_pipe const* pipe : {&requests_, &reply_})
        if (std::string problem = pipe->check(); !problem.empty())
            return problem;
    for (named_pipe* pipe : {&requests_, &reply_}) {
        if (std::string problem = pipe->open(access); !problem.empty()) {
            requests_.remove_if_created();
            reply_.remove_if_created();
            return problem;
        }
        if (!pipe->remark().empty())
            report(pipe->remark());
    }
    return "";
}

void channels::release()
{
    // Removed even when the lock cannot be had: they are this run's.
    directory_lock const releasing(channel_directory.c_str());
    requests_.remove_if_created();
    reply_.remove_if_created();
}
