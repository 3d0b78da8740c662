// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The kernel's protections of shared directories, kept by the programs
// themselves so that they hold where the kernel's are turned off. A shared
// directory is sticky and writable by others, as /tmp is: anyone may put
// a file or a link there, yet only its owner may remove it.
[[nodiscard]] constexpr bool shared_directory(mode_t mode, bool group_too = false)
{
    mode_t const others = group_too ? (S_IWOTH | S_IWGRP) : S_IWOTH;
    return (mode & S_ISVTX) != 0 && (mode & others) != 0;
}

// Inside a user namespace, as a sandboxed service runs, every user it does
// not map appears as the overflow user, "nobody": such an owner could be
// anyone, and is never taken for the directory's owner.
inline constexpr uid_t unmapped_uid = 65534;

// Whether the owner of a file is the owner of its directory, as far as can
// be told.
[[nodiscard]] constexpr bool owns_the_directory(uid_t owner, uid_t directory_owner)
{
    return owner == directory_owner && owner != unmapped_uid;
}

// fs.protected_symlinks=1: a link in a shared directory is followed only
// if it is the follower's own or the directory owner's, who alone could
// have put it there.
[[nodiscard]] constexpr bool kernel_would_follow(uid_t link_owner, uid_t directory_owner,
                                                 mode_t directory_mode, uid_t follower)
{
    return !shared_directory(directory_mode) || link_owner == follower
           || owns_the_directory(link_owner, directory_owner);
}

// fs.protected_regular=2: an existing file in a shared directory, writable
// by others or by its group, is opened to be written only if it is the
// writer's own or the directory owner's.
[[nodiscard]] constexpr bool kernel_would_write(uid_t file_owner, uid_t directory_owner,
                                                mode_t directory_mode, uid_t writer)
{
    return !shared_directory(directory_mode, true) || file_owner == writer
           || owns_the_directory(file_owner, directory_owner);
}
