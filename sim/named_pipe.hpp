// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include <sys/types.h>

enum class pipe_access { user, group, everyone };

// One of the service's named pipes, held open at both ends for the whole run
// so that no client ever meets an end of file or a missing partner.
class named_pipe {
public:
    // A pipe that the service reads must have no other reader: that would be
    // another service taking the requests.
    named_pipe(char const* path, bool sole_reader) : path_(path), sole_reader_(sole_reader) {}
    named_pipe(named_pipe const&) = delete;
    named_pipe& operator=(named_pipe const&) = delete;
    ~named_pipe();

    // Why the path cannot be served, without changing it; "" if it can: it
    // is missing, or a named pipe of this user that no other hb_sim serves
    // and, for a pipe that the service reads, that nobody else reads.
    [[nodiscard]] std::string check() const;
    // Creates the pipe if missing and opens both ends, never following a
    // symbolic link, and gives it the mode that `access` asks for; a pipe
    // read by the service is locked for as long as it serves. "" on
    // success, else why not.
    [[nodiscard]] std::string open(pipe_access access);
    // What opening changed of a pipe that was there before; "" if nothing.
    [[nodiscard]] std::string const& remark() const { return remark_; }
    // Removes the pipe if this run created it and it is still the same file.
    void remove_if_created();

    [[nodiscard]] char const* path() const { return path_; }
    [[nodiscard]] int reader() const { return reader_; }
    [[nodiscard]] int writer() const { return writer_; }

private:
    [[nodiscard]] std::string failure(std::string const& reason) const;

    char const* path_;
    bool sole_reader_;
    int reader_ = -1;
    int writer_ = -1;
    bool created_ = false;
    std::string remark_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
