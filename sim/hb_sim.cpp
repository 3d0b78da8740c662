// SPDX-License-Identifier: MIT
#include "background.hpp"
#include "beat_source.hpp"
#include "command_line.hpp"
#include "directory_lock.hpp"
#include "heart_model.hpp"
#include "named_pipe.hpp"
#include "notices.hpp"
#include "recording.hpp"
#include "reply_queue.hpp"
#include "service.hpp"
#include "service_exchange.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <tuple>
#include <variant>

#include <csignal>
#include <sys/signalfd.h>

namespace {

// The directory that holds both channels.
constexpr char channel_directory[] = "/tmp";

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
            report(*std::get_if<std::string>(&loaded));
            return 1;
        }
        if (played->artefacts() > 0)
            report(*chosen.replay_path + ": skipped " + std::to_string(played->artefacts())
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

    if (chosen.detach) {
        if (auto const status = detach())
            return *status;
    }

    // Stop signals are taken through a descriptor so that the pipes are
    // removed whenever they come; a vanished reader must not kill the service.
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int const number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopping, number);
    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    std::ignore = std::signal(SIGPIPE, SIG_IGN);
    int const signals = signalfd(-1, &stopping, SFD_CLOEXEC);
    if (signals < 0) {
        report(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }

    named_pipe requests(request_path, true);
    named_pipe reply(reply_path, false);
    auto const remove_pipes = [&] {
        directory_lock const removing(channel_directory);
        requests.remove_if_created();
        reply.remove_if_created();
    };
    {
        directory_lock const setting_up(channel_directory);
        if (!setting_up.problem().empty()) {
            report(setting_up.problem());
            return 1;
        }
        // Both paths are looked at before either is touched.
        for (named_pipe const* pipe : {&requests, &reply}) {
            if (std::string const problem = pipe->check(); !problem.empty()) {
                report(problem);
                return 1;
            }
        }
        for (named_pipe* pipe : {&requests, &reply}) {
            if (std::string const problem = pipe->open(chosen.access); !problem.empty()) {
                report(problem);
                requests.remove_if_created();
                reply.remove_if_created();
                return 1;
            }
            if (!pipe->remark().empty())
                report(pipe->remark());
        }
    }

    reply_queue replies(reply.reader(), reply.writer(),
                        std::chrono::duration_cast<reply_queue::clock::duration>(
                            std::chrono::duration<double>(chosen.max_age_s)));
    std::ignore = replies.enlarge();
    beat_source heart(std::move(next_interval));
    if (chosen.detach)
        announce_detached();
    else
        std::cout << "hb_sim: serving " << request_path << " and " << reply_path << " ("
                  << source_name << ")" << std::endl;
    notices log;
    serve(requests, replies, heart, chosen, signals, log);
    remove_pipes();
    return 0;
}
