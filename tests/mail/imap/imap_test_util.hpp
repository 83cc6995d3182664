// Helpers shared by the IMAP tests: running a task from the test thread and
// opening a session on a scripted server or on the test Dovecot.
#pragma once

#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"
#include "mail/tls/tls_config.hpp"
#include "mail/tls/tls_connect.hpp"
#include "support/test_ca.hpp"

#include <optional>
#include <string>

// g++ 12 at -O2 warns wrongly when a coroutine's start is inlined into a test
// body: it pairs asio's frame allocator with the global delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::mail::testing {

// Result has no empty state, which a task run from a test thread needs.
template <class T>
rt::Task<std::optional<T>> wrapped(rt::Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}
template <class T>
T run(rt::Task<T> task) {
    return *rt::Runtime::global().block_on(wrapped(std::move(task)));
}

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
