// SPDX-License-Identifier: MIT
#include "service/channels.hpp"

#include "base/messages.hpp"
#include "service/service_lock.hpp"
#include "wire_format.hpp"

// Claims and releases the request and reply pipes as a pair, each step under the service lock, so
// claim() must succeed before requests() and reply() are served.
channels::channels()
    : requests_(request_path, pipe_role::requests), reply_(reply_path, pipe_role::replies)
{
}

result<> channels::claim(pipe_access access)
{
    service_lock const taking;
    if (!taking.held())
        return taking.held();
    // Both are checked before either is opened, so a bad reply path leaves no new request pipe
    // behind.
    for (named_pipe* pipe : {&requests_, &reply_})
        if (auto checked = pipe->check(); !checked)
            return checked;
    for (named_pipe* pipe : {&requests_, &reply_}) {
        if (auto opened = pipe->open(access); !opened) {
            // Both are undone, as the first may have been created before the second failed.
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
    service_lock const releasing;
    requests_.remove_if_served();
    reply_.remove_if_served();
}
