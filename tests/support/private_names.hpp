// Host names and trust for the real program in end-to-end tests: the test
// process moves into a mount namespace of its own, where /etc/hosts and the
// system's CA bundle are files of the test. Everything the process starts
// afterwards (WebKitWebDriver, the program, its web processes) resolves the
// given names to 127.0.0.1 and trusts the shared test CA besides the
// system's roots, exactly as it would a real service; the rest of the
// machine sees nothing of it.
//
//   auto names = PrivateNames::enter({"portal.halvrin.example"});
//   ASSERT_TRUE(names.ok()) << names.error();
//   (*names)->set_extra_hosts_lines("10.1.0.1 portal.halvrin.example # Halvrin Join\n");
//
// Call it on the thread that later starts the processes (the namespace is
// that thread's), before starting them.
#pragma once

#include "core/result.hpp"
#include "temp_dir.hpp"

#include <memory>
#include <string>
#include <vector>

namespace halvrin::test {

class PrivateNames {
public:
    // The error names the step that failed (unshare, mount) and the system's text.
    static Result<std::unique_ptr<PrivateNames>> enter(std::vector<std::string> names);

    // Rewrites the hosts file in place with the names' lines followed by
    // `lines`; the programs read the new text on their next look-up.
    Status set_extra_hosts_lines(const std::string& lines);

    static constexpr const char* kHostsFile = "/etc/hosts";
    static constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

private:
    explicit PrivateNames(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> names_;
    TempDir dir_{"halvrin-names"};
};

}  // namespace halvrin::test
