/*
 * Starts programs through posix_spawn and follows them until they are reaped. SpawnSetup gathers
 * the child's settings and descriptor actions, remembers any failure among them, and start()
 * launches the program. run_process adds two pipes, drains them against a deadline and then waits
 * for the exit under the same deadline, killing the child's process group when time is up.
 * ChildProcess starts a program without redirection and keeps its pid and, once reaped, its wait
 * status. A pid may be signalled only while it is not yet reaped, because the system can give the
 * number to another process afterwards.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace halvrin::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::strerror(err); }

// Sole owner of one descriptor, with -1 for none. A move leaves -1 behind, so a descriptor is
// closed once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile. The copies that
    // dup2 makes on 1 and 2 lack the flag, so the intended child keeps those.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The spawn settings every child gets: a process group of its own, default
// signal handling, an empty signal mask, and no descriptor above 2.
class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0 && posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        // Process group 0 means a new group whose id is the child's own pid; this is what lets
        // kill(-pid) reach the child and its descendants in that group.
        ok_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
              posix_spawnattr_setpgroup(&attr_, 0) == 0 && posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
              posix_spawnattr_setsigmask(&attr_, &none) == 0;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    bool ok() const { return ok_; }
    // Failures stick: callers may add several actions without checking each, and start() then
    // refuses to launch with the text for ENOMEM.
    void fail_if(int rc) {
        if (rc != 0) ok_ = false;
    }

    // Starts the program; the pid or the operating system's text.
    Result<pid_t> start(const Command& command) {
        if (!ok_) return fail(os_text(ENOMEM));
        // File actions run in the order they were added, so this one must come last. Run earlier,
        // it would close the pipe ends before dup2 copies them to 1 and 2.
        fail_if(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
        if (!ok_) return fail(os_text(ENOMEM));
        std::vector<char*> argv;
        // posix_spawn wants non-const pointers but does not write through them. They point into
        // command, which must stay unchanged during the call; the null pointer ends the list.
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        const bool by_path = command.program.find('/') != std::string::npos;
        const int rc = by_path ? posix_spawn(&pid, command.program.c_str(), &actions_, &attr_, argv.data(), environ)
                               : posix_spawnp(&pid, command.program.c_str(), &actions_, &attr_, argv.data(), environ);
        // The posix_spawn functions return the error number itself and do not report it through
        // errno.
        if (rc != 0) return fail(os_text(rc));
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

// Starts the wait again when a signal interrupts it, so the child is still reaped.
int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

// Reads both pipes until both are closed or the deadline passes; false on
// the deadline.
bool drain(Fd& out, Fd& err, RunOutput& result, std::size_t max_output, Clock::time_point deadline) {
    char buf[16384];
    Fd* fds[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (;;) {
        pollfd p[2];
        nfds_t n = 0;
        // Closed pipes are left out of the poll set, so positions shift: once output is closed,
        // p[0] is standard error and which[0] is 1.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            p[n] = {fds[i]->get(), POLLIN, 0};
            which[n] = i;
            ++n;
        }
        if (n == 0) return true;
        // Rounded down to whole milliseconds, so less than one millisecond left counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // The cap keeps a long time limit within poll's int argument; the loop then simply
        // computes the rest again.
        const int ready = ::poll(p, n, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Any event leads to a read, not just POLLIN: a hang-up without data must reach the
            // read that returns 0 and closes the pipe.
            if (p[k].revents == 0) continue;
            const int i = which[k];
            const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                fds[i]->reset();
                continue;
            }
            std::string& sink = *sinks[i];
            // Reading goes on after the limit so that the child never blocks on a full pipe. With
            // max_output 10, 8 bytes kept and 5 read, room is 2: two bytes are appended, three
            // dropped and output_cut is set.
            const std::size_t room = max_output > sink.size() ? max_output - sink.size() : 0;
            const std::size_t take = std::min(room, static_cast<std::size_t>(got));
            sink.append(buf, take);
            if (take < static_cast<std::size_t>(got)) result.output_cut = true;
        }
    }
}

void record_status(RunOutput& r, int status) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.exit_code = -1;
        r.signal = WTERMSIG(status);
    }
}

}  // namespace

Result<RunOutput> run_process(const Command& command, const RunLimits& limits) {
    // Taken before anything is started, so set-up, reading and waiting all share one time limit.
    const auto deadline = Clock::now() + limits.timeout;
    auto out = make_pipe();
    if (!out) return fail(std::move(out).error());
    auto err = make_pipe();
    if (!err) return fail(std::move(err).error());

    SpawnSetup setup;
    setup.fail_if(posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0));
    setup.fail_if(posix_spawn_file_actions_adddup2(setup.actions(), out->write.get(), 1));
    setup.fail_if(posix_spawn_file_actions_adddup2(setup.actions(), err->write.get(), 2));
    auto pid = setup.start(command);
    // The parent must give up its write ends before draining. While it held them, the pipes would
    // never report end of file and each run would last until the deadline.
    out->write.reset();
    err->write.reset();
    if (!pid) return fail(std::move(pid).error());

    RunOutput result;
    // A descendant that inherited the pipes also keeps them open, so drain can reach the deadline
    // after the program itself has ended.
    if (!drain(out->read, err->read, result, limits.max_output, deadline)) {
        result.timed_out = true;
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        record_status(result, wait_blocking(*pid));
        // Set after record_status, because the program may have exited normally just before the
        // kill; a time-out reports -1 in that case too.
        result.exit_code = -1;
        return result;
    }
    // Output closed: the program has ended or is about to. It still gets
    // only what is left of the time.
    for (;;) {
        // A program can close its output and keep running, so end of file does not prove that it
        // ended. waitpid has no time limit of its own, hence the short polling.
        int status = 0;
        const pid_t done = ::waitpid(*pid, &status, WNOHANG);
        if (done == *pid) {
            record_status(result, status);
            break;
        }
        // Without a status to record, the result keeps its initial exit code of -1.
        if (done < 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(-*pid, SIGKILL);
            ::kill(*pid, SIGKILL);
            record_status(result, wait_blocking(*pid));
            result.exit_code = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
}

Result<ChildProcess> ChildProcess::spawn(const Command& command) {
    // No file actions are added, so descriptors 0, 1 and 2 pass to the child as they are.
    SpawnSetup setup;
    auto pid = setup.start(command);
    if (!pid) return fail(std::move(pid).error());
    return ChildProcess(*pid);
}

// The source is left with pid -1, for which running() is false and terminate() does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

// A process held before the assignment is neither ended nor reaped; only its pid is forgotten.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

bool ChildProcess::running() {
    // A kept status ends the questions for good, since the pid may be in use again. The pid test
    // also keeps -1 away from waitpid, where it would mean any child.
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return true;
    // Ended and now reaped; or not our child any more (ECHILD), which
    // means someone else reaped it: either way it no longer runs.
    status_ = done == pid_ ? status : 0;
    return false;
}

// Each signal follows a running() check, which also keeps a moved-from pid of -1 from kill, where
// it would address every process the user may signal. SIGTERM goes to the process alone, SIGKILL
// to its whole group. A grace of zero skips the polling and kills at once if the process still
// runs.
void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (!running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    status_ = wait_blocking(pid_);
}

}  // namespace halvrin::platform
