// SPDX-License-Identifier: MIT
// The least a follower of RR intervals can do: read its standard input and
// take each line's whole number of milliseconds, keeping the latest in range.
#include <unistd.h>

int main()
{
    static char buffer[65536];
    unsigned value = 0;
    unsigned latest = 0;
    for (ssize_t got = 0; (got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
            char const byte = buffer[i];
            if (byte == '\n') {
                if (value >= 273 && value <= 2000)
                    latest = value;
                value = 0;
            } else {
                value = value * 10 + static_cast<unsigned>(byte - '0');
            }
        }
    }
    return latest == 0 ? 1 : 0;
}
