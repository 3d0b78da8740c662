// SPDX-License-Identifier: MIT
#include "child_process.hpp"
#include "fake_service.hpp"
#include "named_case.hpp"
#include "private_tmp_test.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

using client = private_tmp_test;

// Runs the client as a child process against channels laid out in a private /tmp, and checks what
// it prints, how it ends, what reaches the request channel and which links it follows. A test
// prepares the channels first, starts the client, and where a channel is a pipe plays the service
// through take_request and answer. The request is delivered by a separate sender process that may
// outlive the client, so tests that look at the request's effects wait for the sender as well.
// Tables of cases drive the tests of replies, unusable channels and links.
TEST_F(client, ExchangesWithAServiceOverNamedPipes)
{
    make_fifo(request_channel);
    make_fifo(reply_channel);
    child_process query;
    auto const request = take_request();
    ASSERT_TRUE(answer("72 bpm"));
    ASSERT_TRUE(query.exits_with(0));

    EXPECT_EQ(request, request_bytes);
    EXPECT_EQ(query.output(), "72 bpm\n");
    EXPECT_EQ(query.errors(), "");
    ASSERT_TRUE(sender_exits_with(0));
}

// How strace shows a byte string: printable bytes as they are, the others
// escaped as in C.
std::string traced(std::string_view bytes)
{
    std::string shown = "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // As unsigned char a byte from 0x80 up stays positive, so the range checks and shifts
        // below work on its real value.
        unsigned char const byte = bytes[i];
        // After a short \0 a following digit would read as part of the escape. A zero byte before
        // '1' is therefore written with all three digits, as \0001.
        bool const digit_follows = i + 1 < bytes.size() && std::isdigit(bytes[i + 1]) != 0;
        if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '"' || byte == '\\') {
            shown += '\\';
            shown += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += static_cast<char>(byte);
        } else if (byte == 0 && !digit_follows) {
            shown += "\\0";
        } else {
            shown += '\\';
            // The shifts pick the octal digits from the highest down: 0x1b gives 0, 3 and 3, shown
            // as \033.
            for (int shift : {6, 3, 0})
                shown += static_cast<char>('0' + ((byte >> shift) & 7));
        }
    }
    return shown + "\"";
}

// What strace -ff -o /tmp/trace wrote, one file per process.
std::string traces()
{
    // The directory is read in no fixed order, so the processes' traces are joined in any order.
    // calls_of sorts the lines afterwards.
    std::string all;
    for (auto const& entry : std::filesystem::directory_iterator("/tmp"))
        if (entry.path().filename().string().starts_with("trace."))
            all += file_content(entry.path().c_str()).value_or("");
    return all;
}

// The calls of a trace, descriptors shown as FD, in a fixed order.
std::vector<std::string> calls_of(std::string const& trace)
{
    std::regex const transfer_fd(R"(^(read|write)\(\d+,)");
    // Anchored to a plain number at the end, this leaves a failed open as it is, with its -1 and
    // error name, so it cannot pass for a success.
    std::regex const opened_fd(R"(^(openat\(.*\)) = \d+$)");
    // strace aligns the results of short calls.
    std::regex const result_padding(R"(\) +=)");
    std::istringstream lines(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) {
        // The padding goes first, because opened_fd expects a single space before the equals sign.
        // A line such as read(3, "72 bpm", 80)    = 6 ends up as read(FD, "72 bpm", 80) = 6.
        line = std::regex_replace(line, result_padding, ") =");
        line = std::regex_replace(line, transfer_fd, "$1(FD,");
        calls.push_back(std::regex_replace(line, opened_fd, "$1 = FD"));
    }
    // The client and its sender run side by side, so the order of their calls is not fixed.
    // Sorting still keeps duplicates, and an extra call shows.
    std::sort(calls.begin(), calls.end());
    return calls;
}

// A client run under strace, with regular files as channels and a short
// reply, after which a second read would show.
class client_traced : public client {
protected:
    void SetUp() override
    {
        client::SetUp();
        // A skip or failure in the base SetUp does not stop this function by itself.
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!on_path("strace"))
            GTEST_SKIP() << "strace is not installed";
        // Regular files never make an open wait for a peer, so the traced run needs nobody to play
        // the service.
        make_file(request_channel, "");
        make_file(reply_channel, "72 bpm");
    }

    // Runs one client under strace with these options; false if it failed
    // or strace wrote nothing.
    testing::AssertionResult traced_run(std::vector<std::string> const& strace_options,
                                        std::string& trace)
    {
        process_options options;
        // -ff writes a file per process as /tmp/trace.PID, which is the name traces looks for, and
        // -qq leaves out strace's messages about attaching and exiting.
        options.wrapper = {"strace", "-ff", "-qq", "-o", "/tmp/trace"};
        options.wrapper.insert(options.wrapper.end(), strace_options.begin(), strace_options.end());
        child_process query(options);
        // The failed result is handed on with its message, so the caller's ASSERT_TRUE says how
        // the run ended.
        if (auto ended = query.exits_with(0); !ended)
            return ended;
        trace = traces();
        // An empty trace has no unwanted call in it either, and would let a test that looks for
        // absent calls pass without having seen anything.
        if (trace.empty())
            return testing::AssertionFailure()
                   << "strace wrote no trace; its standard error: " << query.errors();
        return testing::AssertionSuccess();
    }
};

TEST_F(client_traced, MakesExactlyTheChannelCallsOfOneExchange)
{
    std::string trace;
    // The -P options keep the calls that touch the two channels, leaving out those of program
    // start. signal=none drops the signal lines, and -s 200 keeps strace from cutting strings at
    // its default of 32 bytes.
    ASSERT_TRUE(traced_run(
        {"-e", "signal=none", "-s", "200", "-P", request_channel, "-P", reply_channel}, trace));
    // One open per channel with no flag but the access mode and the refusal
    // to follow a link, the six request bytes in one write, and one read
    // asking for 80 bytes.
    std::vector<std::string> expected = {
        "openat(AT_FDCWD, " + traced(request_channel) + ", O_WRONLY|O_NOFOLLOW) = FD",
        "write(FD, " + traced(request_bytes) + ", 6) = 6",
        "openat(AT_FDCWD, " + traced(reply_channel) + ", O_RDONLY|O_NOFOLLOW) = FD",
        "read(FD, " + traced("72 bpm") + ", 80) = 6",
    };
    // calls_of returns its lines sorted, so the expected ones have to be sorted the same way.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls_of(trace), expected) << trace;
    EXPECT_EQ(file_content(request_channel), request_bytes);
}

TEST_F(client_traced, NeitherWaitsNorTouchesSignals)
{
    std::string trace;
    // execve is in the list although it is not unwanted: it occurs in every run, so the trace is
    // never empty when the client behaves.
    ASSERT_TRUE(traced_run({"-e", "trace=execve,wait4,waitid,rt_sigaction"}, trace));
    // The sanitizers' runtime installs handlers of its own.
    std::regex const unwanted(HB_SANITIZE ? "wait4|waitid" : "wait4|waitid|rt_sigaction");
    EXPECT_FALSE(std::regex_search(trace, unwanted)) << trace;
}

TEST_F(client, DiesOfSigpipeWhenNobodyReadsItsOutput)
{
    make_file(request_channel, "");
    make_file(reply_channel, "72 bpm");
    std::array<int, 2> output{};
    ASSERT_EQ(pipe2(output.data(), O_CLOEXEC), 0);
    // With the read end closed before the client starts, its first write to the pipe meets no
    // reader. The close of the write end below drops the test's own copy.
    close(output[0]);
    process_options options;
    options.output_fd = output[1];
    child_process query(options);
    close(output[1]);
    // ends is used and not exits_with, because death by a signal gives no exit code to compare.
    ASSERT_TRUE(query.ends());
    EXPECT_TRUE(WIFSIGNALED(query.status()) && WTERMSIG(query.status()) == SIGPIPE)
        << "the client " << ending_of(query.status());
    EXPECT_EQ(query.errors(), "");
}

TEST_F(client, ReadsOnceEvenWhenTheReplyComesInParts)
{
    make_file(request_channel, "");
    make_fifo(reply_channel);
    // A reader of the test's own keeps the pipe open for the second part.
    int const held = open(reply_channel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing fails with ENXIO while the pipe has no reader, so the reader
    // above has to come first.
    int const writer = open(reply_channel, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "72 b", 4), 4);
    child_process query;
    // A client that read again would still be waiting for the rest.
    std::ignore = poll_until([&] { return !query.running(); }, std::chrono::milliseconds(1000));
    // The client may have ended by now, and without the held reader this write would raise SIGPIPE
    // in the test. Closing the writer next gives a client that reads again its end of file, so it
    // ends with a wrong output instead of hanging.
    ASSERT_EQ(write(writer, "pm and more", 11), 11);
    close(writer);
    ASSERT_TRUE(query.exits_with(0));
    EXPECT_EQ(query.output(), "72 b\n") << "the client read again after its first read";
    close(held);
}

struct reply_case : named_case {
    std::string reply;
    std::string printed;
};

// The printed text is the reply up to its first NUL or 80 bytes, whichever comes first, plus a
// newline: "ab\0cd" gives "ab\n", and 100 bytes give 80. Replies with a NUL use the s suffix,
// since a plain literal would stop at the NUL when made into a string. The Conversions row shows
// that a reply is not taken as a format.
std::vector<reply_case> const reply_cases = {
    {{"ThreeLetters"}, "abc", "abc\n"},
    {{"OwnNewline"}, "72 bpm\n", "72 bpm\n\n"},
    {{"Empty"}, "", "\n"},
    {{"Exactly80"}, std::string(80, 'a'), std::string(80, 'a') + "\n"},
    {{"Longer100"}, std::string(80, 'a') + std::string(20, 'b'), std::string(80, 'a') + "\n"},
    {{"NulInside"}, "ab\0cd"s, "ab\n"},
    {{"NulFirst"}, "\0abc"s, "\n"},
    {{"NulAfter80"}, std::string(80, 'a') + "\0"s, std::string(80, 'a') + "\n"},
    {{"RawBytes"}, "\x1b[31m\xff\xfe\t\r", "\x1b[31m\xff\xfe\t\r\n"},
    {{"Conversions"}, "%s%n%x%%", "%s%n%x%%\n"},
};

// Each of the ten replies runs once over a pipe and once from a file, which makes twenty tests.
class client_reply : public client,
                     public ::testing::WithParamInterface<std::tuple<bool, reply_case>> {};

TEST_P(client_reply, IsPrintedUpToItsFirstNulAndTheLimit)
{
    auto const& [over_pipe, sample] = GetParam();
    make_file(request_channel, "");
    // A file must hold its reply before the client starts. A pipe is filled afterwards, when the
    // client is there to read it.
    if (over_pipe)
        make_fifo(reply_channel);
    else
        make_file(reply_channel, sample.reply);
    child_process query;
    if (over_pipe) {
        ASSERT_TRUE(answer(sample.reply));
    }
    ASSERT_TRUE(query.exits_with(0));

    EXPECT_EQ(query.output(), sample.printed);
    EXPECT_EQ(query.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(, client_reply,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(reply_cases)),
                         [](auto const& info) {
                             // The parameter is a tuple without a name of its own, so the name is
                             // built here, as in PipeEmpty and FileEmpty. The prefix keeps the two
                             // runs of one reply apart.
                             return std::string(std::get<0>(info.param) ? "Pipe" : "File")
                                    + std::get<1>(info.param).name;
                         });

enum class entry { missing, directory, file };

struct channel_case : named_case {
    entry request;
    entry reply;
    std::string printed;
};

// A missing entry is left alone, so the path stays absent.
void prepare(char const* path, entry kind, std::string_view content)
{
    if (kind == entry::directory)
        ASSERT_EQ(mkdir(path, 0700), 0);
    else if (kind == entry::file)
        make_file(path, content);
}

// A reply channel that cannot be opened or read gives an empty line; the
// directory's failing read would store the terminator out of bounds if the
// error were taken for a length.
std::vector<channel_case> const channel_cases = {
    {{"RequestMissing"}, entry::missing, entry::file, "72 bpm\n"},
    {{"RequestIsDirectory"}, entry::directory, entry::file, "72 bpm\n"},
    {{"ReplyMissing"}, entry::file, entry::missing, "\n"},
    {{"ReplyIsDirectory"}, entry::file, entry::directory, "\n"},
    {{"BothMissing"}, entry::missing, entry::missing, "\n"},
};

class client_channel : public client, public ::testing::WithParamInterface<channel_case> {};

TEST_P(client_channel, ThatIsUnusableFailsQuietly)
{
    prepare(request_channel, GetParam().request, "");
    prepare(reply_channel, GetParam().reply, "72 bpm");
    // What exists is noted before the run and compared after it, so a client that created a
    // missing channel or removed a present one would fail.
    bool const request_existed = path_exists(request_channel);
    bool const reply_existed = path_exists(reply_channel);
    child_process query;
    ASSERT_TRUE(query.exits_with(0));
    // The sender could still touch the request channel after the client has ended, so it must be
    // gone before the paths are looked at again.
    ASSERT_TRUE(sender_exits_with(0));

    EXPECT_EQ(query.output(), GetParam().printed);
    EXPECT_EQ(query.errors(), "");
    EXPECT_EQ(path_exists(request_channel), request_existed);
    EXPECT_EQ(path_exists(reply_channel), reply_existed);
}

INSTANTIATE_TEST_SUITE_P(, client_channel, ::testing::ValuesIn(channel_cases),
                         case_name<channel_case>);

enum class owner { caller, other_user, directory_owner };

// run_by_other_user matters in the directory owner's rows: when the test is root, root's link
// would also be the caller's own, and the case would not tell the two reasons apart.
struct link_case : named_case {
    char const* link;
    owner link_owner;
    bool run_by_other_user;
    mode_t directory_mode;
    bool followed;
};

constexpr uid_t other_user = 4242;

// The kernel's own rule for links in a world-writable sticky directory.
std::vector<link_case> const link_cases = {
    {{"RequestOfOtherUser"}, request_channel, owner::other_user, false, 01777, false},
    {{"ReplyOfOtherUser"}, reply_channel, owner::other_user, false, 01777, false},
    {{"RequestOfCaller"}, request_channel, owner::caller, false, 01777, true},
    {{"ReplyOfCaller"}, reply_channel, owner::caller, false, 01777, true},
    {{"RequestOfDirectoryOwner"}, request_channel, owner::directory_owner, true, 01777, true},
    {{"ReplyOfDirectoryOwner"}, reply_channel, owner::directory_owner, true, 01777, true},
    {{"RequestOfOtherUserNotSticky"}, request_channel, owner::other_user, false, 0777, true},
    {{"ReplyOfOtherUserNotSticky"}, reply_channel, owner::other_user, false, 0777, true},
};

class client_symbolic_link : public client, public ::testing::WithParamInterface<link_case> {};

TEST_P(client_symbolic_link, IsFollowedOnlyWhereTheKernelWouldTrustIt)
{
    auto const& sample = GetParam();
    constexpr char target[] = "/tmp/target";
    std::string const secret = "a file that only its owner should see";
    make_file(target, secret);
    // Everybody may read and write the target, so what keeps the client out is the rule for links
    // and not the file's mode.
    ASSERT_EQ(chmod(target, 0666), 0);
    ASSERT_EQ(symlink(target, sample.link), 0);
    uid_t const link_uid = sample.link_owner == owner::other_user ? other_user
                           : sample.link_owner == owner::caller   ? geteuid()
                                                                  : 0;
    // Giving a link away needs privilege, so a refusal skips the case. A failed change to the
    // caller's own uid is passed over, since the link already belongs to the caller.
    if (lchown(sample.link, link_uid, link_uid) != 0 && link_uid != geteuid())
        GTEST_SKIP() << "cannot give a link to another user here: " << std::strerror(errno);
    ASSERT_EQ(chmod("/tmp", sample.directory_mode), 0);

    process_options options;
    if (sample.run_by_other_user) {
        if (geteuid() != 0)
            GTEST_SKIP() << "only root can run the client as another user";
        options.user = other_user;
    }
    child_process query(options);
    ASSERT_TRUE(query.exits_with(0));
    // Without this wait the target could be read before a request written through the link had
    // arrived.
    ASSERT_TRUE(sender_exits_with(0));
    EXPECT_EQ(query.errors(), "");

    // This compares addresses, not text, which works because the table stores the channel
    // constants themselves.
    bool const request = sample.link == request_channel;
    // The request replaces as many bytes as it has and leaves the rest: its six bytes take the
    // place of "a file", and " that only its owner should see" stays.
    std::string const written = request_bytes + secret.substr(request_bytes.size());
    if (sample.followed) {
        EXPECT_EQ(file_content(target), request ? written : secret);
        // A case makes one link and no other channel, so with a link at the request channel there
        // is no reply and the output is an empty line.
        EXPECT_EQ(query.output(), request ? "\n" : secret + "\n");
    } else {
        EXPECT_EQ(file_content(target), secret) << "the link was followed";
        EXPECT_EQ(query.output(), "\n") << "the link was followed";
    }
}

INSTANTIATE_TEST_SUITE_P(, client_symbolic_link, ::testing::ValuesIn(link_cases),
                         case_name<link_case>);

// The same rule as a user other than root meets it, branch by branch: /tmp
// belongs to one user and group, the client runs as another.
struct trust_case : named_case {
    uid_t link_user;
    gid_t link_group;
    mode_t tmp_mode;
    // The client's real user, where it differs from its effective one.
    std::optional<uid_t> real_user;
    bool followed;
};

// The ids all differ, so a link can match the client, the owner of /tmp or its group one at a
// time.
constexpr uid_t client_user = 4242;
constexpr uid_t tmp_owner = 4343;
constexpr gid_t tmp_group = 4344;
constexpr uid_t stranger = 4345;

// A link with the group of /tmp but the uid of a stranger is not followed, so the group does not
// count. Nor does the real user: with a real uid of 4345 and an effective one of 4242, a link of
// 4345 is refused and one of 4242 followed. Mode 01775 lifts the limit because others cannot write
// there.
std::vector<trust_case> const trust_cases = {
    {{"CallersLinkInSharedTmp"}, client_user, client_user, 01777, {}, true},
    {{"TmpOwnersLink"}, tmp_owner, tmp_owner, 01777, {}, true},
    {{"LinkOfTmpsGroupOnly"}, stranger, tmp_group, 01777, {}, false},
    {{"StrangersLink"}, stranger, stranger, 01777, {}, false},
    {{"StrangersLinkInTmpNotWritableByAll"}, stranger, stranger, 01775, {}, true},
    {{"StrangersLinkInTmpNotSticky"}, stranger, stranger, 0777, {}, true},
    {{"LinkOfTheEffectiveUser"}, client_user, client_user, 01777, stranger, true},
    {{"LinkOfTheRealUserOnly"}, stranger, stranger, 01777, stranger, false},
};

class client_link_trust : public client, public ::testing::WithParamInterface<trust_case> {};

TEST_P(client_link_trust, FollowsOnlyWhatTheKernelWouldForThatUser)
{
    auto const& sample = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make the users of this case";
    if (sample.real_user && HB_SANITIZE)
        GTEST_SKIP() << "the sanitizers' runtime does not run where the real and effective "
                        "users differ";
    constexpr char target[] = "/tmp/target";
    std::string const secret = "a file that only its owner should see";
    make_file(target, secret);
    ASSERT_EQ(chmod(target, 0666), 0);
    ASSERT_EQ(symlink(target, reply_channel), 0);
    ASSERT_EQ(lchown(reply_channel, sample.link_user, sample.link_group), 0);
    ASSERT_EQ(chown("/tmp", tmp_owner, tmp_group), 0);
    ASSERT_EQ(chmod("/tmp", sample.tmp_mode), 0);
    process_options options;
    options.user = client_user;
    // When empty, the client's real and effective users are the same.
    options.real_user = sample.real_user;

    child_process query(options);
    // The result is kept and not asserted yet, so that /tmp gets its owner and mode back even when
    // the client failed. An assertion here would return before that.
    auto const ended = query.exits_with(0);
    ASSERT_EQ(chown("/tmp", 0, 0), 0);
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(query.output(), sample.followed ? secret + "\n" : "\n");
}

INSTANTIATE_TEST_SUITE_P(, client_link_trust, ::testing::ValuesIn(trust_cases),
                         case_name<trust_case>);

// Where /tmp is itself a link to a shared directory, the directory is looked
// at through the link: it is still shared.
TEST_F(client, LooksAtTheChannelsDirectoryThroughALink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a root of its own for the client";
    if (!HB_STATIC_CLIENT)
        GTEST_SKIP() << "only a static client runs in a root with nothing else in it";
    // A root of its own, whose /tmp is a link to the sticky, shared /real.
    ASSERT_EQ(mkdir("/tmp/root", 0755), 0);
    ASSERT_EQ(mkdir("/tmp/root/real", 0755), 0);
    // The mode given to mkdir is cut by the umask, so the write bits for all and the sticky bit
    // are set separately.
    ASSERT_EQ(chmod("/tmp/root/real", 01777), 0);
    // The relative target leads to the same directory from the test's root and from the client's.
    ASSERT_EQ(symlink("real", "/tmp/root/tmp"), 0);
    std::string const secret = "a file that only its owner should see";
    make_file("/tmp/root/real/target", secret);
    ASSERT_EQ(chmod("/tmp/root/real/target", 0666), 0);
    for (bool const own : {true, false}) {
        SCOPED_TRACE(own ? "the caller's link" : "a stranger's link");
        // There is nothing to remove on the first pass, so the result is ignored.
        std::ignore = unlink("/tmp/root/real/hb_out");
        // The target is written as the client sees it: inside its root, /tmp/target is the file
        // made above as /tmp/root/real/target.
        ASSERT_EQ(symlink("/tmp/target", "/tmp/root/real/hb_out"), 0);
        uid_t const owner = own ? client_user : stranger;
        ASSERT_EQ(lchown("/tmp/root/real/hb_out", owner, owner), 0);
        process_options options;
        options.root = "/tmp/root";
        options.user = client_user;
        child_process query(options);
        ASSERT_TRUE(query.exits_with(0));
        // A link's own mode shows as 0777 without a sticky bit. A client that looked at /tmp
        // itself and not at the directory behind it would take it for unshared and follow the
        // stranger's link.
        EXPECT_EQ(query.output(), own ? secret + "\n" : "\n");
    }
}

// Started with no standard stream at all, the sender still delivers.
TEST_F(client, DeliversWithEveryStandardStreamClosed)
{
    make_fifo(request_channel);
    make_file(reply_channel, "72 bpm");
    process_options options;
    // With descriptors 0 to 2 free, the next files that the client opens get those numbers, so a
    // channel can sit where a standard stream is expected.
    options.closed = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    child_process query(options);
    // The sender waits on the pipe until somebody reads, so the request is taken before the
    // sender's end is awaited.
    EXPECT_EQ(take_request(), request_bytes);
    ASSERT_TRUE(query.exits_with(0));
    ASSERT_TRUE(sender_exits_with(0));
}

// A trusted link that points at another user's link, even where the kernel
// itself would follow both, leads nowhere: the chain could reach any file.
TEST_F(client, FollowsNoLinkBeyondATrustedOne)
{
    constexpr char victims_file[] = "/tmp/victims_file";
    constexpr char planted[] = "/tmp/planted";
    std::string const secret = "a file that only its owner should see";
    make_file(victims_file, secret);
    ASSERT_EQ(chmod(victims_file, 0600), 0);
    ASSERT_EQ(symlink(victims_file, planted), 0);
    // The channel's link stays the caller's own, and the second link alone belongs to the other
    // user, so a check of the first link would find nothing to refuse.
    if (lchown(planted, other_user, other_user) != 0)
        GTEST_SKIP() << "cannot give a link to another user here: " << std::strerror(errno);
    for (char const* channel : {request_channel, reply_channel}) {
        SCOPED_TRACE(channel);
        // This link is there for the loop's first unlink to remove; each pass then makes the link
        // it tests.
        ASSERT_EQ(symlink(planted, channel), 0);
        // The same link is named by its full path and relative to /tmp, since the two spellings
        // can take different ways through the client.
        for (char const* target : {planted, "planted"}) {
            SCOPED_TRACE(target);
            ASSERT_EQ(unlink(channel), 0);
            ASSERT_EQ(symlink(target, channel), 0);
            child_process query;
            ASSERT_TRUE(query.exits_with(0));
            ASSERT_TRUE(sender_exits_with(0));
            // For the reply channel the output would give the secret away, and for the request
            // channel the file would change, so both are checked in either case.
            EXPECT_EQ(query.output(), "\n") << "the chain was followed";
            EXPECT_EQ(file_content(victims_file), secret) << "the chain was followed";
        }
        // One channel is linked at a time, and the next one starts without it.
        ASSERT_EQ(unlink(channel), 0);
    }
}

// Where a trusted link may lead: its target is opened as it is written,
// through no link of any kind.
struct link_target_case : named_case {
    char const* reply_target;
    bool reached;
};

// Both spellings through linked would reach the same file as those through real, so they fail for
// the linked directory alone. /tmpXreal/reply begins with the four characters of /tmp: a client
// that skipped five without checking for the slash would be left with real/reply, which exists.
std::vector<link_target_case> const link_target_cases = {
    {{"InTmp"}, "/tmp/real/reply", true},
    {{"RelativeToTmp"}, "real/reply", true},
    {{"ThroughALinkedDirectory"}, "/tmp/linked/reply", false},
    {{"ThroughALinkedDirectoryRelative"}, "linked/reply", false},
    {{"BesideTmpNotInIt"}, "/tmpXreal/reply", false},
};

class client_link_target : public client, public ::testing::WithParamInterface<link_target_case> {};

TEST_P(client_link_target, IsOpenedAsWrittenThroughNoLink)
{
    auto const& sample = GetParam();
    std::string const reply = "72 bpm";
    ASSERT_EQ(mkdir("/tmp/real", 0755), 0);
    ASSERT_EQ(symlink("real", "/tmp/linked"), 0);
    make_file("/tmp/real/reply", reply);
    ASSERT_EQ(symlink(sample.reply_target, reply_channel), 0);
    child_process query;
    ASSERT_TRUE(query.exits_with(0));
    // No request channel is made here, and the sender has to end all the same.
    ASSERT_TRUE(sender_exits_with(0));
    EXPECT_EQ(query.output(), sample.reached ? reply + "\n" : "\n")
        << (sample.reached ? "the client did not reach the link's target"
                           : "the client followed a link inside the target");
}

INSTANTIATE_TEST_SUITE_P(, client_link_target, ::testing::ValuesIn(link_target_cases),
                         case_name<link_target_case>);

TEST_F(client, LetsTheCallerGoWhileTheSenderWaits)
{
    // The reply is there at once, but nobody reads the request pipe yet.
    make_fifo(request_channel);
    make_file(reply_channel, "72 bpm");
    std::array<int, 2> output{};
    ASSERT_EQ(pipe2(output.data(), O_CLOEXEC), 0);
    process_options options;
    options.output_fd = output[1];
    options.errors_fd = output[1];
    child_process query(options);
    // The test's own copy of the write end has to go, or the read below would never see the end of
    // the output.
    close(output[1]);
    ASSERT_TRUE(query.exits_with(0));

    // The caller reads the output and error to their end, as
    // $(hb_query 2>&1) does.
    std::string printed;
    for (;;) {
        pollfd readable{output[0], POLLIN, 0};
        ASSERT_GT(poll(&readable, 1, static_cast<int>(patience.count())), 0)
            << "the output stayed open after the client ended";
        char chunk[256];
        ssize_t const got = read(output[0], chunk, sizeof chunk);
        ASSERT_GE(got, 0);
        // A read of zero comes when no process holds the write end any longer. The sender is still
        // waiting then, so reaching this point shows that it gave up both output and error.
        if (got == 0)
            break;
        printed.append(chunk, static_cast<std::size_t>(got));
    }
    close(output[0]);
    EXPECT_EQ(printed, "72 bpm\n");
    auto const waiting = children();
    ASSERT_EQ(waiting.size(), 1U) << "the sender should still be waiting to deliver";
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(waiting.front()) + "/fd/0"))
        << "the sender let go of its standard input";
    // Reading the request at last lets the waiting sender finish.
    EXPECT_EQ(take_request(), request_bytes);
    ASSERT_TRUE(sender_exits_with(0));
}

TEST_F(client, OverwritesTheStartOfARequestFileOnly)
{
    // The request is written from the start without truncating the file. Sixteen bytes lose their
    // first six and keep "6789ABCDEF", while two bytes are overwritten and the file grows to six.
    struct {
        std::string before;
        std::string after;
    } const cases[] = {
        {"", request_bytes},
        {"ab", request_bytes},
        {"0123456789ABCDEF", request_bytes + "6789ABCDEF"},
    };
    for (auto const& sample : cases) {
        SCOPED_TRACE("request file of " + std::to_string(sample.before.size()) + " bytes");
        make_file(request_channel, sample.before);
        make_file(reply_channel, "");
        child_process query;
        ASSERT_TRUE(query.exits_with(0));
        // The sender must be done before the file is compared, and before the next pass fills it
        // anew.
        ASSERT_TRUE(sender_exits_with(0));
        EXPECT_EQ(file_content(request_channel), sample.after) << "was " << sample.before;
    }
}

TEST_F(client, EndsWithoutWaitingForItsSender)
{
    make_fifo(request_channel);
    make_fifo(reply_channel);
    child_process query;
    // The service answers but never opens the request channel.
    ASSERT_TRUE(answer("72 bpm"));
    ASSERT_TRUE(query.exits_with(0));
    EXPECT_EQ(query.output(), "72 bpm\n");

    auto const waiting = children();
    ASSERT_EQ(waiting.size(), 1U) << "the sender should still be waiting to deliver";
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(waiting.front()) + "/fd/0"))
        << "the sender let go of its standard input";
    // The sender is seen waiting before the request is taken, so the delivery after it comes from
    // a sender whose caller has already gone.
    EXPECT_TRUE(comes_to_wait(waiting.front(), "sender"));
    EXPECT_EQ(take_request(), request_bytes);
    ASSERT_TRUE(sender_exits_with(0));
}

TEST_F(client, WaitsForAServiceWithoutATimeLimitOfItsOwn)
{
    make_fifo(request_channel);
    make_fifo(reply_channel);
    child_process query;
    // Neither pipe has anybody at its other end. After this pause a client that gave up at once
    // would have ended or printed an empty line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(query.running());
    EXPECT_EQ(query.output(), "");
}

TEST_F(client, ReportsARefusedFork)
{
    make_file(request_channel, "untouched");
    make_file(reply_channel, "72 bpm");
    process_options options;
    // The reply is ready, yet nothing may be printed and the request file must keep its text:
    // without a sender there is no exchange at all.
    options.refuse_fork = true;
    child_process query(options);
    ASSERT_TRUE(query.exits_with(1));

    EXPECT_EQ(query.output(), "");
    EXPECT_EQ(query.errors(), "fork: "s + std::strerror(EAGAIN) + "\n");
    EXPECT_EQ(file_content(request_channel), "untouched");
}

TEST_F(client, IgnoresArgumentsAndEnvironment)
{
    make_file(request_channel, "");
    make_file(reply_channel, "72 bpm");
    // The child inherits the environment as it is at its start, so the variable is set before that
    // and removed after the client has ended.
    setenv("HB_IN", "/tmp/elsewhere", 1);
    process_options options;
    options.arguments = {"--help", "-x", "/tmp/elsewhere", ""};
    child_process query(options);
    ASSERT_TRUE(query.exits_with(0));
    unsetenv("HB_IN");
    EXPECT_EQ(query.output(), "72 bpm\n");
    EXPECT_EQ(query.errors(), "");
}

TEST_F(client, EndsWellWhenItsOutputCannotBeWritten)
{
    make_file(request_channel, "");
    make_file(reply_channel, "72 bpm");
    process_options options;
    // Writes to /dev/full fail with ENOSPC. Unlike a closed pipe this raises no signal, so the
    // client is expected to exit with 0 and say nothing.
    options.output_path = "/dev/full";
    child_process query(options);
    ASSERT_TRUE(query.exits_with(0));
    EXPECT_EQ(query.errors(), "");
}

} // namespace
