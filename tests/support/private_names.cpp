/*
 * Prepares a hosts file and a CA bundle in a temporary directory, then moves the calling thread
 * into a mount namespace and binds both files over the system's. The files are written first,
 * since a bind needs an existing source and the system bundle must be read before it is covered.
 * The first step that fails ends enter() with its error. Later changes to the hosts file go
 * through the same path in the directory and show through the mount.
 */
#include "private_names.hpp"

#include "test_ca.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace halvrin::test {

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::string os_error(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

Status write_text(const std::filesystem::path& path, const std::string& text) {
    // In place: a bind mount shows the file it was made on, not a new one
    // renamed over it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail(fmt::format("cannot write {}", path.string()));
    return {};
}

Status write_proc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(path));
    const auto n = ::write(fd, text.data(), text.size());
    // close() may change errno, and the message below is about the write.
    const int err = errno;
    ::close(fd);
    errno = err;
    if (n != static_cast<ssize_t>(text.size())) return fail(os_error(path));
    return {};
}

// A mount namespace of this thread's own; without the right to make one, a
// user namespace that maps this user to itself goes with it.
Status enter_namespace() {
    if (::unshare(CLONE_NEWNS) == 0) return {};
    // Only a missing right leads to the user namespace; other errors would not be cured by one.
    if (errno != EPERM) return fail(os_error("unshare(CLONE_NEWNS)"));
    // Read before unshare: in a new user namespace without a map, both calls give the overflow id
    // instead.
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail(os_error("unshare(CLONE_NEWUSER | CLONE_NEWNS)"));
    // The kernel accepts a gid_map from an unprivileged process only after setgroups is denied.
    if (auto s = write_proc("/proc/self/setgroups", "deny"); !s) return s;
    // The fields are inside id, outside id and count: "1000 1000 1" maps user 1000 to itself and
    // nobody else.
    if (auto s = write_proc("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)); !s) return s;
    return write_proc("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
}

Status bind(const std::filesystem::path& from, const char* onto) {
    if (::mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) != 0) return fail(os_error(fmt::format("mount {}", onto)));
    return {};
}

}  // namespace

Result<std::unique_ptr<PrivateNames>> PrivateNames::enter(std::vector<std::string> names) {
    // The constructor is private, so make_unique could not call it.
    std::unique_ptr<PrivateNames> self(new PrivateNames(std::move(names)));
    std::ifstream system_bundle(kCaBundle, std::ios::binary);
    std::stringstream bundle;
    // The newline keeps the test CA's first line apart from a bundle that does not end in one.
    bundle << system_bundle.rdbuf() << "\n" << TestCa::shared().ca_pem;
    const auto bundle_file = self->dir_.path() / "ca-certificates.crt";
    if (auto s = write_text(bundle_file, bundle.str()); !s) return fail(s.error());
    if (auto s = self->set_extra_hosts_lines(""); !s) return fail(s.error());
    (void)::chmod(self->dir_.path().c_str(), 0755);
    (void)::chmod(bundle_file.c_str(), 0644);
    (void)::chmod((self->dir_.path() / "hosts").c_str(), 0644);

    if (auto s = enter_namespace(); !s) return fail(s.error());
    // Nothing mounted here may reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(os_error("mount --make-rprivate /"));
    if (auto s = bind(self->dir_.path() / "hosts", kHostsFile); !s) return fail(s.error());
    if (auto s = bind(bundle_file, kCaBundle); !s) return fail(s.error());
    return self;
}

Status PrivateNames::set_extra_hosts_lines(const std::string& lines) {
    std::string text = "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& name : names_) text += "127.0.0.1 " + name + "\n";
    return write_text(dir_.path() / "hosts", text + lines);
}

}  // namespace halvrin::test
