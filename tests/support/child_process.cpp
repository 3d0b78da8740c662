// SPDX-License-Identifier: MIT
#include "child_process.hpp"

#include "argv.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts a program as a child process under chosen conditions, captures what it writes, and
// reports how it ended as test assertions. The constructor forks; the child side applies the
// options one after another and replaces itself with the program, while the parent keeps two
// in-memory files that the child writes to by default. Both sides share those files, so output can
// be read while the child still runs. The checks poll until a condition holds or a limit passes,
// and whichever call reaps the child stores its wait status for later messages. Free functions at
// the end handle children known only by process id.
constexpr int wrapped_program_fd = 100;

#if defined(__x86_64__)
constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#endif

// Has the kernel fail these calls with this error.
void refuse_calls(std::initializer_list<long> calls, int error)
{
    // System call numbers differ between architectures, so a mismatch kills the process before any
    // number is compared. The call number loaded last stays in the accumulator for all the
    // comparisons that follow.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // Each refused call jumps past the ones after it and the allowing return.
    auto left = static_cast<unsigned char>(calls.size());
    // With three calls the jumps are 3, 2 and 1: the first skips two comparisons and the allowing
    // return, the last skips only that return, and all land on the error return. Offsets are eight
    // bits wide, which bounds the length of the list.
    for (long const call : calls)
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), left--, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
    sock_fprog const program{static_cast<unsigned short>(filter.size()), filter.data()};
    // An unprivileged process may install a filter only after giving up new privileges. The filter
    // survives exec, so it binds the program started later. Failure leaves through _exit, which
    // keeps the forked child from running the parent's exit handlers or flushing its buffers.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(127);
}

// EAGAIN is what fork reports when a process limit is reached. Threads are also made through the
// clone calls, so they are refused too, whereas exec still works.
void refuse_new_processes()
{
#ifdef __NR_fork
    refuse_calls({__NR_fork, __NR_clone, __NR_clone3}, EAGAIN);
#else
    refuse_calls({__NR_clone, __NR_clone3}, EAGAIN);
#endif
}

void refuse_waits()
{
#ifdef __NR_epoll_wait
    refuse_calls({__NR_epoll_wait, __NR_epoll_pwait, __NR_epoll_pwait2}, EINVAL);
#else
    refuse_calls({__NR_epoll_pwait, __NR_epoll_pwait2}, EINVAL);
#endif
}

[[noreturn]] void exec_program(process_options const& options, int output, int errors)
{
    int const input = options.input_fd >= 0 ? options.input_fd : open("/dev/null", O_RDONLY);
    if (options.output_path != nullptr)
        output = open(options.output_path, O_WRONLY);
    if (options.output_fd >= 0)
        output = options.output_fd;
    if (options.errors_fd >= 0)
        errors = options.errors_fd;
    // The captured files are close-on-exec, but dup2 clears that flag on the copies, so the
    // standard streams stay open in the new program.
    if (input < 0 || output < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0
        || dup2(errors, STDERR_FILENO) < 0)
        _exit(127);
    // Closing comes after the streams are in place, so the list may name 0, 1 or 2 to start the
    // program without that stream.
    for (int const descriptor : options.closed)
        close(descriptor);
    // Splitting at the first equals sign keeps later ones in the value: "A=b=c" sets A to "b=c".
    // An inherited variable of the same name is replaced.
    for (auto const& variable : options.environment) {
        auto const equals = variable.find('=');
        setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    // The leak checker needs a thread of its own at exit and no tracer.
    if (options.refuse_fork || options.refuse_waits || !options.wrapper.empty()
        || !options.leak_check)
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (options.refuse_fork)
        refuse_new_processes();
    if (options.refuse_waits)
        refuse_waits();
    // Without the chdir the working directory would still lie outside the new root. The input and
    // output paths were opened earlier, so they are resolved against the old root.
    if (options.root != nullptr && (chroot(options.root) != 0 || chdir("/") != 0))
        _exit(127);
    // Groups go first, because a process that has given up root may no longer change them. The
    // group id takes the same number as the user, and the real user id may differ from the
    // effective and saved ones.
    if (options.user
        && (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0
            || setresuid(options.real_user.value_or(*options.user), *options.user, *options.user)
                   != 0))
        _exit(127);

    int const executable = options.executable >= 0 ? options.executable : client_executable();
    std::vector<std::string> words = options.wrapper;
    // A wrapper has to be given a path, so the program is passed as a descriptor at a fixed
    // number, and the dup2 copy stays open across exec. Wrapper words "w -v" with argument "x"
    // become "w -v /proc/self/fd/100 x".
    if (!words.empty()) {
        if (dup2(executable, wrapped_program_fd) < 0)
            _exit(127);
        words.push_back("/proc/self/fd/" + std::to_string(wrapped_program_fd));
    } else {
        words.push_back(options.name);
    }
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    auto argv = argv_of(words);

    // The empty path with AT_EMPTY_PATH runs the file behind the descriptor itself, so no path to
    // it need exist under the new root. A wrapper is looked up on PATH instead, as set by the
    // environment options.
    if (options.wrapper.empty())
        execveat(executable, "", argv.data(), environ, AT_EMPTY_PATH);
    else
        execvp(argv[0], argv.data());
    // Reached only when exec has failed. The message goes to the child's standard error, where
    // with_errors can pick it up.
    std::string const why = "cannot run " + words.front() + ": " + std::strerror(errno) + "\n";
    std::ignore = write(STDERR_FILENO, why.data(), why.size());
    _exit(127);
}

std::string contents(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    // The child shares this file's offset, so a plain read would move the position it writes at.
    // pread keeps its own position, and a read error simply ends the text.
    for (off_t at = 0; (got = pread(fd, chunk, sizeof chunk, at)) > 0; at += got)
        text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

} // namespace

// On Linux a wait status of 256 reads "exited with status 1" and 9 reads "was killed by SIGKILL".
// The abbreviated name lacks its "SIG" prefix and is null for an unknown signal, which is then
// given by number.
std::string ending_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        char const* name = sigabbrev_np(WTERMSIG(wait_status));
        return "was killed by "
               + (name != nullptr ? "SIG" + std::string(name)
                                  : "signal " + std::to_string(WTERMSIG(wait_status)));
    }
    return "ended with wait status " + std::to_string(wait_status);
}

child_process::child_process(process_options const& options)
    : role_(options.role), output_(memfd_create("captured-stdout", MFD_CLOEXEC)),
      errors_(memfd_create("captured-stderr", MFD_CLOEXEC))
{
    // The child never returns from exec_program, so only the parent leaves the constructor,
    // possibly before the program has started. A failed fork leaves a negative pid_, which ends
    // and running check for.
    pid_ = fork();
    if (pid_ == 0)
        exec_program(options, output_, errors_);
}

child_process::~child_process()
{
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    close(output_);
    close(errors_);
}

// A status_ of -1 means not yet reaped. The call that finds the child ended also reaps it and
// stores the status, and later calls stop at the first test, since the process id may by then
// belong to another process.
bool child_process::running()
{
    if (pid_ <= 0 || status_ != -1)
        return false;
    return waitpid(pid_, &status_, WNOHANG) == 0;
}

std::string child_process::with_errors(std::string what) const
{
    std::string const said = errors();
    if (!said.empty())
        what += "; its standard error: " + said;
    return what;
}

testing::AssertionResult child_process::ends(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return testing::AssertionFailure() << "the " << role_ << " could not be started";
    if (poll_until([&] { return !running(); }, limit))
        return testing::AssertionSuccess();
    // Waiting after the kill leaves no zombie and fills status_, so the destructor does not signal
    // the child again.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    return testing::AssertionFailure()
           << with_errors("the " + role_ + " did not end within " + std::to_string(limit.count())
                          + " ms, and was killed");
}

testing::AssertionResult child_process::exits_with(int code, std::chrono::milliseconds limit)
{
    if (auto ended = ends(limit); !ended)
        return ended;
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << with_errors("the " + role_ + " " + ending_of(status_) + ", not with status "
                          + std::to_string(code));
}

testing::AssertionResult child_process::prints(std::string_view text,
                                               std::chrono::milliseconds limit)
{
    auto const printed = [&] { return output().find(text) != std::string::npos; };
    bool const settled = poll_until([&] { return printed() || !running(); }, limit);
    // Looked up again because the child may print and end between the two tests of one poll. Each
    // lookup reads the whole output, so text split over several writes is found.
    if (printed())
        return testing::AssertionSuccess();
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return testing::AssertionFailure() << with_errors(
               settled ? "the " + role_ + " " + ending_of(status_) + " before it printed " + quoted
                       : "the " + role_ + " did not print " + quoted + " within "
                             + std::to_string(limit.count()) + " ms");
}

void child_process::signal(int number) const
{
    kill(pid_, number);
}

std::string child_process::output() const
{
    return contents(output_);
}

std::string child_process::errors() const
{
    return contents(errors_);
}

int client_executable()
{
    // Opened on first use and shared by all later callers, who must not close it.
    static int const executable = open(HB_QUERY_PATH, O_PATH | O_CLOEXEC);
    return executable;
}

int simulator_executable()
{
    static int const executable = open(HB_SIM_PATH, O_PATH | O_CLOEXEC);
    return executable;
}

// The caller owns the returned descriptor; -1 means no folder holds the program. Empty entries, as
// in "/a::/b", are skipped rather than taken as the current folder.
int program_on_path(std::string_view program)
{
    char const* const path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string const file = folder + "/" + std::string(program);
        if (!folder.empty() && access(file.c_str(), X_OK) == 0)
            return open(file.c_str(), O_PATH | O_CLOEXEC);
    }
    return -1;
}

bool on_path(std::string_view program)
{
    int const found = program_on_path(program);
    if (found >= 0)
        close(found);
    return found >= 0;
}

// Takes the first child found to have ended and reaps only that one. The child named by other_than
// is left alone, so its status stays available to whoever waits for it.
testing::AssertionResult child_exits_with(int code, char const* who, pid_t other_than,
                                          std::chrono::milliseconds limit)
{
    std::optional<int> status;
    auto const one_ended = [&] {
        for (pid_t const pid : children()) {
            int ended = 0;
            if (pid != other_than && waitpid(pid, &ended, WNOHANG) == pid) {
                status = ended;
                return true;
            }
        }
        return false;
    };
    if (!poll_until(one_ended, limit))
        return testing::AssertionFailure()
               << "the " << who << " did not end within " << limit.count() << " ms";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "the " << who << " " << ending_of(*status) << ", not with status " << code;
}

char process_state(pid_t pid)
{
    // The state follows the parenthesised command name, which may hold blanks.
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream stat;
    stat << stat_file.rdbuf();
    std::string const text = stat.str();
    auto const name_end = text.rfind(')');
    // The last parenthesis is the one that counts: "12 (a) b) S 1" gives 'S', two places after it.
    // A process that no longer exists yields empty text and so '?'.
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

testing::AssertionResult comes_to_wait(pid_t pid, char const* who)
{
    char state = '?';
    bool const settled = poll_until([&] {
        // Sleeping, zombie and vanished all stop the polling, but only sleeping counts as success.
        // Any other state, such as running, is polled again.
        state = process_state(pid);
        return state == 'S' || state == 'Z' || state == '?';
    });
    if (state == 'S')
        return testing::AssertionSuccess();
    if (settled)
        return testing::AssertionFailure() << "the " << who << " has ended";
    return testing::AssertionFailure() << "the " << who << " did not come to wait within "
                                       << patience.count() << " ms (state " << state << ")";
}

void kill_children()
{
    for (pid_t const pid : children())
        kill(pid, SIGKILL);
    // Blocks until no children are left, which is when waitpid returns -1. All have been sent
    // SIGKILL first, so one child does not hold up the killing of the next.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

// Discards the statuses of ended children; WNOHANG passes over those still running.
void reap_ended_children(pid_t other_than)
{
    for (pid_t const pid : children())
        if (pid != other_than)
            waitpid(pid, nullptr, WNOHANG);
}
