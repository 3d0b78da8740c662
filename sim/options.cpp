// SPDX-License-Identifier: MIT
#include "options.hpp"

#include "base/result.hpp"
#include "heart/rr_interval.hpp"
#include "sensor/link/bluetooth_address.hpp"
#include "sources.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <getopt.h>

namespace {

// Turns the arguments into a command_line: what to do with which settings, or the problem that
// refuses them. option_rows drives it: the tables for getopt_long are built from its rows, and
// each row's function checks one argument and stores it in a draft. parse_command_line passes each
// key to apply_option, then has check_together judge what depends on several options; the first
// failure ends the parse. The steps share getopt's globals optind, optarg and optopt, so two
// parses must not run at once. The help is written apart from the rows, so a new option needs an
// entry in both.
char const help_before_reply[] =
    "Usage: hb_sim [OPTION]...\n"
    "Serve /tmp/hb_in and /tmp/hb_out as a heart-rate service would: each request\n"
    "is answered with the current reading, such as \"72 bpm\", padded with NULs to\n"
    "80 bytes.\n"
    "\n"
    "  --bpm MEAN          mean heart rate of the model, 30 to 220 (default 72)\n"
    "  --seed N            seed of the model's beats, 0 to 2^64-1 (default random)\n"
    "  --replay FILE       serve the RR intervals of FILE in a loop instead of the\n"
    "                        model: one a line, in milliseconds or seconds, or a\n"
    "                        column of a CSV export with a header\n"
    "  --follow FILE       serve the RR intervals of FILE as they arrive, in the\n"
    "                        format of --replay; - is standard input; the reply is\n"
    "                        empty before the first beat and 5 s after the latest;\n"
    "                        a pipe that ends ends the service with status 1\n"
    "  --sensor [ADDRESS]  serve the heart rate of a Bluetooth strap, the one with\n"
    "                        this address, else the one connected, else yours\n"
    "                        (paired, trusted or served before), else the only\n"
    "                        one in reach; the reply is empty while none measures\n"
    "  --list-sensors [SECONDS]  look for heart-rate straps for SECONDS, more than 0\n"
    "                        up to 60 (default 5), print those found, and exit\n"
    "  --record FILE       with --follow or --sensor, append each beat's RR\n"
    "                        interval to FILE in the format of --replay\n"
    "  --column N          the column of the FILE of --replay or --follow that\n"
    "                        holds the intervals, 1 or more (default: the one its\n"
    "                        header names rr, ibi or interval, else the first)\n"
    "  --step SECONDS      virtual clock: request k is answered as if it came\n"
    "                        k x SECONDS after serving began, more than 0 up to\n"
    "                        86400 (default: the real clock)\n"
    "  --count N           stop after N replies, 1 or more (default: never)\n"
    "  --max-age SECONDS   renew a reply that no client has taken within this time\n"
    "                        with a fresh reading, more than 0 up to 86400\n"
    "                        (default 2); one renewed for five times it is withdrawn\n"
    "  --access WHO        who may use the pipes: user, group or all (default user)\n"
    "  --detach            go on in the background once serving, printing the\n"
    "                        service's process id; notices go to the system log\n"
    "  --log FILE          with --detach, append the notices to FILE instead\n"
    "  --http [ADDRESS:]PORT  serve a web page of the heart, a stream of every\n"
    "                        beat (/events) and the reading (/reading) at ADDRESS\n"
    "                        (default 127.0.0.1) and PORT, 0 for any free one\n";
// The help is in two parts because the lines for --reply, made from reply_format's own words, go
// between them.
char const help_after_reply[] =
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "On SIGINT, SIGTERM or SIGHUP it answers the requests already delivered, gives\n"
    "the clients a second to take their replies, removes the pipes that it served,\n"
    "made or taken over, and exits; a second signal ends it at once.\n";

// The words after an option, wrapped as the help's lines are: from column
// 22 on the option's line, from column 24 on the lines after it.
std::string wrapped(std::string_view option, std::string_view words)
{
    constexpr std::size_t width = 79;
    constexpr std::size_t words_at = 22;
    constexpr std::size_t more_at = 24;
    std::string lines = "  ";
    lines.append(option);
    // "  --reply FORMAT" is 16 characters long, so 6 spaces follow. An option that reaches column
    // 22 or passes it still gets one space.
    lines.append(lines.size() < words_at ? words_at - lines.size() : 1, ' ');
    std::size_t column = lines.size();
    bool line_begun = false;
    for (std::size_t at = 0; at < words.size();) {
        // For the last word find gives npos, which min turns into the end of the words.
        std::size_t const end = std::min(words.find(' ', at), words.size());
        std::string_view const word = words.substr(at, end - at);
        // The 1 is the space before the word. A line not yet begun takes its word whatever the
        // length, so a word too long for the width stands on a line by itself instead of giving
        // empty ones.
        if (line_begun && column + 1 + word.size() > width) {
            lines.append("\n").append(more_at, ' ');
            column = more_at;
            line_begun = false;
        }
        if (line_begun) {
            lines.append(" ");
            ++column;
        }
        lines.append(word);
        column += word.size();
        line_begun = true;
        // Past the space, or past the end after the last word, which ends the loop.
        at = end + 1;
    }
    return lines.append("\n");
}

} // namespace

std::string help_text()
{
    return std::string(help_before_reply)
        .append(wrapped("--reply FORMAT", reply_format::help()))
        .append(help_after_reply);
}

// The features this hb_sim was built with, after its version.
#if HB_WITH_SENSOR
#define HB_SENSOR_FEATURE "+sensor"
#else
#define HB_SENSOR_FEATURE "-sensor"
#endif
#if HB_WITH_SYSTEMD
#define HB_SYSTEMD_FEATURE "+systemd"
#else
#define HB_SYSTEMD_FEATURE "-systemd"
#endif
#if HB_WITH_HTTP
#define HB_HTTP_FEATURE "+http"
#else
#define HB_HTTP_FEATURE "-http"
#endif
// The pieces join at compile time, so HB_VERSION has to be a string literal. The features come out
// in the form "(+sensor -systemd +http)".
char const version_text[] = "hb_sim (hb_query) " HB_VERSION " (" HB_SENSOR_FEATURE
                            " " HB_SYSTEMD_FEATURE " " HB_HTTP_FEATURE ")\n";

namespace {

// The bounds of a number that an option takes; the checks and the messages
// that name the bounds are both made from them.
struct number_rule {
    double lowest;
    // Itself allowed, unlike the lowest, which lowest_excluded can shut out.
    double highest;
    // "above 0" rather than "from 0".
    bool lowest_excluded;
    // Null where the message is to name no unit.
    char const* unit;
};

// There is no highest value here: the type's own limit is the bound.
struct whole_rule {
    std::uint64_t lowest;
    // Whether the message names the largest value the type holds.
    bool names_highest;
};

constexpr double longest_s = 86400;
// The rates that the rule for RR intervals accepts, so that --bpm and the intervals read keep to
// the same limits.
constexpr number_rule bpm_rule{rr_interval::lowest_bpm, rr_interval::highest_bpm, false, nullptr};
constexpr number_rule seconds_rule{0, longest_s, true, "seconds"};
constexpr whole_rule seed_rule{0, true};
constexpr whole_rule count_rule{1, false};
constexpr whole_rule column_rule{1, false};
constexpr number_rule list_rule{0, 60, true, "seconds"};

std::string shown(double number)
{
    // to_chars gives the shortest form that reads back as the same number, so 30 is shown as "30"
    // and not "30.000000"; 32 characters hold any double in that form.
    std::array<char, 32> digits{};
    auto const end = std::to_chars(digits.begin(), digits.end(), number).ptr;
    return {digits.begin(), end};
}

// seconds_rule gives "a number of seconds above 0 up to 86400", bpm_rule "a number from 30 to
// 220".
std::string described(number_rule const& rule)
{
    std::string const unit = rule.unit != nullptr ? std::string(" of ") + rule.unit : "";
    if (rule.lowest_excluded)
        return "a number" + unit + " above " + shown(rule.lowest) + " up to " + shown(rule.highest);
    return "a number" + unit + " from " + shown(rule.lowest) + " to " + shown(rule.highest);
}

// seed_rule gives "a whole number from 0 to 2^64-1", count_rule "a whole number from 1".
std::string described(whole_rule const& rule)
{
    return "a whole number from " + std::to_string(rule.lowest)
           + (rule.names_highest ? " to 2^64-1" : "");
}

// The whole text must be the number: "5s", " 5" and "+5" are refused, and so is a value too large
// for the type. For an unsigned Number a minus sign is refused too, rather than wrapped round. The
// locale plays no part, so the decimal mark is a point.
template <typename Number>
std::optional<Number> parse_number(std::string_view text)
{
    Number value{};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Gives the complaint without the option's name, which apply_option puts before it.
failure not_a(std::string_view value, std::string const& what)
{
    std::string text(1, '\'');
    text.append(value).append("' is not ").append(what);
    return {text};
}

result<double> number_in(std::string_view value, number_rule const& rule)
{
    auto const number = parse_number<double>(value);
    bool const above_lowest =
        number && (rule.lowest_excluded ? *number > rule.lowest : *number >= rule.lowest);
    // from_chars reads "nan" as a number. Comparisons with it are false, so asking whether the
    // value lies within the bounds refuses it, where asking whether it lies outside would let it
    // pass. If nothing was parsed, above_lowest is false and the value is not looked at.
    if (!above_lowest || !(*number <= rule.highest))
        return not_a(value, described(rule));
    return *number;
}

result<std::uint64_t> whole_in(std::string_view value, whole_rule const& rule)
{
    auto const number = parse_number<std::uint64_t>(value);
    // Only the lower bound needs a test: a number above 2^64-1 has already failed to parse.
    if (!number || *number < rule.lowest)
        return not_a(value, described(rule));
    return *number;
}

// A Bluetooth address such as AA:BB:CC:DD:EE:FF, in any letter case; it is
// kept in capitals, as BlueZ gives it.
result<std::string> bluetooth_address(std::string_view value)
{
    if (!is_bluetooth_address(value))
        return not_a(value, "a Bluetooth address such as AA:BB:CC:DD:EE:FF");
    std::string address(value);
    // toupper is defined for the values of unsigned char and EOF, hence the cast before the call.
    for (char& c : address)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return address;
}

// The command line as it is being read.
struct draft {
    command_line line;
    // Lets check_sources tell a --bpm that was given from one left out, whatever its value.
    bool bpm_given = false;
    // Counts options, not words: "--list-sensors 5" is one.
    int options_given = 0;
};

// One option: its long name, whether getopt is to expect an argument (no_argument,
// required_argument or optional_argument), and the function that takes it. That is a plain
// function pointer, so the lambdas in the rows cannot capture and reach the settings through the
// draft.
struct option_row {
    char const* name;
    int argument;
    result<> (*apply)(draft&, std::string_view value);
    // Its short form, if it has one.
    char letter = '\0';
};

// Stores a checked value, or passes on why it was refused. assign_to runs only on success, so a
// refused value leaves its setting as it was.
template <typename Value, typename Assign>
result<> assign(result<Value> const& value, Assign assign_to)
{
    if (!value)
        return failure{value.why()};
    assign_to(*value);
    return done();
}

// An option that names a file.
template <std::optional<std::string> settings::*path>
result<> file_name_into(draft& d, std::string_view value)
{
    // getopt_long takes "--log=" as an option with an empty argument, so it has to be refused
    // here.
    if (value.empty())
        return failure{"the file name is empty"};
    // The member to set is a template argument, which makes a function of its own for each
    // setting, fit for a row's pointer.
    d.line.chosen.*path = std::string(value);
    return done();
}

// An option that asks for something other than a service.
template <command_line::action wanted>
result<> asks_for(draft& d, std::string_view)
{
    // A later option of this kind replaces an earlier one's action.
    d.line.what = wanted;
    return done();
}

// A row's index is part of the key that getopt_long returns for it, so rows can be added or moved
// without touching anything else that looks them up.
constexpr std::array option_rows{
    option_row{"bpm", required_argument,
               [](draft& d, std::string_view v) {
                   d.bpm_given = true;
                   return assign(number_in(v, bpm_rule),
                                 [&](double bpm) { d.line.chosen.mean_bpm = bpm; });
               }},
    option_row{"seed", required_argument,
               [](draft& d, std::string_view v) {
                   return assign(whole_in(v, seed_rule),
                                 [&](std::uint64_t seed) { d.line.chosen.seed = seed; });
               }},
    option_row{"replay", required_argument, file_name_into<&settings::replay_path>},
    option_row{"follow", required_argument, file_name_into<&settings::follow_path>},
    option_row{"sensor", optional_argument,
               [](draft& d, std::string_view v) -> result<> {
                   // The row stays in a build without the feature, so that the user learns why the
                   // option is refused rather than that it is unknown. HB_WITH_SENSOR is used as a
                   // value here, so it has to be defined, as 0 if the feature is out; an #if alone
                   // would do without.
                   if (!HB_WITH_SENSOR)
                       return failure{"this hb_sim was built without Bluetooth support"};
                   d.line.chosen.sensor = true;
                   // Without an address sensor is set and sensor_address is left alone.
                   if (v.empty())
                       return done();
                   return assign(bluetooth_address(v), [&](std::string address) {
                       d.line.chosen.sensor_address = std::move(address);
                   });
               }},
    option_row{"record", required_argument, file_name_into<&settings::record_path>},
    option_row{"list-sensors", optional_argument,
               [](draft& d, std::string_view v) -> result<> {
                   if (!HB_WITH_SENSOR)
                       return failure{"this hb_sim was built without Bluetooth support"};
                   d.line.what = command_line::action::list_sensors;
                   // Without a number list_seconds keeps the value it has.
                   if (v.empty())
                       return done();
                   return assign(number_in(v, list_rule),
                                 [&](double seconds) { d.line.chosen.list_seconds = seconds; });
               }},
    option_row{"step", required_argument,
               [](draft& d, std::string_view v) {
                   // The rule shuts out 0, with which the virtual clock would stand still.
                   return assign(number_in(v, seconds_rule),
                                 [&](double step) { d.line.chosen.step_s = step; });
               }},
    option_row{"count", required_argument,
               [](draft& d, std::string_view v) {
                   return assign(whole_in(v, count_rule),
                                 [&](std::uint64_t count) { d.line.chosen.count = count; });
               }},
    option_row{"max-age", required_argument,
               [](draft& d, std::string_view v) {
                   return assign(number_in(v, seconds_rule),
                                 [&](double age) { d.line.chosen.max_age_s = age; });
               }},
    option_row{"access", required_argument,
               [](draft& d, std::string_view v) -> result<> {
                   constexpr std::array<std::pair<std::string_view, pipe_access>, 3> choices{
                       {{"user", pipe_access::user},
                        {"group", pipe_access::group},
                        {"all", pipe_access::everyone}}};
                   // The match is exact, with no abbreviations and no other letter case.
                   for (auto const& [word, access] : choices)
                       if (v == word) {
                           d.line.chosen.access = access;
                           return done();
                       }
                   return not_a(v, "one of user, group and all");
               }},
    option_row{"detach", no_argument,
               [](draft& d, std::string_view) {
                   d.line.chosen.detach = true;
                   return done();
               }},
    option_row{"column", required_argument,
               [](draft& d, std::string_view v) {
                   return assign(whole_in(v, column_rule),
                                 [&](std::uint64_t column) { d.line.chosen.column = column; });
               }},
    option_row{"log", required_argument, file_name_into<&settings::log_path>},
    option_row{"reply", required_argument,
               [](draft& d, std::string_view v) {
                   // The reason for a refusal comes from reply_format::parse itself.
                   return assign(reply_format::parse(v), [&](reply_format format) {
                       d.line.chosen.reply = std::move(format);
                   });
               }},
    option_row{"http", required_argument,
               [](draft& d, std::string_view v) -> result<> {
                   if (!HB_WITH_HTTP)
                       return failure{"this hb_sim was built without a web server (libmicrohttpd)"};
                   return assign(parse_http_address(v), [&](http_address where) {
                       d.line.chosen.http = std::move(where);
                   });
               }},
    option_row{"help", no_argument, asks_for<command_line::action::show_help>, 'h'},
    option_row{"version", no_argument, asks_for<command_line::action::show_version>, 'V'},
};

// getopt_long gives a row's index plus this, above every byte that could be a
// short option.
constexpr int first_row_key = 256;

std::array<option, option_rows.size() + 1> const& long_options()
{
    // Built at the first call and kept, so the reference stays valid for each call of getopt_long.
    // The array has one element more than there are rows; it stays all zeros, which is how
    // getopt_long finds the table's end. The null flag in each entry has getopt_long return the
    // key instead of storing it.
    static auto const table = [] {
        std::array<option, option_rows.size() + 1> built{};
        for (std::size_t i = 0; i < option_rows.size(); ++i)
            built[i] = {option_rows[i].name, option_rows[i].argument, nullptr,
                        first_row_key + static_cast<int>(i)};
        return built;
    }();
    return table;
}

// The short options, after the ':' that has getopt_long tell a missing
// argument apart. The '+' keeps the words in their order, so that an
// optional argument may be the next word.
std::string const& short_options()
{
    // With the present rows this gives "+:hV".
    static std::string const letters = [] {
        std::string built = "+:";
        // No ':' follows a letter, so a short form takes no argument. A row with both a letter and
        // an argument would need one added here.
        for (auto const& row : option_rows)
            if (row.letter != '\0')
                built += row.letter;
        return built;
    }();
    return letters;
}

// The row of a key that getopt_long gave, if it is one.
std::optional<std::size_t> row_of(int key)
{
    // Key 256 is the first row, 257 the second. Smaller keys are letters: 'h' finds the row of
    // help, while the '?' that getopt_long gives for what it cannot take finds none.
    if (key >= first_row_key && static_cast<std::size_t>(key - first_row_key) < option_rows.size())
        return static_cast<std::size_t>(key - first_row_key);
    for (std::size_t row = 0; row < option_rows.size(); ++row)
        if (option_rows[row].letter != '\0' && option_rows[row].letter == key)
            return row;
    return std::nullopt;
}

// The option that getopt_long could not take: a short one by its letter,
// since argv[optind - 1] may still be the cluster it came in.
std::string unknown_option(char** argv)
{
    // For an unknown long option optopt is 0. For a long option given an argument it does not
    // take, as in "--detach=x", it is that row's key, from 256 up. Both are shown as the word that
    // was typed.
    if (optopt != 0 && optopt < first_row_key)
        return std::string("-") + static_cast<char>(optopt);
    return argv[optind - 1];
}

result<> apply_option(int key, draft& parsed, int argc, char** argv)
{
    // getopt_long has already moved past the option, so the word before optind is the one that
    // lacks its argument.
    if (key == ':')
        return failure{"option '" + std::string(argv[optind - 1]) + "' requires an argument"};
    auto const row = row_of(key);
    if (!row)
        return failure{"unrecognized option '" + unknown_option(argv) + "'"};
    // Options without an argument get an empty value, which the rows with an optional argument
    // take as none given.
    std::string_view value = optarg != nullptr ? optarg : "";
    // hb_sim takes no operands, so a word after an option whose argument is
    // optional is that argument.
    if (option_rows[*row].argument == optional_argument && optarg == nullptr && optind < argc
        && argv[optind][0] != '-')
        value = argv[optind++];
    ++parsed.options_given;
    // The row's name is used, so an abbreviation is reported in full: "--count: '0' is not a whole
    // number from 1".
    if (auto taken = option_rows[*row].apply(parsed, value); !taken)
        return failure{std::string("--") + option_rows[*row].name + ": " + taken.why()};
    return done();
}

// What no single option can tell.
result<> check_together(draft const& parsed, int argc, char** argv)
{
    auto const what = parsed.line.what;
    // getopt_long stops at the first word that is no option, so words left over mean an operand.
    if (optind != argc)
        return failure{std::string("unexpected argument '") + argv[optind] + "'"};
    // The number of seconds may be a word of its own, so options are counted here and not words.
    if (what == command_line::action::list_sensors && parsed.options_given != 1)
        return failure{"--list-sensors takes no other option"};
    // argc counts the program's name as well, so 2 means that the option stands alone.
    if (what != command_line::action::serve && what != command_line::action::list_sensors
        && argc != 2)
        return failure{std::string(what == command_line::action::show_help ? "--help" : "--version")
                       + " takes no other argument"};
    auto const& chosen = parsed.line.chosen;
    // Comes before the tests below, so a conflict between sources is the one reported when there
    // are several.
    if (auto checked = check_sources(chosen, parsed.bpm_given); !checked)
        return checked;
    if (chosen.follow_path == "-" && chosen.detach)
        return failure{"--follow - cannot be used with --detach, which lets go of standard input"};
    if (chosen.http && chosen.step_s)
        return failure{"--http serves the real clock; it cannot be used with --step"};
    if (chosen.log_path && !chosen.detach)
        return failure{"--log needs --detach"};
    return done();
}

} // namespace

// Gives a command_line in every case; on a refusal its action is refuse and problem says why, and
// settings read before the failure may be filled in.
command_line parse_command_line(int argc, char** argv)
{
    draft parsed;
    auto const refuse = [&](std::string problem) {
        parsed.line.what = command_line::action::refuse;
        parsed.line.problem = std::move(problem);
        return parsed.line;
    };
    // getopt prints no messages of its own; the problem goes back to the caller instead.
    opterr = 0;
    // 0 starts getopt afresh, forgetting where an earlier parse stopped.
    optind = 0;
    // -1 comes at the end of the words and also at the first operand; check_together tells the two
    // apart by optind.
    for (int key = 0;
         (key = getopt_long(argc, argv, short_options().c_str(), long_options().data(), nullptr))
         != -1;)
        if (auto taken = apply_option(key, parsed, argc, argv); !taken)
            return refuse(taken.why());
    // Left until the options are all read, as they may come in any order: --log may stand before
    // the --detach that it needs.
    if (auto checked = check_together(parsed, argc, argv); !checked)
        return refuse(checked.why());
    return parsed.line;
}
