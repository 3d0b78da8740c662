// SPDX-License-Identifier: MIT
// hb_sim --sensor against a stand-in for BlueZ on a private system bus.
#include "child_process.hpp"
#include "fake_service.hpp"
#include "named_case.hpp"
#include "simulator_fixture.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

constexpr char strap_a[] = "C0:FF:EE:00:00:0A";
constexpr char strap_b[] = "C0:FF:EE:00:00:0B";
constexpr char bus_socket[] = "/tmp/system_bus_socket";
constexpr char bus_config[] = "/tmp/system-bus.conf";
constexpr char bluez_commands[] = "/tmp/bluez-commands";
constexpr char state_home[] = "/tmp/state";
// An environment entry given to both the fake and hb_sim, so that they meet on the private bus and
// not on the machine's own.
std::string const bus_address = "DBUS_SYSTEM_BUS_ADDRESS=unix:path="s + bus_socket;

// Opened before /tmp is mounted over, since the build may live under it.
int fake_bluez_executable()
{
    // The static keeps the first result, so the call in SetUp before simulator::SetUp is the one
    // that opens the file, and later calls reuse the descriptor. A failure is kept as well, as -1.
    static int const opened = open(HB_FAKE_BLUEZ_PATH, O_PATH | O_CLOEXEC);
    return opened;
}

// Looked up once and kept, like the fake's descriptor; a negative result makes SetUp skip the
// test.
int bus_daemon_executable()
{
    static int const found = program_on_path("dbus-daemon");
    return found;
}

std::string in_lower_case(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::size_t times_in(std::string const& text, std::string const& line)
{
    std::size_t times = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++times;
    return times;
}

// The stand-in for bluetoothd, and the commands the test gives it.
class fake_bluez {
public:
    explicit fake_bluez(std::vector<std::string> straps)
    {
        // The fifo's path comes first, then one argument for each strap or adapter setting, such
        // as "adapter=off". The constructor does not wait, so ready() has to succeed before hb_sim
        // is started.
        process_options options;
        options.executable = fake_bluez_executable();
        options.name = "fake_bluez";
        options.role = "fake BlueZ";
        options.arguments = {bluez_commands};
        options.arguments.insert(options.arguments.end(), straps.begin(), straps.end());
        options.environment = {bus_address};
        process_ = std::make_unique<child_process>(options);
    }

    [[nodiscard]] testing::AssertionResult ready() { return process_->prints("ready\n"); }

    // Has it carry out a command, and waits until it has.
    [[nodiscard]] testing::AssertionResult does(std::string const& command)
    {
        // With O_NONBLOCK, opening a fifo that nobody reads fails at once, so a fake that has
        // ended gives a test failure and not a hang.
        int const commands = open(bluez_commands, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        std::string const line = command + "\n";
        // The line goes out in a single write, and a partial write counts as not sent.
        bool const sent =
            commands >= 0
            && write(commands, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (commands >= 0)
            close(commands);
        if (!sent)
            return testing::AssertionFailure()
                   << "cannot give the fake BlueZ \"" << command << "\": " << std::strerror(errno);
        // The commands are numbered because the fake's earlier output stays searchable: the number
        // tells this completion from those before. The space after it keeps "done 1 " from
        // matching "done 10 ".
        return process_->prints("done " + std::to_string(++given_) + " ");
    }

    // Waits until a client has asked for the strap's measurements for the
    // nth time.
    [[nodiscard]] testing::AssertionResult notifies(char const* address, int nth = 1)
    {
        // The newline ends the count, so that waiting for 1 is not met by 10. A newly started fake
        // counts from 1 again, while a strap that only disconnects or is removed counts on.
        return process_->prints("notify "s + address + " " + std::to_string(nth) + "\n");
    }

    [[nodiscard]] child_process& process() { return *process_; }
    // Stops it as bluetoothd is stopped, and waits until it has ended.
    [[nodiscard]] testing::AssertionResult stops()
    {
        process_->signal(SIGTERM);
        return process_->ends();
    }

private:
    std::unique_ptr<child_process> process_;
    // Commands sent so far. It has to stay in step with the fake's own count, so a restarted fake
    // needs a new fake_bluez object.
    int given_ = 0;
};

class sensor : public simulator {
protected:
    void SetUp() override
    {
        if (!HB_WITH_SENSOR)
            GTEST_SKIP() << "hb_sim is built without Bluetooth support (HB_SENSOR off)";
        // This has to come before simulator::SetUp, after which the path may no longer lead to the
        // built program.
        ASSERT_GE(fake_bluez_executable(), 0) << "cannot open " << HB_FAKE_BLUEZ_PATH;
        if (bus_daemon_executable() < 0)
            GTEST_SKIP() << "no dbus-daemon on the PATH (Debian's dbus-daemon) for a private "
                            "system bus";
        simulator::SetUp();
        // A skip or a fatal failure inside simulator::SetUp returns only from that function, so it
        // has to be asked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The daemon reads the configuration as it starts, so the file is written before
        // start_bus().
        write_bus_config();
        make_fifo(bluez_commands);
        start_bus();
    }

    // A bus that lets anyone do anything, but what `denied` takes back.
    static void write_bus_config(std::string const& denied = "")
    {
        // The denied rules come after the allowing ones because the bus lets the last matching
        // rule decide; placed first they would have no effect.
        make_file(bus_config, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/tmp/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    )" + denied + R"(
  </policy>
</busconfig>
)");
    }

    // Callers that change the policy write the configuration first, as the new daemon reads it at
    // its start. Clients of the old bus lose their connection, so the fake is started after this.
    // The assertions return only from this function, hence the ASSERT_NO_FATAL_FAILURE around the
    // calls.
    void restart_bus()
    {
        bus_->signal(SIGTERM);
        ASSERT_TRUE(bus_->ends());
        // The result is ignored because the daemon may already have removed its socket.
        std::ignore = unlink(bus_socket);
        start_bus();
    }

    void start_bus()
    {
        process_options options;
        options.executable = bus_daemon_executable();
        options.name = "dbus-daemon";
        options.role = "bus daemon";
        // With --nofork the daemon stays the child that was started, so it can be signalled and
        // waited for. With --print-address it prints the address it listens on, which holds the
        // socket path awaited below.
        options.arguments = {"--config-file="s + bus_config, "--nofork", "--nopidfile",
                             "--print-address"};
        // Replaces the object of an earlier daemon, which a restarting caller has already seen
        // end.
        bus_ = std::make_unique<child_process>(options);
        ASSERT_TRUE(bus_->prints(bus_socket)) << "the private system bus did not start";
    }

    // hb_sim on the private bus.
    static process_options sensor_options(std::vector<std::string> arguments)
    {
        auto options = simulator_options(std::move(arguments));
        options.environment = {bus_address, "XDG_STATE_HOME="s + state_home};
        return options;
    }

    // Starts the fake BlueZ with these straps, then hb_sim with these
    // arguments, and waits until it serves and has asked for the measurements
    // of the strap at `address`: *measured_bluez_ and *measured_sim_.
    testing::AssertionResult measures(std::vector<std::string> straps,
                                      std::vector<std::string> arguments,
                                      char const* address = strap_a)
    {
        measured_bluez_.emplace(std::move(straps));
        return measuring(*measured_bluez_, measured_sim_, std::move(arguments), address);
    }

    void TearDown() override
    {
        measured_sim_.reset();
        measured_bluez_.reset();
        simulator::TearDown();
    }

    // Starts hb_sim with these arguments once the fake BlueZ is up, and
    // waits until it serves and has asked for the strap's measurements.
    static testing::AssertionResult measuring(fake_bluez& bluez, std::optional<child_process>& sim,
                                              std::vector<std::string> arguments,
                                              char const* address = strap_a)
    {
        // The fake has to be on the bus first: without a Bluetooth service hb_sim exits with
        // status 1, as the NoBluetoothService case shows.
        if (auto up = bluez.ready(); !up)
            return up;
        // The caller passes an empty optional, because hb_sim can only be constructed here, after
        // the fake is ready.
        sim.emplace(sensor_options(std::move(arguments)));
        if (auto served = serves(*sim); !served)
            return served;
        // Waits for the strap's first request. A test that gives values after this knows that
        // hb_sim has asked for them.
        return bluez.notifies(address);
    }

    // Has the strap notify a value and waits until hb_sim serves it.
    static testing::AssertionResult serves_value(child_process const& sim, fake_bluez& bluez,
                                                 char const* address, std::string const& hex,
                                                 std::string const& printed)
    {
        // The fake confirms only that it has carried out the command; the wait for hb_sim's answer
        // comes next. That wait tells nothing if the answer was already the same, so callers give
        // a rate that differs from the one before.
        if (auto given = bluez.does("value "s + address + " " + hex); !given)
            return given;
        return comes_to_answer(sim, printed);
    }

    std::unique_ptr<child_process> bus_;
    // The sim is stopped before its BlueZ.
    std::optional<fake_bluez> measured_bluez_;
    std::optional<child_process> measured_sim_;
};

struct measurement_case : named_case {
    // Bytes in hex, parted by spaces, as the fake's value command takes them.
    char const* value;
    // The whole reply that a client prints, with its newline.
    char const* printed;
};

std::vector<measurement_case> const measurement_cases = {
    {{"EightBitRate"}, "00 48", "72 bpm\n"},
    {{"SixteenBitRate"}, "01 b4 00", "180 bpm\n"},
    {{"SixteenBitRateOfLessThan256"}, "01 3c 00", "60 bpm\n"},
    {{"WithRRIntervals"}, "10 4b 00 04 00 02", "75 bpm\n"},
    {{"WithEnergyExpended"}, "08 4b 10 27", "75 bpm\n"},
    {{"WithEnergyExpendedAndRRIntervals"}, "19 4b 00 10 27 00 04", "75 bpm\n"},
    {{"ContactDetected"}, "06 50", "80 bpm\n"},
    {{"ContactNotDetected"}, "04 50", no_reading.c_str()},
    // A rate of 0: none yet, none off the chest.
    {{"RateZero"}, "00 00", no_reading.c_str()},
    {{"RateZeroOffTheChest"}, "04 00", no_reading.c_str()},
    {{"RateZeroWithContact"}, "06 00", no_reading.c_str()},
};

// The sensor fixture already derives from the test class, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second test base.
class sensor_measurement : public sensor, public ::testing::WithParamInterface<measurement_case> {};

// The reply is the strap's own rate, none while it is off the chest.
TEST_P(sensor_measurement, IsServedAsTheStrapMeasuredIt)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    EXPECT_NE(sim.output().find("(sensor "s + strap_a + ")"), std::string::npos) << sim.output();
    EXPECT_TRUE(answers(sim, no_reading)) << "a reading before the first measurement";
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 41", "65 bpm\n"));
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, GetParam().value, GetParam().printed));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors().find("malformed"), std::string::npos) << sim.errors();
}

// A rate of 0 is a strap's "none yet", with the RR intervals it still
// measures, and off the chest it is told once, in words.
TEST_F(sensor, TakesARateOfZeroAsNoneYet)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor", "--record", "/tmp/strap.rr"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "06 48", "72 bpm\n"));
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "16 00 00 04", no_reading)) << "contact, no rate";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(serves_value(sim, bluez, strap_a, "04 00", no_reading)) << "off the chest";
    ASSERT_TRUE(stops(sim));
    std::string const recorded = file_content("/tmp/strap.rr").value_or("");
    EXPECT_TRUE(
        std::regex_search(recorded, std::regex(R"(\n1000\n# clock [^\n]*Z\n# stopped [^\n]*Z\n$)")))
        << recorded;
    std::string const errors = sim.errors();
    EXPECT_EQ(errors.find("malformed"), std::string::npos) << errors;
    auto const told = errors.find(": does not touch the skin");
    EXPECT_NE(told, std::string::npos) << errors;
    EXPECT_EQ(errors.find(": does not touch the skin", told + 1), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(, sensor_measurement, ::testing::ValuesIn(measurement_cases),
                         case_name<measurement_case>);

TEST_F(sensor, SkipsMalformedValuesWithANotice)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor", strap_a}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 41", "65 bpm\n"));
    // Empty, a rate cut short, RR bytes of odd length, an energy field cut
    // short.
    for (char const* malformed : {"", "01 48", "10 48 00", "18 4b 10"})
        ASSERT_TRUE(bluez.does("value "s + strap_a + " " + malformed)) << malformed;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 42", "66 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: sensor "s + strap_a
                                + ": skipped a malformed heart rate measurement (no bytes)"),
              std::string::npos)
        << sim.errors();
}

// A measurement stays the reading for five seconds, no longer.
TEST_F(sensor, GivesNoReadingWhenNoMeasurementCameForFiveSeconds)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    auto const sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(5300));
    EXPECT_TRUE(answers(sim, no_reading)) << "a measurement of more than five seconds ago";
    EXPECT_TRUE(eventually(sim, [&] {
        return sim.errors().find("sensor "s + strap_a
                                 + ": silent for 5 s; empty replies until it measures again\n")
               != std::string::npos;
    })) << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 4b", "75 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("sensor "s + strap_a + ": measuring again\n"), std::string::npos)
        << sim.errors();
}

// What a reply can say of a strap: its state, its rate and RR interval, its
// battery; an RR interval of 0x0400 is 1024/1024 s.
TEST_F(sensor, RepliesWithTheStrapsStateAndFields)
{
    ASSERT_TRUE(measures({strap_a + "=connected,battery=80"s},
                         {"--sensor", "--reply", "{state} {bpm} {rr} {battery}"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "10 4b 00 04", "measuring 75 1000 80\n"));
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "04 50", "no-contact -- 1000 80\n"))
        << "off the chest";
    ASSERT_TRUE(bluez.does("disconnect "s + strap_a));
    EXPECT_TRUE(comes_to_answer(sim, "away -- 1000 80\n")) << "disconnected";
    ASSERT_TRUE(bluez.notifies(strap_a, 2)) << "hb_sim said: " << sim.errors();
    EXPECT_TRUE(comes_to_answer(sim, "silent -- 1000 80\n")) << "connected again, sending nothing";
    ASSERT_TRUE(stops(sim));
}

// A strap's RR intervals are its variability: once the minute holds 20 of
// them, {rmssd} has a value, 1000 ms and 1019.5 ms (1024 and 1044 of the
// strap's 1/1024 s) alternating giving 20 ms.
TEST_F(sensor, TakesTheStrapsRRIntervalsForTheVariability)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor", "--reply", "{rmssd}"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(
            bluez.does("value "s + strap_a + (i % 2 == 0 ? " 10 3c 00 04" : " 10 3c 14 04")));
    EXPECT_TRUE(comes_to_answer(sim, "20\n"));
    ASSERT_TRUE(stops(sim));
}

// A strap that two adapters know and that cannot be connected through the
// first is tried through the other next: BlueZ counts Connect calls of each
// adapter's object apart.
TEST_F(sensor, TriesAStrapThroughTheOtherAdapterWhenOneFails)
{
    fake_bluez bluez({strap_a + "=paired,both,secondonly"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor", strap_a}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(bluez.process().prints("connect "s + strap_a + " failed 1\n"));
    EXPECT_TRUE(bluez.process().prints("connect "s + strap_a + " ok 1\n"))
        << "not tried through the other adapter; hb_sim said: " << sim.errors();
    ASSERT_TRUE(stops(sim));
}

struct shown_case : named_case {
    char const* strap;
};

// However BlueZ shows a strap that it may serve, it is served: a strap that
// two adapters both show as connected is one strap, not several to choose
// from; a paired strap is connected without being named; a heart-rate
// service holds more than the measurement, such as the Body Sensor
// Location, and only the measurement is asked for, wherever it comes in
// BlueZ's list.
std::vector<shown_case> const shown_cases = {
    {{"ConnectedThroughTwoAdapters"}, "=connected,both,linkedtwice"},
    {{"PairedAndNotNamed"}, "=paired"},
    {{"WithABodySensorLocation"}, "=connected,location"},
};

class sensor_shown : public sensor, public ::testing::WithParamInterface<shown_case> {};

TEST_P(sensor_shown, IsServed)
{
    ASSERT_TRUE(measures({strap_a + std::string(GetParam().strap)}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(stops(sim));
}

INSTANTIATE_TEST_SUITE_P(, sensor_shown, ::testing::ValuesIn(shown_cases), case_name<shown_case>);

// From the first measurement without skin contact there is no reading,
// also within 5 s of the last one with it.
TEST_F(sensor, GivesNoReadingFromTheFirstMeasurementOffTheChest)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "06 4b", "75 bpm\n"));
    ASSERT_TRUE(bluez.does("value "s + strap_a + " 04 4b"));
    ASSERT_TRUE(eventually(
        sim, [&] { return sim.errors().find(": does not touch the skin") != std::string::npos; }));
    EXPECT_TRUE(answers(sim, no_reading)) << "the rate of a strap off the chest";
    ASSERT_TRUE(stops(sim));
}

// A strap that drops its connection is connected again and asked anew.
TEST_F(sensor, PicksUpAStrapAgainAfterItDisconnected)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(bluez.does("disconnect "s + strap_a));
    EXPECT_TRUE(comes_to_answer(sim, no_reading)) << "a reading from a disconnected strap";
    ASSERT_TRUE(bluez.notifies(strap_a, 2)) << "not asked again; hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: sensor "s + strap_a
                                + ": disconnected; empty replies until it is back"),
              std::string::npos)
        << sim.errors();
}

// A paired strap that is not yet switched on is not an error.
TEST_F(sensor, KeepsTryingAStrapOutOfReach)
{
    fake_bluez bluez({strap_a + "=away"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor", in_lower_case(strap_a)}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(bluez.process().prints("connect "s + strap_a + " failed 1\n"));
    EXPECT_TRUE(answers(sim, no_reading));
    ASSERT_TRUE(bluez.does("near "s + strap_a));
    ASSERT_TRUE(bluez.notifies(strap_a)) << "hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: sensor "s + strap_a
                                + ": cannot connect (out of reach or asleep: Page Timeout); "
                                  "trying again every 5 s"),
              std::string::npos)
        << sim.errors();
}

// A strap whose services go and come back while it stays connected has its
// measurements asked for again.
TEST_F(sensor, AsksAgainWhenTheStrapsServicesComeBack)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(bluez.does("services "s + strap_a));
    ASSERT_TRUE(bluez.notifies(strap_a, 2)) << "hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
}

// A strap carried out of reach while it measures is tried again, in vain,
// until it is back.
TEST_F(sensor, PicksUpAStrapWalkedOutOfReachAndBack)
{
    ASSERT_TRUE(measures({strap_a + "=paired"s}, {"--sensor", strap_a}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(bluez.does("walk "s + strap_a));
    EXPECT_TRUE(comes_to_answer(sim, no_reading));
    ASSERT_TRUE(bluez.process().prints("connect "s + strap_a + " failed 2\n"))
        << "not tried again; hb_sim said: " << sim.errors();
    ASSERT_TRUE(bluez.does("near "s + strap_a));
    ASSERT_TRUE(bluez.notifies(strap_a, 2)) << "hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
}

// bluetoothd stopping and starting again.
TEST_F(sensor, OutlivesTheBluetoothServiceLeavingAndReturning)
{
    // Held by pointer, because a second fake takes the place of the first while hb_sim keeps
    // running.
    auto bluez = std::make_unique<fake_bluez>(std::vector{strap_a + "=connected"s});
    std::optional<child_process> running;
    ASSERT_TRUE(measuring(*bluez, running, {"--sensor"}));
    child_process& sim = *running;
    ASSERT_TRUE(serves_value(sim, *bluez, strap_a, "00 48", "72 bpm\n"));
    bluez->process().signal(SIGTERM);
    // The old fake has to be gone before the new one starts, as both use the same bus and fifo.
    ASSERT_TRUE(bluez->process().ends());
    EXPECT_TRUE(comes_to_answer(sim, no_reading)) << "a reading with no Bluetooth service";
    bluez = std::make_unique<fake_bluez>(std::vector{strap_a + "=connected"s});
    ASSERT_TRUE(bluez->ready());
    // A new process counts its requests from 1, so the default count is right although hb_sim asks
    // for the second time.
    ASSERT_TRUE(bluez->notifies(strap_a)) << "not asked again; hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, *bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("the Bluetooth service left the system bus"), std::string::npos)
        << sim.errors();
}

// A strap removed from BlueZ and found again, as a new pairing does.
TEST_F(sensor, PicksUpAStrapRemovedAndFoundAgain)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(bluez.does("forget "s + strap_a));
    EXPECT_TRUE(comes_to_answer(sim, no_reading)) << "a reading from a removed strap";
    ASSERT_TRUE(bluez.does("add "s + strap_a + "=connected"));
    ASSERT_TRUE(bluez.notifies(strap_a, 2)) << "not asked again; hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("no longer known to the Bluetooth service"), std::string::npos)
        << sim.errors();
}

// The system bus itself going away and coming back, as when it is restarted.
TEST_F(sensor, OutlivesTheSystemBusRestarting)
{
    auto bluez = std::make_unique<fake_bluez>(std::vector{strap_a + "=connected"s});
    std::optional<child_process> running;
    ASSERT_TRUE(measuring(*bluez, running, {"--sensor"}));
    child_process& sim = *running;
    ASSERT_TRUE(serves_value(sim, *bluez, strap_a, "00 48", "72 bpm\n"));
    // The steps of restart_bus() are spelled out here, because the reading has to be checked while
    // there is no bus.
    bus_->signal(SIGTERM);
    ASSERT_TRUE(bus_->ends());
    // Nothing signals the fake: it ends by itself once its bus is gone, and a new one is needed on
    // the new bus.
    ASSERT_TRUE(bluez->process().ends());
    EXPECT_TRUE(comes_to_answer(sim, no_reading)) << "a reading with no system bus";
    std::ignore = unlink(bus_socket);
    // The fake comes after the bus, as in SetUp, while hb_sim has been running all along and has
    // to find both again.
    ASSERT_NO_FATAL_FAILURE(start_bus());
    bluez = std::make_unique<fake_bluez>(std::vector{strap_a + "=connected"s});
    ASSERT_TRUE(bluez->ready());
    ASSERT_TRUE(bluez->notifies(strap_a)) << "not asked again; hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, *bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
}

// The strap named is served, whether BlueZ knows it yet or not, and not
// another that is connected.
TEST_F(sensor, ServesTheStrapNamedAmongSeveral)
{
    for (char const* named_state : {"=connected", "=advertising"}) {
        SCOPED_TRACE(named_state);
        fake_bluez bluez({strap_a + "=connected"s, std::string(strap_b) + named_state});
        std::optional<child_process> running;
        ASSERT_TRUE(measuring(bluez, running, {"--sensor", in_lower_case(strap_b)}, strap_b));
        child_process& sim = *running;
        ASSERT_TRUE(bluez.does("value "s + strap_a + " 00 50"));
        EXPECT_TRUE(serves_value(sim, bluez, strap_b, "00 48", "72 bpm\n"));
        EXPECT_TRUE(answers(sim, "72 bpm\n")) << "the other strap's value was served";
        ASSERT_TRUE(stops(sim));
        ASSERT_TRUE(bluez.stops());
        EXPECT_EQ(bluez.process().output().find("notify "s + strap_a), std::string::npos)
            << bluez.process().output();
    }
}

// What hb_sim says, with status 1, when it finds no strap to serve.
struct start_case : named_case {
    // When false no fake is started at all, so the bus has no Bluetooth service and straps is not
    // used.
    bool bluez;
    // Arguments for the fake, which may set up the adapter as well as straps.
    std::vector<std::string> straps;
    std::vector<std::string> arguments;
    // The text between the prefix "hb_sim: --sensor: " and the final newline.
    std::string message;
};

std::vector<start_case> const start_cases = {
    {{"NoBluetoothService"},
     false,
     {},
     {"--sensor"},
     "no Bluetooth service on the system bus (start it: systemctl start bluetooth)"},
    {{"NoAdapter"},
     true,
     {"adapter=none"},
     {"--sensor"},
     "no Bluetooth adapter: plug one in, or see bluetoothctl list"},
    {{"ADeviceWithoutAHeartRate"},
     true,
     {strap_a + "=connected,keyboard"s},
     {"--sensor", strap_a},
     "no device "s + strap_a + " offers a heart rate"},
    {{"SeveralConnectedStraps"},
     true,
     {strap_a + "=connected"s, strap_b + "=connected"s},
     {"--sensor"},
     "several connected devices offer a heart rate ("s + strap_a + ", " + strap_b
         + "): name one by its address"},
};

class sensor_start : public sensor, public ::testing::WithParamInterface<start_case> {};

TEST_P(sensor_start, FailsBeforeTouchingTheChannels)
{
    auto const& sample = GetParam();
    std::unique_ptr<fake_bluez> bluez;
    if (sample.bluez) {
        bluez = std::make_unique<fake_bluez>(sample.straps);
        // Without this wait hb_sim could look before the fake is on the bus, and would report a
        // missing service in place of the message expected.
        ASSERT_TRUE(bluez->ready());
    }
    child_process sim(sensor_options(sample.arguments));
    ASSERT_TRUE(sim.exits_with(1));
    // The whole error output is compared, so an extra notice fails the case too.
    EXPECT_EQ(sim.errors(), "hb_sim: --sensor: " + sample.message + "\n");
    EXPECT_TRUE(no_channels_left());
}

INSTANTIATE_TEST_SUITE_P(, sensor_start, ::testing::ValuesIn(start_cases), case_name<start_case>);

TEST_F(sensor, SaysSoWhenThereIsNoSystemBus)
{
    // The fixture's bus is still running at its own path. The error names the other path, which
    // shows that hb_sim goes by the variable.
    auto options = simulator_options({"--sensor"});
    options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/no-bus-here"};
    child_process sim(options);
    ASSERT_TRUE(sim.exits_with(1));
    EXPECT_EQ(sim.errors(), "hb_sim: --sensor: cannot reach the system bus "
                            "(unix:path=/tmp/no-bus-here: No such file or directory)\n");
}

// A strap that BlueZ has never seen is found by a discovery of hb_sim's own,
// without bluetoothctl: the strongest of those seen, or the one named.
TEST_F(sensor, FindsAStrapBlueZHasNeverSeen)
{
    for (bool const named : {false, true}) {
        SCOPED_TRACE(named ? "named among two" : "alone");
        std::vector<std::string> straps = {strap_b + "=advertising,rssi=-61"s};
        if (named)
            straps.push_back(strap_a + "=advertising,rssi=-75"s);
        fake_bluez bluez(straps);
        char const* const wanted = named ? strap_a : strap_b;
        std::optional<child_process> running;
        std::vector<std::string> arguments = {"--sensor"};
        if (named)
            arguments.emplace_back(strap_a);
        ASSERT_TRUE(measuring(bluez, running, arguments, wanted));
        child_process& sim = *running;
        EXPECT_TRUE(serves_value(sim, bluez, wanted, "00 48", "72 bpm\n"));
        ASSERT_TRUE(stops(sim));
        std::string const said = bluez.process().output();
        EXPECT_NE(said.find("filter 0000180d-0000-1000-8000-00805f9b34fb le\n"), std::string::npos)
            << said;
        EXPECT_NE(said.find("discovery start\n"), std::string::npos) << said;
        EXPECT_NE(said.find("discovery stop\n"), std::string::npos)
            << "discovery left on: " << said;
        EXPECT_NE(sim.errors().find("hb_sim: sensor: found "s + wanted + " HR strap, "
                                    + (named ? "-75" : "-61") + " dBm: connecting"),
                  std::string::npos)
            << sim.errors();
        ASSERT_TRUE(bluez.stops());
    }
}

// While discovering, a strap whose signal BlueZ does not know counts as the
// weakest, not the strongest.
TEST_F(sensor, TakesAStrapWithoutASignalForTheWeakest)
{
    ASSERT_TRUE(measures({strap_a + "=advertising,nosignal"s, strap_b + "=advertising,rssi=-80"s},
                         {"--sensor"}, strap_b));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    EXPECT_TRUE(serves_value(sim, bluez, strap_b, "00 48", "72 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: sensor: found "s + strap_b), std::string::npos)
        << sim.errors();
}

// What a device says over the air is outside input: a name of escape codes
// and a line feed is shown escaped, a huge one cut, a property of another
// type is passed over alone, and a charge or signal that no standard allows
// is none, in the list and in notices.
TEST_F(sensor, ShowsWhatADeviceSaysAsOutsideInput)
{
    fake_bluez bluez({strap_a + "=connected,evilname,mistyped"s, strap_b + "=paired,hugename"s,
                      "C0:FF:EE:00:00:0C=paired,battery=255,rssi=32767"});
    ASSERT_TRUE(bluez.ready());
    child_process listing(sensor_options({"--list-sensors", "0.5"}));
    ASSERT_TRUE(listing.exits_with(0)) << listing.errors();
    std::string const listed = listing.output();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << listed;
    EXPECT_NE(listed.find("C0:FF:EE:00:00:0C         -  paired         -  HR strap\n"),
              std::string::npos)
        << "a charge of 255 % or a signal of 32767 dBm was taken: " << listed;
    EXPECT_EQ(listed.find_first_of("\x1b\x9b"), std::string::npos) << "raw escape codes";
    EXPECT_NE(listed.find(strap_a + "  "s + "       -  connected"), std::string::npos)
        << "the mistyped signal was taken, or the strap lost: " << listed;
    EXPECT_NE(listed.find("  \\x1B[2J\\x1B[1;1Hhb_sim: sensor "s + strap_a + ": measuring (bat\n"),
              std::string::npos)
        << "not escaped and cut to 64 bytes: " << listed;
    EXPECT_NE(listed.find(" " + std::string(64, 'H') + "\n"), std::string::npos)
        << "the huge name was not cut to 64 bytes";

    ASSERT_TRUE(bluez.stops());
    fake_bluez advertising({strap_b + "=advertising,evilname,rssi=-60"s});
    std::optional<child_process> running;
    ASSERT_TRUE(measuring(advertising, running, {"--sensor"}, strap_b));
    ASSERT_TRUE(stops(*running));
    std::string const told = running->errors();
    EXPECT_EQ(told.find_first_of("\x1b\x9b"), std::string::npos) << "raw escape codes";
    std::istringstream lines(told);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.starts_with("hb_sim: ")) << "a line not of hb_sim's: " << line;
}

// With Bluetooth off, --list-sensors says so, rather than that it found
// no strap.
TEST_F(sensor, ListsNothingButThatBluetoothIsOff)
{
    fake_bluez bluez({strap_a + "=paired"s, "adapter=off"});
    ASSERT_TRUE(bluez.ready());
    child_process listing(sensor_options({"--list-sensors", "0.5"}));
    ASSERT_TRUE(listing.exits_with(1));
    EXPECT_EQ(listing.errors(),
              "hb_sim: --list-sensors: Bluetooth is off: bluetoothctl power on\n");
    EXPECT_EQ(listing.output(), "");
}

// --list-sensors discovers, then lists what BlueZ knows or found: the
// connected first, then by signal; it touches no pipe.
// A BlueZ that never answers holds no listing up: it says what did not
// answer, and fails.
TEST_F(sensor, ListsNothingFromABlueZThatNeverAnswers)
{
    fake_bluez bluez({strap_a + "=paired"s});
    ASSERT_TRUE(bluez.ready());
    ASSERT_TRUE(bluez.does("mute"));
    child_process sim(sensor_options({"--list-sensors", "1"}));
    ASSERT_TRUE(sim.exits_with(1));
    EXPECT_EQ(sim.errors(), "hb_sim: --list-sensors: the Bluetooth service did not answer "
                            "GetManagedObjects in time\n");
}

TEST_F(sensor, ListsTheStrapsItFinds)
{
    fake_bluez bluez({strap_a + "=paired,rssi=-80"s, "C0:FF:EE:00:00:0C=connected,battery=80",
                      strap_b + "=advertising,rssi=-61"s, "C0:FF:EE:00:00:0D=paired,keyboard"});
    ASSERT_TRUE(bluez.ready());
    child_process listing(sensor_options({"--list-sensors", "0.5"}));
    ASSERT_TRUE(listing.exits_with(0)) << listing.errors();
    EXPECT_TRUE(std::regex_match(
        listing.output(), std::regex("C0:FF:EE:00:00:0C +-90 dBm +connected +80 % +HR strap\n"
                                     "C0:FF:EE:00:00:0B +-61 dBm +seen +- +HR strap\n"
                                     "C0:FF:EE:00:00:0A +-80 dBm +paired +- +HR strap\n")))
        << listing.output();
    EXPECT_TRUE(no_channels_left());
    // Sent as the listing ends, and handled by the fake BlueZ a moment later.
    EXPECT_TRUE(bluez.process().prints("discovery stop\n"));
}

// A strap that two adapters know is listed once, as the one connected.
TEST_F(sensor, ListsAStrapThatTwoAdaptersKnowOnce)
{
    fake_bluez bluez({strap_a + "=connected,both,linkedtwice"s});
    ASSERT_TRUE(bluez.ready());
    child_process listing(sensor_options({"--list-sensors", "0.2"}));
    ASSERT_TRUE(listing.exits_with(0)) << listing.errors();
    EXPECT_EQ(times_in(listing.output(), strap_a), 1U) << listing.output();
    EXPECT_NE(listing.output().find("connected"), std::string::npos) << listing.output();
}

// A strap already connected is taken at once, though a stronger one is in
// reach: no discovery runs for it.
TEST_F(sensor, TakesAStrapConnectedAlreadyAtOnce)
{
    ASSERT_TRUE(measures({strap_a + "=connected,rssi=-85"s, strap_b + "=advertising,rssi=-40"s},
                         {"--sensor"}));
    ASSERT_TRUE(stops(*measured_sim_));
    ASSERT_TRUE(measured_bluez_->stops());
    std::string const said = measured_bluez_->process().output();
    EXPECT_EQ(said.find("discovery start"), std::string::npos) << said;
    EXPECT_EQ(said.find("connect "s + strap_b), std::string::npos) << said;
}

// Listing beside a service that looks for the owner's strap: each has a
// discovery of its own, and the list's end does not end the service's, which
// finds the owner's strap put on afterwards.
TEST_F(sensor, ListsStrapsBesideAServiceThatLooks)
{
    ASSERT_EQ(mkdir("/tmp/state", 0700), 0);
    ASSERT_EQ(mkdir("/tmp/state/hb-sim", 0700), 0);
    make_file("/tmp/state/hb-sim/strap", strap_a + "\n"s);
    fake_bluez bluez({strap_b + "=advertising,rssi=-57"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor"}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(bluez.process().prints("shows "s + strap_b + "\n"));
    child_process listing(sensor_options({"--list-sensors", "0.5"}));
    ASSERT_TRUE(listing.exits_with(0)) << listing.errors();
    EXPECT_NE(listing.output().find(strap_b), std::string::npos) << listing.output();
    ASSERT_TRUE(bluez.does("add "s + strap_a + "=advertising,rssi=-40"));
    ASSERT_TRUE(bluez.notifies(strap_a)) << "hb_sim said: " << sim.errors();
    ASSERT_TRUE(stops(sim));
}

// Neither a keyboard nor a sensor of another profile (a pulse oximeter's
// PLX service and its measurement) is a heart-rate strap.
TEST_F(sensor, SaysWhatToTryWhenItListsNoStrap)
{
    for (auto const& devices : std::vector<std::vector<std::string>>{
             {"C0:FF:EE:00:00:0D=paired,keyboard"},
             {"profile=00001822-0000-1000-8000-00805f9b34fb,00002a5f-0000-1000-8000-00805f9b34fb",
              strap_a + "=paired,rssi=-50"s}}) {
        SCOPED_TRACE(devices.back());
        fake_bluez bluez(devices);
        ASSERT_TRUE(bluez.ready());
        child_process listing(sensor_options({"--list-sensors", "0.2"}));
        ASSERT_TRUE(listing.exits_with(1));
        EXPECT_EQ(listing.output(), "");
        EXPECT_EQ(listing.errors(),
                  "hb_sim: --list-sensors: no heart-rate strap found: wear it, so that it wakes; "
                  "check that Bluetooth is on (bluetoothctl power on) and that no phone holds the "
                  "strap\n");
        ASSERT_TRUE(bluez.stops());
    }
}

// A strap that connects has its services resolved a moment later; its
// measurements are asked for once they are, not before, when BlueZ would
// refuse them.
TEST_F(sensor, AsksForMeasurementsOnceTheServicesAreResolved)
{
    ASSERT_TRUE(measures({strap_a + "=paired"s}, {"--sensor", strap_a}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(bluez.does("disconnect "s + strap_a));
    ASSERT_TRUE(bluez.notifies(strap_a, 2)) << "not asked again; hb_sim said: " << sim.errors();
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(bluez.process().output().find("failed"), std::string::npos)
        << "asked before the services were resolved: " << bluez.process().output();
    EXPECT_EQ(sim.errors().find("cannot be had"), std::string::npos) << sim.errors();
}

// A StartNotify that fails while the strap stays connected is asked again.
TEST_F(sensor, AsksAgainForMeasurementsRefusedOnce)
{
    ASSERT_TRUE(measures({strap_a + "=connected,notifyfails"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: sensor "s + strap_a
                                + ": its measurements cannot be had (Operation failed); asking "
                                  "again every 5 s"),
              std::string::npos)
        << sim.errors();
}

// BlueZ may answer a Connect with another client's connection, made or under
// way: neither is a failure.
TEST_F(sensor, TakesAConnectionThatAnotherClientMade)
{
    for (char const* answer : {"already", "inprogress"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(measures({strap_a + "=paired,"s + answer}, {"--sensor", strap_a}));
        fake_bluez& bluez = *measured_bluez_;
        child_process& sim = *measured_sim_;
        EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
        ASSERT_TRUE(stops(sim));
        EXPECT_EQ(sim.errors().find("cannot connect"), std::string::npos) << sim.errors();
        ASSERT_TRUE(bluez.stops());
    }
}

// A laptop's own adapter and a dongle may both know the strap: it is one.
TEST_F(sensor, ServesAStrapThatTwoAdaptersKnow)
{
    // The connected round names no strap: counted once for each adapter, it would look like two
    // connected straps and end hb_sim with the "several connected devices" message. The paired
    // round names it and so goes through connecting.
    for (char const* state : {"connected", "paired"}) {
        SCOPED_TRACE(state);
        fake_bluez bluez({strap_a + "="s + state + ",both"});
        std::optional<child_process> running;
        std::vector<std::string> arguments = {"--sensor"};
        // Made a string first, because comparing two char pointers would compare addresses and not
        // text.
        if (std::string(state) == "paired")
            arguments.emplace_back(strap_a);
        ASSERT_TRUE(measuring(bluez, running, arguments));
        child_process& sim = *running;
        EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
        ASSERT_TRUE(stops(sim));
        ASSERT_TRUE(bluez.stops());
    }
}

// Bluetooth switched off is a notice, and its switching on is acted on.
TEST_F(sensor, WaitsForBluetoothToBeOn)
{
    // With a name hb_sim waits to connect a paired strap; without one it has yet to discover the
    // strap. Both have to wait for power and go on by themselves.
    for (bool const named : {true, false}) {
        SCOPED_TRACE(named ? "a strap named" : "a strap to find");
        fake_bluez bluez({"adapter=off", strap_a + (named ? "=paired"s : "=advertising"s)});
        ASSERT_TRUE(bluez.ready());
        std::vector<std::string> arguments = {"--sensor"};
        if (named)
            arguments.emplace_back(strap_a);
        child_process sim(sensor_options(arguments));
        // An adapter that is off does not keep hb_sim from serving, unlike a missing one, which
        // ends it with status 1.
        ASSERT_TRUE(serves(sim));
        // The notice may come after hb_sim has begun to serve, so it is waited for and not just
        // looked up.
        ASSERT_TRUE(eventually(sim, [&] {
            return sim.errors().find("Bluetooth is off: bluetoothctl power on")
                   != std::string::npos;
        }));
        EXPECT_TRUE(answers(sim, no_reading));
        ASSERT_TRUE(bluez.does("power on"));
        ASSERT_TRUE(bluez.notifies(strap_a)) << "hb_sim said: " << sim.errors();
        EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
        ASSERT_TRUE(stops(sim));
        // While Bluetooth is off hb_sim is not to report a failed connection: the strap is not at
        // fault.
        EXPECT_EQ(sim.errors().find("cannot connect"), std::string::npos) << sim.errors();
        ASSERT_TRUE(bluez.stops());
    }
}

// However Bluetooth goes away, the strap is found again once it is back: a
// discovery that BlueZ ended or refused is asked for anew. What to do is
// told as it is: switch Bluetooth on, or plug an adapter in.
TEST_F(sensor, FindsTheStrapAgainAfterBluetoothComesBack)
{
    struct away_case {
        char const* name;
        std::vector<std::string> going;
        std::vector<std::string> coming;
        char const* told;
        char const* not_told;
    };
    char const* const off = "Bluetooth is off: bluetoothctl power on";
    char const* const unplugged = "no Bluetooth adapter: plug one in";
    std::vector<away_case> const cases = {
        {"switched off and on", {"power off"}, {"power on"}, off, unplugged},
        {"switched off, the strap forgotten meanwhile",
         {"power off", "unknown "s + strap_a},
         {"power on"},
         off,
         unplugged},
        {"the adapter unplugged and plugged in",
         {"adapter remove"},
         {"adapter add"},
         unplugged,
         off},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(measures({strap_a + "=advertising"s}, {"--sensor"}));
        fake_bluez& bluez = *measured_bluez_;
        child_process& sim = *measured_sim_;
        EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
        for (auto const& command : each.going)
            ASSERT_TRUE(bluez.does(command));
        EXPECT_TRUE(comes_to_answer(sim, no_reading));
        EXPECT_TRUE(eventually(sim, [&] {
            return sim.errors().find(each.told) != std::string::npos;
        })) << sim.errors();
        for (auto const& command : each.coming)
            ASSERT_TRUE(bluez.does(command));
        EXPECT_TRUE(bluez.notifies(strap_a, 2)) << "hb_sim said: " << sim.errors();
        EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 4b", "75 bpm\n"));
        ASSERT_TRUE(stops(sim));
        ASSERT_TRUE(bluez.stops());
        EXPECT_EQ(sim.errors().find(each.not_told), std::string::npos) << sim.errors();
    }
}

// At its stop hb_sim no longer asks for the measurements, and ends the
// connection that it made, but not one it found.
TEST_F(sensor, LeavesTheStrapAsItFoundIt)
{
    for (char const* state : {"=paired", "=connected"}) {
        SCOPED_TRACE(state);
        fake_bluez bluez({strap_a + std::string(state)});
        std::optional<child_process> running;
        ASSERT_TRUE(measuring(bluez, running, {"--sensor", strap_a}));
        ASSERT_TRUE(stops(*running));
        bool const connected_here = std::string(state) == "=paired";
        EXPECT_TRUE(bluez.process().prints("stop notify "s + strap_a + "\n"));
        if (connected_here) {
            EXPECT_TRUE(bluez.process().prints("disconnect "s + strap_a + "\n"));
        }
        ASSERT_TRUE(bluez.stops());
        if (!connected_here) {
            EXPECT_EQ(bluez.process().output().find("disconnect "), std::string::npos)
                << "the fake BlueZ was asked to disconnect a strap found connected:\n"
                << bluez.process().output();
        }
    }
}

std::string contents_of(char const* path)
{
    std::ifstream file(path);
    std::stringstream read;
    read << file.rdbuf();
    return read.str();
}

constexpr char remembered_path[] = "/tmp/state/hb-sim/strap";

// Whatever stands where the strap last measured is kept neither holds up
// the start nor is taken for a strap, and is told once.
TEST_F(sensor, ServesWhateverStandsWhereTheStrapIsKept)
{
    struct kept_case {
        char const* name;
        // The file's lines, or none for a FIFO.
        std::optional<std::string> lines;
        char const* told;
    };
    std::string const where = "hb_sim: sensor: "s + remembered_path;
    std::vector<kept_case> const cases = {
        {"a FIFO", std::nullopt, " is not your own file; no strap is taken from it\n"},
        {"no address", "my strap\n",
         " holds no strap's address; it is written anew once a strap is kept\n"},
        {"two addresses", strap_b + "\n"s + strap_b + "\n",
         " holds no strap's address; it is written anew once a strap is kept\n"},
    };
    ASSERT_EQ(mkdir("/tmp/state", 0700), 0);
    ASSERT_EQ(mkdir("/tmp/state/hb-sim", 0700), 0);
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        std::ignore = unlink(remembered_path);
        if (each.lines)
            make_file(remembered_path, *each.lines);
        else
            ASSERT_EQ(mkfifo(remembered_path, 0600), 0);
        fake_bluez bluez({strap_a + "=connected"s});
        std::optional<child_process> sim;
        ASSERT_TRUE(measuring(bluez, sim, {"--sensor"})) << "held up by what is kept";
        EXPECT_TRUE(serves_value(*sim, bluez, strap_a, "00 48", "72 bpm\n"));
        ASSERT_TRUE(stops(*sim));
        EXPECT_EQ(times_in(sim->errors(), where + each.told), 1U) << sim->errors();
        ASSERT_TRUE(bluez.stops());
    }
}

// Without an address, the owner's strap is served, not a neighbour's:
// one that BlueZ knows as paired, or the one last measured, before any
// other, else one alone in reach.
TEST_F(sensor, ServesTheOwnersStrapInAGym)
{
    struct gym_case {
        char const* name;
        std::vector<std::string> straps;
        char const* remembered;
        // The strap that the fake BlueZ shows, before it is removed again.
        char const* removed;
        char const* served;
        // Whether it is kept as the owner's at once: one that is not, such
        // as a neighbour's alone in reach, is kept only once worn for
        // minutes.
        bool kept_at_once;
    };
    std::vector<gym_case> const cases = {
        {"a paired strap far, an unknown one near",
         {strap_a + "=paired,rssi=-71"s, strap_b + "=advertising,rssi=-57"s},
         nullptr,
         nullptr,
         strap_a,
         true},
        {"the strap last measured among unknown ones",
         {strap_a + "=advertising,rssi=-57"s, strap_b + "=advertising,rssi=-71"s},
         strap_b,
         nullptr,
         strap_b,
         true},
        {"a strap gone again after BlueZ showed it",
         {strap_a + "=advertising,rssi=-57"s, strap_b + "=advertising,rssi=-71"s},
         nullptr,
         strap_a,
         strap_b,
         false},
        {"a strap whose heart rate is told late",
         {strap_a + "=advertising,rssi=-61,lateuuids"s},
         nullptr,
         nullptr,
         strap_a,
         false},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        std::ignore = unlink(remembered_path);
        if (each.remembered != nullptr) {
            ASSERT_TRUE(mkdir("/tmp/state", 0700) == 0 || errno == EEXIST);
            ASSERT_TRUE(mkdir("/tmp/state/hb-sim", 0700) == 0 || errno == EEXIST);
            make_file(remembered_path, each.remembered + "\n"s);
        }
        fake_bluez bluez(each.straps);
        ASSERT_TRUE(bluez.ready());
        child_process sim(sensor_options({"--sensor"}));
        ASSERT_TRUE(serves(sim));
        if (each.removed != nullptr) {
            ASSERT_TRUE(bluez.process().prints("shows "s + each.removed + "\n"));
            ASSERT_TRUE(bluez.does("forget "s + each.removed));
        }
        ASSERT_TRUE(bluez.notifies(each.served)) << "hb_sim said: " << sim.errors();
        EXPECT_TRUE(serves_value(sim, bluez, each.served, "00 48", "72 bpm\n"));
        ASSERT_TRUE(stops(sim));
        ASSERT_TRUE(bluez.stops());
        for (auto const& other : {strap_a, strap_b}) {
            if (std::strcmp(other, each.served) != 0) {
                EXPECT_EQ(bluez.process().output().find("connect "s + other), std::string::npos)
                    << "hb_sim connected the neighbour's strap: " << bluez.process().output();
            }
        }
        EXPECT_EQ(sim.errors().find("several"), std::string::npos) << sim.errors();
        EXPECT_NE(sim.errors().find("to serve it alone: hb_sim --sensor "s + each.served),
                  std::string::npos)
            << sim.errors();
        if (!each.kept_at_once) {
            EXPECT_FALSE(path_exists(remembered_path)) << "a strap alone in reach was kept at once";
            continue;
        }
        EXPECT_EQ(contents_of(remembered_path), each.served + "\n"s);
        struct stat kept {};
        ASSERT_EQ(stat(remembered_path, &kept), 0) << std::strerror(errno);
        if (each.remembered == nullptr) {
            EXPECT_EQ(kept.st_mode & 0777, 0600U) << "hb_sim kept the strap for others to read";
        }
    }
}

// Where another user can change the way to the state home (their link to a
// shared directory, or a directory that they may write), the strap is not
// kept there: that user could lead the file anywhere, or swap it.
TEST_F(sensor, KeepsNoStrapWhereAnotherUserCanChangeTheWay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's link and directory need root";
    for (bool const linked : {true, false}) {
        SCOPED_TRACE(linked ? "another user's link" : "a directory another user may write");
        char const* const shared = linked ? "/tmp/elsewhere" : "/tmp/state";
        ASSERT_EQ(mkdir(shared, 0777), 0);
        ASSERT_EQ(chmod(shared, 0777), 0);
        ASSERT_EQ(chown(shared, 4242, 4242), 0);
        if (linked) {
            ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/state"), 0);
            ASSERT_EQ(lchown("/tmp/state", 4242, 4242), 0);
        }
        ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor", strap_a}));
        ASSERT_TRUE(serves_value(*measured_sim_, *measured_bluez_, strap_a, "00 48", "72 bpm\n"));
        ASSERT_TRUE(stops(*measured_sim_));
        EXPECT_FALSE(path_exists((std::string(shared) + "/hb-sim").c_str()))
            << "kept where another user can change the way; hb_sim said: "
            << measured_sim_->errors();
        std::ignore = unlink("/tmp/state");
        std::ignore = rmdir(shared);
    }
}

// At a gym, with the owner's strap still asleep in the bag, a neighbour's
// strap alone in reach is not taken: hb_sim says that it waits for the
// owner's, and takes it as soon as it is heard.
TEST_F(sensor, WaitsForTheOwnersStrapAsleepWhileAStrangersIsInReach)
{
    ASSERT_EQ(mkdir("/tmp/state", 0700), 0);
    ASSERT_EQ(mkdir("/tmp/state/hb-sim", 0700), 0);
    make_file(remembered_path, strap_a + "\n"s);
    fake_bluez bluez({strap_b + "=advertising,rssi=-57"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor"}));
    ASSERT_TRUE(serves(sim));
    std::string const waiting = "sensor: waiting for your heart-rate strap "s + strap_a
                                + " (served before); 1 other in reach, not taken";
    ASSERT_TRUE(eventually(sim, [&] { return sim.errors().find(waiting) != std::string::npos; }))
        << sim.errors();
    EXPECT_EQ(bluez.process().output().find("connect "s + strap_b), std::string::npos)
        << "the neighbour's strap was connected: " << bluez.process().output();
    // Put on, 17 dB stronger.
    ASSERT_TRUE(bluez.does("add "s + strap_a + "=advertising,rssi=-40"));
    ASSERT_TRUE(bluez.notifies(strap_a)) << "hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 46", "70 bpm\n"));
    ASSERT_TRUE(stops(sim));
    ASSERT_TRUE(bluez.stops());
    EXPECT_EQ(bluez.process().output().find("connect "s + strap_b), std::string::npos)
        << bluez.process().output();
    std::string const errors = sim.errors();
    EXPECT_EQ(errors.find("waiting for your"), errors.rfind("waiting for your"))
        << "told more than once: " << errors;
}

// Several straps in reach, none of them the owner's: none is connected, they
// are listed with how to name one, and one is taken once it is alone. One
// whose heart rate BlueZ learns a moment later counts as soon as it does.
TEST_F(sensor, ListsSeveralUnknownStrapsAndTakesNone)
{
    fake_bluez bluez(
        {strap_a + "=advertising,rssi=-57"s, strap_b + "=advertising,rssi=-71,lateuuids"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor", "--reply", "{bpm} {state}"}));
    ASSERT_TRUE(serves(sim));
    std::string const listed = "hb_sim: sensor: several heart-rate straps in reach, none of them "
                               "yours: "s
                               + strap_a + " HR strap -57 dBm, " + strap_b
                               + " HR strap -71 dBm; to serve yours: hb_sim --sensor ADDRESS\n";
    ASSERT_TRUE(eventually(sim, [&] { return sim.errors().find(listed) != std::string::npos; }))
        << sim.errors();
    EXPECT_TRUE(answers(sim, "-- choose\n")) << "a state for the owner to choose";
    // A signal that changes is no news: the window that follows tells
    // nothing, and the crowd is kept from BlueZ's signals, not read again.
    std::size_t const asked = times_in(bluez.process().output(), "objects asked\n");
    ASSERT_TRUE(bluez.does("rssi "s + strap_b + " -66"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(times_in(bluez.process().output(), "objects asked\n"), asked)
        << bluez.process().output();
    ASSERT_TRUE(bluez.does("forget "s + strap_b));
    ASSERT_TRUE(bluez.notifies(strap_a)) << "hb_sim said: " << sim.errors();
    ASSERT_TRUE(stops(sim));
    ASSERT_TRUE(bluez.stops());
    EXPECT_EQ(bluez.process().output().find("connect "s + strap_b), std::string::npos)
        << bluez.process().output();
    std::string const said = sim.errors();
    EXPECT_EQ(said.find("several"), said.rfind("several")) << "listed again: " << said;
}

// Switched off under a connected strap, Bluetooth is said to be off, as
// what to act on, and not only that the strap disconnected.
TEST_F(sensor, SaysBluetoothIsOffUnderAConnectedStrap)
{
    ASSERT_TRUE(measures({strap_a + "=paired"s}, {"--sensor", strap_a}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(bluez.does("power off"));
    EXPECT_TRUE(eventually(sim, [&] {
        return sim.errors().find("sensor "s + strap_a + ": Bluetooth is off: bluetoothctl power on")
               != std::string::npos;
    })) << sim.errors();
    ASSERT_TRUE(stops(sim));
}

// A crowd of unknown straps is named by its strongest few.
TEST_F(sensor, ListsACrowdOfStrapsByItsStrongest)
{
    fake_bluez bluez({});
    ASSERT_TRUE(bluez.ready());
    ASSERT_TRUE(bluez.does("crowd 8 straps"));
    child_process sim(sensor_options({"--sensor"}));
    ASSERT_TRUE(serves(sim));
    std::string const listed = "hb_sim: sensor: several heart-rate straps in reach, none of them "
                               "yours: D0:00:00:00:00:00 HR strap -60 dBm, D0:00:00:00:00:01 HR "
                               "strap -61 dBm, D0:00:00:00:00:02 HR strap -62 dBm, "
                               "D0:00:00:00:00:03 HR strap -63 dBm, D0:00:00:00:00:04 HR strap "
                               "-64 dBm and 3 more; to serve yours: hb_sim --sensor ADDRESS\n";
    EXPECT_TRUE(eventually(sim, [&] { return sim.errors().find(listed) != std::string::npos; }))
        << sim.errors();
    ASSERT_TRUE(stops(sim));
}

// A burst of devices found while the strap is away asks BlueZ for its
// objects no more often than the looks do.
TEST_F(sensor, TakesABurstOfDevicesWithoutAskingForEach)
{
    fake_bluez bluez({strap_a + "=away"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor", strap_a}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(bluez.process().prints("connect "s + strap_a + " failed 1\n"));
    std::size_t const before = times_in(bluez.process().output(), "objects asked\n");
    ASSERT_TRUE(bluez.does("crowd 3000"));
    EXPECT_TRUE(answers(sim, no_reading));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(stops(sim));
    std::size_t const after = times_in(bluez.process().output(), "objects asked\n");
    EXPECT_LE(after - before, 2U) << "BlueZ was asked for its objects " << after - before
                                  << " times for 3000 devices";
}

// A strap at the edge of reach, removed and shown again every 5 ms while
// BlueZ answers nothing, leaves one call of each kind waiting for its
// answer, not one for each time it came back.
TEST_F(sensor, AsksOnceAtATimeWhileAStrapFlickers)
{
    fake_bluez bluez({strap_a + "=away"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor", strap_a}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(bluez.process().prints("connect "s + strap_a + " failed 1\n"));
    std::string const before = bluez.process().output();
    ASSERT_TRUE(bluez.does("flicker "s + strap_a + " 300"));
    EXPECT_TRUE(answers(sim, no_reading));
    ASSERT_TRUE(stops(sim));
    ASSERT_TRUE(bluez.stops());
    std::string const after = bluez.process().output().substr(before.size());
    EXPECT_LE(times_in(after, "objects asked\n"), 2U) << after;
    EXPECT_LE(times_in(after, "connect "s + strap_a), 2U) << after;
}

TEST_F(sensor, TellsTheBatteryAsItIsFoundAndRunsLow)
{
    ASSERT_TRUE(measures({strap_a + "=connected,battery=80"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(eventually(
        sim, [&] { return sim.errors().find(": measuring (battery 80 %)") != std::string::npos; }));
    // A second apart, as notices are written at most one a second.
    for (auto const& fall :
         std::vector<std::pair<char const*, std::string>>{{"20", ": battery low, 20 %\n"},
                                                          {"10", ": battery low, 10 %\n"},
                                                          {"0", ": battery empty, 0 %\n"}}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_TRUE(bluez.does("battery "s + strap_a + " " + fall.first));
        std::string const& told = fall.second;
        EXPECT_TRUE(eventually(sim, [&] { return sim.errors().find(told) != std::string::npos; }))
            << sim.errors();
    }
    ASSERT_TRUE(stops(sim));
}

// What a device says of itself comes at its own pace: a battery that flaps
// between full and empty is told once, not with every fall.
TEST_F(sensor, TellsAFlappingBatteryOnce)
{
    ASSERT_TRUE(measures({strap_a + "=connected,battery=100"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    constexpr int flaps = 200;
    for (int flap = 0; flap < flaps; ++flap) {
        ASSERT_TRUE(bluez.does("battery "s + strap_a + " 5"));
        ASSERT_TRUE(bluez.does("battery "s + strap_a + " 100"));
    }
    ASSERT_TRUE(bluez.does("battery "s + strap_a + " 15"));
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(stops(sim));
    std::string const errors = sim.errors();
    std::size_t told = 0;
    for (auto at = errors.find("battery low"); at != std::string::npos;
         at = errors.find("battery low", at + 1))
        ++told;
    EXPECT_EQ(told, 1U) << errors;
    EXPECT_NE(errors.find(": battery low, 5 %\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("left out"), std::string::npos) << errors;
}

// A strap in a drawer: the search is told once, and recalled now and then
// (here after 1, 3 and 7 seconds, through the test's seam, for 10, 30 and
// 70 minutes); its discovery, once running, is not asked for again at each
// look.
TEST_F(sensor, TellsALongSearchOnceAndNowAndThen)
{
    fake_bluez bluez({});
    ASSERT_TRUE(bluez.ready());
    auto options = sensor_options({"--sensor"});
    options.environment.emplace_back("HB_SIM_TEST_REMINDER_SECONDS=1");
    child_process sim(options);
    ASSERT_TRUE(serves(sim));
    std::string const recalled = "hb_sim: sensor: still looking for a heart-rate strap, ";
    ASSERT_TRUE(eventually(sim, [&] { return times_in(sim.errors(), recalled) == 3; }))
        << sim.errors();
    ASSERT_TRUE(stops(sim));
    std::string const errors = sim.errors();
    std::string const begun = "hb_sim: sensor: looking for a heart-rate strap";
    EXPECT_EQ(errors.find(begun), errors.rfind(begun)) << "told again: " << errors;
    std::size_t lines = std::ranges::count(errors, '\n');
    EXPECT_LE(lines, 10U) << errors;
    ASSERT_TRUE(bluez.stops());
    EXPECT_EQ(times_in(bluez.process().output(), "discovery start\n"), 1U)
        << bluez.process().output();
    EXPECT_EQ(bluez.process().output().find("discovery asked again"), std::string::npos)
        << bluez.process().output();
}

// A measurement whose service is nowhere in BlueZ's tree is not the
// strap's: hb_sim neither asks for it nor says that it measures.
TEST_F(sensor, TakesNoMeasurementOutsideAHeartRateService)
{
    fake_bluez bluez({strap_a + "=connected,orphan"s});
    // measuring() would wait for a request that must not come, so the steps are taken one by one.
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor", strap_a}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, no_reading));
    // That something does not happen cannot be waited for, so hb_sim gets half a second in which a
    // wrong request would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(bluez.process().output().find("notify"), std::string::npos)
        << bluez.process().output();
    EXPECT_EQ(sim.errors().find("measuring"), std::string::npos) << sim.errors();
}

// The options of a process that tells a service manager of the test's, at
// /tmp/notify.
process_options telling_manager(process_options options)
{
    options.environment.emplace_back("NOTIFY_SOCKET=/tmp/notify");
    return options;
}

// What the service manager's socket holds, a line each, added to `told`.
void take_told(int manager, std::string& told)
{
    std::array<char, 512> message{};
    ssize_t got = 0;
    while ((got = recv(manager, message.data(), message.size() - 1, MSG_DONTWAIT)) > 0)
        told.append(message.data(), static_cast<std::size_t>(got)).push_back('\n');
}

// The service manager's status follows the strap.
TEST_F(sensor, KeepsTheServiceManagerToldOfTheStrap)
{
    if (!HB_WITH_SYSTEMD)
        GTEST_SKIP() << "built without libsystemd";
    int const manager = notification_socket("/tmp/notify");
    ASSERT_GE(manager, 0) << std::strerror(errno);
    fake_bluez bluez({strap_a + "=connected"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(telling_manager(sensor_options({"--sensor"})));
    std::string told;
    // Told at or after `from`, a position in what was told.
    auto const tells = [&](std::string const& status,
                           std::size_t from = 0) -> testing::AssertionResult {
        bool const found = poll_until([&] {
            take_told(manager, told);
            return told.find("STATUS=" + status + "\n", from) != std::string::npos
                   || !sim.running();
        });
        if (found && sim.running())
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << (found ? "the simulator " + ending_of(sim.status()) + " first: " + sim.errors()
                         : "not within " + std::to_string(patience.count()) + " ms")
               << "; the service manager was told: " << told;
    };
    ASSERT_TRUE(tells("sensor "s + strap_a + ": measuring"));
    // Its contact bit says it is off the chest, then on it again.
    ASSERT_TRUE(bluez.does("value "s + strap_a + " 04 50"));
    EXPECT_TRUE(tells("sensor "s + strap_a + ": off the chest"));
    std::size_t const off = told.rfind("STATUS=");
    ASSERT_TRUE(bluez.does("value "s + strap_a + " 06 50"));
    EXPECT_TRUE(tells("sensor "s + strap_a + ": measuring", off));
    ASSERT_TRUE(bluez.does("disconnect "s + strap_a));
    EXPECT_TRUE(tells("sensor "s + strap_a + ": away"));
    // Tried again, it stays away until it is connected: no flip to
    // connecting at every try of a strap out of reach.
    std::size_t const away = told.rfind("STATUS=");
    EXPECT_TRUE(tells("sensor "s + strap_a + ": measuring", away));
    EXPECT_EQ(told.find("connecting", away), std::string::npos) << told;
    ASSERT_TRUE(stops(sim));
    close(manager);
    // Told only as it changes, and never as looking while it is connected.
    std::string previous;
    std::istringstream lines(told);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("STATUS="))
            continue;
        EXPECT_NE(line, previous) << "told twice; the service manager was told: " << told;
        previous = line;
    }
    EXPECT_EQ(told.find("looking for"), std::string::npos) << told;
}

// A strap that flips its contact bit at every notification changes the
// status line as fast as it sends, but the service manager is told at most
// about once a second, the latest state last.
TEST_F(sensor, TellsTheServiceManagerOfAFloodAtASteadyPace)
{
    if (!HB_WITH_SYSTEMD)
        GTEST_SKIP() << "built without libsystemd";
    int const manager = notification_socket("/tmp/notify");
    ASSERT_GE(manager, 0) << std::strerror(errno);
    fake_bluez bluez({strap_a + "=connected"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(telling_manager(sensor_options({"--sensor"})));
    ASSERT_TRUE(serves(sim));
    std::string told;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "06 48", "72 bpm\n"));
    auto const began = std::chrono::steady_clock::now();
    // On and off the chest, 400 times, ending on it.
    for (int flip = 0; flip < 400; ++flip)
        ASSERT_TRUE(bluez.does("value "s + strap_a + (flip % 2 == 0 ? " 04 48" : " 06 49")));
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(comes_to_answer(sim, "73 bpm\n"));
    // The latest, held back at most a second.
    std::string const latest = "STATUS=sensor "s + strap_a + ": measuring\n";
    EXPECT_TRUE(poll_until([&] {
        take_told(manager, told);
        return told.ends_with(latest);
    })) << "the service manager was last told: "
        << told.substr(told.size() > 300 ? told.size() - 300 : 0);
    ASSERT_TRUE(stops(sim));
    take_told(manager, told);
    close(manager);
    std::size_t statuses = 0;
    for (auto at = told.find("STATUS="); at != std::string::npos; at = told.find("STATUS=", at + 1))
        ++statuses;
    EXPECT_LE(static_cast<double>(statuses), seconds + 4) << "over " << seconds << " s: " << told;
}

// A strap that stops notifying, Notifying turning false, is asked again.
TEST_F(sensor, AsksAgainWhenTheStrapStopsNotifying)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(bluez.does("quiet "s + strap_a));
    EXPECT_TRUE(comes_to_answer(sim, no_reading)) << "a reading of a strap that stopped";
    ASSERT_TRUE(bluez.notifies(strap_a, 2)) << "not asked again; hb_sim said: " << sim.errors();
    EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
}

// Only the bus tells who owns org.bluez: the same signal from anyone else,
// sent to hb_sim alone, changes nothing.
TEST_F(sensor, BelievesNoOwnerChangeButTheBuss)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
    ASSERT_TRUE(bluez.does("forge-leave "s + strap_a));
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 49", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors().find("left the system bus"), std::string::npos) << sim.errors();
}

// A policy that keeps BlueZ to others is told as such, not as a silent
// service.
TEST_F(sensor, SaysSoWhenTheBusPolicyDeniesBlueZ)
{
    // The rule forbids only sending to org.bluez. The fake may still own the name, so it becomes
    // ready and hb_sim meets a refusal, not a missing service.
    write_bus_config(R"(<deny send_destination="org.bluez"/>)");
    ASSERT_NO_FATAL_FAILURE(restart_bus());
    // Started after the restart, since a fake from before it would have lost its bus.
    fake_bluez bluez({strap_a + "=connected"s});
    ASSERT_TRUE(bluez.ready());
    child_process sim(sensor_options({"--sensor"}));
    ASSERT_TRUE(sim.exits_with(1));
    EXPECT_EQ(sim.errors(), "hb_sim: --sensor: not allowed to talk to BlueZ on the system bus "
                            "(where a distribution keeps it to a group such as bluetooth, join "
                            "it)\n");
    EXPECT_TRUE(no_channels_left());
}

// The <policy> blocks of a bus configuration file, or nothing without the
// file; without the default context's, if asked.
std::optional<std::string> policies_of(char const* path, bool without_default = false)
{
    auto const text = file_content(path);
    if (!text)
        return std::nullopt;
    std::string policies;
    // A dot does not match a newline in this regex syntax, hence [\s\S]. The lazy *? stops at the
    // first closing tag, so each block is a match of its own and can be left out alone.
    std::regex const policy(R"(<policy[^>]*>[\s\S]*?</policy>)");
    for (auto block = std::sregex_iterator(text->begin(), text->end(), policy);
         block != std::sregex_iterator(); ++block)
        if (!without_default || !block->str().starts_with("<policy context=\"default\">"))
            policies += block->str() + "\n";
    // A file without policy blocks gives an empty string, which is not the same as no file.
    return policies;
}

// The system bus as Debian runs it, with the policies of its dbus and bluez
// packages: hb_sim as a user who is not root talks to BlueZ; with BlueZ kept
// to the group bluetooth, which the user is not in, it says so.
TEST_F(sensor, TalksToBlueZUnderTheDistributionsPolicy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running hb_sim as another user needs root";
    // The file may be in either directory, and the one under /usr/share is taken if it is there.
    char const* const bluez_policy = path_exists("/usr/share/dbus-1/system.d/bluetooth.conf")
                                         ? "/usr/share/dbus-1/system.d/bluetooth.conf"
                                         : "/etc/dbus-1/system.d/bluetooth.conf";
    // With both files known to be there, the results of policies_of can be dereferenced further
    // down.
    if (!policies_of("/usr/share/dbus-1/system.conf") || !policies_of(bluez_policy))
        GTEST_SKIP() << "no policy files of Debian's dbus and bluez packages (dbus-daemon, bluez)";
    // The system bus takes only users that the user database knows.
    passwd const* const nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody to run hb_sim as";
    uid_t const user = nobody->pw_uid;
    // A directory for the user's runtime files, which has to belong to that user and be closed to
    // others.
    ASSERT_EQ(mkdir("/tmp/run", 0700), 0);
    ASSERT_EQ(chown("/tmp/run", user, user), 0);
    // The same user runs under both policies, so the refusal in the second round comes from
    // leaving out BlueZ's default block and not from the user.
    for (bool const narrowed : {false, true}) {
        SCOPED_TRACE(narrowed ? "BlueZ kept to the group bluetooth" : "Debian's policy");
        // Replaces the configuration from SetUp, whose rules allow everything, by one with the
        // distribution's policies alone.
        make_file(bus_config, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/tmp/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
)" + *policies_of("/usr/share/dbus-1/system.conf")
                                  + *policies_of(bluez_policy, narrowed) + "</busconfig>\n");
        // A running daemon has the old policy, so each round needs a new one.
        ASSERT_NO_FATAL_FAILURE(restart_bus());
        fake_bluez bluez({strap_a + "=connected"s});
        ASSERT_TRUE(bluez.ready());
        auto options = sensor_options({"--sensor"});
        // Set for hb_sim alone; the fake above is started without it.
        options.user = user;
        options.environment.emplace_back("XDG_RUNTIME_DIR=/tmp/run");
        child_process sim(options);
        if (narrowed) {
            ASSERT_TRUE(sim.exits_with(1));
            EXPECT_EQ(sim.errors(),
                      "hb_sim: --sensor: not allowed to talk to BlueZ on the system bus (where a "
                      "distribution keeps it to a group such as bluetooth, join it)\n");
        } else {
            ASSERT_TRUE(serves(sim));
            ASSERT_TRUE(bluez.notifies(strap_a)) << "hb_sim said: " << sim.errors();
            EXPECT_TRUE(serves_value(sim, bluez, strap_a, "00 48", "72 bpm\n"));
            ASSERT_TRUE(stops(sim));
        }
        ASSERT_TRUE(bluez.stops());
    }
}

// A strap that drops its link leaves a gap in the recording, told as away,
// and the beats after it are a run of their own.
TEST_F(sensor, RecordsTheGapOfAStrapAway)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor", "--record", "/tmp/strap.txt"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "10 3c 00 04", "60 bpm\n"));
    ASSERT_TRUE(bluez.does("disconnect "s + strap_a));
    ASSERT_TRUE(comes_to_answer(sim, "\n")) << "disconnected";
    // hb_sim looks for it again within 5 s, and it measures again.
    EXPECT_TRUE(poll_until([&] {
        std::string printed;
        return bluez.does("value "s + strap_a + " 10 4b 00 04") && query(sim, printed)
               && printed == "75 bpm\n";
    })) << "the strap was not taken again; hb_sim said: "
        << sim.errors();
    ASSERT_TRUE(stops(sim));
    std::string const recorded = file_content("/tmp/strap.txt").value_or("");
    EXPECT_TRUE(std::regex_search(
        recorded,
        std::regex(R"(\n1000\n# clock [^\n]*Z\n# gap \S+Z \d+\.\d away\n1000\n# clock )")))
        << recorded;
}

// A session with a strap can be kept and replayed.
TEST_F(sensor, RecordsTheStrapsRRIntervals)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor", "--record", "/tmp/strap.txt"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    // 1024 and 512 are 1000 and 500 ms; 0 and 65535 are no heart's; 973 is
    // 950.2 ms; the strap off the chest records nothing.
    for (char const* value : {"10 48 00 04 00 02", "10 48 00 00 ff ff", "18 48 10 00 cd 03",
                              "16 48 00 04", "14 48 00 02"})
        ASSERT_TRUE(bluez.does("value "s + strap_a + " " + value)) << value;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 41", "65 bpm\n"));
    ASSERT_TRUE(stops(sim));
    std::string const recorded = file_content("/tmp/strap.txt").value_or("");
    EXPECT_TRUE(std::regex_match(
        recorded,
        std::regex(
            "# RR intervals in ms from sensor "s + strap_a
            + R"(, started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n# source sensor )" + strap_a
            + R"( \(HR strap\)\n1000\n# clock [^\n]*Z\n500\n# refused 0\n# refused 63999\n950\n1000\n)"
            + R"(# stopped [^\n]*Z\n)")))
        << recorded;
    EXPECT_NE(sim.errors().find("hb_sim: sensor "s + strap_a
                                + ": skipped 1 RR interval outside 273 to 2000 ms"),
              std::string::npos)
        << sim.errors();
}

// A rate that no heart gives is skipped: the reading stays the strap's last
// plausible one.
TEST_F(sensor, SkipsARateThatNoHeartGives)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 41", "65 bpm\n"));
    for (char const* implausible : {"01 2c 01", "00 ff", "00 1d"})
        ASSERT_TRUE(bluez.does("value "s + strap_a + " " + implausible)) << implausible;
    EXPECT_TRUE(answers(sim, "65 bpm\n"));
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "00 42", "66 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(
        sim.errors().find("hb_sim: sensor "s + strap_a + ": skipped 1 rate outside 30 to 220 bpm"),
        std::string::npos)
        << sim.errors();
}

// Anyone on the bus may send a signal; only BlueZ's are believed, whether
// sent to all or to hb_sim alone.
TEST_F(sensor, BelievesNoValueButBlueZs)
{
    ASSERT_TRUE(measures({strap_a + "=connected"s}, {"--sensor", "--record", "/tmp/strap.txt"}));
    fake_bluez& bluez = *measured_bluez_;
    child_process& sim = *measured_sim_;
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "10 48 00 04", "72 bpm\n"));
    // A value that would be served and recorded: 200 bpm, and an RR
    // interval of 0x0300/1024 s, 750 ms; sent to all and to hb_sim alone.
    ASSERT_TRUE(bluez.does("forge "s + strap_a + " 10 c8 00 03"));
    ASSERT_TRUE(serves_value(sim, bluez, strap_a, "10 49 00 04", "73 bpm\n"));
    ASSERT_TRUE(stops(sim));
    std::string const recorded = file_content("/tmp/strap.txt").value_or("");
    EXPECT_TRUE(std::regex_search(
        recorded, std::regex(R"(\n1000\n# clock [^\n]*Z\n1000\n# stopped [^\n]*Z\n$)")))
        << recorded;
}

TEST_F(sensor, DetachedServesTheStrap)
{
    fake_bluez bluez({strap_a + "=connected"s});
    ASSERT_TRUE(bluez.ready());
    // The process started here ends as soon as the service is running, and prints the service's
    // process id for the test to use.
    child_process caller(sensor_options({"--sensor", "--detach", "--log", "/tmp/hb_sim.log"}));
    ASSERT_TRUE(caller.exits_with(0));
    pid_t const service = std::stoi(caller.output());
    ASSERT_TRUE(bluez.notifies(strap_a));
    ASSERT_TRUE(bluez.does("value "s + strap_a + " 00 48"));
    std::string printed;
    // The service is not a child_process of this test, so the helpers that take one cannot be
    // used. Each round runs a new client, and printed stands outside so that the failure message
    // can show the last answer.
    EXPECT_TRUE(poll_until([&] {
        child_process client;
        bool const asked = client.exits_with(0) && sender_exits_with(0, service);
        printed = client.output();
        return asked && printed == "72 bpm\n";
    })) << "the client printed \""
        << printed << "\"";
    // No object owns the service, so the test has to stop it by its process id and wait for its
    // end.
    ASSERT_EQ(kill(service, SIGTERM), 0);
    ASSERT_TRUE(child_exits_with(0, "detached simulator"));
    // Detaching must not cost hb_sim its bus connection, and the log is where its loss would be
    // told.
    EXPECT_EQ(file_content("/tmp/hb_sim.log").value_or("").find("system bus went away"),
              std::string::npos);
}

} // namespace

// Does not use the sensor fixture, whose SetUp skips in just the build that this test is for.
TEST(sensor_support, IsNamedWhenHbSimIsBuiltWithout)
{
    if (HB_WITH_SENSOR)
        GTEST_SKIP() << "hb_sim is built with Bluetooth support";
    child_process sim(simulator_options({"--sensor"}));
    // Status 2, with the hint to --help, sets an option this build cannot serve apart from a strap
    // that is not found, which gives 1.
    ASSERT_TRUE(sim.exits_with(2));
    EXPECT_EQ(sim.errors(), "hb_sim: --sensor: this hb_sim was built without Bluetooth support\n"
                            "Try 'hb_sim --help'.\n");
}
