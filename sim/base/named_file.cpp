// SPDX-License-Identifier: MIT
#include "base/named_file.hpp"

#include "base/file_descriptor.hpp"

#include "link_rule.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// As many as the kernel follows on one path.
constexpr int most_links = 40;

// The file systems whose files are the kernel's own settings and state, not
// data: writing one changes the system, and its size and links mean nothing.
struct pseudo_filesystem {
    decltype(statfs::f_type) magic;
    char const* name;
};
constexpr std::array<pseudo_filesystem, 16> pseudo_filesystems{{
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    // Not in <linux/magic.h>: from fs/configfs and fs/fuse/control.c.
    {0x62656570, "configfs"},
    {0x65735543, "fusectl"},
}};

// The pseudo file system that the descriptor is on, or nullptr.
char const* pseudo_filesystem_of(int fd)
{
    struct statfs status {};
    if (fstatfs(fd, &status) != 0)
        return nullptr;
    auto const found =
        std::find_if(pseudo_filesystems.begin(), pseudo_filesystems.end(),
                     [&](auto const& known) { return known.magic == status.f_type; });
    return found == pseudo_filesystems.end() ? nullptr : found->name;
}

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

// What a link that the walk does not follow by its text does.
enum class kernel_links {
    // A link of the kernel's own, such as /proc/self/fd/0, is resolved as
    // the kernel resolves it, to the very file it stands for.
    resolve,
    // Such a link is refused.
    refuse,
};

// A path walked one name at a time, as the kernel walks it, each link
// followed only where fs.protected_symlinks=1 would follow it. The file
// found is only looked at (O_PATH), never opened, until it passes.
class walk {
public:
    explicit walk(kernel_links kernel_links) : kernel_links_(kernel_links) {}

    // An O_PATH descriptor of the file, or -1 with errno set and `refusal`
    // saying why, if the walk itself refused.
    int find(std::string const& path);
    // Opens the file that find() gave, as open(2) with these flags would.
    [[nodiscard]] int reopen(int found, int flags) const;
    // Makes the missing last name of the path that find() walked.
    [[nodiscard]] int make(int flags, mode_t mode) const;

    char const* refusal = nullptr;
    // Whether the refusal is of what another user put in a shared directory.
    bool others_put = false;
    // Whether only the last name was missing, so that it can be made.
    bool last_missing = false;
    // The directory that holds what was found, or where it is missing.
    struct stat directory {};
    [[nodiscard]] int directory_descriptor() const { return directory_.get(); }
    [[nodiscard]] std::string const& last_name() const { return last_name_; }

private:
    [[nodiscard]] bool may_follow(int link);
    // On true, `parts` holds at least one name, which open() relies on when it takes the front.
    [[nodiscard]] bool follow(std::deque<std::string>& parts, int link);

    kernel_links kernel_links_;
    file_descriptor directory_;
    std::string last_name_;
    int links_ = 0;
};

int walk::find(std::string const& path)
{
    refusal = nullptr;
    others_put = false;
    last_missing = false;
    links_ = 0;
    directory_.reset(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::deque<std::string> parts;
    push_components(parts, path);
    if (parts.empty())
        parts.emplace_back(".");
    while (directory_.get() >= 0) {
        std::string const part = std::move(parts.front());
        parts.pop_front();
        bool const last = parts.empty();
        file_descriptor opened(
            openat(directory_.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (opened.get() < 0) {
            if (last && errno == ENOENT) {
                last_missing = true;
                last_name_ = part;
                std::ignore = fstat(directory_.get(), &directory);
            }
            return -1;
        }
        if (fstat(opened.get(), &status) != 0)
            return -1;
        if (S_ISLNK(status.st_mode)) {
            if (!may_follow(opened.get()))
                return -1;
            if (pseudo_filesystem_of(opened.get()) == nullptr) {
                if (!follow(parts, opened.get()))
                    return -1;
                continue;
            }
            // A link of the kernel's own has no target to walk (its text,
            // such as "pipe:[4026]", names no file): it leads where the
            // kernel says, and only the kernel could have made it.
            opened.reset(openat(directory_.get(), part.c_str(), O_PATH | O_CLOEXEC));
            if (opened.get() < 0 || fstat(opened.get(), &status) != 0)
                return -1;
        }
        if (last) {
            last_name_ = part;
            if (fstat(directory_.get(), &directory) != 0)
                return -1;
            return opened.release();
        }
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        directory_.reset(opened.release());
    }
    return -1;
}

// Whether the link may be followed at all.
bool walk::may_follow(int link)
{
    struct stat link_status {};
    struct stat directory_status {};
    if (++links_ > most_links) {
        errno = ELOOP;
        return false;
    }
    if (fstat(link, &link_status) != 0 || fstat(directory_.get(), &directory_status) != 0)
        return false;
    if (!kernel_would_follow(link_status.st_uid, directory_status.st_uid, directory_status.st_mode,
                             geteuid())) {
        refusal = "a symbolic link that another user put in a shared directory";
        others_put = true;
        errno = EACCES;
        return false;
    }
    if (kernel_links_ == kernel_links::refuse && pseudo_filesystem_of(link) != nullptr) {
        refusal = "a link of the kernel's own, not a file to append to";
        errno = EACCES;
        return false;
    }
    return true;
}

// Puts the link's target in its place.
bool walk::follow(std::deque<std::string>& parts, int link)
{
    std::array<char, 4096> target{};
    ssize_t const length = readlinkat(link, "", target.data(), target.size());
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

int walk::reopen(int found, int flags) const
{
    int const fd = ::open(("/proc/self/fd/" + std::to_string(found)).c_str(), flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // Without /proc, by its name again, and only if it is still the same
    // file; what the name leads to by then is opened before it is known.
    file_descriptor again(openat(directory_.get(), last_name_.c_str(), flags | O_NOFOLLOW));
    struct stat was {};
    struct stat is {};
    if (again.get() < 0 || fstat(found, &was) != 0 || fstat(again.get(), &is) != 0)
        return -1;
    if (was.st_dev != is.st_dev || was.st_ino != is.st_ino) {
        errno = ESTALE;
        return -1;
    }
    return again.release();
}

int walk::make(int flags, mode_t mode) const
{
    return openat(directory_.get(), last_name_.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                  mode);
}

// fs.protected_hardlinks=1 keeps anyone from giving another user's file a
// second name; where it is off, a file with other names in a shared
// directory may be someone else's file under a name of this user's choice.
bool linked_elsewhere(struct stat const& status, struct stat const& directory)
{
    return S_ISREG(status.st_mode) && status.st_nlink > 1 && shared_directory(directory.st_mode);
}
constexpr char hard_link_refusal[] =
    "a file with other names (hard links) in a shared directory, which may be another user's";

// What another user put at a name in a shared directory keeps a file from
// being used only for as long as it stays there.
constexpr char choose_elsewhere[] = ": choose a file in your home or the runtime directory";

failure put_by_another_user(std::string const& path, std::string const& what)
{
    return failure{path + ": " + what + choose_elsewhere, true};
}

failure refused(std::string const& path, walk const& walked)
{
    if (walked.others_put && walked.refusal != nullptr)
        return put_by_another_user(path, walked.refusal);
    return failure{path + ": "
                   + (walked.refusal != nullptr ? walked.refusal : std::strerror(errno))};
}

// Whether the file was another user's, in a shared directory.
bool others_in_shared(struct stat const& status, struct stat const& directory)
{
    return status.st_uid != geteuid() && shared_directory(directory.st_mode);
}

// A kind of file that another user put there: "a FIFO that another user put
// in a shared directory".
std::string put_there(mode_t mode)
{
    return std::string(kind_of_file(mode)) + " that another user put in a shared directory";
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

result<int> open_named_to_read(std::string const& path, int flags, int* error, file_refusal refuses)
{
    walk walked(kernel_links::resolve);
    file_descriptor const found(walked.find(path));
    if (error != nullptr)
        *error = found.get() >= 0 || walked.refusal != nullptr ? 0 : errno;
    if (found.get() < 0)
        return refused(path, walked);
    struct stat status {};
    if (fstat(found.get(), &status) != 0)
        return failure{path + ": " + std::strerror(errno)};
    if (linked_elsewhere(status, walked.directory))
        return put_by_another_user(path, hard_link_refusal);
    if (char const* kernel = pseudo_filesystem_of(found.get()); kernel && S_ISREG(status.st_mode))
        return failure{path + ": is one of the kernel's own files (" + kernel
                       + "), not a file of beats"};
    if (refuses != nullptr)
        if (std::string const why = refuses(status); !why.empty())
            return others_in_shared(status, walked.directory)
                       ? put_by_another_user(path, "is " + put_there(status.st_mode))
                       : failure{path + ": is " + why};
    int const fd = walked.reopen(found.get(), flags | O_CLOEXEC);
    if (fd < 0)
        return failure{path + ": " + std::strerror(errno)};
    return fd;
}

result<int> open_named_to_append(std::string const& path, bool* made)
{
    constexpr int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (made != nullptr)
        *made = false;
    walk walked(kernel_links::refuse);
    file_descriptor found(walked.find(path));
    if (found.get() < 0 && walked.last_missing) {
        if (char const* kernel = pseudo_filesystem_of(walked.directory_descriptor()))
            return failure{path + ": is in one of the kernel's own directories (" + kernel
                           + "), not a file to append to"};
        file_descriptor created(walked.make(flags, 0600));
        if (created.get() >= 0) {
            if (made != nullptr)
                *made = true;
            return created.release();
        }
        // No room for a new file passes as no room for its lines does.
        if (errno == ENOSPC || errno == EDQUOT)
            return failure{path + ": " + std::strerror(errno), true};
        // Made by someone else meanwhile: looked at as any file that is there.
        if (errno == EEXIST)
            found.reset(walked.find(path));
    }
    if (found.get() < 0)
        return refused(path, walked);
    struct stat status {};
    if (fstat(found.get(), &status) != 0)
        return failure{path + ": " + std::strerror(errno)};
    if (!S_ISREG(status.st_mode))
        return others_in_shared(status, walked.directory)
                   ? put_by_another_user(path, "is " + put_there(status.st_mode))
                   : failure{path + ": is " + kind_of_file(status.st_mode)
                             + ", not a file to append to"};
    if (!kernel_would_write(status.st_uid, walked.directory.st_uid, walked.directory.st_mode,
                            geteuid()))
        return put_by_another_user(path, "another user's file in a shared directory");
    if (linked_elsewhere(status, walked.directory))
        return put_by_another_user(path, hard_link_refusal);
    if (char const* kernel = pseudo_filesystem_of(found.get()))
        return failure{path + ": is one of the kernel's own files (" + kernel
                       + "), not a file to append to"};
    int const fd = walked.reopen(found.get(), flags);
    if (fd < 0)
        return failure{path + ": " + std::strerror(errno)};
    return fd;
}

void remove_named(std::string const& path, int fd)
{
    walk walked(kernel_links::refuse);
    file_descriptor const found(walked.find(path));
    struct stat named {};
    struct stat opened {};
    if (found.get() < 0 || fstat(found.get(), &named) != 0 || fstat(fd, &opened) != 0
        || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return;
    std::ignore = unlinkat(walked.directory_descriptor(), walked.last_name().c_str(), 0);
}

result<int> open_named_directory(std::string const& path)
{
    walk walked(kernel_links::refuse);
    int const fd = walked.find(path);
    if (fd < 0)
        return refused(path, walked);
    file_descriptor found(fd);
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return failure{path + ": " + std::strerror(errno)};
    if (!S_ISDIR(status.st_mode))
        return failure{path + ": " + std::strerror(ENOTDIR)};
    return found.release();
}

char const* kind_of_file(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

namespace {

// The owner that a user namespace shows for ids it does not map, as a
// service manager's PrivateUsers= shows root and every other user: root's
// /run and /home then look like this, and are taken as root's.
uid_t overflow_uid()
{
    static uid_t const read = [] {
        uid_t uid = 65534;
        if (FILE* file = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
            unsigned value = 0;
            if (std::fscanf(file, "%u", &value) == 1)
                uid = value;
            std::ignore = std::fclose(file);
        }
        return uid;
    }();
    return read;
}

} // namespace

bool others_may_change(std::string const& path)
{
    uid_t const user = geteuid();
    uid_t const unmapped = overflow_uid();
    for (auto at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string const step = path.substr(0, at);
        struct stat status {};
        if (lstat(step.c_str(), &status) != 0)
            return false;
        bool const others_own =
            status.st_uid != 0 && status.st_uid != user && status.st_uid != unmapped;
        if (S_ISLNK(status.st_mode) && others_own)
            return true;
        bool const others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (S_ISDIR(status.st_mode) && (others_own || others_write)
            && (status.st_mode & S_ISVTX) == 0)
            return true;
        if (at == std::string::npos)
            return false;
    }
}
