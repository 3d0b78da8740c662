// SPDX-License-Identifier: MIT
#include "sensor_costs.hpp"

#include "private_tmp.hpp"
#include "processes.hpp"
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
constexpr char commands_path[] = "/tmp/bluez-commands";
constexpr char told_path[] = "/tmp/bluez-told";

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

// Waits until the stand-in has told this line in the file it tells.
void wait_for_told(int told, std::string_view line)
{
    auto const deadline = clock_type::now() + std::chrono::seconds(10);
    for (;;) {
        std::array<char, 4096> text{};
        ssize_t const got = pread(told, text.data(), text.size(), 0);
        if (got > 0
            && std::string_view(text.data(), static_cast<std::size_t>(got)).find(line)
                   != std::string_view::npos)
            return;
        if (clock_type::now() > deadline)
            fail("the stand-in for BlueZ did not tell \"" + std::string(line) + "\"");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A service of the strap in a /tmp of its own, asked through its pipes.
private_service start_subscriber(std::string const& program, std::vector<std::string> const& words)
{
    enter_fresh_private_tmp();
    // hb_sim tells the strap's state, which is no news here.
    static int const null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return start_private_service(program, words, null);
}

} // namespace

std::optional<paired_latencies> notification_to_reply_us(bus_programs const& opened,
                                                         int notifications)
{
    if (opened.bus_daemon.empty() || opened.fake_bluez.empty())
        return std::nullopt;
    enter_fresh_private_tmp();
    std::string const socket_name = "hb_bench_system_bus_" + std::to_string(getpid());
    write_file("/tmp/system-bus.conf", bus_config(socket_name));
    std::array<int, 2> address{};
    if (pipe2(address.data(), O_CLOEXEC) != 0)
        fail("pipe2");
    // An unprivileged bus daemon says that it cannot raise its limit of
    // descriptors, which is no news here.
    int const null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t const bus = spawn(opened.bus_daemon,
                            {"dbus-daemon", "--config-file=/tmp/system-bus.conf", "--nofork",
                             "--nopidfile", "--print-address"},
                            address[1], -1, null);
    close(null);
    close(address[1]);
    char first = 0;
    if (read(address[0], &first, 1) != 1)
        fail("the private system bus did not start");
    close(address[0]);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:abstract=" + socket_name).c_str(), 1);

    if (mkfifo(commands_path, 0600) != 0)
        fail("mkfifo");
    int const told = open(told_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (told < 0)
        fail(told_path);
    pid_t const bluez = spawn(
        opened.fake_bluez, {"fake_bluez", commands_path, std::string(strap) + "=connected"}, told);
    wait_for_told(told, "ready\n");
    int const commands = open(commands_path, O_WRONLY | O_CLOEXEC);
    if (commands < 0)
        fail(commands_path);

    // As in line_to_reply_us: the path's own cost, on one processor.
    std::optional<on_one_processor> pinned;
    pinned.emplace();
    int const home = current_mount_namespace();
    private_service const sim = start_subscriber(opened.simulator, {"hb_sim", "--sensor", strap});
    wait_for_told(told, "notify "s + strap + " 1\n");
    private_service const least =
        start_subscriber(opened.subscriber, {"hb_floor_subscriber", characteristic});
    wait_for_told(told, "notify "s + strap + " 2\n");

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
    close(commands);
    close(told);
    for (pid_t const pid : {bluez, bus}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return paired_latencies{percentile(sim_us, 0.5), percentile(sim_us, 0.99),
                            percentile(least_us, 0.5), percentile(least_us, 0.99)};
}
