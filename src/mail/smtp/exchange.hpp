// The SMTP line exchange: one complete (possibly multi-line) reply, one
// command line, and the outcome of writing the message data. The same code
// serves the plain TCP connection before STARTTLS and the TLS stream.
//
// Replies are read one byte at a time without read-ahead, so that after the
// 220 reply to STARTTLS every byte the server sent afterwards is still unread
// and nothing sent in plain text is taken for a TLS-protected reply.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/smtp/smtp_helpers.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvrin::mail {

// Upper bound of one reply or one write; a silent server ends the delivery.
inline constexpr std::chrono::seconds kSmtpIoTimeout{120};
// A reply line longer than this fails the read instead of growing without end.
inline constexpr std::size_t kSmtpMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kSmtpMaxReplyLines = 1000;

// Parses one read line (CR already dropped) into the reply. Gives whether it
// was a continuation line, or the error text of a short or bad line.
Result<bool> smtp_take_line(std::string_view raw_line, SmtpReply& reply);

// The command bytes on the wire: every CR, LF and NUL of the text left out,
// then CR LF.
std::string smtp_command_bytes(std::string_view command);

// "smtp data: {}" when the write failed.
Status smtp_data_error(const asio::error_code& ec);

std::string smtp_io_error_text(const asio::error_code& ec);

namespace detail {

template <class Stream>
rt::Task<Result<SmtpReply>> read_reply_untimed(Stream& stream) {
    SmtpReply reply;
    for (std::size_t lines = 0;; ++lines) {
        if (lines >= kSmtpMaxReplyLines) co_return fail(fmt::format("smtp: reply longer than {} lines", kSmtpMaxReplyLines));
        std::string line;
        for (;;) {
            char byte = 0;
            asio::error_code ec;
            co_await asio::async_read(stream, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail("smtp read: " + smtp_io_error_text(ec));
            if (byte == '\n') break;
            if (byte == '\r') continue;
            if (line.size() >= kSmtpMaxLineBytes) {
                co_return fail(fmt::format("smtp read: reply line longer than {} bytes", kSmtpMaxLineBytes));
            }
            line += byte;
        }
        auto more = smtp_take_line(line, reply);
        if (!more) co_return fail(std::move(more).error());
        if (!*more) co_return reply;
    }
}

template <class Stream>
rt::Task<Status> write_untimed(Stream& stream, std::string bytes) {
    asio::error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("smtp write: " + smtp_io_error_text(ec));
    co_return Status{};
}

}  // namespace detail

// One complete reply. Errors: "smtp read: {}" ("unexpected end of file" at
// the end of the stream, "timed out after {} s"), "smtp: short reply {}",
// "smtp: bad code {}".
template <class Stream>
rt::Task<Result<SmtpReply>> smtp_read_reply(Stream& stream, rt::Duration timeout = kSmtpIoTimeout) {
    auto r = co_await rt::with_timeout(detail::read_reply_untimed(stream), timeout);
    if (!r) {
        co_return fail(fmt::format("smtp read: timed out after {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    co_return std::move(*r);
}

// Writes the command and CR LF. Over TLS the write completes only when the
// bytes have gone to the socket, so there is nothing left to flush. Errors:
// "smtp write: {}".
template <class Stream>
rt::Task<Status> smtp_send_command(Stream& stream, std::string_view command, rt::Duration timeout = kSmtpIoTimeout) {
    auto r = co_await rt::with_timeout(detail::write_untimed(stream, smtp_command_bytes(command)), timeout);
    if (!r) {
        co_return fail(fmt::format("smtp write: timed out after {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    co_return std::move(*r);
}

}  // namespace halvrin::mail
