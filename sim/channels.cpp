// SPDX-License-Identifier: MIT
#include "channels.hpp"

#include "directory_lock.hpp"
#include "messages.hpp"
#include "service_exchange.hpp"

#include <filesystem>

namespace {

// Takes and gives back the two pipes under a lock on the directory that holds the request pipe.
// The lock lasts until take() or release() returns, so the checks and the opening are one step to
// others who use it.
std::string const channel_directory = std::filesystem::path(request_path).parent_path();

} // namespace

channels::channels()
    : requests_(request_path, pipe_role::requests), reply_(reply_path, pipe_role::replies)
{
}

result<> channels::take(pipe_access access)
{
    directory_lock const taking(channel_directory.c_str());
    if (!taking.held())
        return taking.held();
    // Both are checked before either is opened, so that an unfit reply pipe is found while the
    // request pipe is still untouched by open().
    for (named_pipe* pipe : {&requests_, &reply_})
        if (auto checked = pipe->check(); !checked)
            return checked;
    for (named_pipe* pipe : {&requests_, &reply_}) {
        if (auto opened = pipe->open(access); !opened) {
            // Both are tried, since the request pipe may already have been created when the reply
            // pipe fails to open.
            requests_.remove_if_created();
            reply_.remove_if_created();
            return opened;
        }
        if (!pipe->remark().empty())
            report(pipe->remark());
    }
    return done();
}

void channels::release()
{
    // Removed even when the lock cannot be had: they are this run's.
    directory_lock const releasing(channel_directory.c_str());
    requests_.remove_if_created();
    reply_.remove_if_created();
}
