// SPDX-License-Identifier: MIT
// The least that any query costs: a process that starts and exits.
int main()
{
    return 0;
}
