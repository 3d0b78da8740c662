// SPDX-License-Identifier: MIT
#include "beat_source.hpp"
#include "command_line.hpp"
#include "heart_model.hpp"
#include "named_pipe.hpp"
#include "notices.hpp"
#include "recording.hpp"
#include "request_stream.hpp"
#include "service_exchange.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Every reply fills one client's single read exactly.
constexpr std::size_t reply_size = reply_limit;
constexpr auto drain_limit = std::chrono::seconds(10);
// While idle, the heart still beats: its beats are taken this often.
constexpr int idle_beat_ms = 1000;

// Writes one reply, padded with NULs, in one write; a full pipe means that
// no client is reading, and the reply is dropped rather than waited on.
void send_reply(named_pipe const& reply, double bpm)
{
    std::array<char, reply_size> record{};
    std::string const text = std::to_string(std::lround(bpm)) + " bpm";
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

void serve(named_pipe const& requests, named_pipe const& reply, settings const& chosen,
           beat_source& heart, int signals)
{
    auto const began = std::chrono::steady_clock::now();
    auto const elapsed_s = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    request_stream stream;
    std::uint64_t replies = 0;
    auto const wanted = [&] { return !chosen.count || replies < *chosen.count; };
    std::array<pollfd, 2> watched{{{signals, POLLIN, 0}, {requests.reader(), POLLIN, 0}}};
    while (wanted()) {
        int const ready = poll(watched.data(), watched.size(), chosen.step_s ? -1 : idle_beat_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            notice(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (watched[0].revents != 0)
            return;
        if (!chosen.step_s)
            heart.advance_to(elapsed_s());
        if (ready == 0)
            continue;
        std::array<char, 4096> bytes{};
        ssize_t const got = read(requests.reader(), bytes.data(), bytes.size());
        if (got <= 0)
            continue;
        auto const taken = stream.feed(std::span(bytes.data(), static_cast<std::size_t>(got)));
        if (taken.dropped > 0)
            notice("dropped " + std::to_string(taken.dropped) + " bytes that are not a request");
        for (std::size_t i = 0; i < taken.requests && wanted(); ++i) {
            ++replies;
            double const at_s =
                chosen.step_s ? static_cast<double>(replies) * *chosen.step_s : elapsed_s();
            send_reply(reply, heart.reading_at(at_s));
        }
    }
    drain(reply, signals);
}

} // namespace

int main(int argc, char** argv)
{
    auto const command = parse_command_line(argc, argv);
    switch (command.what) {
    case command_line::action::refuse:
        std::cerr << "hb_sim: " << command.problem << "\nTry 'hb_sim --help'.\n";
        return 2;
    case command_line::action::show_help:
        std::cout << help_text;
        return 0;
    case command_line::action::show_version:
        std::cout << version_text;
        return 0;
    case command_line::action::serve:
        break;
    }
    settings const& chosen = command.chosen;

    // The beats come from a recording or from the model, whose seed is
    // told so that a run can be repeated.
    std::string source_name;
    std::function<double()> next_interval;
    if (chosen.replay_path) {
        auto loaded = recording::load(*chosen.replay_path);
        auto* played = std::get_if<recording>(&loaded);
        if (played == nullptr) {
            notice(*std::get_if<std::string>(&loaded));
            return 1;
        }
        if (played->artefacts() > 0)
            notice(*chosen.replay_path + ": skipped " + std::to_string(played->artefacts())
                   + " intervals outside 273 to 2000 ms");
        next_interval = [played = std::move(*played)]() mutable {
            return played.next_interval_ms();
        };
        source_name = "replaying " + *chosen.replay_path;
    } else {
        std::uint64_t const seed = chosen.seed.value_or(std::random_device{}());
        next_interval = [model = heart_model(chosen.mean_bpm, seed)]() mutable {
            return model.next_interval_ms();
        };
        source_name = "seed " + std::to_string(seed);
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
        if (std::string const problem = pipe->open(chosen.access); !problem.empty()) {
            notice(problem);
            requests.remove_if_created();
            reply.remove_if_created();
            return 1;
        }
    }

    beat_source heart(std::move(next_interval));
    std::cout << "hb_sim: serving " << request_path << " and " << reply_path << " (" << source_name
              << ")" << std::endl;
    serve(requests, reply, chosen, heart, signals);
    requests.remove_if_created();
    reply.remove_if_created();
    return 0;
}
