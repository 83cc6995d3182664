#include "mail/idle/idle_session.hpp"

#include "core/log.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/session.hpp"

#include <asio/strand.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <random>

namespace halvrin::mail {
namespace {

constexpr std::string_view kImapTarget = "halvrin_desktop_lib::mail::imap";

std::atomic<rt::Duration::rep> cycle_ticks{std::chrono::duration_cast<rt::Duration>(kIdleCycle).count()};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first line of a response without the blanks at its end (the framing
// has removed its line end already).
std::string_view status_line(const ImapResponse& r) {
    std::string_view line = r.text;
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

// The one read of the IDLE wait: one whole response. It is started once and
// always runs to its end; the wait only stops looking at it. The framer
// belongs to it while it runs.
struct ResponseRead {
    bool running = false;
    bool done = false;
    ResponseFramer framer;
    Result<void, std::string> fed{};
    rt::Notifier finished;
};

rt::Task<void> run_response_read(ImapReader& reader, std::shared_ptr<ResponseRead> r) {
    auto fed = co_await imap_frame_response(reader, r->framer, /*timed=*/false);
    r->fed = std::move(fed);
    r->done = true;
    r->running = false;
    r->finished.notify_all();
}

rt::Task<void> sleep_until(std::chrono::steady_clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

enum class Wake { response, stop, deadline };

class Session {
public:
    Session(ImapSession s, MailEventTarget target, rt::StopSignal& stop)
        : s_(std::move(s)), target_(std::move(target)), stop_(stop) {}

    // SELECT and the first snapshot (whose failure leaves no snapshot).
    rt::Task<Status> open(const std::string& folder) {
        if (auto sel = co_await imap_select(s_, folder); !sel) co_return sel;
        if (auto polled = co_await imap_poll_folders(s_, target_.folder, target_)) snapshot_ = std::move(*polled);
        co_return Status{};
    }
    rt::Task<Status> run();
    rt::Task<void> close();

private:
    void start_read(asio::any_io_executor ex) {
        if (read_->running || read_->done) return;
        read_->framer = ResponseFramer();
        read_->fed = {};
        read_->running = true;
        asio::co_spawn(ex, run_response_read(s_.reader, read_), asio::detached);
    }
    // The finished read's response, its failure worded by `closed` (the end
    // of the stream) and `prefix` (everything else).
    Result<ImapResponse> take_read(std::string_view prefix, const std::string& closed) {
        read_->done = false;
        ResponseFramer& framer = read_->framer;
        if (!read_->fed) return fail(std::string(prefix) + std::move(read_->fed).error());
        switch (framer.state()) {
        case ResponseFramer::State::complete:
            return framer.take();
        case ResponseFramer::State::failed:
            return fail(std::string(prefix) + framer.failure());
        default:
            return fail(closed);
        }
    }
    // Waits for the running read to finish, at most the session's I/O time.
    rt::Task<bool> finish_read() {
        while (read_->running) {
            const auto gen = read_->finished.generation();
            if (!read_->running) break;
            if (!co_await rt::with_timeout(read_->finished.wait_past(gen), s_.io_timeout)) co_return false;
        }
        co_return true;
    }
    rt::Task<Wake> wait_step(std::chrono::steady_clock::time_point deadline);
    rt::Task<Status> cycle(bool& stopped);
    void emit_change(const ImapResponse& r) {
        if (auto change = read_idle_change(r)) emit_mail_change(target_, change->first, change->second);
    }

    ImapSession s_;
    MailEventTarget target_;
    rt::StopSignal& stop_;
    std::optional<std::string> snapshot_;
    std::shared_ptr<ResponseRead> read_ = std::make_shared<ResponseRead>();
    std::minstd_rand rng_{std::random_device{}()};
};

rt::Task<Wake> Session::wait_step(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    start_read(co_await asio::this_coro::executor);
    for (;;) {
        const auto gen = read_->finished.generation();
        // Every ready branch has its chance: the first one looked at is drawn.
        const int first = static_cast<int>(rng_() % 3);
        for (int i = 0; i < 3; ++i) {
            switch ((first + i) % 3) {
            case 0:
                if (read_->done) co_return Wake::response;
                break;
            case 1:
                if (stop_.stopped()) co_return Wake::stop;
                break;
            default:
                if (std::chrono::steady_clock::now() >= deadline) co_return Wake::deadline;
                break;
            }
        }
        // Nothing ready: wait for any of the three. Only the waits are
        // cancelled here, never the read.
        co_await (read_->finished.wait_past(gen) || stop_.wait() || sleep_until(deadline));
    }
}

rt::Task<Status> Session::cycle(bool& stopped) {
    const std::string tag = imap_next_tag(s_);
    if (auto sent = co_await imap_send_line(s_, tag + " IDLE"); !sent) co_return sent;
    const std::string tag_prefix = tag + " ";
    // One cycle reads at most as many responses as a command may: a server
    // that floods it ends the session instead of flooding the pages with
    // events.
    std::size_t responses_read = 0;
    const auto too_many = [&responses_read]() { return ++responses_read > kMaxUntaggedResponses; };
    const std::string too_many_text = imap_too_many_untagged(kMaxUntaggedResponses);
    {
        CommandClock clock(s_);
        for (;;) {
            auto r = co_await imap_read_response(s_);
            if (!r) co_return fail(std::move(r).error());
            const std::string_view line = status_line(*r);
            if (!line.empty() && line[0] == '+') break;
            if (starts_with(line, tag_prefix)) {
                co_return fail("IDLE not accepted: " + std::string(line.substr(tag_prefix.size())));
            }
            if (too_many()) co_return fail("imap read: " + too_many_text);
            emit_change(*r);
        }
    }

    const auto deadline = std::chrono::steady_clock::now() +
                          rt::Duration(cycle_ticks.load(std::memory_order_relaxed));
    stopped = false;
    for (bool waiting = true; waiting;) {
        switch (co_await wait_step(deadline)) {
        case Wake::response: {
            auto r = take_read("imap idle read: ", "imap connection closed during IDLE");
            if (!r) co_return fail(std::move(r).error());
            if (too_many()) co_return fail("imap idle read: " + too_many_text);
            if (auto change = read_idle_change(*r)) {
                emit_mail_change(target_, change->first, change->second);
            } else if (starts_with(status_line(*r), "* BYE")) {
                co_return fail("server closed the IDLE session (BYE)");
            }
            break;
        }
        case Wake::stop:
            stopped = true;
            waiting = false;
            break;
        case Wake::deadline:
            waiting = false;
            break;
        }
    }

    if (auto sent = co_await imap_send_line(s_, "DONE"); !sent) co_return sent;

    // Drain up to the tagged answer, under a command's bound. A read still
    // running belongs to the answer to DONE: its response comes first.
    CommandClock clock(s_);
    std::optional<ImapResponse> first;
    if (read_->running || read_->done) {
        if (!co_await finish_read()) {
            co_return fail(fmt::format("imap read: timed out after {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(s_.io_timeout).count()));
        }
        const bool in_literal = read_->framer.in_literal();
        auto r = take_read(in_literal ? "imap literal read: " : "imap read: ",
                           in_literal ? "imap literal read: end of stream" : imap_closed_error(s_));
        if (!r) co_return fail(std::move(r).error());
        first = std::move(*r);
    }
    for (;;) {
        ImapResponse r;
        if (first) {
            r = std::move(*first);
            first.reset();
        } else {
            auto read = co_await imap_read_response(s_);
            if (!read) co_return fail(std::move(read).error());
            r = std::move(*read);
        }
        const std::string_view line = status_line(r);
        if (starts_with(line, tag_prefix)) break;
        if (too_many()) co_return fail("imap read: " + too_many_text);
        imap_note_bye(s_, line);
        emit_change(r);
    }
    co_return Status{};
}

rt::Task<Status> Session::run() {
    for (;;) {
        if (stop_.stopped()) co_return Status{};
        bool stopped = false;
        if (auto r = co_await cycle(stopped); !r) co_return r;
        if (stopped) co_return Status{};
        auto polled = co_await imap_poll_folders(s_, target_.folder, target_);
        if (!polled) {
            log::debug(kImapTarget, "IDLE folder poll: {}", polled.error());
            continue;
        }
        if (snapshot_ && *snapshot_ != *polled) emit_mail_change(target_, MailChangeKind::folders, 0);
        snapshot_ = std::move(*polled);
    }
}

rt::Task<void> Session::close() {
    if (read_->running) {
        // Only after a failure: the connection is of no further use, so the
        // read is ended by closing it, and no LOGOUT can follow.
        s_.close();
        (void)co_await finish_read();
        co_return;
    }
    (void)co_await imap_run_command(s_, "LOGOUT", keep_untagged());
    s_.close();
}

rt::Task<Status> session_on_strand(const AccountConfig& account, const MailSecrets& secrets, EventSink sink,
                                   std::string folder, rt::StopSignal& stop) {
    auto opened = co_await imap_connect_account(account, secrets);
    if (!opened) co_return fail(std::move(opened).error());
    MailEventTarget target{std::move(sink), account.id, folder};
    if (target.sink) {
        MailChangeEvent ready{account.id, "ready", folder, {}, 0, std::nullopt};
        (void)target.sink(kMailNewEvent, serialize_mail_change_event(ready));
    }
    Session session(std::move(*opened), target, stop);
    Status result = co_await session.open(folder);
    if (result) result = co_await session.run();
    co_await session.close();
    co_return result;
}

}  // namespace

void set_idle_cycle_for_tests(rt::Duration d) { cycle_ticks.store(d.count(), std::memory_order_relaxed); }

rt::Task<Status> imap_idle_session(const AccountConfig& account, const MailSecrets& secrets, EventSink sink,
                                   std::string folder, rt::StopSignal& stop) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, session_on_strand(account, secrets, std::move(sink), std::move(folder), stop),
                                      asio::use_awaitable);
}

}  // namespace halvrin::mail
