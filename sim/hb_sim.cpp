// SPDX-License-Identifier: MIT
#include "background.hpp"
#include "base/messages.hpp"
#include "base/notices.hpp"
#include "options.hpp"
#include "sensor/heart_rate_sensor.hpp"
#include "service/channels.hpp"
#include "service/reply_queue.hpp"
#include "service/service.hpp"
#include "service/service_manager.hpp"
#include "service/stop_signals.hpp"
#include "sources.hpp"
#include "standard_descriptors.hpp"
#include "web/web_page.hpp"
#include "wire_format.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include <unistd.h>

namespace {

// Lists the straps found, or says what to try when there is none.
int listed_sensors(double seconds)
{
    auto const listed = list_heart_rate_sensors(seconds);
    if (!listed) {
        report("--list-sensors: " + listed.why());
        return 1;
    }
    if (listed->empty()) {
        report("--list-sensors: no heart-rate strap found: wear it, so that it wakes; check that "
               "Bluetooth is on (bluetoothctl power on) and that no phone holds the strap");
        return 1;
    }
    for (auto const& line : *listed)
        std::cout << line << '\n';
    return 0;
}

// The exit status of a command line that asks for no service.
std::optional<int> answered_at_once(command_line const& command)
{
    switch (command.what) {
    case command_line::action::refuse:
        std::cerr << program_prefix << command.problem << "\nTry 'hb_sim --help'.\n";
        return 2;
    case command_line::action::show_help:
        std::cout << help_text();
        return 0;
    case command_line::action::show_version:
        std::cout << version_text;
        return 0;
    case command_line::action::list_sensors:
        return listed_sensors(command.chosen.list_seconds);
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

// The file that a live source's beats go to, if one is named.
result<std::optional<beat_recorder>> opened_recorder(std::optional<std::string> const& path)
{
    if (!path)
        return std::optional<beat_recorder>();
    auto opened = beat_recorder::open(*path);
    if (!opened)
        return failure{"--record " + opened.why(), opened.may_pass()};
    return std::optional<beat_recorder>(std::move(*opened));
}

// The file that a detached service's notices go to, if one is named.
result<std::optional<int>> opened_log_file(std::optional<std::string> const& path)
{
    if (!path)
        return std::optional<int>();
    auto const opened = open_log_file(*path);
    if (!opened)
        return failure{"--log " + opened.why(), opened.may_pass()};
    return std::optional<int>(*opened);
}

// Told only once the service is whole, the reply pipe enlarged among it. A
// detached service's first notice names the seed, so that its run can be
// repeated.
void announce_serving(settings const& chosen, std::optional<int> log_file,
                      std::string const& source, served_page const* page)
{
    std::string const serving_line = std::string("serving ") + request_path + " and " + reply_path
                                     + " (" + source + ")"
                                     + (page != nullptr ? ", and " + page->url() : "");
    if (chosen.detach) {
        announce_detached(log_file);
        report(serving_line);
    } else {
        std::ignore = write_line_without_waiting(STDOUT_FILENO,
                                                 std::string(program_prefix) + serving_line + "\n");
    }
    tell_service_manager_ready(serving_line);
}

// The web page, if one is asked for; its readings are the replies' JSON.
result<std::unique_ptr<served_page>> opened_page(std::optional<http_address> const& where,
                                                 heart& beats, service::clock::time_point began)
{
    if (!where)
        return std::unique_ptr<served_page>();
    auto json = reply_format::parse("json");
    if (!json)
        return failure{json.why()};
    return open_web_page(*where, beats, began, [format = std::move(*json)](reading const& now) {
        auto const reply = format.reply_of(now);
        return std::string(reply.data(), strnlen(reply.data(), reply.size()));
    });
}

// A failure that may pass by itself, as while the system bus is not up yet
// at login, or while what another user put at a name in a shared directory
// stays there, or a disk is full, ends with status 1; a file of the user's
// that cannot be used ends with 3, which a service manager need not try
// again.
constexpr int status_failed = 1;
constexpr int status_unusable_file = 3;

// The status of a file that cannot be used.
int file_status(bool may_pass)
{
    return may_pass ? status_failed : status_unusable_file;
}

int report_failure(std::string const& why, int status = status_failed)
{
    report(why);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    auto const command = parse_command_line(argc, argv);
    if (auto const status = answered_at_once(command))
        return *status;
    settings const& chosen = command.chosen;

    auto const log_file = opened_log_file(chosen.log_path);
    if (!log_file)
        return report_failure(log_file.why(), file_status(log_file.may_pass()));
    if (chosen.detach) {
        if (auto const reachable = system_log_reachable(); !*log_file && !reachable)
            report("no system log takes the notices of a detached hb_sim here (" + reachable.why()
                   + "): they are lost; --log FILE keeps them");
        if (auto const status = detach())
            return *status;
    }
    // Made in the service's own process, since a bus connection cannot be
    // shared with the caller's.
    notices log;
    // Outlives the source that records into it; a start that fails leaves
    // no trace in it.
    auto recorder = opened_recorder(chosen.record_path);
    if (!recorder)
        return report_failure(recorder.why(), file_status(recorder.may_pass()));
    beat_recorder* const recording = *recorder ? &**recorder : nullptr;
    auto const& source = chosen_source(chosen);
    auto beats = source.open(chosen, log, recording);
    if (!beats)
        return report_failure(beats.why(), file_status(source.may_pass || beats.may_pass()));
    auto const began = service::clock::now();
    auto page = opened_page(chosen.http, *beats->beats, began);
    if (!page)
        return report_failure(page.why());
    std::array<loop_guest*, 2> const guests{&status_pace(), page->get()};
    auto const signals = watch_stop_signals();
    if (!signals)
        return report_failure(signals.why());
    channels served;
    if (auto taken = served.claim(chosen.access); !taken)
        return report_failure(taken.why());
    if (recording != nullptr) {
        auto const began_on_wall =
            std::chrono::system_clock::now()
            - std::chrono::duration_cast<std::chrono::system_clock::duration>(service::clock::now()
                                                                              - began);
        if (auto begun = recording->begin(beats->recorded_from, began_on_wall); !begun) {
            served.release();
            return report_failure(begun.why());
        }
    }

    service serving({.requests = served.requests(),
                     .reply = served.reply(),
                     .beats = *beats->beats,
                     .format = chosen.reply,
                     .live = beats->live,
                     .log = log,
                     .signals = *signals,
                     .began = began,
                     .guests = std::span(guests.data(), *page ? 2 : 1)},
                    age_bound(chosen.max_age_s), chosen.count, chosen.step_s);
    announce_serving(chosen, *log_file, beats->name, page->get());
    auto const ended = serving.run();
    beats->beats->finish(std::chrono::duration<double>(service::clock::now() - began).count());
    served.release();
    log.tell_left_out();
    if (!ended)
        return report_failure(ended.why());
    // A pipeline whose source ended is started again by whoever runs it.
    return *ended == service::ending::source_ended ? 1 : 0;
}
