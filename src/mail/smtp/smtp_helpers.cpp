/*
 * Holds the text rules of an SMTP delivery, as functions that keep no state. Input is walked by
 * UTF-8 scalar where characters matter, for quoting and address checks, and by byte where only
 * ASCII matters, for line ends and dots. smtp_dot_stuff relies on crlf_line_ends having run first,
 * and envelope_sender on is_bare_address.
 */
#include "mail/smtp/smtp_helpers.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>

namespace halvrin::mail {
namespace {

// Decodes one UTF-8 scalar at i (advancing i); an ill-formed subpart gives
// U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto d = text::decode_utf8(s, i);
    i += d.len;
    return d.cp;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
    // Soft hyphen, zero-width characters, direction marks and line separators would be invisible
    // or reorder the text in an error message, so they are shown escaped.
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
        c == 0xFEFF) {
        return false;
    }
    return true;
}

}  // namespace

std::string smtp_quote_line(std::string_view line) {
    std::string out = "\"";
    // No increment here: next_scalar moves i past the bytes it decoded.
    for (std::size_t i = 0; i < line.size();) {
        const char32_t c = next_scalar(line, i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (printable(c)) {
                text::append_utf8(out, c);
            } else {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            }
        }
    }
    out += '"';
    return out;
}

std::string smtp_client_name() { return "halvrin-dorv-app"; }

Status smtp_expect_code(std::uint16_t expected, SmtpReply reply, std::string_view label) {
    if (reply.code == expected) return {};
    std::string_view t = reply.text;
    while (!t.empty() && is_ascii_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
    return fail(fmt::format("smtp {}: expected {}, got {}", label, expected, text::trim_white_space(t)));
}

bool is_bare_address(std::string_view text) {
    if (text.find('@') == std::string_view::npos) return false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        if (text::is_white_space(c) || is_control(c) || c == ',' || c == '<' || c == '>') return false;
    }
    return true;
}

std::string_view envelope_sender(const AccountConfig& account, const OutgoingMessage& message,
                                 std::span<const std::string> aliases) {
    if (!message.from) return account.email;
    const std::string_view f = text::trim_white_space(*message.from);
    if (!is_bare_address(f)) return account.email;
    const auto same = [f](std::string_view a) {
        // Equal length is also what keeps f[i] within bounds below.
        if (a.size() != f.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(f[i])) return false;
        }
        return true;
    };
    // A match returns the message's own spelling, not the stored one, so its upper and lower case
    // survive.
    if (same(account.email)) return f;
    for (const auto& a : aliases) {
        if (same(a)) return f;
    }
    return account.email;
}

std::string crlf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 64 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            // Steps over the LF of a pair, which would otherwise count as a second break. The
            // reverse order, LF then CR, is two breaks.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string smtp_dot_stuff(std::string_view data) {
    const std::string lines = crlf_line_ends(data);
    std::string out;
    out.reserve(lines.size() + 16);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A line holding only "." would end the message early. ".a", CR LF, "." becomes "..a", CR
        // LF, ".." and the receiver removes the extra dots.
        if (lines[i] == '.' && (i == 0 || (i >= 2 && lines[i - 1] == '\n' && lines[i - 2] == '\r'))) out += '.';
        out += lines[i];
    }
    // Empty data also gets its CR LF here.
    if (!out.ends_with("\r\n")) out += "\r\n";
    return out;
}

}  // namespace halvrin::mail
