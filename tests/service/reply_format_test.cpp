// SPDX-License-Identifier: MIT
// What a reply says of a reading in each format, and that none can be
// longer than the 80 bytes a reply holds.
#include "service/reply_format.hpp"

#include "named_case.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The reply's text: its bytes up to the first NUL, as the client prints it.
std::string text_of(reply_record const& record)
{
    // A record filled to its last byte holds no NUL; find then gives end() and the text is all of
    // its bytes, as with json at its widest.
    return {record.begin(), std::find(record.begin(), record.end(), '\0')};
}

// EXPECT rather than ASSERT, which googletest allows only in functions returning void. A format
// that fails to parse is reported here and gives "", so even a case that expects an empty reply
// fails.
std::string reply_in(char const* format, reading const& now)
{
    auto const parsed = reply_format::parse(format);
    EXPECT_TRUE(parsed) << format << ": " << parsed.why();
    return parsed ? text_of(parsed->reply_of(now)) : "";
}

using state = reading::state;
// Fields left out of a reading keep their defaults, which replies treat as having no value: json
// drops the key, a template writes "--". These constants must stay above format_cases, which
// copies them during initialization in order of definition.
reading const measuring{
    .now = state::measuring, .bpm = 72, .rr_ms = 833, .rmssd_ms = 42, .age_s = 0.4, .battery = 80};
reading const waiting{.now = state::waiting};
// An interval without a rate: plain then says nothing and waybar shows "--", though rr_ms is set.
reading const off_chest{.now = state::no_contact, .rr_ms = 812, .age_s = 1.5, .battery = 80};
// The age of 250 s is past what the field can show, so replies give 99.9 and its width stays at
// four characters.
reading const silent{.now = state::silent, .rr_ms = 812, .rmssd_ms = 40, .age_s = 250};
// No RMSSD yet, so waybar's tooltip gives the age after the battery instead.
reading const first_minute{
    .now = state::measuring, .bpm = 72, .rr_ms = 833, .age_s = 0.4, .battery = 80};
reading const several{.now = state::choosing, .battery = 80};

struct format_case : named_case {
    char const* format;
    reading now;
    char const* reply;
};

// In the Template case "{{{state}}}" reads as an escaped brace, the field, and an escaped brace,
// giving "{measuring}". Its backslash and n are two characters that become a newline, while the
// backslash before b in "a\b" stays as written.
std::vector<format_case> const format_cases = {
    {{"PlainMeasuring"}, "plain", measuring, "72 bpm"},
    {{"PlainWithoutARate"}, "plain", off_chest, ""},
    {{"JsonMeasuring"},
     "json",
     measuring,
     R"({"bpm":72,"rr":833,"rmssd":42,"state":"measuring","age":0.4,"battery":80})"},
    {{"JsonWaiting"}, "json", waiting, R"({"state":"waiting"})"},
    {{"JsonAgeBeyondItsWidth"},
     "json",
     silent,
     R"({"rr":812,"rmssd":40,"state":"silent","age":99.9})"},
    {{"WaybarMeasuring"},
     "waybar",
     measuring,
     R"({"text":"72","class":"measuring","tooltip":"RMSSD 42 ms, battery 80 %"})"},
    {{"WaybarInTheFirstMinute"},
     "waybar",
     first_minute,
     R"({"text":"72","class":"measuring","tooltip":"battery 80 %, 0.4 s ago"})"},
    {{"WaybarOffTheChest"},
     "waybar",
     off_chest,
     R"({"text":"--","class":"no-contact","tooltip":"not on the skin, battery 80 %"})"},
    {{"WaybarWaiting"},
     "waybar",
     waiting,
     R"({"text":"--","class":"waiting","tooltip":"no beat yet"})"},
    {{"WaybarSilent"},
     "waybar",
     silent,
     R"({"text":"--","class":"silent","tooltip":"no beat for 99.9 s"})"},
    {{"WaybarSeveralStraps"},
     "waybar",
     several,
     R"({"text":"--","class":"choose","tooltip":"several straps: name yours"})"},
    {{"I3blocksMeasuring"}, "i3blocks", measuring, "72 bpm\n72\n"},
    {{"I3blocksSilent"}, "i3blocks", silent, "-- silent\n--\n#808080"},
    {{"Template"},
     "\u2665 {bpm} {{{state}}}\\n{age} s, {battery} %",
     measuring,
     "\u2665 72 {measuring}\n0.4 s, 80 %"},
    {{"TemplateWithoutValues"}, "{bpm}/{rr}/{rmssd}/{age}/{battery}", waiting, "--/--/--/--/--"},
    {{"TemplateOfABackslash"}, "a\\b", waiting, "a\\b"},
};

class service_reply_format : public ::testing::TestWithParam<format_case> {};

TEST_P(service_reply_format, SaysWhatTheReadingIs)
{
    auto const& sample = GetParam();
    EXPECT_EQ(reply_in(sample.format, sample.now), sample.reply);
}

// The empty prefix leaves the suite's name bare. Googletest needs the generated case names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, service_reply_format, ::testing::ValuesIn(format_cases),
                         case_name<format_case>);

// Every preset fits in every state, whole, with every field at its widest.
TEST(service_reply_formats, FitEveryStateWhole)
{
    for (std::string_view const format : reply_format::presets()) {
        auto const parsed = reply_format::parse(format);
        ASSERT_TRUE(parsed);
        EXPECT_LE(parsed->widest(), reply_limit) << format;
        for (auto const now : every_state) {
            // Each number takes its most characters: three for bpm and battery, four for the
            // others, 99.9 counting its point. The state's name and waybar's tooltip vary as well,
            // hence the loop over states.
            reading const widest{.now = now,
                                 .bpm = 220,
                                 .rr_ms = 2000,
                                 .rmssd_ms = 1727,
                                 .age_s = 99.9,
                                 .battery = 255};
            std::string const reply = text_of(parsed->reply_of(widest));
            EXPECT_LT(reply.size(), reply_limit + 1) << format;
            // Only waybar and json write objects, and a cut one would lose its closing brace.
            if (format[0] == 'w' || format[0] == 'j') {
                EXPECT_TRUE(reply.starts_with('{') && reply.ends_with('}'))
                    << format << " gave a cut object: " << reply;
            }
        }
    }
    // With the ten-letter state "no-contact", the parts take 11 (brace, bpm, comma), 10 (rr), 13
    // (rmssd), 21 (state), 11 (age) and 14 (battery, brace) bytes: 80 in all, so one more byte in
    // json would be too many.
    EXPECT_EQ(reply_format::parse("json")->widest(), reply_limit) << "json's widest, worked out";
}

struct refusal_case : named_case {
    char const* format;
    char const* refusal;
};

// TooWide counts the longest state name eight times and seven spaces: 8 * 10 + 7 = 87. Byte
// positions in the messages start at 1: "{bpm} " takes six bytes, so the open brace is at byte 7.
std::vector<refusal_case> const refusal_cases = {
    {{"TooWide"},
     "{state} {state} {state} {state} {state} {state} {state} {state}",
     "a reply of '{state} {state} {state} {state} {state} {state} {state} {state}' may take "
     "87 bytes, more than the 80 a reply holds"},
    {{"UnknownField"},
     "{pulse}",
     "{pulse} is no field; the fields are {bpm}, {rr}, {rmssd}, {state}, {age}, {battery}, or "
     "one of plain, waybar, i3blocks and json"},
    {{"UnclosedBrace"}, "{bpm} {rr", "the { at byte 7 is not closed (write {{ for a brace)"},
    {{"LoneClosingBrace"}, "bpm}", "a } at byte 4 closes nothing (write }} for a brace)"},
};

class service_reply_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(service_reply_refusal, SaysWhy)
{
    auto const& sample = GetParam();
    auto const parsed = reply_format::parse(sample.format);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.why(), sample.refusal);
}

INSTANTIATE_TEST_SUITE_P(, service_reply_refusal, ::testing::ValuesIn(refusal_cases),
                         case_name<refusal_case>);

// The width given is the template's whole, however far past a reply it is.
TEST(service_reply_formats, GiveTheWholeWidthOfAFarTooWideTemplate)
{
    // The field counts as its widest value, not as its five characters in the template: 3 + 300 =
    // 303. Counting that stopped at the limit would report less.
    std::string const format = "{bpm}" + std::string(300, 'x');
    auto const parsed = reply_format::parse(format);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.why(),
              "a reply of '" + format + "' may take 303 bytes, more than the 80 a reply holds");
}

} // namespace
