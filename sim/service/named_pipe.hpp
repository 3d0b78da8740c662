// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <string>

#include <sys/types.h>

// Who besides the service's own user may use the pipes.
enum class pipe_access { user, group, everyone };

// The request pipe must have no reader but the service: another would be
// another service taking the requests.
enum class pipe_role { requests, replies };

// One of the service's named pipes, held open at both ends for the whole run
// so that no client ever meets an end of file or a missing partner.
class named_pipe {
public:
    named_pipe(char const* path, pipe_role role) : path_(path), role_(role) {}
    named_pipe(named_pipe const&) = delete;
    named_pipe& operator=(named_pipe const&) = delete;
    ~named_pipe();

    // Whether the path can be served, changing nothing there: it is missing,
    // or a named pipe of this user that no other hb_sim serves and, for the
    // request pipe, that nobody else reads. The request pipe's reader is
    // opened here and kept, so that a client waiting on a pipe left by a
    // service that died delivers its request to this one.
    [[nodiscard]] result<> check();
    // Once checked, creates the pipe if missing and opens both ends, never
    // following a symbolic link. A pipe there before whose mode lets in more
    // than `access` asks is removed and made anew, cutting off whoever
    // opened it before; the request pipe is locked for as long as it serves.
    [[nodiscard]] result<> open(pipe_access access);
    // What opening changed of a pipe that was there before; "" if nothing.
    [[nodiscard]] std::string const& remark() const { return remark_; }
    // Removes the pipe if this run created it and it is still the same file.
    void remove_if_created();
    // Removes the pipe once served, whether this run made it or took it
    // over from one that died, if it is still the same file.
    void remove_if_served();

    [[nodiscard]] char const* path() const { return path_; }
    [[nodiscard]] int reader() const { return reader_; }
    [[nodiscard]] int writer() const { return writer_; }

private:
    [[nodiscard]] failure pipe_failure(std::string const& reason) const;
    [[nodiscard]] result<> check_request_readers();
    [[nodiscard]] result<> make(mode_t mode);
    [[nodiscard]] result<> open_ends(mode_t mode);
    void unlink_if_same() const;

    char const* path_;
    pipe_role role_;
    int reader_ = -1;
    int writer_ = -1;
    bool created_ = false;
    std::string remark_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
