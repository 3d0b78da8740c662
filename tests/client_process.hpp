#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

inline constexpr std::chrono::milliseconds patience{5000};

struct client_options {
    std::vector<std::string> arguments;
    // Runs the client under this command, given as /proc/self/fd/N.
    std::vector<std::string> wrapper;
    // Has the kernel refuse every new process with EAGAIN.
    bool refuse_fork = false;
    // Stands in for the captured standard output when set.
    char const* output_path = nullptr;
};

// One run of the built client, its standard output and error captured.
class client_process {
public:
    explicit client_process(client_options const& options = {});
    client_process(client_process const&) = delete;
    client_process& operator=(client_process const&) = delete;
    ~client_process();

    // Waits for the client's first process to end; false if it had not by the
    // deadline, and then it is killed.
    [[nodiscard]] bool wait(std::chrono::milliseconds limit = patience);
    [[nodiscard]] bool running();
    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] std::string output() const;
    [[nodiscard]] std::string errors() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int output_ = -1;
    int errors_ = -1;
};

// Opens the client's executable; call before /tmp is mounted over, since the
// build may live under it.
[[nodiscard]] int client_executable();

// The client's sender is orphaned when the receiver ends; as a subreaper this
// process inherits it and can watch and reap it.
void become_subreaper();
[[nodiscard]] std::vector<pid_t> children();
// The wait status of the next child to end, or nothing by the deadline.
[[nodiscard]] std::optional<int> wait_for_child(std::chrono::milliseconds limit = patience);
[[nodiscard]] char process_state(pid_t pid);
void kill_children();
