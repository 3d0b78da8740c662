// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

// The argument vector that exec and posix_spawn take: a pointer to each word,
// then a null pointer. It points into `words`, which must outlive it.
[[nodiscard]] inline std::vector<char*> argv_of(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}
