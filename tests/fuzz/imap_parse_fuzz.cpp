// libFuzzer target over everything that reads what an IMAP server sends:
// the response framing (over a socket through a real session, and in memory
// in pieces), the commands that turn answers into records (folder list and
// poll, SELECT, header listing, message fetch, copy, move, expunge, append,
// capabilities), the FETCH reader and the text rules below them (tokens, UID
// sets, mailbox names, flags, search criteria); and the PEM an account brings
// for its TLS connections.
//
// The first input byte picks the area; the rest is the data. For the session
// areas the data is everything the server sends: a TLS server on one end of
// a socket pair writes it and closes, the client runs the command on the
// other end exactly as the program does. Besides "no crash, no sanitizer
// report" a few properties are checked.

#include "fuzz_check.hpp"

#include "core/runtime.hpp"
#include "mail/idle/change_events.hpp"
#include "mail/imap/auth.hpp"
#include "mail/imap/changes.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/folders.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/wire/fetch.hpp"
#include "mail/imap/wire/framing.hpp"
#include "mail/imap/wire/flags.hpp"
#include "mail/mime/message.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/namespaces.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/search_criteria.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "core/text/text.hpp"
#include "mail/tls/pem.hpp"
#include "mail/tls/tls_config.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace halvrin;
using namespace halvrin::mail;
using halvrin::fuzz::lines_of;

namespace {

// --- the server end: a TLS pair over a socket pair ----------------------------

// Both ends agree on a pre-shared key: no certificate, no public-key
// operation, so a connection per input stays cheap.
constexpr unsigned char kPsk[16] = {'h', 'a', 'l', 'v', 'r', 'i', 'n', '-', 'f', 'u', 'z', 'z', '-', 'p', 's', 'k'};

unsigned client_psk(SSL*, const char*, char* identity, unsigned max_identity, unsigned char* psk, unsigned max_psk) {
    if (max_identity < 2 || max_psk < sizeof kPsk) return 0;
    std::strcpy(identity, "f");
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}

unsigned server_psk(SSL*, const char*, unsigned char* psk, unsigned max_psk) {
    if (max_psk < sizeof kPsk) return 0;
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}

asio::ssl::context psk_context(asio::ssl::context::method method, bool server) {
    asio::ssl::context ctx(method);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(native, "PSK-AES128-GCM-SHA256");
    if (server) SSL_CTX_set_psk_server_callback(native, server_psk);
    else SSL_CTX_set_psk_client_callback(native, client_psk);
    return ctx;
}

using ServerSocket = asio::ssl::stream<asio::ip::tcp::socket>;

struct Wire {
    asio::io_context io;
    asio::ssl::context server_ctx = psk_context(asio::ssl::context::tls_server, true);
    TlsConfig client_config = std::make_shared<TlsClientConfig>(psk_context(asio::ssl::context::tls_client, false));
};

Wire& wire() {
    static Wire* w = new Wire;
    return *w;
}

// Reads and drops whatever the client sends until it goes away.
rt::Task<void> drain(std::shared_ptr<ServerSocket> s) {
    std::vector<char> buf(16384);
    for (;;) {
        asio::error_code ec;
        co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

rt::Task<void> serve(std::shared_ptr<ServerSocket> s, std::string_view bytes) {
    asio::error_code ec;
    co_await s->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, drain(s), asio::detached);
    co_await asio::async_write(*s, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    // The end of the data: the connection ends without a TLS close, as a
    // dropped connection does.
    s->next_layer().shutdown(asio::socket_base::shutdown_send, ec);
}

template <class Flow>
rt::Task<void> client(std::unique_ptr<TlsSocket> socket, Flow flow) {
    asio::error_code ec;
    co_await socket->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    HALVRIN_FUZZ_CHECK(!ec);
    ImapSession session(TlsStream{wire().client_config, std::move(socket)});
    co_await flow(session);
    session.close();
}

// Runs `flow` (a coroutine taking the session) against a server that sends
// `bytes` and then ends the connection.
template <class Flow>
void run_session(std::string_view bytes, Flow flow) {
    Wire& w = wire();
    int fds[2];
    HALVRIN_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    asio::ip::tcp::socket client_end(w.io), server_end(w.io);
    client_end.assign(asio::ip::tcp::v4(), fds[0]);
    server_end.assign(asio::ip::tcp::v4(), fds[1]);
    auto server = std::make_shared<ServerSocket>(std::move(server_end), w.server_ctx);
    auto socket = std::make_unique<TlsSocket>(std::move(client_end), w.client_config->context);
    asio::co_spawn(w.io, serve(server, bytes), asio::detached);
    asio::co_spawn(w.io, client(std::move(socket), std::move(flow)), asio::detached);
    w.io.restart();
    w.io.run();
}

// --- properties of what the reader and the parsers give ------------------------

bool valid(const std::string& s) { return text::is_valid_utf8(s); }

// A response as the reader documents it: valid UTF-8 text, one "\n" per
// literal, literals within the reader's bound.
void check_response(const ImapResponse& r) {
    HALVRIN_FUZZ_CHECK(valid(r.text));
    HALVRIN_FUZZ_CHECK(static_cast<std::size_t>(std::count(r.text.begin(), r.text.end(), '\n')) == r.literals.size());
    for (const auto& l : r.literals) HALVRIN_FUZZ_CHECK(l.size() <= kMaxImapLiteralBytes);
}

void check_folder(const Folder& f) {
    HALVRIN_FUZZ_CHECK(valid(f.name));
    HALVRIN_FUZZ_CHECK(special_use_rank(f.special_use) <= 8);
}

void check_header(const MessageHeader& h) {
    HALVRIN_FUZZ_CHECK(valid(h.subject));
    for (const auto& a : h.to) HALVRIN_FUZZ_CHECK(valid(a));
    for (const auto& a : h.cc) HALVRIN_FUZZ_CHECK(valid(a));
    for (const auto& k : h.keywords) HALVRIN_FUZZ_CHECK(valid(k));
}

// Every reader of single responses, as the commands apply them.
void parse_all(const ImapResponse& r) {
    check_response(r);
    if (auto f = parse_list_response(r.text)) {
        (void)is_selectable_folder(*f);
        check_folder(*f);
    }
    if (auto f = parse_list_response(r)) check_folder(*f);
    (void)parse_status_response(r.text);
    (void)parse_status_response(r);
    (void)parse_capability_response(r.text);
    if (const auto ns = parse_namespace_response(r)) {
        HALVRIN_FUZZ_CHECK(ns->personal.size() <= kMaxNamespacesPerKind && ns->other_users.size() <= kMaxNamespacesPerKind &&
                           ns->shared.size() <= kMaxNamespacesPerKind);
        (void)namespace_of(r.text, *ns);
    }
    (void)parse_namespace_response(r.text);
    (void)parse_search_response(r.text);
    HALVRIN_FUZZ_CHECK(parse_copyuid(r.text).size() <= kMaxUidSetSize);
    (void)parse_appenduid(r.text);
    (void)parse_fetch_flags(r.text);
    (void)parse_fetch_flags(r);
    (void)read_idle_change(r);
    if (const auto fetch = read_fetch(r)) {
        // Section data lies in the response: in its text, or exactly one of
        // its literals.
        for (const FetchSection& section : fetch->sections) {
            if (!section.literal) continue;
            HALVRIN_FUZZ_CHECK(*section.literal < r.literals.size() && section.data &&
                               section.data->data() == r.literals[*section.literal].data());
        }
        const auto header = parse_fetch_headers(*fetch);
        HALVRIN_FUZZ_CHECK(header.has_value() == fetch->uid.has_value());
        if (header) check_header(*header);
    }
}

// The framing over bytes in memory, offered `piece` bytes at a time, up to
// the first response that does not come out whole.
std::vector<ImapResponse> frame_in_memory(std::string_view data, std::size_t piece) {
    std::vector<ImapResponse> out;
    for (;;) {
        ResponseFramer framer;
        while (!data.empty() && framer.state() == ResponseFramer::State::more) {
            const std::size_t took = framer.feed(data.substr(0, piece));
            HALVRIN_FUZZ_CHECK(took <= std::min(piece, data.size()));
            data.remove_prefix(took);
            if (took == 0) break;
        }
        if (framer.state() == ResponseFramer::State::more) framer.end_of_stream();
        if (framer.state() != ResponseFramer::State::complete) return out;
        out.push_back(framer.take());
    }
}

// --- areas over a session ---------------------------------------------------------

// The waiting reader, one response after the other, and the tagged read
// (which takes whole responses from its buffer without waiting) over the
// same bytes: the untagged responses of the second are those of the first.
void fuzz_reader(std::string_view data) {
    std::vector<ImapResponse> one_by_one;
    run_session(data, [&](ImapSession& s) -> rt::Task<void> {
        for (;;) {
            auto r = co_await imap_read_response(s);
            if (!r) co_return;
            parse_all(*r);
            one_by_one.push_back(std::move(*r));
        }
    });
    // The session frames what the socket hands it as the framing does in
    // memory, whatever the pieces.
    const std::size_t piece = data.empty() ? 1 : 1 + static_cast<unsigned char>(data.back()) % 23;
    const auto in_memory = frame_in_memory(data, data.size());
    HALVRIN_FUZZ_CHECK(frame_in_memory(data, piece) == in_memory);
    HALVRIN_FUZZ_CHECK(in_memory.size() >= one_by_one.size());
    HALVRIN_FUZZ_CHECK(std::equal(one_by_one.begin(), one_by_one.end(), in_memory.begin()));
    std::vector<ImapResponse> tagged;
    run_session(data, [&](ImapSession& s) -> rt::Task<void> {
        // A tag no server line carries: everything is read until the end.
        (void)co_await imap_read_until_tagged_each(s, "\x01", [&](ImapResponse&& u) { tagged.push_back(std::move(u)); });
    });
    std::erase_if(one_by_one, [](const ImapResponse& r) { return !r.text.starts_with("* "); });
    HALVRIN_FUZZ_CHECK(tagged.size() <= one_by_one.size());
    HALVRIN_FUZZ_CHECK(std::equal(tagged.begin(), tagged.end(), one_by_one.begin()));
}

void fuzz_command(std::string_view data) {
    run_session(data, [](ImapSession& s) -> rt::Task<void> {
        auto r = co_await imap_run_command(s, "NOOP");
        if (!r) co_return;
        HALVRIN_FUZZ_CHECK(valid(r->status));
        for (const auto& u : r->untagged) parse_all(u);
        (void)imap_search_collect(r->untagged);
        (void)imap_fetch_flags_collect(r->untagged);
        const SelectInfo info = parse_select_response(std::span<const ImapResponse>(r->untagged));
        HALVRIN_FUZZ_CHECK(info.vanished.size() <= kMaxUidSetSize);
    });
}

void fuzz_list_folders(std::string_view data) {
    run_session(data, [](ImapSession& s) -> rt::Task<void> {
        auto folders = co_await imap_list_folders(s);
        if (!folders) co_return;
        for (const auto& f : *folders) check_folder(f);
        HALVRIN_FUZZ_CHECK(std::is_sorted(folders->begin(), folders->end(), compare_folders));
    });
}

void fuzz_poll_folders(std::string_view data) {
    run_session(data, [](ImapSession& s) -> rt::Task<void> {
        std::vector<std::string> payloads;
        const MailEventTarget target{[&](std::string_view, const std::string& payload) {
                                         payloads.push_back(payload);
                                         return Status{};
                                     },
                                     "account", "INBOX"};
        auto snapshot = co_await imap_poll_folders(s, "INBOX", target);
        if (snapshot) HALVRIN_FUZZ_CHECK(valid(*snapshot));
        for (const auto& p : payloads) HALVRIN_FUZZ_CHECK(nlohmann::json::accept(p));
    });
}

void fuzz_select(std::string_view data, bool qresync) {
    run_session(data, [qresync](ImapSession& s) -> rt::Task<void> {
        s.qresync_enabled = qresync;
        auto info = co_await imap_select_condstore(s, "Entwürfe", KnownMailboxState{77, 90000});
        if (info) HALVRIN_FUZZ_CHECK(info->vanished.size() <= kMaxUidSetSize);
    });
}

void fuzz_fetch_headers(std::string_view data) {
    run_session(data, [](ImapSession& s) -> rt::Task<void> {
        const std::vector<std::uint32_t> uids = {1, 2, 3, 42, 7, 4294967295u};
        auto headers = co_await imap_fetch_headers(s, uids);
        if (!headers) co_return;
        for (const auto& h : *headers) check_header(h);
    });
}

void fuzz_fetch_message(std::string_view data) {
    run_session(data, [](ImapSession& s) -> rt::Task<void> {
        auto body = co_await imap_fetch_message(s, "INBOX", 42);
        if (!body) co_return;
        HALVRIN_FUZZ_CHECK(valid(body->subject) && valid(body->text));
    });
}

void fuzz_changes(std::string_view data, unsigned which) {
    run_session(data, [which](ImapSession& s) -> rt::Task<void> {
        const std::vector<std::uint32_t> uids = {4, 5, 6, 9};
        switch (which % 5) {
            case 0: (void)co_await imap_copy(s, "INBOX", uids, "Archiv"); break;
            case 1: (void)co_await imap_move(s, "INBOX", uids, "Papierkorb"); break;
            case 2: (void)co_await imap_uid_expunge(s, "INBOX", uids); break;
            case 3: (void)co_await imap_append(s, "Entwürfe", "Subject: x\r\n\r\nbody\r\n", {"seen", "draft"}); break;
            default: (void)co_await imap_store_flags(s, "INBOX", uids, {"flagged", "$Label1"}, true); break;
        }
    });
}

void fuzz_auth(std::string_view data) {
    run_session(data, [](ImapSession& s) -> rt::Task<void> {
        auto greeting = co_await imap_read_response(s);
        if (!greeting) co_return;
        auto idle = co_await imap_capability(s, "IDLE");
        if (!idle) co_return;
        if (s.capabilities) {
            for (const auto& c : *s.capabilities) HALVRIN_FUZZ_CHECK(valid(c));
        }
        (void)co_await imap_authenticate(s, "XOAUTH2", xoauth2_response("a@example.org", "token"));
    });
}

// --- areas without a session -----------------------------------------------------

// PEM a page hands over with an account: the server's CA, or the client's
// certificate and key, up to the TLS configuration built from them.
void fuzz_pem(std::string_view data) {
    if (auto sections = read_pem_sections(data)) {
        for (const auto& section : *sections) HALVRIN_FUZZ_CHECK(!section.label.empty());
    }
    const auto split = data.find("\n\n\n");
    const std::string first(data.substr(0, split));
    const std::string second(split == std::string_view::npos ? data : data.substr(split + 3));
    if (auto config = build_tls_config(first, std::nullopt)) HALVRIN_FUZZ_CHECK(!(*config)->has_client_cert);
    if (auto config = build_tls_config(std::nullopt, ClientCertPem{first, second}))
        HALVRIN_FUZZ_CHECK((*config)->has_client_cert);
}

void fuzz_tokens(std::string_view data) {
    const std::string text = text::make_valid_utf8(data);
    (void)split_imap_tokens(text);
    (void)literal_length(text);
    (void)trim_white_space(data);
    (void)split_white_space(data);
    (void)read_idle_change(ImapResponse{std::string(data), {}});
    std::vector<std::string> texts;
    for (const auto line : lines_of(data)) texts.push_back(text::make_valid_utf8(line));
    const SelectInfo info = parse_select_response(texts);
    HALVRIN_FUZZ_CHECK(info.vanished.size() <= kMaxUidSetSize);
}

void fuzz_uid_sets(std::string_view data) {
    const auto uids = parse_uid_set(data);
    HALVRIN_FUZZ_CHECK(uids.size() <= kMaxUidSetSize);
    const std::string set = format_uid_set(uids);
    HALVRIN_FUZZ_CHECK(set.find_first_not_of("0123456789:,") == std::string::npos);
    auto sorted = uids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    HALVRIN_FUZZ_CHECK(parse_uid_set(set) == sorted || sorted.size() > kMaxUidRangeSpan);
    // Batches name every UID once, in order, each set within its bound.
    std::vector<std::uint32_t> batched;
    for (const auto& b : uid_batches(uids, 64)) {
        HALVRIN_FUZZ_CHECK(b.set.size() <= 64 || b.set.find(',') == std::string::npos);
        batched.insert(batched.end(), b.uids.begin(), b.uids.end());
    }
    HALVRIN_FUZZ_CHECK(batched == sorted);
}

void fuzz_names(std::string_view data) {
    const std::string name = text::make_valid_utf8(data);
    const std::string encoded = mutf7_encode(name);
    HALVRIN_FUZZ_CHECK(std::all_of(encoded.begin(), encoded.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
    HALVRIN_FUZZ_CHECK(mutf7_decode(encoded) == name);
    (void)mutf7_decode(data);
    if (auto quoted = imap_quote(data); quoted.ok())
        HALVRIN_FUZZ_CHECK(quoted->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    const std::string flag = imap_flag_name(data);
    if (is_valid_flag_name(flag))
        HALVRIN_FUZZ_CHECK(flag.find_first_of(std::string_view(" \r\n\0", 4)) == std::string::npos);
    (void)parse_flags(data);
}

void fuzz_search(std::string_view data) {
    const auto parts = lines_of(data);
    const auto field = [&](std::size_t i) -> std::optional<std::string> {
        if (i >= parts.size()) return std::nullopt;
        return std::string(parts[i]);
    };
    SearchQuery q;
    q.text = field(0);
    q.from = field(1);
    q.to = field(2);
    q.subject = field(3);
    q.since = field(4);
    q.before = field(5);
    if (parts.size() > 6) q.unseen = parts[6].size() % 2 == 0;
    for (std::size_t i = 7; i < parts.size(); ++i) q.message_ids.emplace_back(parts[i]);
    const auto criteria = build_search_criteria(q);
    HALVRIN_FUZZ_CHECK(!criteria.empty());
    for (const SearchCriterion& c : criteria) {
        if (!c.is_literal()) HALVRIN_FUZZ_CHECK(c.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        else HALVRIN_FUZZ_CHECK(c.value.find('\0') == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const unsigned pick = bytes[0];
    switch (pick % 14) {
        case 0: fuzz_tokens(data); break;
        case 1: fuzz_reader(data); break;
        case 2: fuzz_command(data); break;
        case 3: fuzz_uid_sets(data); break;
        case 4: fuzz_names(data); break;
        case 5: fuzz_search(data); break;
        case 6: fuzz_list_folders(data); break;
        case 7: fuzz_poll_folders(data); break;
        case 8: fuzz_select(data, pick / 14 % 2 == 1); break;
        case 9: fuzz_fetch_headers(data); break;
        case 10: fuzz_fetch_message(data); break;
        case 11: fuzz_changes(data, pick / 14); break;
        case 12: fuzz_auth(data); break;
        default: fuzz_pem(data); break;
    }
    return 0;
}
