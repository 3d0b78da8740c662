// SPDX-License-Identifier: MIT
// The files that hb_sim opens by name, against another local user who can
// write in /tmp: hb_sim runs as root, the other user is uid 4242. The rule
// is hb_sim's own, so it holds whether or not the kernel's protections
// (fs.protected_symlinks, fs.protected_regular) are on.
#include "child_process.hpp"
#include "fake_service.hpp"
#include "named_case.hpp"
#include "simulator_fixture.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <array>
#include <csignal>
#include <optional>
#include <regex>
#include <tuple>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Plants a link, file, FIFO or directory at one fixed path in /tmp, starts hb_sim with an option
// that names the path, and checks either the exact refusal or that hb_sim runs and uses the file
// behind the link. A table pairs options with planted things; the fixture plants and builds the
// arguments, and the test body starts the process only after both are in place. A separate test
// records onto a tiny tmpfs until it is full and checks how the recording ends. Both tests skip
// unless run as root.
constexpr uid_t other_user = 4242;
constexpr char named[] = "/tmp/session.rr";
// What only root may write and read.
constexpr char target[] = "/tmp/root-only";
constexpr char target_text[] = "root's own\n";

// How the option that names the file is given.
enum class option { record, log, follow, replay };

// What lies at the named path.
enum class planted {
    others_link,
    others_file,
    own_link,
    fifo,
    // A FIFO with a reader that never reads, where a write would wait.
    fifo_being_read,
    directory,
    // A second name of root's own file, as another user can make it where
    // fs.protected_hardlinks is off.
    hard_link,
    // Another user's link in /tmp to a directory, named in the middle of
    // the path: /tmp/dir-link/session.rr.
    others_directory_link,
};

constexpr char hard_link_refusal[] =
    "a file with other names (hard links) in a shared directory, which may be another user's";

struct named_file_case : named_case {
    option named_by;
    planted at_path;
    // The refusal after the path, or nullptr where hb_sim serves.
    char const* refusal;
};

std::vector<named_file_case> const named_file_cases = {
    {{"RecordThroughOthersLink"},
     option::record,
     planted::others_link,
     "a symbolic link that another user put in a shared directory"},
    {{"LogThroughOthersLink"},
     option::log,
     planted::others_link,
     "a symbolic link that another user put in a shared directory"},
    {{"FollowThroughOthersLink"},
     option::follow,
     planted::others_link,
     "a symbolic link that another user put in a shared directory"},
    {{"ReplayThroughOthersLink"},
     option::replay,
     planted::others_link,
     "a symbolic link that another user put in a shared directory"},
    {{"RecordToOthersFile"},
     option::record,
     planted::others_file,
     "another user's file in a shared directory"},
    {{"LogToOthersFile"},
     option::log,
     planted::others_file,
     "another user's file in a shared directory"},
    {{"RecordToAFifo"}, option::record, planted::fifo, "is a FIFO, not a file to append to"},
    {{"RecordToAFifoBeingRead"},
     option::record,
     planted::fifo_being_read,
     "is a FIFO, not a file to append to"},
    {{"LogToAFifoBeingRead"},
     option::log,
     planted::fifo_being_read,
     "is a FIFO, not a file to append to"},
    {{"RecordToAHardLink"}, option::record, planted::hard_link, hard_link_refusal},
    {{"LogToAHardLink"}, option::log, planted::hard_link, hard_link_refusal},
    {{"FollowAHardLink"}, option::follow, planted::hard_link, hard_link_refusal},
    {{"RecordThroughOthersDirectoryLink"},
     option::record,
     planted::others_directory_link,
     "a symbolic link that another user put in a shared directory"},
    {{"FollowThroughOthersDirectoryLink"},
     option::follow,
     planted::others_directory_link,
     "a symbolic link that another user put in a shared directory"},
    {{"LogToADirectory"},
     option::log,
     planted::directory,
     "is a directory, not a file to append to"},
    {{"RecordThroughOwnLink"}, option::record, planted::own_link, nullptr},
    {{"LogThroughOwnLink"}, option::log, planted::own_link, nullptr},
    {{"ReplayThroughOwnLink"}, option::replay, planted::own_link, nullptr},
};

// hb_sim against files and links that another user planted, which only
// root can plant here.
class planted_by_another_user : public simulator {
protected:
    void SetUp() override
    {
        simulator::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be looked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "planting another user's files needs root";
    }
};

class base_named_file : public planted_by_another_user,
                        public ::testing::WithParamInterface<named_file_case> {
protected:
    void TearDown() override
    {
        // -1 means that no case opened a reader, and then there is nothing to close.
        if (fifo_reader_ >= 0)
            close(fifo_reader_);
        simulator::TearDown();
    }

    void plant(planted what)
    {
        make_file(target, target_text);
        ASSERT_EQ(chmod(target, 0600), 0);
        switch (what) {
        case planted::others_link:
        case planted::own_link:
            ASSERT_EQ(symlink(target, named), 0) << std::strerror(errno);
            if (what == planted::others_link)
                ASSERT_EQ(lchown(named, other_user, other_user), 0) << std::strerror(errno);
            else
                make_file(target, "800\n");
            break;
        case planted::others_file:
            make_file(named, "800\n");
            ASSERT_EQ(chown(named, other_user, other_user), 0);
            ASSERT_EQ(chmod(named, 0666), 0);
            break;
        case planted::fifo:
            make_fifo(named);
            break;
        case planted::fifo_being_read:
            make_fifo(named);
            fifo_reader_ = open(named, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fifo_reader_, 0) << std::strerror(errno);
            break;
        case planted::directory:
            ASSERT_EQ(mkdir(named, 0700), 0);
            break;
        case planted::hard_link:
            ASSERT_EQ(link(target, named), 0) << std::strerror(errno);
            break;
        case planted::others_directory_link:
            ASSERT_EQ(mkdir("/tmp/real-dir", 0700), 0);
            make_file("/tmp/real-dir/session.rr", "800\n");
            ASSERT_EQ(symlink("/tmp/real-dir", "/tmp/dir-link"), 0);
            ASSERT_EQ(lchown("/tmp/dir-link", other_user, other_user), 0);
            break;
        }
    }

    static std::vector<std::string> arguments_for(option named_by, char const* path = named)
    {
        switch (named_by) {
        case option::record:
            return {"--follow", "/tmp/beats", "--record", path};
        case option::log:
            return {"--detach", "--log", path};
        case option::follow:
            return {"--follow", path};
        case option::replay:
            return {"--replay", path};
        }
        return {};
    }

private:
    int fifo_reader_ = -1;
};

TEST_P(base_named_file, IsOpenedOnlyWhereTheKernelWouldTrustIt)
{
    auto const& sample = GetParam();
    ASSERT_NO_FATAL_FAILURE(plant(sample.at_path));
    make_fifo("/tmp/beats");
    char const* const path =
        sample.at_path == planted::others_directory_link ? "/tmp/dir-link/session.rr" : named;
    child_process sim(simulator_options(arguments_for(sample.named_by, path)));
    if (sample.refusal != nullptr) {
        // What another user put there may go again: the service is tried
        // again, told where to choose a file instead; a file of the user's
        // own that cannot be used fails for good.
        bool const others = sample.at_path == planted::others_link
                            || sample.at_path == planted::others_file
                            || sample.at_path == planted::hard_link
                            || sample.at_path == planted::others_directory_link;
        ASSERT_TRUE(sim.exits_with(others ? 1 : 3));
        // A file to write is named by its option, as it may be one of two.
        char const* const option = sample.named_by == option::record ? "--record "
                                   : sample.named_by == option::log  ? "--log "
                                                                     : "";
        EXPECT_EQ(sim.errors(),
                  "hb_sim: "s + option + path + ": " + sample.refusal
                      + (others ? ": choose a file in your home or the runtime directory" : "")
                      + "\n");
        if (sample.at_path == planted::others_directory_link) {
            EXPECT_EQ(file_content("/tmp/real-dir/session.rr").value_or(""), "800\n")
                << "the file behind the other's link changed";
        }
        EXPECT_TRUE(no_channels_left());
        if (sample.at_path == planted::others_link || sample.at_path == planted::hard_link) {
            EXPECT_EQ(file_content(target).value_or(""), target_text) << "the target changed";
        }
        if (sample.at_path == planted::others_file) {
            EXPECT_EQ(file_content(named).value_or(""), "800\n") << "the other's file changed";
        }
        return;
    }
    if (sample.named_by == option::log) {
        ASSERT_TRUE(sim.exits_with(0));
        pid_t const service = std::stoi(sim.output());
        ASSERT_EQ(kill(service, SIGTERM), 0);
        ASSERT_TRUE(child_exits_with(0, "detached simulator"));
    } else {
        ASSERT_TRUE(serves(sim));
        ASSERT_TRUE(stops(sim));
    }
    // What each option leaves in the file it takes.
    char const* const left = sample.named_by == option::record ? "# RR intervals in ms from"
                             : sample.named_by == option::log  ? "hb_sim: serving"
                                                               : "800\n";
    EXPECT_NE(file_content(target).value_or("").find(left), std::string::npos)
        << "the own link's target was not used: " << file_content(target).value_or("");
}

INSTANTIATE_TEST_SUITE_P(, base_named_file, ::testing::ValuesIn(named_file_cases),
                         case_name<named_file_case>);

// hb_sim run as users run it, for the files it opens by name.
using base = simulator;

// A recording on a full disk loses its beats whole, says why, and ends with
// a whole line.
TEST_F(base, RecordsOnAFullDiskWithoutACutLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(mkdir("/tmp/full", 0700), 0);
    ASSERT_EQ(mount("hb_test_full", "/tmp/full", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0)
        << std::strerror(errno);
    make_fifo("/tmp/beats");
    child_process sim(
        simulator_options({"--follow", "/tmp/beats", "--record", "/tmp/full/session.rr"}));
    ASSERT_TRUE(serves(sim));
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    // More than the file system holds, in lines that do not divide its
    // pages evenly.
    std::string const beats = [] {
        std::string lines;
        for (int i = 0; lines.size() < std::size_t{100} * 1024; ++i)
            lines += i % 3 == 0 ? "1000\n" : "800\n";
        return lines;
    }();
    for (std::size_t sent = 0; sent < beats.size();) {
        ssize_t const wrote = write(stream, beats.data() + sent, beats.size() - sent);
        ASSERT_GT(wrote, 0) << std::strerror(errno);
        sent += static_cast<std::size_t>(wrote);
    }
    ASSERT_TRUE(eventually(
        sim, [&] { return sim.errors().find("No space left on device") != std::string::npos; }));
    // Room made again: the next beat is recorded, and those lost counted.
    ASSERT_EQ(mount(nullptr, "/tmp/full", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=1m"), 0)
        << std::strerror(errno);
    ASSERT_EQ(write(stream, "800\n", 4), 4);
    close(stream);
    EXPECT_TRUE(eventually(sim, [&] {
        return std::regex_search(
            sim.errors(),
            std::regex("hb_sim: /tmp/full/session.rr: recording again after [0-9]+ beats lost\n"));
    })) << sim.errors();
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: /tmp/full/session.rr: a beat could not be recorded (No "
                                "space left on device)"),
              std::string::npos)
        << sim.errors();
    std::string const recorded = file_content("/tmp/full/session.rr").value_or("");
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), '\n') << "the file ends with a cut line";
    std::ignore = umount("/tmp/full");
}

// A process of the test's own whose name, /proc/PID/comm, is a file of the
// kernel's that anyone may append to and that changes nothing else.
class kernel_file_owner {
public:
    kernel_file_owner() : pid_(fork())
    {
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    kernel_file_owner(kernel_file_owner const&) = delete;
    kernel_file_owner& operator=(kernel_file_owner const&) = delete;
    ~kernel_file_owner()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            std::ignore = waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] std::string name_file() const
    {
        return "/proc/" + std::to_string(pid_) + "/comm";
    }
    [[nodiscard]] std::string name() const
    {
        return file_content(name_file().c_str()).value_or("(gone)");
    }

private:
    pid_t pid_;
};

struct kernel_file_case : named_case {
    // The arguments before the path, and how the path is reached.
    std::vector<std::string> before;
    enum class reached { directly, through_others_own_directory, as_a_new_name } path;
    // What hb_sim says after the path, or after its own link's name.
    char const* refusal;
};

std::vector<kernel_file_case> const kernel_file_cases = {
    {{"Recorded"},
     {"--follow", "/tmp/beats", "--record"},
     kernel_file_case::reached::directly,
     "is one of the kernel's own files (proc), not a file to append to"},
    {{"Logged"},
     {"--detach", "--log"},
     kernel_file_case::reached::directly,
     "is one of the kernel's own files (proc), not a file to append to"},
    {{"Followed"},
     {"--follow"},
     kernel_file_case::reached::directly,
     "is one of the kernel's own files (proc), not a file of beats"},
    // The other user's own directory is no shared one, so its link is
    // followed, as the kernel would; where it leads is still refused.
    {{"RecordedThroughAnotherUsersLink"},
     {"--follow", "/tmp/beats", "--record"},
     kernel_file_case::reached::through_others_own_directory,
     "is one of the kernel's own files (proc), not a file to append to"},
    {{"RecordedAsANewNameInProc"},
     {"--follow", "/tmp/beats", "--record"},
     kernel_file_case::reached::as_a_new_name,
     "is in one of the kernel's own directories (proc), not a file to append to"},
};

class base_kernel_file : public planted_by_another_user,
                         public ::testing::WithParamInterface<kernel_file_case> {};

// Appending to a file of /proc or /sys changes the system, as
// --record /proc/sys/kernel/hostname would name the machine after the
// record's first line.
TEST_P(base_kernel_file, IsNeverWritten)
{
    auto const& sample = GetParam();
    kernel_file_owner const owner;
    std::string const name_before = owner.name();
    std::string path = owner.name_file();
    if (sample.path == kernel_file_case::reached::through_others_own_directory) {
        ASSERT_EQ(mkdir("/tmp/others", 0755), 0);
        ASSERT_EQ(chown("/tmp/others", other_user, other_user), 0);
        ASSERT_EQ(symlink(path.c_str(), "/tmp/others/session.rr"), 0);
        ASSERT_EQ(lchown("/tmp/others/session.rr", other_user, other_user), 0);
        path = "/tmp/others/session.rr";
    } else if (sample.path == kernel_file_case::reached::as_a_new_name) {
        path = owner.name_file() + "-session.rr";
    }
    make_fifo("/tmp/beats");
    auto arguments = sample.before;
    arguments.push_back(path);
    child_process sim(simulator_options(arguments));
    ASSERT_TRUE(sim.exits_with(3));
    // A file to write is named by its option; a file to read by its name.
    std::string const option = sample.before.back() == "--follow" ? "" : sample.before.back() + " ";
    EXPECT_EQ(sim.errors(), "hb_sim: " + option + path + ": " + sample.refusal + "\n");
    EXPECT_EQ(owner.name(), name_before) << "the kernel's file was written";
    EXPECT_TRUE(no_channels_left());
}

INSTANTIATE_TEST_SUITE_P(, base_kernel_file, ::testing::ValuesIn(kernel_file_cases),
                         case_name<kernel_file_case>);

// A link that only the kernel makes stands for one of the process's own
// descriptors, never for a file to append to; for reading, it is the very
// file it stands for, as /dev/stdin and a shell's <(tool) are.
TEST_F(base, KernelLinksAreNotAppendedToButReadAsTheKernelResolvesThem)
{
    child_process recording(
        simulator_options({"--follow", "/tmp/beats", "--record", "/proc/self/fd/1"}));
    make_fifo("/tmp/beats");
    ASSERT_TRUE(recording.exits_with(3));
    EXPECT_EQ(recording.errors(),
              "hb_sim: --record /proc/self/fd/1: a link of the kernel's own, not a file to append "
              "to\n");

    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    auto options = simulator_options({"--follow", "/dev/stdin"});
    options.input_fd = pipe_ends[0];
    child_process following(options);
    close(pipe_ends[0]);
    ASSERT_TRUE(serves(following));
    ASSERT_EQ(write(pipe_ends[1], "800\n", 4), 4);
    EXPECT_TRUE(comes_to_answer(following, "75 bpm\n"));
    close(pipe_ends[1]);
    EXPECT_TRUE(following.exits_with(1)) << "the stream's end did not end the service";
}

// Refusing a device or a FIFO must not open it: opening a device can do
// something of its own, as a watchdog's starts its timer.
TEST_F(base, ADeviceOrFifoIsRefusedWithoutBeingOpenedToWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    // The private /tmp is mounted nodev; this file system lets a device
    // node be opened, and is shared as /tmp is.
    ASSERT_EQ(mkdir("/tmp/devices", 01777), 0);
    ASSERT_EQ(mount("hb_test_devices", "/tmp/devices", "tmpfs", MS_NOSUID, "mode=1777,size=64k"), 0)
        << std::strerror(errno);
    ASSERT_EQ(mknod("/tmp/devices/null", S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    make_fifo("/tmp/devices/fifo");
    make_fifo("/tmp/beats");
    int const watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, "/tmp/devices/null", IN_OPEN | IN_CLOSE_WRITE), 0);
    ASSERT_GE(inotify_add_watch(watch, "/tmp/devices/fifo", IN_OPEN | IN_CLOSE_WRITE), 0);
    struct refused_case {
        std::vector<std::string> arguments;
        char const* refusal;
    };
    for (auto const& [arguments, refusal] : std::vector<refused_case>{
             {{"--follow", "/tmp/beats", "--record", "/tmp/devices/null"},
              "--record /tmp/devices/null: is a device, not a file to append to"},
             {{"--detach", "--log", "/tmp/devices/null"},
              "--log /tmp/devices/null: is a device, not a file to append to"},
             {{"--follow", "/tmp/beats", "--record", "/tmp/devices/fifo"},
              "--record /tmp/devices/fifo: is a FIFO, not a file to append to"},
         }) {
        child_process sim(simulator_options(arguments));
        ASSERT_TRUE(sim.exits_with(3)) << arguments.back();
        EXPECT_EQ(sim.errors(), "hb_sim: "s + refusal + "\n");
    }
    alignas(inotify_event) std::array<char, 4096> events{};
    EXPECT_LE(read(watch, events.data(), events.size()), 0) << "a refused file was opened";
    close(watch);
    std::ignore = umount("/tmp/devices");
}

// A start that fails, as one of a service manager's restarts may again and
// again, leaves no recording behind and adds nothing to one that was there.
// A followed file that another user deletes and puts a link of theirs in
// place of is not followed, and the notice says why, once.
TEST_F(base, AFollowedFileReplacedByAnotherUsersLinkSaysWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another user's link needs root";
    make_file(named, "");
    make_file(target, "600\n");
    child_process sim(simulator_options({"--follow", named}));
    ASSERT_TRUE(serves(sim));
    ASSERT_EQ(unlink(named), 0);
    ASSERT_TRUE(eventually(sim, [&] { return sim.errors().find("deleted") != std::string::npos; }));
    ASSERT_EQ(symlink(target, named), 0);
    ASSERT_EQ(lchown(named, other_user, other_user), 0);
    std::string const told =
        "hb_sim: "s + named
        + ": a symbolic link that another user put in a shared directory: "
          "choose a file in your home or the runtime directory; not followed\n";
    EXPECT_TRUE(eventually(sim, [&] { return sim.errors().find(told) != std::string::npos; }))
        << sim.errors();
    EXPECT_TRUE(answers(sim, no_reading)) << "the link's target was followed";
    ASSERT_TRUE(stops(sim));
    std::string const errors = sim.errors();
    EXPECT_EQ(errors.find(told), errors.rfind(told)) << "told more than once: " << errors;
}

// A file that hb_sim makes is the user's alone (mode 0600: others would
// read the beats); a missing directory on the way is no file to make; a file
// with a second name in a directory of the user's own is the user's to use.
TEST_F(base, MakesFilesForTheUserAloneWhereTheyAreNamed)
{
    make_fifo("/tmp/beats");
    ASSERT_EQ(mkdir("/tmp/mine", 0700), 0);
    make_file("/tmp/mine/session.rr", "800\n");
    ASSERT_EQ(link("/tmp/mine/session.rr", "/tmp/mine/second.rr"), 0) << std::strerror(errno);
    struct made_case {
        char const* name;
        std::vector<std::string> arguments;
        // The file it appends to, or nullptr where it refuses the name.
        char const* made;
    };
    for (auto const& each : std::vector<made_case>{
             {"a new recording",
              {"--follow", "/tmp/beats", "--record", "/tmp/new.rr"},
              "/tmp/new.rr"},
             {"a new log", {"--detach", "--log", "/tmp/new.log"}, "/tmp/new.log"},
             {"a second name in the user's own directory",
              {"--follow", "/tmp/beats", "--record", "/tmp/mine/second.rr"},
              "/tmp/mine/second.rr"},
             {"a directory that is not there",
              {"--follow", "/tmp/beats", "--record", "/tmp/none/session.rr"},
              nullptr},
         }) {
        SCOPED_TRACE(each.name);
        child_process sim(simulator_options(each.arguments));
        if (each.made == nullptr) {
            ASSERT_TRUE(sim.exits_with(3));
            EXPECT_EQ(sim.errors(),
                      "hb_sim: --record /tmp/none/session.rr: No such file or directory\n");
            EXPECT_FALSE(path_exists("/tmp/none")) << "the missing directory was made as a file";
            continue;
        }
        if (each.arguments.front() == "--detach") {
            ASSERT_TRUE(sim.exits_with(0));
            ASSERT_EQ(kill(std::stoi(sim.output()), SIGTERM), 0);
            ASSERT_TRUE(child_exits_with(0, "detached simulator"));
        } else {
            ASSERT_TRUE(serves(sim));
            ASSERT_TRUE(stops(sim));
        }
        struct stat made {};
        ASSERT_EQ(stat(each.made, &made), 0) << std::strerror(errno);
        if (std::string(each.made).starts_with("/tmp/new")) {
            EXPECT_EQ(made.st_mode & 0777, 0600U) << "made for others to read";
        }
        EXPECT_GT(made.st_size, 4) << "nothing was appended";
    }
}

TEST_F(base, AFailedStartLeavesNoRecording)
{
    enum class cause { another_serves, request_is_a_regular_file };
    for (auto const why : {cause::another_serves, cause::request_is_a_regular_file}) {
        char const* const named_cause =
            why == cause::another_serves ? "another serves" : "the request is a regular file";
        make_fifo("/tmp/beats");
        std::optional<child_process> serving;
        if (why == cause::another_serves) {
            serving.emplace(simulator_options({"--follow", "/tmp/beats"}));
            ASSERT_TRUE(serves(*serving)) << named_cause;
        } else {
            make_file(request_channel, "a real service's data");
        }
        make_file("/tmp/kept.rr", "800\n");
        for (char const* const record : {"/tmp/new.rr", "/tmp/kept.rr"}) {
            child_process sim(simulator_options({"--follow", "/tmp/beats", "--record", record}));
            ASSERT_TRUE(sim.exits_with(1)) << named_cause << ", " << record;
        }
        EXPECT_FALSE(path_exists("/tmp/new.rr")) << named_cause << ": the failed start's record";
        EXPECT_EQ(file_content("/tmp/kept.rr").value_or(""), "800\n") << named_cause;
        if (serving) {
            ASSERT_TRUE(stops(*serving)) << named_cause;
        }
        for (char const* const left : {"/tmp/beats", "/tmp/kept.rr", request_channel})
            std::ignore = unlink(left);
    }
}

} // namespace
