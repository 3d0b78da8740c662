// SPDX-License-Identifier: MIT
#include "base/messages.hpp"

#include "base/named_file.hpp"

#include "link_rule.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Sends the program's messages to a descriptor or to the system log, and builds the wording that
// goes into them. report() chooses by the state that send_messages_to() and
// send_messages_to_system_log() set, which starts as standard error. A line that finds no room on
// a descriptor is counted, and the count is kept until drain_dropped_lines() takes it. This state
// has no lock, so calls must come from one thread at a time.
int message_sink = STDERR_FILENO;
bool to_system_log = false;
std::size_t dropped_lines = 0;

// Whether the process sees the machine's users through a user namespace of
// its own, as a sandboxed service does, rather than all of them.
bool in_user_namespace()
{
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    std::FILE* map = std::fopen("/proc/self/uid_map", "re");
    if (map == nullptr)
        return false;
    int const read = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
    std::ignore = std::fclose(map);
    // The machine's first namespace maps every id to itself, as "0 0 4294967295". A first line
    // such as "0 1000 1" therefore means a namespace of its own, while a map that cannot be read
    // counts as none.
    return read == 3 && !(inside == 0 && outside == 0 && count == 4294967295UL);
}

} // namespace

result<int> open_log_file(std::string const& path)
{
    return open_named_to_append(path);
}

void send_messages_to(int log_file)
{
    message_sink = log_file;
    to_system_log = false;
}

void send_messages_to_system_log()
{
    // LOG_NDELAY connects now rather than at the first message.
    openlog("hb_sim", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    to_system_log = true;
}

result<> system_log_reachable()
{
    constexpr char system_log[] = "/dev/log";
    int const probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return failure{std::string("socket: ") + std::strerror(errno)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size counts the closing null, so the path is copied as a complete C string.
    std::memcpy(address.sun_path, system_log, sizeof system_log);
    // Connecting a datagram socket sends nothing, yet fails if no one listens at the path, so the
    // log gets no test message.
    int const connected =
        connect(probe, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int const error = errno;
    close(probe);
    if (connected != 0)
        return failure{std::string(system_log) + ": " + std::strerror(error)};
    return done();
}

bool write_line_without_waiting(int descriptor, std::string_view line)
{
    // A line this short fits in one write wherever poll sees room.
    pollfd room{descriptor, POLLOUT, 0};
    // A timeout of 0 makes poll() answer at once. The line is tried only if there is room, and
    // append_whole_line() gives 0 only when all of it was written.
    if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0
        || append_whole_line(descriptor, line) != 0) {
        ++dropped_lines;
        return false;
    }
    return true;
}

void report(std::string_view text)
{
    if (to_system_log) {
        // The precision is needed because a string_view need not end in a null, and the fixed
        // format keeps a % in the text from being read as a directive.
        syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
        return;
    }
    // Prefix, text and newline are joined first so that they go out as one line, or not at all.
    std::string line(program_prefix);
    line.append(text).push_back('\n');
    std::ignore = write_line_without_waiting(message_sink, line);
}

std::size_t drain_dropped_lines()
{
    std::size_t const dropped = dropped_lines;
    dropped_lines = 0;
    return dropped;
}

std::string counted(std::size_t count, char const* one, char const* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string joined(std::vector<std::string> const& words, std::string_view last_joint)
{
    std::string list;
    // A single word gets no joint, as i == 0 is tested first. Of two words the second is also the
    // last, so it gets `last_joint` and no comma.
    for (std::size_t i = 0; i < words.size(); ++i)
        list.append(i == 0 ? "" : i + 1 == words.size() ? last_joint : ", ").append(words[i]);
    return list;
}

std::string other_user_named(uid_t uid)
{
    // The overflow uid can also be a real user's, so it is taken as hidden only inside a user
    // namespace.
    if (uid == unmapped_uid && in_user_namespace())
        return "a user whom hb_sim's sandbox cannot name";
    return "uid " + std::to_string(uid);
}

std::string printable_name(std::string_view input, std::size_t most_bytes)
{
    std::string shown;
    for (std::size_t at = 0; at < input.size();) {
        auto const lead = static_cast<unsigned char>(input[at]);
        // The length of the UTF-8 character that starts here, 0 for none
        // that prints: a control character of either range is no name's.
        std::size_t length = lead >= 0x20 && lead < 0x7f && lead != '\\' ? 1
                             : lead >= 0xc2 && lead <= 0xdf              ? 2
                             : lead >= 0xe0 && lead <= 0xef              ? 3
                             : lead >= 0xf0 && lead <= 0xf4              ? 4
                                                                         : 0;
        // The length is tested first, so that no byte past the end is read. Following bytes must
        // have the form 10xxxxxx, and 0xC2 before 0x80 to 0x9F is a control character: the bytes
        // C2 85 come out as \xC2\x85, one byte a turn.
        if (length > 1
            && (at + length > input.size()
                || !std::all_of(
                    input.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    input.begin() + static_cast<std::ptrdiff_t>(at + length),
                    [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; })
                || (lead == 0xc2 && static_cast<unsigned char>(input[at + 1]) < 0xa0)))
            length = 0;
        std::string piece;
        if (length > 0) {
            piece = input.substr(at, length);
        } else {
            char hex[5];
            std::ignore = std::snprintf(hex, sizeof hex, "\\x%02X", lead);
            piece = hex;
            length = 1;
        }
        // A piece goes in whole or not at all, and the first that does not fit ends the name. With
        // at most 5 bytes, "ab" followed by byte 07 gives "ab", as \x07 would make 6.
        if (shown.size() + piece.size() > most_bytes)
            break;
        shown += piece;
        at += length;
    }
    return shown;
}

std::string escaped(std::string_view input)
{
    std::string shown;
    for (char const byte : input) {
        auto const code = static_cast<unsigned char>(byte);
        // A backslash is escaped too, as \x5C, so that one in the input cannot pass for the start
        // of an escape made here.
        if (code >= 0x20 && code < 0x7f && code != '\\') {
            shown += byte;
            continue;
        }
        char hex[5];
        std::ignore = std::snprintf(hex, sizeof hex, "\\x%02X", code);
        shown += hex;
    }
    return shown;
}
