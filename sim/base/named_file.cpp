// SPDX-License-Identifier: MIT
#include "base/named_file.hpp"

#include "link_rule.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many as the kernel follows on one path.
constexpr int most_links = 40;
constexpr char refused_link[] = "a symbolic link that another user put in a shared directory";

// Owns one descriptor, or none when it holds -1. It cannot be copied, so that no two owners close
// the same number; release() gives the descriptor up without closing it.
class descriptor {
public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    descriptor(descriptor const&) = delete;
    descriptor& operator=(descriptor const&) = delete;
    ~descriptor() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Puts the names of the path before those still to be walked, in their order. Empty names and "."
// are left out, but ".." stays, since after a link only the kernel knows which directory it means:
// "../d//e" put before "x" gives "..", "d", "e", "x".
void push_components(std::deque<std::string>& parts, std::string_view path)
{
    std::deque<std::string> added;
    while (!path.empty()) {
        auto const slash = path.find('/');
        std::string_view const part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            added.emplace_back(part);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    parts.insert(parts.begin(), added.begin(), added.end());
}

// A path walked one name at a time, as the kernel walks it, each link
// followed only where fs.protected_symlinks=1 would follow it.
class walk {
public:
    // The opened file, or -1 with errno set; a refused link sets EACCES and
    // `refused`.
    int open(std::string const& path, int flags, mode_t mode);
    bool refused = false;
    // The directory that holds what was opened.
    struct stat directory {};

private:
    // On true, `parts` holds at least one name, which open() relies on when it takes the front.
    [[nodiscard]] bool follow(std::deque<std::string>& parts, int link);

    descriptor directory_;
    int links_ = 0;
};

// Opens each name relative to the directory reached so far, so that a directory already passed
// cannot be swapped for another under the walk. Names in the middle are opened with O_PATH, the
// last one with the caller's flags.
int walk::open(std::string const& path, int flags, mode_t mode)
{
    refused = false;
    links_ = 0;
    directory_.reset(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::deque<std::string> parts;
    push_components(parts, path);
    // "/" has no names of its own: the start directory is then opened as ".".
    if (parts.empty())
        parts.emplace_back(".");
    while (directory_.get() >= 0) {
        std::string const part = std::move(parts.front());
        parts.pop_front();
        // Asked anew each turn, since a link in the last place may bring more names: once "log"
        // has led to "a/b", "a" is not last.
        bool const last = parts.empty();
        descriptor opened(openat(directory_.get(), part.c_str(),
                                 (last ? flags : O_PATH | O_CLOEXEC) | O_NOFOLLOW, mode));
        struct stat status {};
        if (opened.get() < 0) {
            // A link at the end is refused by O_NOFOLLOW, or by O_EXCL.
            int const error = errno;
            // Opens the link itself, to tell it from an existing file that O_EXCL refused. The
            // first errno is kept, since this open may change it.
            descriptor const link(
                openat(directory_.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if ((error != ELOOP && error != EEXIST) || link.get() < 0
                || fstat(link.get(), &status) != 0 || !S_ISLNK(status.st_mode)) {
                errno = error;
                return -1;
            }
            if (!follow(parts, link.get()))
                return -1;
            continue;
        }
        if (last) {
            // Taken from the directory reached after all links, which may not be the one that the
            // path names.
            if (fstat(directory_.get(), &directory) != 0)
                return -1;
            return opened.release();
        }
        if (fstat(opened.get(), &status) != 0)
            return -1;
        // O_PATH with O_NOFOLLOW opens a link instead of failing, so a link in the middle arrives
        // here.
        if (S_ISLNK(status.st_mode)) {
            if (!follow(parts, opened.get()))
                return -1;
        } else if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return -1;
        } else {
            directory_.reset(opened.release());
        }
    }
    return -1;
}

// Puts the link's target in its place, if the link may be followed.
bool walk::follow(std::deque<std::string>& parts, int link)
{
    struct stat link_status {};
    struct stat directory_status {};
    // The 40th link is followed and the 41st gives ELOOP, which also ends a ring of links.
    if (++links_ > most_links) {
        errno = ELOOP;
        return false;
    }
    if (fstat(link, &link_status) != 0 || fstat(directory_.get(), &directory_status) != 0)
        return false;
    if (!kernel_would_follow(link_status.st_uid, directory_status.st_uid, directory_status.st_mode,
                             geteuid())) {
        refused = true;
        errno = EACCES;
        return false;
    }
    std::array<char, 4096> target{};
    ssize_t const length = readlinkat(link, "", target.data(), target.size());
    // readlinkat cuts a long target without saying so, so a full buffer counts as cut: 4095 bytes
    // are the most accepted.
    if (length < 0 || length == static_cast<ssize_t>(target.size())) {
        errno = length < 0 ? errno : ENAMETOOLONG;
        return false;
    }
    std::string_view const followed(target.data(), static_cast<std::size_t>(length));
    if (followed.starts_with('/'))
        directory_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    push_components(parts, followed);
    if (parts.empty())
        parts.emplace_back(".");
    return true;
}

char const* kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

} // namespace

// For a line of 100 bytes of which 60 fit, the second write tries the other 40 and sets errno, and
// the file is shortened by 60. That counts on those 60 being the last bytes of the file.
int append_whole_line(int fd, std::string_view line)
{
    std::size_t written = 0;
    errno = 0;
    // A second write after a short one says why there was no more room.
    for (int attempt = 0; attempt < 2 && written < line.size(); ++attempt) {
        ssize_t const wrote = write(fd, line.data() + written, line.size() - written);
        if (wrote <= 0)
            break;
        written += static_cast<std::size_t>(wrote);
    }
    if (written == line.size())
        return 0;
    // Saved before fstat and ftruncate can change it; ENOSPC stands in when the writes fell short
    // without an error.
    int const error = errno != 0 ? errno : ENOSPC;
    struct stat status {};
    if (written > 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        std::ignore = ftruncate(fd, status.st_size - static_cast<off_t>(written));
    return error;
}

result<int> open_named_to_read(std::string const& path, int flags, int* error)
{
    walk walked;
    int const fd = walked.open(path, flags | O_CLOEXEC, 0);
    if (error != nullptr)
        *error = fd >= 0 || walked.refused ? 0 : errno;
    if (fd < 0)
        return failure{path + ": " + (walked.refused ? refused_link : std::strerror(errno))};
    return fd;
}

result<int> open_named_to_append(std::string const& path)
{
    constexpr int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    walk walked;
    int fd = walked.open(path, flags, 0);
    bool const created = fd < 0 && errno == ENOENT && !walked.refused;
    // Created in a second walk, so that `created` is certain: a file that another process made in
    // between fails with EEXIST. A link to a missing file also gives EEXIST, and the walk then
    // follows it and makes its target.
    if (created)
        fd = walked.open(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == ENXIO)
        return failure{path + ": is a FIFO that nobody reads, not a file to append to"};
    if (fd < 0)
        return failure{path + ": " + (walked.refused ? refused_link : std::strerror(errno))};
    descriptor owned(fd);
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return failure{path + ": " + std::strerror(errno)};
    if (!S_ISREG(status.st_mode))
        return failure{path + ": is " + kind_of(status.st_mode) + ", not a file to append to"};
    if (!created
        && !kernel_would_write(status.st_uid, walked.directory.st_uid, walked.directory.st_mode,
                               geteuid()))
        return failure{path + ": another user's file in a shared directory"};
    return owned.release();
}
