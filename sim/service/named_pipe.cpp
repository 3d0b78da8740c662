// SPDX-License-Identifier: MIT
#include "service/named_pipe.hpp"

#include "base/messages.hpp"
#include "base/named_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int open_flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// A client only ever writes the request pipe and reads the reply pipe.
mode_t mode_for(pipe_access access, pipe_role role)
{
    bool const requests = role == pipe_role::requests;
    switch (access) {
    case pipe_access::group:
        return requests ? 0620 : 0640;
    case pipe_access::everyone:
        return requests ? 0622 : 0644;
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

} // namespace

named_pipe::~named_pipe()
{
    if (reader_ >= 0)
        close(reader_);
    if (writer_ >= 0)
        close(writer_);
}

failure named_pipe::pipe_failure(std::string const& reason) const
{
    return {std::string(path_) + ": " + reason};
}

result<> named_pipe::check()
{
    struct stat status {};
    if (lstat(path_, &status) != 0)
        return errno == ENOENT ? done() : pipe_failure(std::strerror(errno));
    if (!S_ISFIFO(status.st_mode))
        return pipe_failure(std::string("is ") + kind_of_file(status.st_mode)
                            + ", not a named pipe");
    if (status.st_uid != geteuid())
        return pipe_failure("is a named pipe of another user (" + other_user_named(status.st_uid)
                            + ")");
    return role_ == pipe_role::requests ? check_request_readers() : done();
}

result<> named_pipe::check_request_readers()
{
    // A writer's non-blocking open succeeds only when someone reads the pipe.
    if (int const probe = ::open(path_, O_WRONLY | open_flags); probe >= 0) {
        close(probe);
        // Whoever reads goes on reading: looking closer loses no request.
        int const reader = ::open(path_, O_RDONLY | open_flags);
        bool const locked = reader >= 0 && flock(reader, LOCK_EX | LOCK_NB) != 0;
        if (reader >= 0)
            close(reader);
        return pipe_failure(
            locked ? "is served by another hb_sim"
                   : "is already being read by another process, perhaps a running service");
    }
    if (reader_ < 0)
        reader_ = ::open(path_, O_RDONLY | open_flags);
    if (reader_ < 0)
        return pipe_failure(std::strerror(errno));
    if (flock(reader_, LOCK_EX | LOCK_NB) != 0)
        return pipe_failure("is served by another hb_sim");
    return done();
}

result<> named_pipe::make(mode_t mode)
{
    // The pipe's mode is the one asked for, whatever the umask.
    mode_t const old_umask = umask(0);
    int const made = mkfifo(path_, mode);
    int const make_error = errno;
    umask(old_umask);
    if (made != 0)
        return pipe_failure(make_error == EEXIST ? "was made by another process meanwhile"
                                                 : std::string("cannot create a named pipe: ")
                                                       + std::strerror(make_error));
    struct stat status {};
    created_ = lstat(path_, &status) == 0;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return done();
}

result<> named_pipe::open(pipe_access access)
{
    mode_t const wanted = mode_for(access, role_);
    struct stat status {};
    if (lstat(path_, &status) != 0)
        return make(wanted).and_then([&] { return open_ends(wanted); });
    mode_t const found = status.st_mode & 07777;
    if ((found & ~wanted) != 0) {
        // A descriptor opened under the wider mode would outlive a change
        // of mode: a new pipe cuts it off.
        if (reader_ >= 0)
            close(std::exchange(reader_, -1));
        if (unlink(path_) != 0)
            return pipe_failure(std::string("cannot remove it: ") + std::strerror(errno));
        remark_ = pipe_failure("mode " + octal(found)
                               + " let in more than --access asks: made anew with " + octal(wanted))
                      .why;
        return make(wanted).and_then([&] { return open_ends(wanted); });
    }
    if (found != wanted)
        remark_ = pipe_failure("mode " + octal(found) + " changed to " + octal(wanted)
                               + ", as --access asks")
                      .why;
    return open_ends(wanted);
}

// The reader first: a non-blocking writer cannot open a pipe that no one
// reads. O_NOFOLLOW and the check of the opened file close the gap between
// looking at the path and opening it.
result<> named_pipe::open_ends(mode_t mode)
{
    if (reader_ < 0)
        reader_ = ::open(path_, O_RDONLY | open_flags);
    struct stat status {};
    if (reader_ < 0)
        return pipe_failure(std::strerror(errno));
    if (fstat(reader_, &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != geteuid()
        || (created_ && (status.st_dev != device_ || status.st_ino != inode_)))
        return pipe_failure("was replaced while being opened");
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // The reader's lock tells every other hb_sim that this one serves.
    if (role_ == pipe_role::requests && flock(reader_, LOCK_EX | LOCK_NB) != 0)
        return pipe_failure("is served by another hb_sim");
    if ((status.st_mode & 07777) != mode && fchmod(reader_, mode) != 0)
        return pipe_failure(std::string("cannot change its mode: ") + std::strerror(errno));
    writer_ = ::open(path_, O_WRONLY | open_flags);
    if (writer_ < 0)
        return pipe_failure(std::strerror(errno));
    return done();
}

void named_pipe::remove_if_created()
{
    if (created_)
        unlink_if_same();
    created_ = false;
}

void named_pipe::remove_if_served()
{
    if (writer_ >= 0)
        unlink_if_same();
}

void named_pipe::unlink_if_same() const
{
    struct stat status {};
    if (lstat(path_, &status) == 0 && status.st_dev == device_ && status.st_ino == inode_)
        unlink(path_);
}
