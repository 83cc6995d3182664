// Helpers shared by the IMAP tests: running a task from the test thread and
// opening a session on a scripted server or on the test Dovecot.
#pragma once

#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"
#include "mail/tls/tls_config.hpp"
#include "mail/tls/tls_connect.hpp"
#include "support/run_task.hpp"
#include "support/test_ca.hpp"

#include <optional>
#include <string>

namespace halvrin::mail::testing {

// Tasks are run from the test thread by the shared runner.
using halvrin::test::run_task;

// A TLS connection to 127.0.0.1:port trusting the test CA, as a fresh
// session (nothing read yet).
inline rt::Task<Result<ImapSession>> connect_session(std::uint16_t port) {
    auto config = build_tls_config(test::TestCa::shared().ca_pem, std::nullopt);
    if (!config) co_return fail(config.error());
    auto stream = co_await tls_connect(*config, "127.0.0.1", port);
    if (!stream) co_return fail(std::move(stream).error());
    co_return ImapSession(std::move(*stream));
}

}  // namespace halvrin::mail::testing
