// SPDX-License-Identifier: MIT
#include "sensor/remembered_strap.hpp"

#include "base/file_descriptor.hpp"
#include "base/named_file.hpp"
#include "sensor/link/bluetooth_address.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char file_name[] = "strap";
constexpr std::size_t address_length = 17;

// $XDG_STATE_HOME, an absolute path, else ~/.local/state; the steps below it
// are made as needed.
std::string state_home()
{
    if (char const* set = std::getenv("XDG_STATE_HOME"); set != nullptr && set[0] == '/')
        return set;
    char const* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        passwd const* user = getpwuid(geteuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return {};
    return std::string(home) + "/.local/state";
}

// A directory of the user's own, not a link, that only the user may write.
bool is_own_directory(int fd)
{
    struct stat seen {};
    return fstat(fd, &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == geteuid()
           && (seen.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// hb-sim's directory in the state home, opened without following a link
// at its last step; made, with the steps to it, if `make`.
int opened_state_directory(bool make)
{
    std::string const home = state_home();
    if (home.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string const path = home + "/hb-sim";
    // Made, and read, only where no other user can change the way to it.
    if (others_may_change(path)) {
        errno = EPERM;
        return -1;
    }
    if (make)
        for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
            std::string const step = path.substr(0, path.find('/', at + 1));
            if (mkdir(step.c_str(), 0700) != 0 && errno != EEXIST)
                return -1;
        }
    int const fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !is_own_directory(fd)) {
        std::ignore = close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

} // namespace

result<std::optional<std::string>> remembered_strap()
{
    file_descriptor const directory(opened_state_directory(false));
    if (directory.get() < 0)
        return std::optional<std::string>();
    std::string const where = state_home() + "/hb-sim/" + file_name;
    // Opened without waiting, so that a FIFO put there cannot hold the
    // service up; only a regular file is read.
    file_descriptor const file(openat(directory.get(), file_name,
                                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0 && errno == ENOENT)
        return std::optional<std::string>();
    struct stat seen {};
    if (file.get() < 0 || fstat(file.get(), &seen) != 0)
        return failure{"cannot read the strap kept in " + where + ": " + std::strerror(errno)};
    if (!S_ISREG(seen.st_mode) || seen.st_uid != geteuid())
        return failure{where + " is not your own file; no strap is taken from it"};
    std::array<char, address_length + 2> line{};
    ssize_t const got = read(file.get(), line.data(), line.size());
    std::string address(line.data(), address_length);
    if (got != static_cast<ssize_t>(address_length + 1) || line[address_length] != '\n'
        || !is_bluetooth_address(address))
        return failure{where
                       + " holds no strap's address; it is written anew once a strap is kept"};
    return std::optional<std::string>(std::move(address));
}

result<> remember_strap(std::string const& address)
{
    std::string const where = state_home() + "/hb-sim/" + file_name;
    auto const cannot_keep = [&](int error) {
        return failure{"cannot keep the strap in " + where + ": " + std::strerror(error)};
    };
    file_descriptor const directory(opened_state_directory(true));
    if (directory.get() < 0)
        return cannot_keep(errno);
    constexpr char new_name[] = "strap.new";
    std::ignore = unlinkat(directory.get(), new_name, 0);
    file_descriptor const file(openat(directory.get(), new_name,
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        return cannot_keep(errno);
    std::string const line = address + "\n";
    errno = 0;
    if (write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())
        || renameat(directory.get(), new_name, directory.get(), file_name) != 0) {
        int const error = errno != 0 ? errno : EIO;
        std::ignore = unlinkat(directory.get(), new_name, 0);
        return cannot_keep(error);
    }
    return done();
}
