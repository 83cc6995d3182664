/*
 * Turns raw reply lines into an SmtpReply, frames command text for the wire and words I/O errors.
 * The reader calls smtp_take_line once per line with the same reply, so the text piles up until a
 * line reports that none follows.
 */
#include "mail/smtp/exchange.hpp"

#include "core/text/text.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace halvrin::mail {
Result<bool> smtp_take_line(std::string_view raw_line, SmtpReply& reply) {
    const std::string line = text::make_valid_utf8(raw_line);
    if (line.size() < 3) return fail("smtp: short reply " + smtp_quote_line(line));
    std::uint16_t code = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = line[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return fail("smtp: bad code " + smtp_quote_line(line));
        code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
    }
    reply.text += line;
    reply.text += '\n';
    // A hyphen in fourth place announces another line: "250-SIZE" gives true and leaves reply.code
    // alone, while "250 OK" or a bare "250" gives false and sets it to 250.
    if (line.size() > 3 && line[3] == '-') return true;
    reply.code = code;
    return false;
}

std::string smtp_command_bytes(std::string_view command) {
    std::string out;
    out.reserve(command.size() + 2);
    for (char c : command) {
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    }
    out += "\r\n";
    return out;
}

std::string smtp_io_error_text(const asio::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected end of file";
    return ec.message();
}

Status smtp_data_error(const asio::error_code& ec) {
    if (!ec) return {};
    return fail("smtp data: " + smtp_io_error_text(ec));
}

}  // namespace halvrin::mail
