// SPDX-License-Identifier: MIT
// A followed session recorded as it happened: a refused interval, a
// silence, the file away, a stop and a restart that appends; the file's
// lines as hb_sim(1) gives them, every beat at its clock time when added up
// with the marks, and a replay that shows the same states for the same
// lengths.
#include "child_process.hpp"
#include "fake_service.hpp"
#include "simulator_fixture.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using heart = simulator;
using wall = std::chrono::system_clock;

double seconds_of(wall::time_point at)
{
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// "2027-01-04T12:00:00.000Z" in seconds since 1970.
double utc_seconds(std::string const& text)
{
    std::tm utc{};
    std::istringstream(text.substr(0, 19)) >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
    double const fraction =
        text.size() > 20 ? std::stod("0" + text.substr(19, text.size() - 20)) : 0;
    return static_cast<double>(timegm(&utc)) + fraction;
}

// When each beat of a recording ended, added up as a reader would: from a
// clock line, which dates the beat above it, or from a gap's end, each
// interval or refused one after the one before.
std::vector<double> beat_times(std::string const& recorded)
{
    std::vector<double> times;
    // Not a number while the time is not known.
    double now = NAN;
    bool undated = false;
    std::istringstream lines(recorded);
    std::smatch found;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, found, std::regex(R"(# clock (\S+))"))) {
            now = utc_seconds(found[1]);
            if (std::exchange(undated, false))
                times.back() = now;
        } else if (std::regex_match(line, found, std::regex(R"(# gap (\S+) ([0-9.]+) \S+)"))) {
            now = utc_seconds(found[1]) + std::stod(found[2]);
        } else if (std::regex_match(line, found, std::regex(R"(# refused (\d+))"))) {
            now += std::stod(found[1]) / 1000;
        } else if (line.starts_with("# RR intervals") || line.starts_with("# stopped")) {
            now = NAN;
        } else if (!line.starts_with("#")) {
            now += std::stod(line) / 1000;
            undated = std::isnan(now);
            times.push_back(now);
        }
    }
    return times;
}

TEST_F(heart, RecordsASessionsShapeAndReplaysIt)
{
    make_file("/tmp/beats.txt", "");
    std::vector<std::string> const arguments{"--follow", "/tmp/beats.txt", "--record",
                                             "/tmp/session.rr"};
    auto sim = std::make_unique<child_process>(simulator_options(arguments));
    ASSERT_TRUE(serves(*sim));
    auto const began = wall::now();
    std::vector<double> written;
    // Each line when its beat would end, since a beat's interval is the
    // time from the one before.
    auto const append = [&](char const* line, std::chrono::milliseconds at) {
        std::this_thread::sleep_until(began + at);
        std::ofstream(std::string("/tmp/beats.txt"), std::ios::app) << line << '\n';
        if (std::stoi(line) <= 2000)
            written.push_back(seconds_of(wall::now()));
    };
    append("800", 0ms);
    append("1000", 1000ms);
    append("2500", 3500ms); // no heart's: refused
    append("750", 4250ms);
    append("900", 10400ms); // after 5.25 s of silence
    std::this_thread::sleep_until(began + 11000ms);
    ASSERT_EQ(unlink("/tmp/beats.txt"), 0);
    std::this_thread::sleep_until(began + 16500ms);
    make_file("/tmp/beats.txt", "850\n"); // the file back after 5.6 s
    written.push_back(seconds_of(wall::now()));
    ASSERT_TRUE(comes_to_answer(*sim, "71 bpm\n"));
    ASSERT_TRUE(stops(*sim));
    // Started again, appending: what the file held is not taken again.
    sim = std::make_unique<child_process>(simulator_options(arguments));
    ASSERT_TRUE(serves(*sim));
    std::ofstream(std::string("/tmp/beats.txt"), std::ios::app) << "700\n";
    written.push_back(seconds_of(wall::now()));
    ASSERT_TRUE(comes_to_answer(*sim, "86 bpm\n"));
    ASSERT_TRUE(stops(*sim));

    std::string const recorded = file_content("/tmp/session.rr").value_or("");
    std::string const t = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
    std::string const started =
        R"(# RR intervals in ms from /tmp/beats.txt, started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)";
    EXPECT_TRUE(std::regex_match(
        recorded, std::regex(started + "800\n# clock " + t + "\n1000\n# refused 2500\n750\n# gap "
                             + t + R"( 5\.\d quiet\n900\n# clock )" + t + "\n# gap " + t
                             + R"( 5\.\d away\n850\n# clock )" + t + "\n# stopped " + t + "\n"
                             + started + "700\n# clock " + t + "\n# stopped " + t + "\n")))
        << recorded;
    auto const times = beat_times(recorded);
    ASSERT_EQ(times.size(), written.size()) << recorded;
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i], written[i], 1.0) << "beat " << i << " of\n" << recorded;

    // A reader of one interval a line, skipping comments, has every beat.
    std::vector<std::string> intervals;
    std::istringstream lines(recorded);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("#"))
            intervals.push_back(line);
    EXPECT_EQ(intervals, (std::vector<std::string>{"800", "1000", "750", "900", "850", "700"}));

    // The replay, every half second on its own clock: the beats, the
    // silence after 5 s, the file away, the stop, as served.
    std::vector<std::string> states;
    ASSERT_TRUE(replies_of(
        {"--replay", "/tmp/session.rr", "--step", "0.5", "--reply", "{state} {bpm}"}, 40, states));
    std::string shown;
    for (auto const& state : states)
        shown += state.substr(0, state.find(' ')) == "measuring" ? 'm'
                 : state.starts_with("silent")                   ? 's'
                 : state.starts_with("away")                     ? 'a'
                                                                 : '?';
    // Beats end at 0, 1, (3.5), 4.25 s; silent from 9.25 s; 900 at 10.4;
    // away from 10.4 s; 850 at about 17; away while stopped; 700.
    EXPECT_TRUE(std::regex_match(shown, std::regex("m{18}s{2}m{0,1}a{11,12}m*a*m+.*"))) << shown;
}

} // namespace

namespace {

// A name that another user may have put where a recording was to be: a
// FIFO, a device, a link to one, a file too large. Each is refused at once,
// before any pipe is made, and a device is never opened: nodes of the
// test's own, on a file system that allows devices, are watched for it.
TEST_F(heart, RefusesWhatIsNoRecordingWithoutOpeningIt)
{
    ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
    {
        int const big = open("/tmp/big.rr", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(big, 0);
        ASSERT_EQ(ftruncate(big, off_t{17} * 1024 * 1024), 0);
        close(big);
    }
    bool const own_nodes = geteuid() == 0 && mkdir("/tmp/nodes", 0755) == 0
                           && mount("hb_test_nodes", "/tmp/nodes", "tmpfs", 0, "mode=755") == 0
                           && mknod("/tmp/nodes/zero", S_IFCHR | 0666, makedev(1, 5)) == 0
                           && mknod("/tmp/nodes/ptmx", S_IFCHR | 0666, makedev(5, 2)) == 0;
    std::string const zero = own_nodes ? "/tmp/nodes/zero" : "/dev/zero";
    ASSERT_EQ(symlink(own_nodes ? "/tmp/nodes/ptmx" : "/dev/ptmx", "/tmp/ptmx"), 0);
    int const watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    if (own_nodes) {
        for (char const* node : {"/tmp/nodes/zero", "/tmp/nodes/ptmx"})
            ASSERT_GE(inotify_add_watch(watch, node, IN_OPEN | IN_ACCESS), 0);
    }
    std::string const replay_takes = "; --replay takes a regular file (--follow takes a stream)\n";
    std::string const follow_takes = "; --follow takes a file, a FIFO, a pipe or a terminal\n";
    struct {
        std::vector<std::string> arguments;
        std::string message;
    } const cases[] = {
        {{"--replay", "/tmp/fifo"}, "hb_sim: /tmp/fifo: is a FIFO" + replay_takes},
        {{"--replay", zero}, "hb_sim: " + zero + ": is a device" + replay_takes},
        {{"--replay", "/tmp/ptmx"}, "hb_sim: /tmp/ptmx: is a device" + replay_takes},
        {{"--follow", zero},
         "hb_sim: " + zero + ": is a character device other than a terminal" + follow_takes},
        {{"--follow", "/tmp/ptmx"},
         "hb_sim: /tmp/ptmx: is a character device other than a terminal" + follow_takes},
        {{"--replay", "/tmp/big.rr"},
         "hb_sim: /tmp/big.rr: is larger than a recording may be (17 MiB, above 16 MiB)\n"},
    };
    for (auto const& sample : cases) {
        SCOPED_TRACE(sample.arguments[0] + " " + sample.arguments[1]);
        child_process sim(simulator_options(sample.arguments));
        ASSERT_TRUE(sim.exits_with(3));
        EXPECT_EQ(sim.errors(), sample.message);
        EXPECT_FALSE(path_exists(request_channel)) << "a pipe was made";
    }
    std::array<char, 4096> events{};
    EXPECT_LT(read(watch, events.data(), events.size()), 0) << "a device node was opened";
    close(watch);
    if (own_nodes) {
        ASSERT_EQ(umount("/tmp/nodes"), 0);
    } else {
        std::cout << "[ NOTE     ] not root: the nodes are the system's, and no watch can tell "
                     "that they were not opened\n";
    }
}

} // namespace
