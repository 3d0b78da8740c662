// SPDX-License-Identifier: MIT
#include "background.hpp"
#include "beat_source.hpp"
#include "beat_train.hpp"
#include "channels.hpp"
#include "command_line.hpp"
#include "notices.hpp"
#include "reply_queue.hpp"
#include "service.hpp"
#include "service_exchange.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>
#include <variant>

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

    auto train = beat_train_for(chosen);
    auto* beats = std::get_if<beat_train>(&train);
    if (beats == nullptr) {
        report(*std::get_if<std::string>(&train));
        return 1;
    }
    if (chosen.detach) {
        if (auto const status = detach())
            return *status;
    }
    int const signals = watch_stop_signals();
    if (signals < 0) {
        report(std::string("cannot watch the stop signals: ") + std::strerror(errno));
        return 1;
    }
    channels served;
    if (std::string const problem = served.take(chosen.access); !problem.empty()) {
        report(problem);
        return 1;
    }

    reply_queue replies(served.reply().reader(), served.reply().writer(),
                        std::chrono::duration_cast<reply_queue::clock::duration>(
                            std::chrono::duration<double>(chosen.max_age_s)));
    std::ignore = replies.enlarge();
    beat_source heart(std::move(beats->next_interval_ms));
    if (chosen.detach)
        announce_detached();
    else
        std::cout << "hb_sim: serving " << request_path << " and " << reply_path << " ("
                  << beats->name << ")" << std::endl;
    notices log;
    serve(served.requests(), replies, heart, chosen, signals, log);
    served.release();
    return 0;
}
