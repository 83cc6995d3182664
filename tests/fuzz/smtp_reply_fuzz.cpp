// libFuzzer target over the SMTP exchange: the replies a server sends, read
// through the real reply reader from an in-memory stream, the single reply
// lines, and the bytes the client sends after DATA for a message a page
// composed.
//
// The first input byte picks the area; the rest is the data. Besides "no
// crash, no sanitizer report" the target checks the reply's form, that the
// reader never takes a byte beyond a reply's last line (what comes after
// STARTTLS's 220 must stay unread), and that the message data carries only
// CRLF line ends and no line that ends the data early.

#include "fuzz_check.hpp"

#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "mail/compose/mime_builder.hpp"
#include "mail/smtp/smtp_helpers.hpp"
#include "mail/model/outgoing.hpp"
#include "mail/smtp/exchange.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace halvrin;
using namespace halvrin::mail;

namespace {

// A byte stream over the server's data, with what the client writes kept.
// Completions are posted, as a socket's are.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;
    MemoryStream(executor_type ex, std::string_view data) : ex_(std::move(ex)), data_(data) {}

    executor_type get_executor() const { return ex_; }
    std::size_t consumed() const { return pos_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::size_t n = asio::buffer_copy(b, asio::buffer(data_.substr(pos_)));
                pos_ += n;
                const asio::error_code ec = n == 0 && asio::buffer_size(b) != 0 ? asio::error::eof : asio::error_code();
                auto ex = asio::get_associated_executor(handler, ex_);
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::size_t n = asio::buffer_size(b);
                written_.resize(written_.size() + n);
                asio::buffer_copy(asio::buffer(written_.data() + written_.size() - n, n), b);
                auto ex = asio::get_associated_executor(handler, ex_);
                asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(asio::error_code(), n); });
            },
            token, buffers);
    }

private:
    executor_type ex_;
    std::string_view data_;
    std::size_t pos_ = 0;
    std::string written_;
};

asio::io_context& io() {
    static auto* context = new asio::io_context(1);
    return *context;
}

// A reply as its reader documents it: full lines, each with its code, all
// but the last continued with "-", the last one's code as the reply's.
void check_reply(const SmtpReply& reply) {
    HALVRIN_FUZZ_CHECK(text::is_valid_utf8(reply.text) && reply.text.ends_with('\n'));
    auto lines = fuzz::lines_of(reply.text);
    lines.pop_back();  // after the last LF
    HALVRIN_FUZZ_CHECK(!lines.empty() && lines.size() <= kSmtpMaxReplyLines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        HALVRIN_FUZZ_CHECK(line.size() >= 3 && line.find('\r') == std::string_view::npos);
        for (std::size_t d = 0; d < 3; ++d) HALVRIN_FUZZ_CHECK(line[d] >= '0' && line[d] <= '9');
        const bool continued = line.size() > 3 && line[3] == '-';
        HALVRIN_FUZZ_CHECK(continued == (i + 1 < lines.size()));
    }
    const std::string_view last = lines.back();
    HALVRIN_FUZZ_CHECK(reply.code == (last[0] - '0') * 100 + (last[1] - '0') * 10 + (last[2] - '0'));
    const auto expected = smtp_expect_code(reply.code, reply, "EHLO");
    HALVRIN_FUZZ_CHECK(expected.ok());
    const auto refused = smtp_expect_code(reply.code == 250 ? 354 : 250, reply, "EHLO");
    HALVRIN_FUZZ_CHECK(!refused.ok() && text::is_valid_utf8(refused.error()));
}

rt::Task<void> read_replies(MemoryStream& stream, std::string_view data) {
    for (;;) {
        auto reply = co_await smtp_read_reply(stream);
        if (!reply) {
            HALVRIN_FUZZ_CHECK(text::is_valid_utf8(reply.error()));
            co_return;
        }
        check_reply(*reply);
        // Nothing after the reply's last line was taken.
        HALVRIN_FUZZ_CHECK(stream.consumed() > 0 && data[stream.consumed() - 1] == '\n');
    }
}

void fuzz_replies(std::string_view data) {
    MemoryStream stream(io().get_executor(), data);
    asio::co_spawn(io(), read_replies(stream, data), asio::detached);
    io().restart();
    io().run();
}

void fuzz_lines(std::string_view data) {
    SmtpReply reply;
    for (auto line : fuzz::lines_of(data)) {
        (void)smtp_take_line(line, reply);
        const std::string quoted = smtp_quote_line(line);
        HALVRIN_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
        for (unsigned char c : quoted) HALVRIN_FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    const std::string command = smtp_command_bytes(data);
    HALVRIN_FUZZ_CHECK(command.ends_with("\r\n"));
    HALVRIN_FUZZ_CHECK(command.find_first_of(std::string_view("\r\n\0", 3)) == command.size() - 2);
}

// The data of a message as it goes on the wire after DATA: every line ends
// in CRLF, and no line is a lone "." that would end the data before its end.
void check_wire_data(std::string_view wire) {
    HALVRIN_FUZZ_CHECK(wire.ends_with("\r\n"));
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\r') HALVRIN_FUZZ_CHECK(i + 1 < wire.size() && wire[i + 1] == '\n');
        if (wire[i] == '\n') HALVRIN_FUZZ_CHECK(i > 0 && wire[i - 1] == '\r');
    }
    HALVRIN_FUZZ_CHECK(!wire.starts_with(".\r\n") && wire.find("\r\n.\r\n") == std::string_view::npos);
}

void fuzz_message_data(std::string_view json_text) {
    auto message = json::read_whole_text(json_text, read_outgoing_message);
    if (!message) return;
    AccountConfig account;
    account.id = "acc";
    account.email = "anna@example.org";
    const std::string aliases[] = {"info@example.org"};
    auto built = build_mime_message_at(account, *message, std::chrono::system_clock::time_point(), aliases);
    if (!built) return;
    check_wire_data(smtp_dot_stuff(built->raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    switch (bytes[0] % 3) {
        case 0: fuzz_replies(data); break;
        case 1: fuzz_lines(data); break;
        default: fuzz_message_data(data); break;
    }
    return 0;
}
