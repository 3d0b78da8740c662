// SPDX-License-Identifier: MIT
#include "subreaper.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

// Makes orphaned descendants children of this process, and lists the calling thread's children
// from procfs; an unreadable list gives none.
bool become_subreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

std::vector<pid_t> children()
{
    std::ifstream list("/proc/self/task/" + std::to_string(gettid()) + "/children");
    return {std::istream_iterator<pid_t>(list), {}};
}
