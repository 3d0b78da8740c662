// SPDX-License-Identifier: MIT
#include "fake_service.hpp"

#include "child_process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Plays either end of the two named pipes for a test, and makes or inspects the files, pipes and
// sockets around them. The pipe functions open without O_CREAT, so the pipes must already exist,
// for instance through make_fifo. Each exchange opens its pipe non-blocking and hands the
// descriptor to a local owner that closes it on every return path, which is also how the peer sees
// the end of the data. Functions that wait fix one deadline on entry and give each later step only
// the time left. The socket from notification_socket has no such owner, so its caller must close
// it.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor const&) = delete;
    descriptor& operator=(descriptor const&) = delete;
    ~descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are dropped,
// so 0.9 ms left gives 0 and poll only checks the current state.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

void make_fifo(char const* path)
{
    if (mkfifo(path, 0600) != 0)
        throw std::runtime_error(std::string("mkfifo ") + path);
}

void make_file(char const* path, std::string_view content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing here brings out both a failed open and a failed write; the destructor would drop
    // the error silently.
    if (!file.flush())
        throw std::runtime_error(std::string("writing ") + path);
}

std::optional<std::string> file_content(char const* path)
{
    std::ifstream file(path, std::ios::binary);
    // Only a failed open gives nothing; an empty file gives an empty string.
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool path_exists(char const* path)
{
    struct stat status {};
    // lstat does not follow links, so a dangling symbolic link still counts as present.
    return lstat(path, &status) == 0;
}

std::optional<std::string> take_request()
{
    auto const deadline = std::chrono::steady_clock::now() + patience;
    // A non-blocking reader opens at once; poll reports nothing until a
    // writer has come, so an end of file is only seen after the request.
    descriptor const channel(open(request_channel, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (channel.get() < 0)
        return std::nullopt;
    std::string request;
    for (;;) {
        pollfd ready{channel.get(), POLLIN, 0};
        if (poll(&ready, 1, remaining_ms(deadline)) <= 0)
            return std::nullopt;
        char chunk[256];
        ssize_t const got = read(channel.get(), chunk, sizeof chunk);
        // Zero means that every writer has closed. A six-byte request is appended by one pass, and
        // the close that follows ends the next pass here.
        if (got == 0)
            return request;
        if (got < 0 && errno != EAGAIN)
            return std::nullopt;
        if (got > 0)
            request.append(chunk, static_cast<std::size_t>(got));
    }
}

testing::AssertionResult answer(std::string_view reply)
{
    auto const deadline = std::chrono::steady_clock::now() + patience;
    int fd = -1;
    // A non-blocking writer's open fails with ENXIO until a reader is there.
    while ((fd = open(reply_channel, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        // Any other error, such as ENOENT for a missing pipe, fails at once instead of using up
        // the time.
        if (errno != ENXIO)
            return testing::AssertionFailure() << reply_channel << ": " << std::strerror(errno);
        if (remaining_ms(deadline) == 0)
            return testing::AssertionFailure() << "no client opened " << reply_channel << " within "
                                               << patience.count() << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    descriptor const channel(fd);
    // An empty reply skips the write, so the reader sees just an open and an end of file.
    if (!reply.empty()
        && write(channel.get(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        return testing::AssertionFailure() << "writing the reply: " << std::strerror(errno);
    return testing::AssertionSuccess();
}

testing::AssertionResult send_bytes(std::string_view bytes)
{
    auto const deadline = std::chrono::steady_clock::now() + patience;
    // Unlike answer, this does not wait for a reader: one must already have the pipe open, or the
    // open fails with ENXIO.
    descriptor const channel(open(request_channel, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (channel.get() < 0)
        return testing::AssertionFailure() << request_channel << ": " << std::strerror(errno)
                                           << (errno == ENXIO ? " (nobody reads it)" : "");
    while (!bytes.empty()) {
        pollfd ready{channel.get(), POLLOUT, 0};
        if (poll(&ready, 1, remaining_ms(deadline)) <= 0)
            return testing::AssertionFailure()
                   << request_channel << " took no more bytes within " << patience.count()
                   << " ms; " << bytes.size() << " were left";
        ssize_t const sent = write(channel.get(), bytes.data(), bytes.size());
        if (sent < 0 && errno != EAGAIN)
            return testing::AssertionFailure()
                   << "writing " << request_channel << ": " << std::strerror(errno);
        // A non-blocking write may take only part: with 65536 bytes of room, 100000 bytes leave
        // 34464 for later passes.
        if (sent > 0)
            bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult take_reply_bytes(std::size_t size, std::string& taken)
{
    auto const deadline = std::chrono::steady_clock::now() + patience;
    taken.clear();
    descriptor const channel(open(reply_channel, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (channel.get() < 0)
        return testing::AssertionFailure() << reply_channel << ": " << std::strerror(errno);
    while (taken.size() < size) {
        pollfd ready{channel.get(), POLLIN, 0};
        // Sized to what is still missing, so nothing past `size` is consumed: after 30 of 80
        // bytes, the next read asks for at most 50.
        std::string chunk(size - taken.size(), '\0');
        ssize_t got = 0;
        if (poll(&ready, 1, remaining_ms(deadline)) <= 0
            || ((got = read(channel.get(), chunk.data(), chunk.size())) <= 0 && errno != EAGAIN))
            return testing::AssertionFailure()
                   << taken.size() << " of " << size << " bytes came from " << reply_channel
                   << " in " << patience.count() << " ms";
        if (got > 0)
            taken.append(chunk, 0, static_cast<std::size_t>(got));
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult no_channels_left()
{
    for (char const* path : {request_channel, reply_channel})
        if (path_exists(path))
            return testing::AssertionFailure() << path << " was left behind";
    return testing::AssertionSuccess();
}

std::optional<std::size_t> bytes_in_pipe(char const* path)
{
    descriptor const pipe(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int unread = 0;
    // An empty pipe gives 0, while nothing means that it could not be opened or asked.
    if (pipe.get() < 0 || ioctl(pipe.get(), FIONREAD, &unread) != 0)
        return std::nullopt;
    return static_cast<std::size_t>(unread);
}

int notification_socket(char const* path)
{
    int const manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte is left out of the copy and stays zero from the initialisation, which keeps
    // the path terminated.
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (manager >= 0
        && bind(manager, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        close(manager);
        return -1;
    }
    // A failed socket call skips the bind and arrives here as -1 too.
    return manager;
}
