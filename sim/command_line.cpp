// SPDX-License-Identifier: MIT
#include "command_line.hpp"

#include "heart_model.hpp"

#include <charconv>
#include <string_view>

#include <getopt.h>

// Turns the arguments into settings or one reason for refusal, and holds the help and version
// texts. Each option's value is parsed whole and checked as it is met; what depends on several
// options together is checked after the loop. Nothing is printed here: the caller acts on `what`
// and `problem`. The ranges stand in the help text, the checks and the messages, so a change to
// one must be made in all three.
char const help_text[] =
    "Usage: hb_sim [OPTION]...\n"
    "Serve /tmp/hb_in and /tmp/hb_out as a heart-rate service would: each request\n"
    "is answered with the current reading, such as \"72 bpm\", padded with NULs to\n"
    "80 bytes.\n"
    "\n"
    "  --bpm MEAN          mean heart rate of the model, 30 to 220 (default 72)\n"
    "  --seed N            seed of the model's beats, 0 to 2^64-1 (default random)\n"
    "  --replay FILE       serve the RR intervals of FILE, one in milliseconds a\n"
    "                        line, in a loop, instead of the model\n"
    "  --step SECONDS      virtual clock: request k is answered as if it came\n"
    "                        k x SECONDS after serving began, more than 0 up to\n"
    "                        86400 (default: the real clock)\n"
    "  --count N           stop after N replies, 1 or more (default: never)\n"
    "  --max-age SECONDS   withdraw a reply that no client has taken within this\n"
    "                        time, more than 0 up to 86400 (default 2)\n"
    "  --access WHO        who may use the pipes: user, group or all (default user)\n"
    "  --detach            go on in the background once serving, printing the\n"
    "                        service's process id\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "On SIGINT, SIGTERM or SIGHUP it answers the requests already delivered, gives\n"
    "the clients a second to take their replies, removes the pipes that it created\n"
    "and exits; a second signal ends it at once.\n";

char const version_text[] = "hb_sim (hb_query) " HB_VERSION "\n";

namespace {

// One day, the most that --step and --max-age accept.
constexpr double longest_s = 86400;

// The number must take up the whole text: "72x" leaves "x" over and gives nothing, as do an empty
// text, a leading space or plus sign, and a value that does not fit, such as 2^64 for the seed.
// "nan" and "inf" do parse as double, so the caller must check the range.
template <typename Number>
std::optional<Number> parse_number(std::string_view text)
{
    Number value{};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string not_a(std::string_view option, std::string_view value, std::string_view what)
{
    return std::string(option) + ": '" + std::string(value) + "' is not " + std::string(what);
}

} // namespace

command_line parse_command_line(int argc, char** argv)
{
    static option const long_options[] = {
        {"bpm", required_argument, nullptr, 'b'},
        {"seed", required_argument, nullptr, 's'},
        {"replay", required_argument, nullptr, 'r'},
        {"step", required_argument, nullptr, 't'},
        {"count", required_argument, nullptr, 'c'},
        {"access", required_argument, nullptr, 'a'},
        {"max-age", required_argument, nullptr, 'm'},
        {"detach", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    command_line parsed;
    // Puts the reason in `parsed` and returns a copy, so that each check can end with one return.
    // Settings read so far stay in it, but `what` says refuse.
    auto const refuse = [&](std::string problem) {
        parsed.what = command_line::action::refuse;
        parsed.problem = std::move(problem);
        return parsed;
    };
    // The mean has a default of 72, so its value cannot tell whether --bpm was given.
    bool bpm_given = false;
    settings& chosen = parsed.chosen;
    // getopt_long keeps its state in globals: opterr silences its own messages, and optind starts
    // the scan at the first argument, also on a second call.
    opterr = 0;
    optind = 1;
    // The leading colon makes a missing argument come back as ':' and not as '?', which an unknown
    // option gives.
    for (int option = 0; (option = getopt_long(argc, argv, ":", long_options, nullptr)) != -1;) {
        std::string_view const value = optarg != nullptr ? optarg : "";
        switch (option) {
        case 'b': {
            auto const bpm = parse_number<double>(value);
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused.
            if (!bpm || !(*bpm >= lowest_bpm && *bpm <= highest_bpm))
                return refuse(not_a("--bpm", value, "a number from 30 to 220"));
            chosen.mean_bpm = *bpm;
            bpm_given = true;
            break;
        }
        case 's':
            chosen.seed = parse_number<std::uint64_t>(value);
            if (!chosen.seed)
                return refuse(not_a("--seed", value, "a whole number from 0 to 2^64-1"));
            break;
        case 'r':
            if (value.empty())
                return refuse("--replay: the file name is empty");
            chosen.replay_path = std::string(value);
            break;
        case 't': {
            chosen.step_s = parse_number<double>(value);
            if (!chosen.step_s || !(*chosen.step_s > 0 && *chosen.step_s <= longest_s))
                return refuse(not_a("--step", value, "a number of seconds above 0 up to 86400"));
            break;
        }
        case 'c':
            chosen.count = parse_number<std::uint64_t>(value);
            if (!chosen.count || *chosen.count == 0)
                return refuse(not_a("--count", value, "a whole number from 1"));
            break;
        case 'm': {
            auto const age = parse_number<double>(value);
            if (!age || !(*age > 0 && *age <= longest_s))
                return refuse(not_a("--max-age", value, "a number of seconds above 0 up to 86400"));
            chosen.max_age_s = *age;
            break;
        }
        case 'd':
            chosen.detach = true;
            break;
        case 'a':
            if (value == "user")
                chosen.access = pipe_access::user;
            else if (value == "group")
                chosen.access = pipe_access::group;
            else if (value == "all")
                chosen.access = pipe_access::everyone;
            else
                return refuse(not_a("--access", value, "one of user, group and all"));
            break;
        case 'h':
            // Only noted: the scan goes on, so a bad option after it is still refused.
            parsed.what = command_line::action::show_help;
            break;
        case 'v':
            parsed.what = command_line::action::show_version;
            break;
        case ':':
            return refuse(std::string("option '") + argv[optind - 1] + "' requires an argument");
        default:
            return refuse(std::string("unrecognized option '") + argv[optind - 1] + "'");
        }
    }
    // Once the scan is over, optind stands at the first argument that is not an option, if there
    // is one.
    if (optind != argc)
        return refuse(std::string("unexpected argument '") + argv[optind] + "'");
    // argc counts the program's name, so 2 means the option alone. With "--help --version" argc is
    // 3 and the message names --version, the last one read.
    if (parsed.what != command_line::action::serve && argc != 2)
        return refuse(
            std::string(parsed.what == command_line::action::show_help ? "--help" : "--version")
            + " takes no other argument");
    // Checked after the loop, so that the order of the options does not matter.
    if (chosen.replay_path && (bpm_given || chosen.seed))
        return refuse("--replay cannot be used with --bpm or --seed");
    return parsed;
}
