/*
 * Carries one built message through an SMTP conversation and turns the first step that fails into
 * the returned error text. smtp_deliver checks the recipients, brings up a TLS stream by either
 * route and passes it to run_dialogue, which signs in, names sender and recipients and transmits
 * the text. The small helpers pair a command with the reply code it must get, and the order of
 * commands is fixed by the protocol. The final "." divides the errors: before it the server cannot
 * have accepted the message, after it a lost reply leaves that open and the text is given its own
 * prefix.
 */
#include "mail/smtp/delivery.hpp"

#include "mail/imap/auth.hpp"
#include "mail/smtp/exchange.hpp"
#include "mail/smtp/smtp_helpers.hpp"
#include "mail/tls/client_cert.hpp"
#include "mail/tls/tls_connect.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <vector>

namespace halvrin::mail {
namespace {

// Bounds how long an already delivered message can hold up its caller while QUIT is written.
constexpr std::chrono::seconds kQuitTimeout{5};

// A template because the STARTTLS route needs it on the bare TCP socket as well as on the TLS
// stream. The label goes into the failure text; the ones starting with "AUTH" matter, since
// send_failed_after_sign_in in the outbox recognises sign-in failures by "smtp AUTH ".
template <class Stream>
rt::Task<Status> expect(Stream& s, std::uint16_t code, std::string_view label) {
    auto reply = co_await smtp_read_reply(s);
    if (!reply) co_return fail(std::move(reply).error());
    co_return smtp_expect_code(code, std::move(*reply), label);
}

// Strictly one line out and one reply in, never several commands at once, so a reply cannot be
// matched to the wrong command.
template <class Stream>
rt::Task<Status> command(Stream& s, std::string_view line, std::uint16_t code, std::string_view label) {
    auto sent = co_await smtp_send_command(s, line);
    if (!sent) co_return sent;
    co_return co_await expect(s, code, label);
}

// Takes the host by value so the coroutine frame owns it across the suspensions. async_connect
// tries the resolved addresses in turn, and `ec` is set only if none of them accepts.
rt::Task<Result<asio::ip::tcp::socket>> tcp_connect_untimed(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    asio::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    asio::ip::tcp::socket socket(ex);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return std::move(socket);
}

// One time limit covers name lookup and connecting together. The result is nested: the outer level
// fails on the timeout, the inner one on a lookup or connect error, and each gets its own text.
rt::Task<Result<asio::ip::tcp::socket>> tcp_connect(std::string host, std::uint16_t port) {
    auto r = co_await rt::with_timeout(tcp_connect_untimed(std::move(host), port), kTcpConnectTimeout);
    if (!r) co_return fail(fmt::format("smtp tcp connect: timed out after {} s", kTcpConnectTimeout.count()));
    if (!*r) co_return fail("smtp tcp connect: " + std::move(*r).error());
    co_return std::move(**r);
}

// `data` is taken by value because asio::buffer only points at it; the bytes must stay in place
// until async_write completes.
rt::Task<Status> write_data(TlsSocket& s, std::string data) {
    asio::error_code ec;
    co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return smtp_data_error(ec);
}

// Holds references and views and owns nothing, so whatever they refer to has to outlive
// run_dialogue.
struct Dialogue {
    const AccountConfig& account;
    const std::optional<std::string>& token;
    std::string_view sender;
    const std::vector<std::string>& recipients;
    std::string_view raw;
    const BeforeFinalDot& before_final_dot;
};

// From the EHLO over TLS up to QUIT.
rt::Task<Status> run_dialogue(TlsSocket& s, const Dialogue& d) {
    // After STARTTLS this is the second EHLO: what the server announced before the handshake no
    // longer counts. With TLS from the first byte it is the first.
    const std::string ehlo = "EHLO " + smtp_client_name();
    if (auto r = co_await command(s, ehlo, 250, "EHLO"); !r) co_return r;

    if (d.account.auth_method == AuthMethod::client_cert) {
        // The "=" stands for an empty initial response: no identity is named, and the server takes
        // it from the client certificate of the TLS handshake.
        if (auto r = co_await command(s, "AUTH EXTERNAL =", 235, "AUTH EXTERNAL"); !r) co_return r;
    } else {
        if (!d.token) co_return fail("OAuth2 auth requires an access token");
        // Sent without command() because two replies are possible: 235 when the token is accepted,
        // or 334 with an error challenge. Example: 334, then the empty line, then 535, which fails
        // against the expected 235 under the AUTH label.
        if (auto r = co_await smtp_send_command(s, "AUTH XOAUTH2 " + xoauth2_response(d.account.email, *d.token)); !r) {
            co_return r;
        }
        auto reply = co_await smtp_read_reply(s);
        if (!reply) co_return fail(std::move(reply).error());
        if (reply->code == 334) {
            // The server's error challenge: an empty line asks for the verdict.
            if (auto r = co_await command(s, "", 235, "AUTH XOAUTH2"); !r) co_return r;
        } else if (auto r = smtp_expect_code(235, std::move(*reply), "AUTH XOAUTH2"); !r) {
            co_return r;
        }
    }

    if (auto r = co_await command(s, fmt::format("MAIL FROM:<{}>", d.sender), 250, "MAIL FROM"); !r) co_return r;
    if (d.recipients.empty()) co_return fail("no recipients");
    for (const auto& rcpt : d.recipients) {
        // The first refused recipient ends the delivery for all of them. DATA has not been sent
        // yet, so nobody receives a partial delivery.
        if (auto r = co_await command(s, fmt::format("RCPT TO:<{}>", rcpt), 250, "RCPT TO"); !r) co_return r;
    }
    if (auto r = co_await command(s, "DATA", 354, "DATA"); !r) co_return r;

    // Dot-stuffing doubles a "." at the start of a line (".profile" goes out as "..profile"), so
    // no line of the message can be taken for the end of the text. A timeout or write error here
    // is a plain failure: the server has not seen the final ".".
    auto wrote = co_await rt::with_timeout(write_data(s, smtp_dot_stuff(d.raw)), kSmtpDataTimeout);
    if (!wrote) co_return fail(fmt::format("smtp data: timed out after {} s", kSmtpDataTimeout.count()));
    if (!*wrote) co_return std::move(*wrote);

    if (d.before_final_dot) {
        // Has to finish successfully before the "." is written. If its record cannot be made,
        // returning here means the server never gets the end of the text.
        if (auto r = co_await d.before_final_dot(); !r) co_return r;
    }
    // Part of the "." may reach the server even when the write fails.
    if (auto r = co_await smtp_send_command(s, "."); !r) {
        co_return fail(std::string(kSmtpDeliveryUnconfirmed) + r.error());
    }
    // Waits up to 300 seconds, since giving up early would leave a message unconfirmed that the
    // server was about to accept.
    auto accepted = co_await smtp_read_reply(s, kSmtpDataTimeout);
    if (!accepted) co_return fail(std::string(kSmtpDeliveryUnconfirmed) + std::move(accepted).error());
    // A reply that did arrive is a clear answer. Anything but the expected 250 is therefore an
    // ordinary refusal without the unconfirmed prefix.
    if (auto r = smtp_expect_code(250, std::move(*accepted), "message accepted"); !r) co_return r;

    // Delivered. QUIT is a courtesy: its failure is ignored, its reply unread.
    (void)co_await smtp_send_command(s, "QUIT", kQuitTimeout);
    co_return Status{};
}

}  // namespace

// Matches at the start of the text only, so callers have to pass the error on without putting
// anything in front of it.
bool smtp_delivery_unconfirmed(std::string_view error) { return error.starts_with(kSmtpDeliveryUnconfirmed); }

// Recipients and the TLS configuration are settled before a connection is opened, so a bad address
// or an unusable certificate fails without contacting the server.
rt::Task<Status> smtp_deliver(const AccountConfig& account, const SmtpDelivery& delivery) {
    const OutgoingMessage& message = delivery.message;
    std::vector<std::string> recipients;
    recipients.reserve(message.to.size() + message.cc.size() + message.bcc.size());
    // Bcc recipients get a RCPT TO like the others. Duplicates are kept: an address in both To and
    // Cc is named twice.
    for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
        for (const auto& r : *list) {
            // Each recipient goes into a command line; one that is not a bare
            // address could change what the line says.
            if (!is_bare_address(r)) co_return fail("invalid recipient address: " + smtp_quote_line(r));
            recipients.push_back(r);
        }
    }

    auto config = account_tls_config(account, delivery.cert);
    if (!config) co_return fail(std::move(config).error());

    Result<TlsStream> stream = fail("");
    // On this route the greeting, a first EHLO and STARTTLS travel unencrypted, and a refusal ends
    // the delivery instead of going on without TLS. The server does not greet again after the
    // handshake, so the greeting is read here on the bare socket and in the other branch through
    // TLS. Both leave the stream ready for EHLO.
    if (account.smtp_security == Security::starttls) {
        auto tcp = co_await tcp_connect(account.smtp_host, account.smtp_port);
        if (!tcp) co_return fail(std::move(tcp).error());
        if (auto r = co_await expect(*tcp, 220, "greeting"); !r) co_return r;
        if (auto r = co_await command(*tcp, "EHLO " + smtp_client_name(), 250, "EHLO"); !r) co_return r;
        if (auto r = co_await command(*tcp, "STARTTLS", 220, "STARTTLS"); !r) co_return r;
        stream = co_await tls_handshake(std::move(*config), account.smtp_host, std::move(*tcp));
        if (!stream) co_return fail(std::move(stream).error());
    } else {
        stream = co_await tls_connect(std::move(*config), account.smtp_host, account.smtp_port);
        if (!stream) co_return fail(std::move(stream).error());
        if (auto r = co_await expect(*stream->socket, 220, "greeting"); !r) co_return r;
    }

    const Dialogue d{account,      delivery.token, envelope_sender(account, message, delivery.aliases), recipients,
                     delivery.raw, delivery.before_final_dot};
    auto r = co_await run_dialogue(*stream->socket, d);
    // Runs after success and failure alike. When the dialogue stopped inside DATA, closing the
    // connection is what abandons the unfinished text.
    stream->socket.reset();  // closes the connection
    co_return r;
}

}  // namespace halvrin::mail
