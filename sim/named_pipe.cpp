// SPDX-License-Identifier: MIT
#include "named_pipe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates or adopts a named pipe and holds both of its ends open. open() first runs check(), which
// looks at what is at the path and whether another process serves it, then makes the pipe, opens
// the reader, verifies and locks it, sets its mode, and opens the writer last. The device and
// inode noted on the way let remove_if_created() recognise the pipe later. These flags keep an
// open from waiting for the other end, from following a symbolic link and from leaking into
// executed programs.
constexpr int open_flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

mode_t mode_for(pipe_access access)
{
    switch (access) {
    case pipe_access::group:
        return 0660;
    case pipe_access::everyone:
        return 0666;
    case pipe_access::user:
        break;
    }
    return 0600;
}

std::string octal(mode_t mode)
{
    char digits[8];
    std::ignore = std::snprintf(digits, sizeof digits, "%04o", static_cast<unsigned>(mode));
    return digits;
}

char const* kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISSOCK(mode))
        return "a socket";
    // The caller has already ruled out a named pipe, so character and block devices are what is
    // left.
    return "a device";
}

} // namespace

// Closing the reader also gives up its lock. The pipe stays in the file system unless
// remove_if_created() is called.
named_pipe::~named_pipe()
{
    if (reader_ >= 0)
        close(reader_);
    if (writer_ >= 0)
        close(writer_);
}

failure named_pipe::failed(std::string const& reason) const
{
    return {std::string(path_) + ": " + reason};
}

result<> named_pipe::check() const
{
    struct stat status {};
    // A path where nothing exists is fine, since open() creates the pipe there.
    if (lstat(path_, &status) != 0)
        return errno == ENOENT ? done() : failed(std::strerror(errno));
    if (!S_ISFIFO(status.st_mode))
        return failed(std::string("is ") + kind_of(status.st_mode) + ", not a named pipe");
    if (status.st_uid != geteuid())
        return failed("is a named pipe of another user (uid " + std::to_string(status.st_uid)
                      + ")");
    // The tests below look for a rival reader, which matters only for the pipe that requests come
    // in by.
    if (role_ != pipe_role::requests)
        return done();
    // The lock is only tried: closing the descriptor drops it again. This reader must be closed
    // before the writer's probe below, which would otherwise find it and take it for another
    // process.
    int const reader = ::open(path_, O_RDONLY | open_flags);
    bool const locked = reader >= 0 && flock(reader, LOCK_EX | LOCK_NB) != 0;
    if (reader >= 0)
        close(reader);
    if (locked)
        return failed("is served by another hb_sim");
    // A writer's non-blocking open succeeds only when someone reads the pipe.
    int const probe = ::open(path_, O_WRONLY | open_flags);
    if (probe < 0)
        return done();
    close(probe);
    return failed("is already being read by another process, perhaps a running service");
}

result<> named_pipe::open(pipe_access access)
{
    if (auto checked = check(); !checked)
        return checked;
    // The pipe's mode is the one asked for, whatever the umask.
    mode_t const old_umask = umask(0);
    // The umask belongs to the whole process, so it is restored before any return. An existing
    // pipe (EEXIST) is not an error but is adopted, as check() has accepted it.
    int const made = mkfifo(path_, mode_for(access));
    int const make_error = errno;
    umask(old_umask);
    if (made != 0 && make_error != EEXIST)
        return failed(std::string("cannot create a named pipe: ") + std::strerror(make_error));
    struct stat status {};
    // Stays false for an adopted pipe, so that it is never removed and its identity is not
    // compared below.
    created_ = made == 0 && lstat(path_, &status) == 0;
    device_ = status.st_dev;
    inode_ = status.st_ino;

    // The reader first: a non-blocking writer cannot open a pipe that no one
    // reads. O_NOFOLLOW and the check of the opened file close the gap
    // between looking at the path and opening it.
    reader_ = ::open(path_, O_RDONLY | open_flags);
    if (reader_ < 0)
        return failed(std::strerror(errno));
    // The opened descriptor is examined rather than the path, because the path may by now lead
    // elsewhere. For a pipe made here, device and inode must also match those noted above.
    if (fstat(reader_, &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != geteuid()
        || (created_ && (status.st_dev != device_ || status.st_ino != inode_)))
        return failed("was replaced while being opened");
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // The reader's lock tells every other hb_sim that this one serves.
    if (role_ == pipe_role::requests && flock(reader_, LOCK_EX | LOCK_NB) != 0)
        return failed("is served by another hb_sim");
    mode_t const wanted = mode_for(access);
    // An adopted pipe keeps the mode it was made with: one of 0600 opened for the group is changed
    // to 0660, and the change is kept as a remark.
    if ((status.st_mode & 07777) != wanted) {
        if (fchmod(reader_, wanted) != 0)
            return failed(std::string("cannot change its mode: ") + std::strerror(errno));
        remark_ = failed("mode " + octal(status.st_mode & 07777) + " changed to " + octal(wanted)
                         + ", as --access asks")
                      .why;
    }
    // Succeeds without waiting because the reader is open. While this end is held, the reader sees
    // no end of file when other writers close theirs.
    writer_ = ::open(path_, O_WRONLY | open_flags);
    if (writer_ < 0)
        return failed(std::strerror(errno));
    return done();
}

void named_pipe::remove_if_created()
{
    struct stat status {};
    // A file that has since taken the path has another device or inode and is left alone.
    if (created_ && lstat(path_, &status) == 0 && status.st_dev == device_
        && status.st_ino == inode_)
        unlink(path_);
    // Makes a second call do nothing.
    created_ = false;
}
