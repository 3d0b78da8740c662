// SPDX-License-Identifier: MIT
// hb_sim's command line, as a user, a script or an options file of the
// user unit may give it: the fuzzer's bytes are the arguments, separated by
// NUL bytes.
#include "options.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t most_arguments = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::string> arguments{"hb_sim"};
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    for (std::size_t start = 0; start <= bytes.size() && arguments.size() < most_arguments;) {
        auto const end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto const parsed = parse_command_line(static_cast<int>(arguments.size()), argv.data());
    bool const refused = parsed.what == command_line::action::refuse;
    if (refused == parsed.problem.empty())
        std::abort();
    return 0;
}
