#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace halvrin::platform {
namespace {

using namespace std::chrono_literals;

RunOutput run(std::vector<std::string> args, RunLimits limits = {}) {
    auto r = run_process({"/bin/sh", std::move(args)}, limits);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    return r ? *r : RunOutput{};
}

TEST(RunProcess, CapturesBothOutputsAndTheExitCode) {
    auto r = run({"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);

    // Arguments arrive as they are, one by one, never through a shell.
    auto args = run({"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$(id)", "'\";", ""});
    EXPECT_EQ(args.out, "[a b][$(id)]['\";][]");

    // Standard input is empty.
    EXPECT_EQ(run({"-c", "cat; echo done"}).out, "done\n");
}

TEST(RunProcess, InheritsNoDescriptorButTheStandardThree) {
    // A descriptor the program left inheritable on purpose.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto r = run({"-c", "for f in 0 1 2 \"$1\" \"$2\"; do [ -e /proc/$$/fd/$f ] && printf '%s ' \"$f\"; done; true", "sh",
                  std::to_string(leaky), std::to_string(cloexec)});
    ::close(leaky);
    ::close(cloexec);
    EXPECT_EQ(r.out, "0 1 2 ");
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
    const auto begin = std::chrono::steady_clock::now();
    RunLimits limits;
    limits.timeout = 300ms;
    // The shell starts a grandchild that keeps the output open.
    auto r = run({"-c", "echo started; sleep 30 & sleep 30"}, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
    // Nothing of the group is left to reap or to hold anything open.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST(RunProcess, OutputBeyondTheLimitIsDropped) {
    RunLimits limits;
    limits.max_output = 10;
    auto r = run({"-c", "head -c 100000 /dev/zero | tr '\\0' x; echo e >&2"}, limits);
    EXPECT_EQ(r.out, std::string(10, 'x'));
    EXPECT_EQ(r.err, "e\n");
    EXPECT_TRUE(r.output_cut);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, StartFailures) {
    auto missing = run_process({"/nonexistent/tailscale", {"status"}}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto not_in_path = run_process({"halvrin-no-such-program", {}}, {});
    ASSERT_FALSE(not_in_path);
    EXPECT_EQ(not_in_path.error(), "No such file or directory");
    auto in_path = run_process({"sh", {"-c", "echo hi"}}, {});
    ASSERT_TRUE(in_path) << in_path.error();
    EXPECT_EQ(in_path->out, "hi\n");
}

TEST(ChildProcess, AnEndedProcessIsReapedAndReportedAsEnded) {
    auto child = ChildProcess::spawn({"/bin/sleep", {"30"}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->running());
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    for (int i = 0; i < 200 && child->running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(child->running());
    ASSERT_TRUE(child->wait_status());
    EXPECT_TRUE(WIFSIGNALED(*child->wait_status()));
    // Reaped: no zombie is left behind.
    int status = 0;
    EXPECT_EQ(::waitpid(child->pid(), &status, WNOHANG), -1);
    child->terminate();  // nothing to do
}

TEST(ChildProcess, TerminateEndsAndReaps) {
    auto polite = ChildProcess::spawn({"/bin/sleep", {"30"}});
    ASSERT_TRUE(polite);
    polite->terminate(2s);
    EXPECT_FALSE(polite->running());
    EXPECT_EQ(WTERMSIG(*polite->wait_status()), SIGTERM);

    // One that ignores SIGTERM is killed after the grace time.
    auto stubborn = ChildProcess::spawn({"/bin/sh", {"-c", "trap '' TERM; echo ready; sleep 30 & wait"}});
    ASSERT_TRUE(stubborn);
    std::this_thread::sleep_for(200ms);
    const auto begin = std::chrono::steady_clock::now();
    stubborn->terminate(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_FALSE(stubborn->running());
    EXPECT_EQ(WTERMSIG(*stubborn->wait_status()), SIGKILL);

    auto missing = ChildProcess::spawn({"/nonexistent/tailscaled", {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace halvrin::platform
