/*
 * Builds a message, delivers it over one SMTP connection and then does the mailbox work over IMAP.
 * send_outgoing_message prepares everything first, gets a TLS stream either directly or by
 * upgrading a plain socket, and hands it to run_dialogue, which sends the commands in protocol
 * order and checks each awaited reply before going on. Until the server accepts the message, a
 * failure is returned as the error. After that follow_up only logs what goes wrong and fills in
 * the Sent fields of the result.
 */
#include "mail/smtp/send.hpp"

#include "mail/imap/changes.hpp"
#include "mail/imap/connect.hpp"

#include "core/log.hpp"
#include "mail/compose/mime_builder.hpp"
#include "mail/compose/smtp_helpers.hpp"
#include "mail/imap/auth.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/session.hpp"
#include "mail/parse/mutf7.hpp"
#include "mail/parse/responses.hpp"
#include "mail/parse/flags.hpp"
#include "mail/parse/tokens.hpp"
#include "mail/smtp/exchange.hpp"
#include "mail/tls/client_cert.hpp"
#include "mail/tls/tls_connect.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>

#include <mutex>

namespace halvrin::mail {
namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::mail::commands";
// Kept short because the message is already accepted when QUIT goes out, so a stalled server
// delays the caller by no more than this.
constexpr std::chrono::seconds kQuitTimeout{5};

// Reads one reply and requires exactly this code. A reply that cannot be read passes on the
// reader's own error; the label appears only when the code differs.
template <class Stream>
rt::Task<Status> expect(Stream& s, std::uint16_t code, std::string_view label) {
    auto reply = co_await smtp_read_reply(s);
    if (!reply) co_return fail(std::move(reply).error());
    co_return smtp_expect_code(code, std::move(*reply), label);
}

// One round trip: the next command goes out only after this one's code matched, so nothing is
// pipelined. The line is a view held across suspension; callers may pass a temporary string
// because it lives until their whole co_await expression ends.
template <class Stream>
rt::Task<Status> command(Stream& s, std::string_view line, std::uint16_t code, std::string_view label) {
    auto sent = co_await smtp_send_command(s, line);
    if (!sent) co_return sent;
    co_return co_await expect(s, code, label);
}

// The host is taken by value, so the coroutine owns it while suspended. async_connect tries the
// resolved endpoints in turn, and ec reports a failure only when none of them accepted.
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

// One time limit covers the name lookup and the connection attempts together. The outer value of r
// is empty on a time-out and the inner one carries the connect's own result, hence the double
// dereference at the end.
rt::Task<Result<asio::ip::tcp::socket>> tcp_connect(std::string host, std::uint16_t port) {
    auto r = co_await rt::with_timeout(tcp_connect_untimed(std::move(host), port), kTcpConnectTimeout);
    if (!r) co_return fail(fmt::format("smtp tcp connect: timed out after {} s", kTcpConnectTimeout.count()));
    if (!*r) co_return fail("smtp tcp connect: " + std::move(*r).error());
    co_return std::move(**r);
}

// The data is taken by value because asio::buffer only points at it: the bytes have to stay in
// this coroutine's frame until the write has ended.
rt::Task<Status> write_data(TlsSocket& s, std::string data) {
    asio::error_code ec;
    co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return smtp_data_error(ec);
}

// Borrows everything from the arguments and locals of send_outgoing_message and copies nothing, so
// it must not outlive that call. The sender is a view into the message or the account.
struct Dialogue {
    const AccountConfig& account;
    const std::optional<std::string>& token;
    std::string_view sender;
    const std::vector<std::string>& recipients;
    const std::string& raw;
};

// From the EHLO over TLS up to QUIT.
rt::Task<Status> run_dialogue(TlsSocket& s, const Dialogue& d) {
    // After STARTTLS this is the second EHLO on the connection: the protocol starts the session
    // afresh after the handshake, so the one sent in plain text no longer counts.
    const std::string ehlo = "EHLO " + smtp_client_name();
    if (auto r = co_await command(s, ehlo, 250, "EHLO"); !r) co_return r;

    if (d.account.auth_method == AuthMethod::client_cert) {
        // The "=" stands for an empty initial response: the server takes the identity from the
        // client certificate of the TLS handshake.
        if (auto r = co_await command(s, "AUTH EXTERNAL =", 235, "AUTH EXTERNAL"); !r) co_return r;
    } else {
        if (!d.token) co_return fail("OAuth2 auth requires an access token");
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
        // The first refused recipient ends the run before DATA, so the message then reaches none
        // of them.
        if (auto r = co_await command(s, fmt::format("RCPT TO:<{}>", rcpt), 250, "RCPT TO"); !r) co_return r;
    }
    if (auto r = co_await command(s, "DATA", 354, "DATA"); !r) co_return r;

    // Dot-stuffing is applied only to the bytes sent here; d.raw stays as built and is what the
    // Sent copy later uses. The stuffed data ends with CR LF, so the "." sent next stands on a
    // line of its own and ends the message.
    auto wrote = co_await rt::with_timeout(write_data(s, smtp_dot_stuff(d.raw)), kSmtpDataTimeout);
    if (!wrote) co_return fail(fmt::format("smtp data: timed out after {} s", kSmtpDataTimeout.count()));
    if (!*wrote) co_return std::move(*wrote);

    if (auto r = co_await smtp_send_command(s, "."); !r) co_return r;
    auto accepted = co_await smtp_read_reply(s, kSmtpDataTimeout);
    // Only a reply that could not be read or parsed gets the prefix. A well-formed reply with a
    // code other than 250 is a plain refusal and is reported without it.
    if (!accepted) co_return fail(std::string(kSmtpDeliveryUnconfirmed) + std::move(accepted).error());
    if (auto r = smtp_expect_code(250, std::move(*accepted), "message accepted"); !r) co_return r;

    // Delivered. QUIT is a courtesy: its failure is ignored, its reply unread.
    (void)co_await smtp_send_command(s, "QUIT", kQuitTimeout);
    co_return Status{};
}

// --- the IMAP follow-up ------------------------------------------------------

rt::Task<Result<std::string>> special_folder(ImapSession& s, std::string_view use, std::string_view fallback) {
    // One listing serves both lookups. A special-use match wins wherever it stands, while the
    // first folder with a matching display name is only remembered. If "Sent" is listed without
    // the attribute and "Gesendet" later with it, the result is "Gesendet". With neither, the
    // fallback is returned without a check that it exists.
    auto r = co_await imap_run_command(s, "LIST \"\" \"*\"", keep_untagged(UntaggedKind::list));
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("LIST failed: " + r->status);
    std::optional<std::string> by_name;
    for (const auto& resp : r->untagged) {
        auto folder = parse_list_response(resp);
        if (!folder) continue;
        // The name goes back to the server exactly as listed.
        std::string name = std::move(folder->name);
        if (folder->special_use && *folder->special_use == use) co_return name;
        if (!by_name && ascii_iequals(mailbox_display_name(name), fallback)) by_name = std::move(name);
    }
    co_return by_name ? *by_name : std::string(fallback);
}

// Returns nothing because the message is already delivered. Without a session it gives up at once;
// otherwise the three jobs are independent, and a failed one does not keep the next from running.
rt::Task<void> follow_up(const AccountConfig& account, const MailSecrets& secrets, const std::string& raw,
                         const std::optional<ReplyRef>& reply_ref, std::optional<std::uint32_t> draft_uid,
                         const std::optional<std::string>& draft_folder, bool skip_sent, SendResult& result) {
    auto session = co_await imap_connect_account(account, secrets);
    if (!session) {
        log::warn(kTarget, "IMAP nach dem Senden nicht erreichbar: {}", session.error());
        co_return;
    }
    ImapSession& s = *session;
    if (!skip_sent) {
        // Flag lists are named before the co_await (see core/runtime.hpp).
        const std::vector<std::string> seen{imap_flag_name("seen")};
        auto sent = co_await special_folder(s, "sent", "Sent");
        if (!sent) {
            log::warn(kTarget, "Sent-Ordner nicht gefunden: {}", sent.error());
        } else if (auto uid = co_await imap_append(s, *sent, raw, seen); !uid) {
            log::warn(kTarget, "Sent-Kopie fehlgeschlagen: {}", uid.error());
        } else {
            // Set only after the append succeeded, so an empty sent_folder tells the caller that
            // no copy was stored by this call.
            result.sent_folder = *sent;
            result.sent_uid = *uid;
        }
    }
    if (reply_ref) {
        // Any mode other than "forward" is marked as answered.
        const std::string flag = reply_ref->mode == "forward" ? "$Forwarded" : "\\Answered";
        const std::uint32_t uid = reply_ref->uid;
        const std::vector<std::string> flags{flag};
        if (auto r = co_await imap_store_flags(s, reply_ref->folder, std::span(&uid, 1), flags, true); !r) {
            log::warn(kTarget, "Flag {} im Ordner {} fehlgeschlagen: {}", flag, reply_ref->folder, r.error());
        }
    }
    if (draft_uid) {
        std::string folder;
        if (draft_folder) {
            folder = *draft_folder;
        } else {
            // A failed listing still leads to an attempt on "Drafts", whereas the Sent branch
            // above gives up in that case.
            auto found = co_await special_folder(s, "drafts", "Drafts");
            folder = found ? *found : std::string("Drafts");
        }
        const std::uint32_t uid = *draft_uid;
        const std::vector<std::string> deleted{"\\Deleted"};
        auto flagged = co_await imap_store_flags(s, folder, std::span(&uid, 1), deleted, true);
        // Removes only the draft: never a plain EXPUNGE that could take other
        // messages marked \Deleted with it.
        Status expunged;
        // UID EXPUNGE removes only messages that carry \Deleted, so it makes sense only once the
        // flag is set. A default Status means success, which is why the code below tests flagged
        // before expunged.
        if (flagged) expunged = co_await imap_uid_expunge(s, folder, std::span(&uid, 1));
        if (!flagged) {
            log::warn(kTarget, "Entwurf im Ordner {} loeschen fehlgeschlagen: {}", folder, flagged.error());
        } else if (!expunged) {
            log::warn(kTarget, "Entwurf im Ordner {} loeschen fehlgeschlagen: {}", folder, expunged.error());
        }
    }
    (void)co_await imap_run_command(s, "LOGOUT");
}

}  // namespace

// Looks only at the start of the text, so code that passes the error up must not put anything
// before it.
bool smtp_delivery_unconfirmed(std::string_view error) { return error.starts_with(kSmtpDeliveryUnconfirmed); }

rt::Task<Result<SendResult>> send_outgoing_message(const AccountConfig& account, const MailSecrets& secrets,
                                                   const OutgoingMessage& message,
                                                   const std::optional<ReplyRef>& reply_ref,
                                                   std::optional<std::uint32_t> draft_uid,
                                                   const std::optional<std::string>& draft_folder, bool skip_sent) {
    // Preparation: nothing is sent before all of it succeeded.
    auto token = co_await sign_in_token(account, secrets);
    if (!token) co_return fail(std::move(token).error());
    auto cert = client_cert_for_account(account, secrets);
    // The addresses besides its own that the account may send from.
    const std::vector<std::string> no_aliases;
    // The empty vector has a name so that both arms are lvalues and the aliases are bound by
    // reference, not copied.
    const std::vector<std::string>& aliases = secrets.oauth ? secrets.oauth->aliases : no_aliases;
    auto built = build_mime_message(account, message, aliases);
    if (!built) co_return fail(std::move(built).error());

    std::vector<std::string> recipients;
    recipients.reserve(message.to.size() + message.cc.size() + message.bcc.size());
    // To, Cc and Bcc count alike for the envelope. Duplicates are kept: an address in both To and
    // Cc gets two RCPT TO commands.
    for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
        for (const auto& r : *list) {
            // Each recipient goes into a command line; one that is not a bare
            // address could change what the line says.
            if (!is_bare_address(r)) co_return fail("invalid recipient address: " + smtp_quote_line(r));
            recipients.push_back(r);
        }
    }

    auto config = account_tls_config(account, cert);
    if (!config) co_return fail(std::move(config).error());

    // A placeholder that both branches overwrite. Each returns on an error, so the stream holds a
    // value after the if.
    Result<TlsStream> stream = fail("");
    // The server greets once per connection: here in plain text before the upgrade, in the other
    // branch already over TLS. That is why run_dialogue begins with EHLO and not with the
    // greeting. The handshake takes over the socket, so tcp must not be used after it.
    if (account.smtp_security == Security::starttls) {
        auto tcp = co_await tcp_connect(account.smtp_host, account.smtp_port);
        if (!tcp) co_return fail(std::move(tcp).error());
        if (auto r = co_await expect(*tcp, 220, "greeting"); !r) co_return fail(std::move(r).error());
        if (auto r = co_await command(*tcp, "EHLO " + smtp_client_name(), 250, "EHLO"); !r) {
            co_return fail(std::move(r).error());
        }
        if (auto r = co_await command(*tcp, "STARTTLS", 220, "STARTTLS"); !r) co_return fail(std::move(r).error());
        stream = co_await tls_handshake(std::move(*config), account.smtp_host, std::move(*tcp));
        if (!stream) co_return fail(std::move(stream).error());
    } else {
        stream = co_await tls_connect(std::move(*config), account.smtp_host, account.smtp_port);
        if (!stream) co_return fail(std::move(stream).error());
        if (auto r = co_await expect(*stream->socket, 220, "greeting"); !r) co_return fail(std::move(r).error());
    }

    const Dialogue d{account, *token, envelope_sender(account, message, aliases), recipients, built->raw};
    if (auto r = co_await run_dialogue(*stream->socket, d); !r) co_return fail(std::move(r).error());
    stream->socket.reset();  // closes the connection
    log::debug(kTarget, "message delivered for account {}", account.id);

    SendResult result{built->message_id, std::nullopt, std::nullopt};
    // Any one of the three jobs is reason enough to sign in to IMAP. With skip_sent set and
    // neither a reply nor a draft, no IMAP session is opened.
    if (!skip_sent || reply_ref || draft_uid) {
        co_await follow_up(account, secrets, built->raw, reply_ref, draft_uid, draft_folder, skip_sent, result);
    }
    co_return result;
}

}  // namespace halvrin::mail
