// SPDX-License-Identifier: MIT
#include "bench_options.hpp"

#include <charconv>
#include <string_view>

namespace {

// Fewer rounds than this give medians that say little.
constexpr int least_rounds = 100;
// Both bounds are inclusive. The refusal of --rounds spells them out in digits, so a change here
// or above must be made in that message too.
constexpr int most_rounds = 1000000;

} // namespace

// Takes the words in pairs, an option and its value, and checks what is required only after the
// last pair, so options may come in any order and a repeated one keeps its last value. The first
// problem ends the parse, and chosen may then be half filled, so a caller looks at problem first.
parsed_bench_options parse_bench_options(int argc, char** argv)
{
    parsed_bench_options parsed;
    bench_options& chosen = parsed.chosen;
    auto const refuse = [&](std::string problem) {
        parsed.problem = std::move(problem);
        return parsed;
    };
    for (int i = 1; i < argc; i += 2) {
        std::string_view const option = argv[i];
        // With "--rounds" as the last word, i + 1 equals argc and the parse stops before argv[i +
        // 1] is taken for a value.
        if (i + 1 == argc)
            return refuse("option '" + std::string(option) + "' requires an argument");
        std::string_view const value = argv[i + 1];
        if (option == "--floor")
            chosen.floor = value;
        else if (option == "--forking-floor")
            chosen.forking_floor = value;
        else if (option == "--query")
            chosen.query = value;
        else if (option == "--dynamic-query")
            chosen.dynamic_query = value;
        else if (option == "--sim")
            chosen.simulator = value;
        else if (option == "--floor-service")
            chosen.floor_service = value;
        else if (option == "--floor-poller")
            chosen.floor_poller = value;
        else if (option == "--floor-parser")
            chosen.floor_parser = value;
        else if (option == "--floor-follower")
            chosen.floor_follower = value;
        else if (option == "--floor-subscriber")
            chosen.floor_subscriber = value;
        else if (option == "--fake-bluez")
            chosen.fake_bluez = value;
        else if (option == "--floor-broadcaster")
            chosen.floor_broadcaster = value;
        else if (option == "--floor-responder")
            chosen.floor_responder = value;
        else if (option == "--rounds") {
            auto const [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), chosen.rounds);
            // The check of end refuses "500x", where from_chars succeeds with 500 but stops at the
            // x. An empty value or one too large for an int sets error, and "99" parses but falls
            // below the least.
            if (error != std::errc() || end != value.data() + value.size()
                || chosen.rounds < least_rounds || chosen.rounds > most_rounds)
                return refuse("--rounds: '" + std::string(value)
                              + "' is not a whole number from 100 to 1000000");
        } else
            return refuse("unrecognized option '" + std::string(option) + "'");
    }
    // An option given an empty value counts as missing too, since only the stored path is looked
    // at.
    for (auto const& [path, option] : {std::pair{&chosen.floor, "--floor"},
                                       {&chosen.forking_floor, "--forking-floor"},
                                       {&chosen.query, "--query"},
                                       {&chosen.dynamic_query, "--dynamic-query"},
                                       {&chosen.simulator, "--sim"},
                                       {&chosen.floor_service, "--floor-service"},
                                       {&chosen.floor_poller, "--floor-poller"},
                                       {&chosen.floor_parser, "--floor-parser"},
                                       {&chosen.floor_follower, "--floor-follower"}})
        if (path->empty())
            return refuse(std::string(option) + " is missing");
    // Neither or both may be given: the two sides differ only when one path stands alone.
    if (chosen.floor_subscriber.empty() != chosen.fake_bluez.empty())
        return refuse("--floor-subscriber and --fake-bluez go together");
    if (chosen.floor_broadcaster.empty() != chosen.floor_responder.empty())
        return refuse("--floor-broadcaster and --floor-responder go together");
    return parsed;
}
