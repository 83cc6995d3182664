#include "mail/smtp/smtp_helpers.hpp"

#include <fmt/format.h>

namespace halvrin::mail {
namespace {

// Decodes one UTF-8 scalar at i (advancing i); invalid bytes give U+FFFD and
// advance by one.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return c;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
        c == 0xFEFF) {
        return false;
    }
    return true;
}

}  // namespace

std::string smtp_quote_line(std::string_view line) {
    std::string out = "\"";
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
                append_utf8(out, c);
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
    return fail(fmt::format("smtp {}: expected {}, got {}", label, expected, trim_unicode_space(t)));
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        if (!is_white_space(next_scalar(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

bool is_bare_address(std::string_view text) {
    if (text.find('@') == std::string_view::npos) return false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        if (is_white_space(c) || is_control(c) || c == ',' || c == '<' || c == '>') return false;
    }
    return true;
}

std::string_view envelope_sender(const AccountConfig& account, const OutgoingMessage& message,
                                 std::span<const std::string> aliases) {
    if (!message.from) return account.email;
    const std::string_view f = trim_unicode_space(*message.from);
    if (!is_bare_address(f)) return account.email;
    const auto same = [f](std::string_view a) {
        if (a.size() != f.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(f[i])) return false;
        }
        return true;
    };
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
        if (lines[i] == '.' && (i == 0 || (i >= 2 && lines[i - 1] == '\n' && lines[i - 2] == '\r'))) out += '.';
        out += lines[i];
    }
    if (!out.ends_with("\r\n")) out += "\r\n";
    return out;
}

}  // namespace halvrin::mail
