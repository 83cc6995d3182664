// What tests look at from outside a program: a shell command's output,
// whether a process still runs, which processes run a command line, and
// waiting until a condition holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvrin::test {

// Standard output of `/bin/sh -c command` (empty when it cannot run).
std::string command_output(const std::string& command);

// `/bin/sh -c command` run to its end: its exit status (-1 when it could not
// run or did not exit) and its standard output and error, interleaved.
struct CommandRun {
    int status = -1;
    std::string output;
};
CommandRun run_command(const std::string& command);

// A text as one word of a shell command line, in single quotes.
std::string shell_quote(std::string_view text);

// The process exists and has not ended (a zombie has).
bool process_running(pid_t pid);

// The processes whose command line (arguments joined by NUL) holds `needle`.
std::vector<pid_t> processes_with(std::string_view needle);

// Polls `condition` every 50 ms until it holds (true) or `limit` has passed
// (false).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace halvrin::test
