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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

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
};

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
    {{"LogToADirectory"},
     option::log,
     planted::directory,
     "is a directory, not a file to append to"},
    {{"RecordThroughOwnLink"}, option::record, planted::own_link, nullptr},
    {{"LogThroughOwnLink"}, option::log, planted::own_link, nullptr},
    {{"ReplayThroughOwnLink"}, option::replay, planted::own_link, nullptr},
};

class base_named_file : public simulator, public ::testing::WithParamInterface<named_file_case> {
protected:
    void SetUp() override
    {
        simulator::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "planting another user's files needs root";
    }

    void TearDown() override
    {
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
        }
    }

    static std::vector<std::string> arguments_for(option named_by)
    {
        switch (named_by) {
        case option::record:
            return {"--follow", "/tmp/beats", "--record", named};
        case option::log:
            return {"--detach", "--log", named};
        case option::follow:
            return {"--follow", named};
        case option::replay:
            return {"--replay", named};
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
    child_process sim(simulator_options(arguments_for(sample.named_by)));
    if (sample.refusal != nullptr) {
        ASSERT_TRUE(sim.exits_with(1));
        EXPECT_EQ(sim.errors(), "hb_sim: "s + named + ": " + sample.refusal + "\n");
        EXPECT_TRUE(no_channels_left());
        if (sample.at_path == planted::others_link) {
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
    close(stream);
    ASSERT_TRUE(eventually(
        sim, [&] { return sim.errors().find("No space left on device") != std::string::npos; }));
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

} // namespace
