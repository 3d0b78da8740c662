// SPDX-License-Identifier: MIT
#include "sensor_costs.hpp"

#include "private_tmp.hpp"
#include "processes.hpp"
#include "service_costs.hpp"
#include "statistics.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr char strap[] = "C0:FF:EE:00:00:0A";
// Where the stand-in puts the strap's Heart Rate Measurement.
constexpr char characteristic[] = "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A/service0010/char0011";
// hb_sim looks for a strap that is away this often, and the benchmark
// counts its wake-ups over so many looks.
constexpr auto strap_looked_for_every = std::chrono::seconds(5);
constexpr int looks_counted = 3;
constexpr char commands_path[] = "/tmp/bluez-commands";
constexpr char told_path[] = "/tmp/bluez-told";

// Where what the bus daemon and hb_sim tell goes: no news here.
int null_device()
{
    static int const opened = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return opened;
}

// A bus that lets anyone do anything, on an abstract socket, which every
// mount namespace reaches.
std::string bus_config(std::string const& socket_name)
{
    return R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:abstract=)"
           + socket_name + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// A private system bus in the current /tmp, with the stand-in for BlueZ on
// it and the strap in the given state; its address is in the environment,
// for what starts meanwhile, while it lives.
class private_bluez {
public:
    private_bluez(bus_programs const& opened, std::string const& strap_state);
    private_bluez(private_bluez const&) = delete;
    private_bluez& operator=(private_bluez const&) = delete;
    ~private_bluez();

    // Waits until the stand-in has told this line.
    void wait_for_told(std::string_view line) const;
    // Where the stand-in takes its commands.
    [[nodiscard]] int commands() const { return commands_; }

private:
    pid_t bus_ = -1;
    pid_t bluez_ = -1;
    int told_ = -1;
    int commands_ = -1;
};

private_bluez::private_bluez(bus_programs const& opened, std::string const& strap_state)
{
    std::string const socket_name = "hb_bench_system_bus_" + std::to_string(getpid());
    write_file("/tmp/system-bus.conf", bus_config(socket_name));
    std::array<int, 2> address{};
    if (pipe2(address.data(), O_CLOEXEC) != 0)
        fail("pipe2");
    // An unprivileged bus daemon says that it cannot raise its limit of
    // descriptors.
    bus_ = spawn(opened.bus_daemon,
                 {"dbus-daemon", "--config-file=/tmp/system-bus.conf", "--nofork", "--nopidfile",
                  "--print-address"},
                 address[1], -1, null_device());
    close(address[1]);
    char first = 0;
    if (read(address[0], &first, 1) != 1)
        give_up("the private system bus did not start");
    close(address[0]);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:abstract=" + socket_name).c_str(), 1);

    if (mkfifo(commands_path, 0600) != 0)
        fail("mkfifo");
    told_ = open(told_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (told_ < 0)
        fail(told_path);
    bluez_ =
        spawn(opened.fake_bluez, {"fake_bluez", commands_path, strap + ("=" + strap_state)}, told_);
    wait_for_told("ready\n");
    commands_ = open(commands_path, O_WRONLY | O_CLOEXEC);
    if (commands_ < 0)
        fail(commands_path);
}

private_bluez::~private_bluez()
{
    close(commands_);
    close(told_);
    for (pid_t const pid : {bluez_, bus_}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void private_bluez::wait_for_told(std::string_view line) const
{
    auto const deadline = clock_type::now() + std::chrono::seconds(10);
    for (;;) {
        std::array<char, 4096> text{};
        ssize_t const got = pread(told_, text.data(), text.size(), 0);
        if (got > 0
            && std::string_view(text.data(), static_cast<std::size_t>(got)).find(line)
                   != std::string_view::npos)
            return;
        if (clock_type::now() > deadline)
            give_up("the stand-in for BlueZ did not tell \"" + std::string(line) + "\"");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A service of the strap in a /tmp of its own, asked through its pipes.
private_service start_subscriber(std::string const& program, std::vector<std::string> const& words)
{
    enter_fresh_private_tmp();
    // hb_sim tells the strap's state.
    return start_private_service(program, words, null_device());
}

} // namespace

std::optional<paired_latencies> notification_to_reply_us(bus_programs const& opened,
                                                         int notifications)
{
    if (opened.bus_daemon.empty() || opened.fake_bluez.empty())
        return std::nullopt;
    enter_fresh_private_tmp();
    private_bluez const bluez(opened, "connected");
    int const commands = bluez.commands();

    // As in line_to_reply_us: the path's own cost, on one processor.
    std::optional<on_one_processor> pinned;
    pinned.emplace();
    int const home = current_mount_namespace();
    private_service const sim = start_subscriber(opened.simulator, {"hb_sim", "--sensor", strap});
    bluez.wait_for_told("notify "s + strap + " 1\n");
    private_service const least =
        start_subscriber(opened.subscriber, {"hb_floor_subscriber", characteristic});
    bluez.wait_for_told("notify "s + strap + " 2\n");

    std::vector<double> sim_us, least_us;
    for (int i = 0; i < notifications; ++i) {
        bool const slow = i % 2 == 0;
        std::string_view const command =
            slow ? "value C0:FF:EE:00:00:0A 00 48\n" : "value C0:FF:EE:00:00:0A 00 64\n";
        std::string_view const shown = slow ? "72 bpm" : "100 bpm";
        auto const start = clock_type::now();
        if (write(commands, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
            fail("giving the stand-in for BlueZ a value");
        // Whoever is asked second has had longer: the order alternates.
        std::array<private_service const*, 2> const order =
            i % 4 < 2 ? std::array{&sim, &least} : std::array{&least, &sim};
        for (private_service const* served : order) {
            ask_until_shown(served->requests, served->replies, shown);
            (served == &sim ? sim_us : least_us)
                .push_back(
                    std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        }
    }
    stop_private_service(sim);
    stop_private_service(least);
    pinned.reset();
    if (setns(home, CLONE_NEWNS) != 0)
        fail("setns");
    close(home);
    return paired_latencies{percentile(sim_us, 0.5), percentile(sim_us, 0.99),
                            percentile(least_us, 0.5), percentile(least_us, 0.99)};
}

std::optional<double> away_strap_wakeups_per_minute(bus_programs const& opened)
{
    if (opened.bus_daemon.empty() || opened.fake_bluez.empty())
        return std::nullopt;
    enter_fresh_private_tmp();
    private_bluez const bluez(opened, "away");
    // hb_sim tells that it cannot connect.
    pid_t const sim = start_service(opened.simulator, {"hb_sim", "--sensor", strap}, null_device());
    bluez.wait_for_told("connect "s + strap + " failed 1\n");
    // Midway between two looks, so that the window holds whole ones.
    std::this_thread::sleep_for(strap_looked_for_every / 2);
    double const wakeups = wakeups_per_minute(sim, looks_counted * strap_looked_for_every);
    // Only hb_sim: stop_service would wait for the bus and the stand-in too.
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    return wakeups;
}
