// The loopback redirect listener, driven over real loopback connections by
// the test playing the browser, and the query decoding it shares with the
// completion command.
#include "mail/oauth/redirect.hpp"

#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

namespace halvrin::mail {
namespace {

using namespace std::chrono_literals;

TEST(PercentDecodeQuery, DecodesPlusAndEscapesAndKeepsBrokenOnes) {
    struct Case {
        std::string in, out;
    };
    // An escape needs two hex digits; otherwise the percent sign stays and the text after it is
    // kept. Decoded bytes that are not valid UTF-8, such as FF, become the replacement character
    // U+FFFD.
    const Case cases[] = {
        {"a+b", "a b"},
        {"%2B", "+"},
        {"%2b%41", "+A"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"%\xC3\xA9", "%\xC3\xA9"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_query(c.in), c.out) << c.in;
}

TEST(ParseRedirectQuery, MatchesKeysExactlyAndLetTheLastOneWin) {
    struct Case {
        std::string query;
        std::optional<std::string> code, state;
    };
    // A key without an equals sign counts as present with an empty value, while an absent key
    // gives no value. Pairs split at the first equals sign, so state=a=b yields a=b. Values are
    // decoded but keys are compared raw, so st%61te is not state.
    const Case cases[] = {
        {"code=abc&state=S", "abc", "S"},
        {"state=S&code=a&code=b", "b", "S"},
        {"code&state=S", "", "S"},
        {"code=&state=", "", ""},
        {"Code=x&STATE=y", std::nullopt, std::nullopt},
        {"st%61te=S&code=a", "a", std::nullopt},
        {"state=a=b&&code=x+y", "x y", "a=b"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto p = parse_redirect_query(c.query);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.state, c.state);
    }
}

TEST(QueryOf, TakesThePartBetweenTheFirstAndTheNextQuestionMark) {
    // An empty query and no query are different results, and the listener depends on it: the tests
    // below have it judge /callback? but ignore a target without a question mark.
    EXPECT_EQ(query_of("/callback?state=S&code=a?x=y"), "state=S&code=a");
    EXPECT_EQ(query_of("/callback?"), "");
    EXPECT_EQ(query_of("/callback"), std::nullopt);
}

TEST(RedirectAnswer, IsTheFixedCompletionPage) {
    // The size is repeated as Content-Length in the expected answer, so a change to the page text
    // must update both numbers.
    EXPECT_EQ(redirect_completion_page().size(), 146u);
    EXPECT_EQ(redirect_completion_answer(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 146\r\nConnection: "
              "close\r\n\r\n" +
                  std::string(redirect_completion_page()));
    EXPECT_EQ(loopback_redirect_uri(4711), "http://127.0.0.1:4711/callback");
}

// ---- over real connections --------------------------------------------------

// A blocking loopback client with a receive time-out.
class Browser {
public:
    explicit Browser(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Limits each receive to five seconds, so a listener that neither answers nor closes fails
        // the test instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection is recorded, not reported, because several tests expect it once the
        // wait is over.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Browser() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test program.
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void close_now() {
        ::close(fd_);
        // Keeps the destructor from closing a descriptor number that may since have been given to
        // another socket.
        fd_ = -1;
    }
    // Everything until the listener closes the connection.
    std::string answer() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means the peer closed, a negative value an error or the time-out. Both end the
            // loop, so an empty answer means that no bytes came before either of them.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Runs on the waiting thread and reports the chosen port through the promise, which belongs to the
// constructor of Wait.
rt::Task<RedirectOutcome> bind_and_wait(std::promise<std::uint16_t>* port, std::string state,
                                        RedirectWaitSettings settings, WindowClosedWait closed) {
    auto listener = LoopbackListener::bind(co_await asio::this_coro::executor);
    if (!listener) {
        // The promise must be fulfilled on failure as well, or the constructor of Wait would block
        // forever; the bind error travels in the outcome.
        port->set_value(0);
        co_return RedirectOutcome{RedirectOutcome::Kind::error, listener.error()};
    }
    // The port has to be read before the listener is moved away, and published before the wait
    // starts, since the test needs it to connect.
    port->set_value(*listener->port());
    co_return co_await wait_oauth_callback(std::move(*listener), std::move(state), settings, std::move(closed));
}

// One wait on its own thread; the test plays the browser meanwhile.
struct Wait {
    std::uint16_t port = 0;
    // A future from std::async blocks in its destructor until the thread ends, so a test that
    // stops early still waits for the listener to finish.
    std::future<RedirectOutcome> outcome;

    explicit Wait(std::string state, RedirectWaitSettings settings = {}, WindowClosedWait closed = {}) {
        std::promise<std::uint16_t> p;
        auto f = p.get_future();
        // state, settings and closed are copied because the thread goes on after the constructor
        // has returned.
        outcome = std::async(std::launch::async, [&p, state, settings, closed] {
            return rt::Runtime::global().block_on(bind_and_wait(&p, state, settings, closed));
        });
        // Blocks until the port is known, so a constructed Wait can be connected to at once.
        port = f.get();
    }
    // May be called once per Wait, since taking the value empties the future. The ten second check
    // only records a failure; the get after it still waits for the end.
    RedirectOutcome get() {
        EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
        return outcome.get();
    }
};

// 22 characters, the length of a generated state, including the two base64url signs. The final e
// is what the percent-encoded case writes as %65.
const std::string kState = "S-t_ate0123456789abcde";

TEST(LoopbackRedirect, AnswersTheExpectedRedirectAndGivesItsCode) {
    Wait w(kState);
    Browser b(w.port);
    ASSERT_TRUE(b.connected());
    b.send(get("/callback?code=abc&state=" + kState));
    // answer() reads until the connection closes, so this also checks that nothing follows the
    // page.
    EXPECT_EQ(b.answer(), redirect_completion_answer());
    const auto out = w.get();
    EXPECT_EQ(out.kind, RedirectOutcome::Kind::code);
    EXPECT_EQ(out.text, "abc");
    // The listener is gone with the wait.
    EXPECT_FALSE(Browser(w.port).connected());
}

// Whatever the path and whatever the state, a target with a query gets the
// completion page; the outcome follows from the state and the code.
TEST(LoopbackRedirect, JudgesEachRequestWithAQueryByItsStateAndCode) {
    // Longer than the 2048 bytes that are read of a request, so whatever stands behind it is cut
    // off.
    const std::string pad(3000, 'x');
    struct Case {
        const char* name;
        std::string request;
        bool answered;                    // the completion page was sent
        RedirectOutcome::Kind kind;
        std::string text;
    };
    // The state is judged first: without a match the outcome is a mismatch even when a code is
    // present, and only then does an absent code count. An empty code is still a code. Padding
    // behind the request line changes nothing, while padding in front of the state pushes it out
    // of the bytes read and gives a mismatch.
    const Case cases[] = {
        {"code and state", get("/callback?state=" + kState + "&code=c1"), true, RedirectOutcome::Kind::code, "c1"},
        {"state percent-encoded", get("/callback?code=c2&state=" + std::string("S-t_ate0123456789abcd%65")), true,
         RedirectOutcome::Kind::code, "c2"},
        {"empty code counts", get("/callback?code=&state=" + kState), true, RedirectOutcome::Kind::code, ""},
        {"second code wins", get("/callback?code=a&code=b&state=" + kState), true, RedirectOutcome::Kind::code, "b"},
        {"second question mark ends the query", get("/callback?state=" + kState + "&code=a?x=y"), true,
         RedirectOutcome::Kind::code, "a"},
        {"plus in the code", get("/callback?code=a+b%2B&state=" + kState), true, RedirectOutcome::Kind::code, "a b+"},
        {"headers past 2048 bytes are not read", "GET /callback?code=c3&state=" + kState + " HTTP/1.1\r\nX: " + pad + "\r\n\r\n",
         true, RedirectOutcome::Kind::code, "c3"},
        {"no code", get("/callback?state=" + kState), true, RedirectOutcome::Kind::error,
         "no authorization code in redirect"},
        {"provider error instead of a code", get("/callback?error=access_denied&state=" + kState), true,
         RedirectOutcome::Kind::error, "no authorization code in redirect"},
        {"another path", get("/other?code=p1&state=" + kState), true, RedirectOutcome::Kind::code, "p1"},
        {"the root path", get("/?state=" + kState + "&code=p2"), true, RedirectOutcome::Kind::code, "p2"},
        {"below the callback path", get("/callback/more?code=p3&state=" + kState), true, RedirectOutcome::Kind::code,
         "p3"},
        {"no path before the query", get("?code=p4&state=" + kState), true, RedirectOutcome::Kind::code, "p4"},
        {"another method", "POST /x?code=p5&state=" + kState + " HTTP/1.0\r\n\r\n", true, RedirectOutcome::Kind::code,
         "p5"},
        {"state in other letter case", get("/callback?code=x&state=s-t_ate0123456789abcde"), true,
         RedirectOutcome::Kind::error, "oauth state mismatch"},
        {"state longer", get("/callback?code=x&state=" + kState + "x"), true, RedirectOutcome::Kind::error,
         "oauth state mismatch"},
        {"empty query", get("/callback?"), true, RedirectOutcome::Kind::error, "oauth state mismatch"},
        {"escaped key is not the state", get("/callback?code=x&st%61te=" + kState), true, RedirectOutcome::Kind::error,
         "oauth state mismatch"},
        {"state beyond the first 2048 bytes", get("/callback?code=x&pad=" + pad + "&state=" + kState), true,
         RedirectOutcome::Kind::error, "oauth state mismatch"},
        {"a query on a site icon", get("/favicon.ico?v=2"), true, RedirectOutcome::Kind::error, "oauth state mismatch"},
        {"wrong state on another path", get("/other?code=x&state=other"), true, RedirectOutcome::Kind::error,
         "oauth state mismatch"},
    };
    // A request left unjudged ends its wait soon instead of after minutes.
    RedirectWaitSettings settings;
    settings.timeout = 5s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A judged request ends its wait, so each case needs a new listener and port.
        Wait w(kState, settings);
        Browser b(w.port);
        ASSERT_TRUE(b.connected());
        b.send(c.request);
        const std::string answer = b.answer();
        EXPECT_EQ(answer, c.answered ? redirect_completion_answer() : std::string());
        const auto out = w.get();
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.text, c.text);
    }
}

TEST(LoopbackRedirect, LeavesOtherRequestsUnansweredAndKeepsWaiting) {
    RedirectWaitSettings settings;
    // Short enough that the silent client, which sleeps for 600 ms, outlasts the read limit and is
    // dropped before the real redirect comes.
    settings.connection_read = 300ms;
    struct Case {
        const char* name;
        std::function<void(Browser&)> act;
    };
    const Case cases[] = {
        {"site icon without a query", [](Browser& b) { b.send(get("/favicon.ico")); }},
        {"site icon below the callback path", [](Browser& b) { b.send(get("/callback/favicon.ico")); }},
        {"no target", [](Browser& b) { b.send("GET\r\n\r\n"); }},
        {"closed without sending", [](Browser& b) { b.close_now(); }},
        {"silent client", [](Browser&) { std::this_thread::sleep_for(600ms); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wait w(kState, settings);
        {
            // The inner block closes the stray connection before the real browser connects.
            Browser stray(w.port);
            ASSERT_TRUE(stray.connected());
            c.act(stray);
            // The closed client has no descriptor left to read from, and the silent one has
            // already sat out the read limit.
            if (std::string(c.name) != "closed without sending" && std::string(c.name) != "silent client") {
                EXPECT_EQ(stray.answer(), "");
            }
        }
        // A valid redirect on the same port proves that the stray request did not end the wait.
        Browser real(w.port);
        real.send(get("/callback?code=ok&state=" + kState));
        EXPECT_EQ(real.answer(), redirect_completion_answer());
        const auto out = w.get();
        EXPECT_EQ(out.kind, RedirectOutcome::Kind::code);
        EXPECT_EQ(out.text, "ok");
    }
}

TEST(LoopbackRedirect, SilentClientHeldOpenDoesNotHoldTheSignIn) {
    RedirectWaitSettings settings;
    // Well below the five second receive time-out of the test client, so the real answer arrives
    // in time even if the silent connection has to run out first.
    settings.connection_read = 200ms;
    Wait w(kState, settings);
    Browser silent(w.port);  // stays connected and says nothing
    ASSERT_TRUE(silent.connected());
    Browser real(w.port);
    real.send(get("/callback?code=ok&state=" + kState));
    EXPECT_EQ(real.answer(), redirect_completion_answer());
    EXPECT_EQ(w.get().text, "ok");
    // The silent client gets no completion page; its connection ends without a byte.
    EXPECT_EQ(silent.answer(), "");
}

TEST(LoopbackRedirect, EndsAtTheDeadlineOrWhenTheWindowCloses) {
    {
        RedirectWaitSettings settings;
        settings.timeout = 300ms;
        Wait w(kState, settings);
        // No client connects at all, so the deadline alone must end the wait.
        const auto out = w.get();
        EXPECT_EQ(out.kind, RedirectOutcome::Kind::error);
        EXPECT_EQ(out.text, "oauth login timed out");
        EXPECT_FALSE(Browser(w.port).connected());
    }
    {
        // The window closes while a silent client is being served.
        RedirectWaitSettings settings;
        // Far longer than the 300 ms after which the window closes, so the outcome can only come
        // from the window.
        settings.timeout = 10s;
        // The wait treats the end of this task as the closing of the window.
        Wait w(kState, settings, [] { return rt::sleep_for(300ms); });
        Browser silent(w.port);
        const auto out = w.get();
        EXPECT_EQ(out.kind, RedirectOutcome::Kind::closed);
        EXPECT_FALSE(Browser(w.port).connected());
    }
    {
        // A deadline that passes while a client is silent ends the wait too.
        RedirectWaitSettings settings;
        settings.timeout = 300ms;
        // Longer than the deadline, so the read limit cannot be what frees the listener from the
        // silent client.
        settings.connection_read = 10s;
        Wait w(kState, settings);
        Browser silent(w.port);
        EXPECT_EQ(w.get().text, "oauth login timed out");
    }
}

}  // namespace
}  // namespace halvrin::mail
