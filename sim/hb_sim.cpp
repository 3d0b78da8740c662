// SPDX-License-Identifier: MIT
#include "background.hpp"
#include "beat_source.hpp"
#include "channels.hpp"
#include "heart_model.hpp"
#include "messages.hpp"
#include "notices.hpp"
#include "options.hpp"
#include "recording.hpp"
#include "reply_queue.hpp"
#include "service.hpp"
#include "service_exchange.hpp"
#include "service_manager.hpp"
#include "standard_descriptors.hpp"
#include "stop_signals.hpp"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>

#include <unistd.h>

namespace {

// Where the beats come from: one line for each source.
result<beat_train> chosen_beats(settings const& chosen)
{
    if (chosen.replay_path)
        return replayed_beats(*chosen.replay_path, chosen.column);
    return modelled_beats(chosen.mean_bpm, chosen.seed);
}

// The exit status of a command line that asks for no service.
std::optional<int> answered_at_once(command_line const& command)
{
    switch (command.what) {
    case command_line::action::refuse:
        std::cerr << program_prefix << command.problem << "\nTry 'hb_sim --help'.\n";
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
    return std::nullopt;
}

reply_queue::clock::duration age_bound(double seconds)
{
    return std::chrono::duration_cast<reply_queue::clock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    auto const command = parse_command_line(argc, argv);
    if (auto const status = answered_at_once(command))
        return *status;
    settings const& chosen = command.chosen;

    auto beats = chosen_beats(chosen);
    if (!beats) {
        report(beats.why());
        return 1;
    }
    std::optional<int> log_file;
    if (chosen.log_path) {
        auto const opened = open_log_file(*chosen.log_path);
        if (!opened) {
            report(opened.why());
            return 1;
        }
        log_file = *opened;
    }
    if (chosen.detach) {
        if (auto const status = detach())
            return *status;
    }
    auto const signals = watch_stop_signals();
    if (!signals) {
        report(signals.why());
        return 1;
    }
    channels served;
    if (auto taken = served.take(chosen.access); !taken) {
        report(taken.why());
        return 1;
    }

    beat_source heart(std::move(beats->next_interval_ms));
    notices log;
    service serving({served.requests(), served.reply(), heart, log, *signals},
                    age_bound(chosen.max_age_s), chosen.count, chosen.step_s);
    // Told only once the service is whole, the reply pipe enlarged among it.
    std::string const serving_line =
        std::string("serving ") + request_path + " and " + reply_path + " (" + beats->name + ")";
    // A detached service's first notice names the seed, so that its run can
    // be repeated.
    if (chosen.detach) {
        announce_detached(log_file);
        report(serving_line);
    } else {
        std::ignore = write_line_without_waiting(STDOUT_FILENO,
                                                 std::string(program_prefix) + serving_line + "\n");
    }
    tell_service_manager_ready(serving_line);
    auto const ended = serving.run();
    served.release();
    if (!ended) {
        report(ended.why());
        return 1;
    }
    return 0;
}
