// SPDX-License-Identifier: MIT
#include "sources.hpp"

#include "base/messages.hpp"

#include "heart/beat_source.hpp"
#include "heart/followed_stream.hpp"
#include "heart/heart_model.hpp"
#include "heart/recording.hpp"
#include "sensor/heart_rate_sensor.hpp"
#include "service/service_manager.hpp"

#include <algorithm>
#include <array>

namespace {

// Chooses where the beats come from and opens it. A table has one row per source, with a test of
// whether the settings ask for it, flags for the options it takes and a function that opens it.
// chosen_source() gives the first row whose test holds, and check_sources() refuses settings that
// name two sources or an option the chosen one does not take. Replayed and modelled beats come
// through train_of() without a live source; followed and sensor beats are live.
result<opened_source> train_of(result<beat_train> train)
{
    if (!train)
        return train.failed();
    return opened_source{std::make_unique<beat_source>(std::move(train->next_step)), nullptr,
                         train->name, ""};
}

result<opened_source> open_replay(settings const& chosen, notices& /*log*/,
                                  beat_recorder* /*recorder*/)
{
    // The path is read unchecked: this row's `given` must have held.
    return train_of(replayed_beats(*chosen.replay_path, chosen.column));
}

result<opened_source> open_follow(settings const& chosen, notices& log, beat_recorder* recorder)
{
    auto followed = followed_stream::open(*chosen.follow_path, chosen.column, log, recorder);
    if (!followed)
        return followed.failed();
    // Taken before the move below, which leaves `followed` empty. The object itself stays where it
    // is, so the pointer holds as long as the opened source owns it.
    live_source* const live = followed->get();
    return opened_source{std::move(*followed), live, "following " + *chosen.follow_path,
                         *chosen.follow_path == "-" ? "standard input" : *chosen.follow_path};
}

result<opened_source> open_sensor(settings const& chosen, notices& log, beat_recorder* recorder)
{
    auto sensor =
        open_heart_rate_sensor(chosen.sensor_address, recorder, log, tell_service_manager_status);
    if (!sensor)
        return failure{"--sensor: " + sensor.why()};
    return std::move(*sensor);
}

result<opened_source> open_model(settings const& chosen, notices& /*log*/,
                                 beat_recorder* /*recorder*/)
{
    return train_of(modelled_beats(chosen.mean_bpm, chosen.seed));
}

// The model comes last: it is the source when no other is given.
constexpr std::array rows = {
    source_row{.option = "--replay",
               .given = [](settings const& chosen) { return chosen.replay_path.has_value(); },
               .takes_column = true,
               .takes_step = true,
               .open = open_replay},
    source_row{.option = "--follow",
               .given = [](settings const& chosen) { return chosen.follow_path.has_value(); },
               .takes_column = true,
               .takes_record = true,
               .open = open_follow},
    source_row{.option = "--sensor",
               .given = [](settings const& chosen) { return chosen.sensor; },
               .takes_record = true,
               .may_pass = true,
               .open = open_sensor},
    source_row{.given = [](settings const& /*chosen*/) { return true; },
               .takes_step = true,
               .takes_model = true,
               .open = open_model},
};

// The sources named by an option that take what `takes` says.
std::string sources_that(bool source_row::*takes)
{
    std::vector<std::string> named;
    // The model's row has no option to name and is passed over.
    for (auto const& row : rows)
        if (row.option != nullptr && row.*takes)
            named.emplace_back(row.option);
    return joined(named, " or ");
}

} // namespace

std::span<source_row const> source_rows()
{
    return rows;
}

source_row const& chosen_source(settings const& chosen)
{
    // The search always finds a row, as the model's test is always true. If two sources are given,
    // the earlier row wins, which is why check_sources() refuses that case.
    return *std::ranges::find_if(rows, [&](source_row const& row) { return row.given(chosen); });
}

result<> check_sources(settings const& chosen, bool bpm_given)
{
    std::vector<std::string> given;
    for (auto const& row : rows)
        if (row.option != nullptr && row.given(chosen))
            given.emplace_back(row.option);
    // The message names the first two in the table's order, even if three are given.
    if (given.size() > 1)
        return failure{given[0] + " and " + given[1] + " are two beat sources: choose one"};
    auto const& source = chosen_source(chosen);
    std::vector<std::string> refused;
    // `refused` gathers what the source does not take, given or not: --follow with only --step is
    // told of --bpm, --seed and --step.
    if (!source.takes_model)
        refused.insert(refused.end(), {"--bpm", "--seed"});
    if (!source.takes_step)
        refused.emplace_back("--step");
    // `mean_bpm` has a default, so the settings alone cannot show whether --bpm was given; the
    // caller says so.
    bool const refused_given = (!source.takes_model && (bpm_given || chosen.seed))
                               || (!source.takes_step && chosen.step_s);
    // Never true for the model, which takes all three; its null `option` must not reach the
    // string.
    if (refused_given)
        return failure{std::string(source.option) + " cannot be used with "
                       + joined(refused, " or ")};
    // Names --follow and --sensor, from the table's flags, so a new row that records is named too.
    if (chosen.record_path && !source.takes_record)
        return failure{"--record needs " + sources_that(&source_row::takes_record)};
    if (chosen.column && !source.takes_column)
        return failure{"--column needs " + sources_that(&source_row::takes_column)};
    return done();
}
