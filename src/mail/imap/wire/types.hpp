// Records that the IMAP session code and the response parsers share: what a
// server response looks like once read, one argument piece of a command with
// literals, and what SELECT, a flag FETCH and a body FETCH report.
#pragma once

#include "mail/model/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::mail {

// One server response as the response reader returns it. `text` is the
// response line decoded as UTF-8 (invalid sequences as U+FFFD), CR/LF at its
// end removed; when a line announces a literal, `text` continues with "\n"
// and the line read after the literal, and so on. The literal bytes are in
// `literals`, in arrival order, and never inside `text`.
struct ImapResponse {
    std::string text;
    std::vector<std::string> literals;

    bool operator==(const ImapResponse&) const = default;
};

// The kind of an untagged response: its keyword ("* LIST …", "* OK […]"), or
// the keyword after the number ("* 5 FETCH …", "* 3 EXISTS"). A command
// names the kinds it reads (a bit set of these); the others are dropped as
// they arrive.
enum class UntaggedKind : std::uint32_t {
    list = 1u << 0,
    status = 1u << 1,
    search = 1u << 2,
    capability = 1u << 3,
    fetch = 1u << 4,
    ok = 1u << 5,  // OK, NO and BAD: response codes and alerts
    exists = 1u << 6,
    expunge = 1u << 7,
    vanished = 1u << 8,
    bye = 1u << 9,
    other = 1u << 10,  // every other keyword, and lines that have none
    namespaces = 1u << 11,
};

// One argument piece of a command that may carry synchronising literals:
// `Text` goes into the command line unchanged (the caller builds it from
// checked parts), `Literal` is sent as "{n}" and, after the continuation,
// its bytes.
struct CommandPart {
    enum class Kind { Text, Literal };
    Kind kind = Kind::Text;
    std::string value;

    static CommandPart text(std::string v) { return {Kind::Text, std::move(v)}; }
    static CommandPart literal(std::string v) { return {Kind::Literal, std::move(v)}; }
    bool is_literal() const noexcept { return kind == Kind::Literal; }

    bool operator==(const CommandPart&) const = default;
};

// One flag record of an untagged FETCH response (UID, FLAGS, MODSEQ).
struct FlagUpdate {
    std::uint32_t uid = 0;
    MessageFlags flags;
    std::vector<std::string> keywords;  // other flags, server spelling and order
    std::optional<std::uint64_t> modseq;

    bool operator==(const FlagUpdate&) const = default;
};

// What the untagged responses of a SELECT (with CONDSTORE/QRESYNC) report.
struct SelectInfo {
    std::uint32_t uidvalidity = 0;
    std::uint32_t uidnext = 0;
    std::optional<std::uint64_t> highestmodseq;  // absent when not given or NOMODSEQ
    std::uint32_t exists = 0;
    std::vector<std::uint32_t> vanished;  // VANISHED (EARLIER) UIDs, ranges expanded
    std::vector<FlagUpdate> changed;      // FETCH flag records, arrival order

    bool operator==(const SelectInfo&) const = default;
};

// One raw message of a body FETCH with its flags and announced size.
struct FetchedMessage {
    std::string raw;
    MessageFlags flags;
    std::optional<std::uint32_t> size;

    bool operator==(const FetchedMessage&) const = default;
};

// One namespace of a NAMESPACE answer (RFC 2342): the prefix its mailbox
// names begin with, spelled as the server lists names (modified UTF-7), and
// its hierarchy delimiter (none for a flat namespace).
struct Namespace {
    std::string prefix;
    std::optional<std::string> delimiter;

    bool operator==(const Namespace&) const = default;
};

// The person's own namespaces, other users' and the shared ones, each in the
// server's order. All empty: the server told nothing, and every mailbox
// counts as the person's own.
struct Namespaces {
    std::vector<Namespace> personal;
    std::vector<Namespace> other_users;
    std::vector<Namespace> shared;

    bool operator==(const Namespaces&) const = default;
};

// A mailbox name with the MESSAGES and UNSEEN counts of a STATUS answer.
struct MailboxStatus {
    std::string name;
    std::uint32_t messages = 0;
    std::uint32_t unseen = 0;

    bool operator==(const MailboxStatus&) const = default;
};

}  // namespace halvrin::mail
