// Child processes: one run of a program whose output is captured, bounded in
// time, and a long-lived process that is owned until it is reaped.
//
// Every child starts with standard input, output and error only: every other
// descriptor of the program (sockets, the credential store's bus, files) is
// closed in the child before the program runs. It gets the default signal
// dispositions and an empty signal mask, the program's environment and
// working directory, and a process group of its own, so that a time-out can
// end it together with whatever it started.
#pragma once

#include "core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::platform {

// A program given with a "/" is started from that path; a bare name is
// looked up in PATH.
struct Command {
    std::string program;
    std::vector<std::string> args;  // without the program itself
};

struct RunLimits {
    // From the start until the program has ended and its output is read.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // Bytes kept of each of standard output and standard error; more is read
    // and dropped, and output_cut is set.
    std::size_t max_output = 16 * 1024 * 1024;
};

struct RunOutput {
    // The exit code; -1 when the program ended by a signal (also after a
    // time-out).
    int exit_code = -1;
    int signal = 0;
    // The time ran out: the process group was killed and the process reaped.
    bool timed_out = false;
    bool output_cut = false;
    std::string out;
    std::string err;
};

// Runs the program to its end (or the time-out) with an empty standard
// input. Fails only when it cannot be started, with the operating system's
// text ("No such file or directory").
Result<RunOutput> run_process(const Command& command, const RunLimits& limits);

// A started program that keeps running on its own, inheriting standard
// input, output and error. It belongs to its owner until reaped: dropping
// the object leaves the process running (the daemon outlives the program).
class ChildProcess {
public:
    // The operating system's text when it cannot be started.
    static Result<ChildProcess> spawn(const Command& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    pid_t pid() const { return pid_; }

    // Whether it still runs. A process found ended is reaped here, its
    // status kept, and it reports false from then on.
    bool running();
    // The wait status once reaped.
    std::optional<int> wait_status() const { return status_; }

    // Asks it to end (SIGTERM), waits up to `grace`, then kills it
    // (SIGKILL) and reaps it. Returns when it is reaped.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace halvrin::platform
