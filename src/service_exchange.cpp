#include "service_exchange.hpp"

#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

void send_request()
{
    int const request_channel = open(request_path, O_WRONLY);
    // The sender reports nothing: without a channel the write fails on the
    // bad descriptor, and a short write is not repeated.
    std::ignore = write(request_channel, request_text, std::strlen(request_text) + 1);
}

void receive_reply(std::span<char, reply_limit + 1> reply_buffer)
{
    int const reply_channel = open(reply_path, O_RDONLY);
    ssize_t const received = read(reply_channel, reply_buffer.data(), reply_limit);
    // A channel that cannot be opened or read gives an empty reply.
    reply_buffer[received > 0 ? static_cast<std::size_t>(received) : 0] = '\0';
}
