// SPDX-License-Identifier: MIT
#include "service_exchange.hpp"

#include "link_rule.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>

#include <climits>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Both channels live in this directory.
constexpr char channel_directory[] = "/tmp";

constexpr bool directly_in_channel_directory(std::string_view path)
{
    std::string_view const directory = channel_directory;
    return path.starts_with(directory) && path.size() > directory.size() + 1
           && path.rfind('/') == directory.size();
}
static_assert(directly_in_channel_directory(request_path));
static_assert(directly_in_channel_directory(reply_path));

// A link at a channel path is followed only where the kernel's own symlink
// protection would follow it: in a world-writable sticky directory, only a
// link of this user or of the directory's owner, who alone could have put
// it there.
bool may_follow(char const* link)
{
    struct stat link_status {};
    struct stat directory_status {};
    if (lstat(link, &link_status) != 0 || !S_ISLNK(link_status.st_mode)
        || stat(channel_directory, &directory_status) != 0)
        return false;
    return kernel_would_follow(link_status.st_uid, directory_status.st_uid,
                               directory_status.st_mode, geteuid());
}

// Opens what a trusted link points at, following no further link: a chain
// could lead through a link that the kernel would not trust. A target in
// the channels' directory is opened from it, so that a directory that is
// itself a link, as /tmp may be, still leads there.
int open_link_target(char const* link, int access)
{
    char target[PATH_MAX];
    ssize_t const length = readlink(link, target, sizeof target);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target))
        return -1;
    target[length] = '\0';
    std::string_view const directory = channel_directory;
    bool const in_directory =
        std::string_view(target).starts_with(directory) && target[directory.size()] == '/';
    char const* path = in_directory ? target + directory.size() + 1 : target;
    int const base = path[0] == '/' ? AT_FDCWD : open(channel_directory, O_PATH | O_DIRECTORY);
    open_how how{};
    how.flags = static_cast<unsigned>(access) | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
    auto opened = syscall(SYS_openat2, base, path, &how, sizeof how);
    if (opened < 0 && errno == ENOSYS)
        opened = openat(base, path, access | O_NOFOLLOW);
    // The directory is let go of, keeping the open's errno for the caller.
    if (base >= 0) {
        int const error = errno;
        static_cast<void>(close(base));
        errno = error;
    }
    return static_cast<int>(opened);
}

// Opens a channel; -1 where it cannot be opened or is a link not to follow.
int open_channel(char const* path, int access)
{
    int const channel = open(path, access | O_NOFOLLOW);
    if (channel >= 0 || errno != ELOOP || !may_follow(path))
        return channel;
    // Nobody but the link's owner, the directory's owner or root can have
    // replaced the link since it was checked.
    return open_link_target(path, access);
}

} // namespace

void send_request()
{
    int const request_channel = open_channel(request_path, O_WRONLY);
    // The sender reports nothing: without a channel the write fails on the
    // bad descriptor, and a short write is not repeated.
    std::ignore = write(request_channel, request_text, std::strlen(request_text) + 1);
}

void receive_reply(std::span<char, reply_limit + 1> reply_buffer)
{
    int const reply_channel = open_channel(reply_path, O_RDONLY);
    ssize_t const received = read(reply_channel, reply_buffer.data(), reply_limit);
    // A channel that cannot be opened or read gives an empty reply.
    reply_buffer[received > 0 ? static_cast<std::size_t>(received) : 0] = '\0';
}
