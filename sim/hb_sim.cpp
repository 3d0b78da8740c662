// SPDX-License-Identifier: MIT
#include "heart_model.hpp"
#include "named_pipe.hpp"
#include "request_stream.hpp"
#include "service_exchange.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include <csignal>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Every reply fills one client's single read exactly.
constexpr std::size_t reply_size = reply_limit;
constexpr auto drain_limit = std::chrono::seconds(10);

constexpr char usage[] =
    "usage: hb_sim [--bpm MEAN] [--seed N] [--count N] [--access user|group|all]\n"
    "       hb_sim --help\n";

struct settings {
    double mean_bpm = 72;
    std::uint64_t seed = std::random_device{}();
    std::optional<std::uint64_t> count;
    pipe_access access = pipe_access::user;
};

template <typename Number>
std::optional<Number> parse_number(std::string_view text)
{
    Number value{};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The settings that the command line asks for, or nothing if it is wrong.
std::optional<settings> parse_options(int argc, char** argv, bool& help)
{
    static option const long_options[] = {
        {"bpm", required_argument, nullptr, 'b'},   {"seed", required_argument, nullptr, 's'},
        {"count", required_argument, nullptr, 'c'}, {"access", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
    };
    settings chosen;
    opterr = 0;
    for (int option = 0; (option = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
        std::string_view const value = optarg != nullptr ? optarg : "";
        switch (option) {
        case 'b': {
            auto const bpm = parse_number<double>(value);
            if (!bpm || !(*bpm >= lowest_bpm && *bpm <= highest_bpm))
                return std::nullopt;
            chosen.mean_bpm = *bpm;
            break;
        }
        case 's': {
            auto const seed = parse_number<std::uint64_t>(value);
            if (!seed)
                return std::nullopt;
            chosen.seed = *seed;
            break;
        }
        case 'c': {
            auto const count = parse_number<std::uint64_t>(value);
            if (!count || *count == 0)
                return std::nullopt;
            chosen.count = count;
            break;
        }
        case 'a':
            if (value == "user")
                chosen.access = pipe_access::user;
            else if (value == "group")
                chosen.access = pipe_access::group;
            else if (value == "all")
                chosen.access = pipe_access::everyone;
            else
                return std::nullopt;
            break;
        case 'h':
            help = true;
            return chosen;
        default:
            return std::nullopt;
        }
    }
    if (optind != argc)
        return std::nullopt;
    return chosen;
}

void notice(std::string const& text)
{
    std::cerr << "hb_sim: " << text << '\n';
}

// Writes one reply, padded with NULs, in one write; a full pipe means that
// no client is reading, and the reply is dropped rather than waited on.
void send_reply(named_pipe const& reply, heart_model& heart)
{
    std::array<char, reply_size> record{};
    std::string const text = std::to_string(std::lround(heart.next_beat())) + " bpm";
    std::copy(text.begin(), text.end(), record.begin());
    if (write(reply.writer(), record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        notice("the reply pipe is full; a reply was dropped");
}

bool stop_requested(int signals)
{
    pollfd ready{signals, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// After the last reply, gives the clients time to take what is still in the
// pipe: it is lost once the pipe is removed.
void drain(named_pipe const& reply, int signals)
{
    auto const deadline = std::chrono::steady_clock::now() + drain_limit;
    int unread = 0;
    while (ioctl(reply.reader(), FIONREAD, &unread) == 0 && unread > 0
           && std::chrono::steady_clock::now() < deadline && !stop_requested(signals))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void serve(named_pipe const& requests, named_pipe const& reply, settings const& chosen, int signals)
{
    heart_model heart(chosen.mean_bpm, chosen.seed);
    request_stream stream;
    std::uint64_t replies = 0;
    auto const wanted = [&] { return !chosen.count || replies < *chosen.count; };
    std::array<pollfd, 2> watched{{{signals, POLLIN, 0}, {requests.reader(), POLLIN, 0}}};
    while (wanted()) {
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            notice(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (watched[0].revents != 0)
            return;
        std::array<char, 4096> bytes{};
        ssize_t const got = read(requests.reader(), bytes.data(), bytes.size());
        if (got <= 0)
            continue;
        auto const taken = stream.feed(std::span(bytes.data(), static_cast<std::size_t>(got)));
        if (taken.dropped > 0)
            notice("dropped " + std::to_string(taken.dropped) + " bytes that are not a request");
        for (std::size_t i = 0; i < taken.requests && wanted(); ++i, ++replies)
            send_reply(reply, heart);
    }
    drain(reply, signals);
}

} // namespace

int main(int argc, char** argv)
{
    bool help = false;
    auto const chosen = parse_options(argc, argv, help);
    if (!chosen) {
        std::cerr << usage;
        return 2;
    }
    if (help) {
        std::cout << usage;
        return 0;
    }

    // SIGINT and SIGTERM are taken through a descriptor so that the pipes are
    // removed whenever they come; a vanished reader must not kill the service.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    std::ignore = std::signal(SIGPIPE, SIG_IGN);
    int const signals = signalfd(-1, &stopping, SFD_CLOEXEC);
    if (signals < 0) {
        notice(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }

    named_pipe requests(request_path, true);
    named_pipe reply(reply_path, false);
    // Both paths are looked at before either is touched.
    for (named_pipe const* pipe : {&requests, &reply}) {
        if (std::string const problem = pipe->check(); !problem.empty()) {
            notice(problem);
            return 1;
        }
    }
    for (named_pipe* pipe : {&requests, &reply}) {
        if (std::string const problem = pipe->open(chosen->access); !problem.empty()) {
            notice(problem);
            requests.remove_if_created();
            reply.remove_if_created();
            return 1;
        }
    }

    std::cout << "hb_sim: serving " << request_path << " and " << reply_path << " (seed "
              << chosen->seed << ")" << std::endl;
    serve(requests, reply, *chosen, signals);
    requests.remove_if_created();
    reply.remove_if_created();
    return 0;
}
