/*
 * Runs shell commands through popen and reads /proc to tell what processes are doing. Both command
 * functions share read_command, which collects the output until end of file and then waits for the
 * shell. The process functions take a snapshot, which may be outdated by the time the caller uses
 * it.
 */
#include "processes.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace halvrin::test {

namespace {

// Runs the command with its standard output read into `out`; pclose's status.
int read_command(const std::string& command, std::string& out) {
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return ::pclose(f);
}

}  // namespace

std::string command_output(const std::string& command) {
    std::string out;
    read_command(command, out);
    return out;
}

CommandRun run_command(const std::string& command) {
    CommandRun run;
    // The braces redirect standard error for the whole command, not just its last part; the
    // newline ends a command that has no semicolon or closes with a comment.
    const int status = read_command("{ " + command + "\n} 2>&1", run.output);
    run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

bool process_running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself contain ") ", so the last one counts.
    // The state letter follows it: in "12 (a) b) S 1" that is S.
    const auto close = all.rfind(") ");
    return close != std::string::npos && all[close + 2] != 'Z';
}

std::vector<pid_t> processes_with(std::string_view needle) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        const std::string cmd((std::istreambuf_iterator<char>(in)), {});
        if (cmd.find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

}  // namespace halvrin::test
