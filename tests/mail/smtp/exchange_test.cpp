// The SMTP line exchange over a local stream: replies, errors, commands, and
// that nothing after a reply's last line is consumed.
#include "mail/smtp/exchange.hpp"

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::mail {
namespace {

using Sock = asio::local::stream_protocol::socket;

// Both ends share the runtime's io context: the test plays the server on one end with plain
// blocking calls, while the coroutine under test runs on the other.
struct Pair {
    Sock client{rt::Runtime::global().io()};
    Sock server{rt::Runtime::global().io()};
    Pair() { asio::local::connect_pair(client, server); }
};

rt::Task<std::optional<Result<SmtpReply>>> read_reply(Sock& s) { co_return co_await smtp_read_reply(s); }
// The command is taken by value, so the coroutine frame owns the text until the write is over; the
// socket is only borrowed and must outlive the task.
rt::Task<std::optional<Status>> send_command(Sock& s, std::string c) { co_return co_await smtp_send_command(s, c); }

// The bytes are all written before the read begins, so they must fit the socket's buffer or the
// write would block with nobody reading.
Result<SmtpReply> reply_from(const std::string& bytes, bool close_after) {
    Pair p;
    asio::write(p.server, asio::buffer(bytes));
    // Shutting down the sending side gives the reader an end of file after the bytes; without it,
    // a reply with no line end would leave the read waiting.
    if (close_after) p.server.shutdown(asio::socket_base::shutdown_send);
    return *rt::Runtime::global().block_on(read_reply(p.client));
}

TEST(SmtpReadReply, Table) {
    struct Case {
        std::string bytes;
        bool close_after;
        std::uint16_t code;  // 0: an error is expected
        std::string text_or_error;
    };
    // The code comes from the last line: 250-x followed by 251 y gives 251. A line ends at LF and
    // CRs are dropped wherever they stand, so "25\r0 O\rK\n" reads as 250 OK. An error quotes just
    // the line that failed, not the good ones before it.
    const std::vector<Case> cases = {
        {"250\r\n", false, 250, "250\n"},
        {"250 OK\r\n", false, 250, "250 OK\n"},
        {"250-first\r\n250 last\r\n", false, 250, "250-first\n250 last\n"},
        {"250-x\r\n251 y\r\n", false, 251, "250-x\n251 y\n"},
        {"250-Hello\r\n250-AUTH XOAUTH2 EXTERNAL\r\n250 STARTTLS\r\n", false, 250,
         "250-Hello\n250-AUTH XOAUTH2 EXTERNAL\n250 STARTTLS\n"},
        {"25\r0 O\rK\n", false, 250, "250 OK\n"},
        {"220-a\n220 b\n", false, 220, "220-a\n220 b\n"},
        {"2\r\n", false, 0, "smtp: short reply \"2\""},
        {"\r\n", false, 0, "smtp: short reply \"\""},
        {"abc def\r\n", false, 0, "smtp: bad code \"abc def\""},
        {"2\xc3\xbc ok\r\n", false, 0, "smtp: bad code \"2ü ok\""},
        {"250-ok\r\nx\"\t\r\n", false, 0, "smtp: bad code \"x\\\"\\t\""},
        {"250 unfinished", true, 0, "smtp read: unexpected end of file"},
        {"", true, 0, "smtp read: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto r = reply_from(c.bytes, c.close_after);
        if (c.code == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.text_or_error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->code, c.code);
            EXPECT_EQ(r->text, c.text_or_error);
        }
    }
}

TEST(SmtpReadReply, LeavesWhatFollowsUnread) {
    Pair p;
    const std::string after = "\x16\x03\x01 handshake bytes";
    asio::write(p.server, asio::buffer("220 go ahead\r\n" + after));
    auto r = *rt::Runtime::global().block_on(read_reply(p.client));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 220);
    std::string rest(after.size(), '\0');
    // This read waits until every byte of the tail has arrived, so a reply reader that had taken
    // some of them would make it hang rather than fail.
    asio::read(p.client, asio::buffer(rest));
    EXPECT_EQ(rest, after);
}

TEST(SmtpSendCommand, OneLineWhateverTheText) {
    Pair p;
    // CR, LF and NUL are dropped from the text and one CRLF is added. The explicit length 16 keeps
    // the NUL and what follows it in the string.
    for (const std::string& cmd : std::vector<std::string>{"RCPT TO:<a@b\r\n.example>", std::string("MAIL FROM:<x\0@y>", 16), "QUIT"}) {
        auto s = *rt::Runtime::global().block_on(send_command(p.client, cmd));
        ASSERT_TRUE(s) << s.error();
    }
    const std::string want = "RCPT TO:<a@b.example>\r\nMAIL FROM:<x@y>\r\nQUIT\r\n";
    std::string got(want.size(), '\0');
    asio::read(p.server, asio::buffer(got));
    EXPECT_EQ(got, want);
    p.server.close();
    // Writing to a closed peer fails with the writer's text.
    Status failed;
    // The status starts as success and the loop stops at the first failed write, or after 50
    // tries.
    for (int i = 0; i < 50 && failed; ++i) failed = *rt::Runtime::global().block_on(send_command(p.client, std::string(65536, 'x')));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("smtp write: ", 0), 0u) << failed.error();
    EXPECT_EQ(smtp_data_error(asio::error::broken_pipe).error(), "smtp data: " + asio::error_code(asio::error::broken_pipe).message());
    EXPECT_TRUE(smtp_data_error(asio::error_code{}));
}

}  // namespace
}  // namespace halvrin::mail
