// SPDX-License-Identifier: MIT
// The least that a query split into two processes costs: a process that
// forks, and both halves exit at once.
#include <unistd.h>

int main()
{
    if (fork() == 0)
        _exit(0);
    return 0;
}
