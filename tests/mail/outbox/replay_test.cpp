// The replay's own decisions that need no server: which failures stop a run
// for a sign-in, and the JSON forms of its results.
#include "mail/outbox/apply.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail::outbox {
namespace {

// A failure is judged by its text together with whether the session had signed in. "Authors"
// contains "auth", so without the flag a refused move could pass for a sign-in failure and stop
// the whole queue instead of failing one item.
TEST(StepClass, SignInWordsCountOnlyWhileSigningIn) {
    struct Case {
        const char* text;
        bool signed_in;
        FailureClass want;
    };
    const Case cases[] = {
        // Opening the session: the table as it stands.
        {"IMAP XOAUTH2 auth failed: NO [AUTHENTICATIONFAILED] Authentication failed.", false, FailureClass::auth},
        {"no stored OAuth token; please log in", false, FailureClass::auth},
        {"tcp connect 127.0.0.1:1: Connection refused", false, FailureClass::offline},
        // A refusal after the sign-in that quotes such a word: the item fails.
        {"UID MOVE failed: NO [TRYCREATE] Mailbox doesn't exist: Authors", true, FailureClass::permanent},
        {"SELECT Autoren failed: NO not authorised", true, FailureClass::permanent},
        // Transport texts stay offline wherever they arise.
        {"imap read: connection reset by peer (auth)", true, FailureClass::offline},
        {"UID STORE failed: NO nope", true, FailureClass::permanent},
    };
    for (const auto& c : cases) EXPECT_EQ(step_class({c.text, c.signed_in}), c.want) << c.text;
}

// Here the text alone must tell how far a send got: the SMTP AUTH step and missing tokens give
// false, while later SMTP steps and faults in the message itself give true.
TEST(SendFailedAfterSignIn, OnlyTheSmtpSignInAndEarlierKeepTheirClass) {
    struct Case {
        const char* text;
        bool after;
    };
    const Case cases[] = {
        {"smtp AUTH XOAUTH2: expected 235, got 535 5.7.8 auth failed", false},
        {"OAuth2 auth requires an access token", false},
        {"no stored OAuth token; please log in", false},
        {"smtp RCPT TO: expected 250, got 550 5.1.1 <author@example.org> unknown", true},
        {"smtp MAIL FROM: expected 250, got 553 not authorised to send as", true},
        {"invalid recipient address: author@", true},
        {"invalid address in To: author", true},
        {"attachment auth.pdf: invalid base64: bad", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send_failed_after_sign_in(c.text), c.after) << c.text;
        // The answer is fed on as the signed-in flag. The RCPT TO refusal quotes "author@", yet
        // true makes it permanent; the 535 answer gives false and stays auth.
        EXPECT_EQ(step_class({c.text, send_failed_after_sign_in(c.text)}),
                  c.after ? FailureClass::permanent : FailureClass::auth)
            << c.text;
    }
}

TEST(ReplayJson, FlushAndApplyResults) {
    std::string out;
    // Four different counts make a swapped pair of fields visible in the JSON.
    serialize_flush_result(FlushResult{std::nullopt, std::nullopt, 1, 2, 3, 4}, out);
    EXPECT_EQ(out, R"({"done":1,"failed":2,"pending":3,"failedTotal":4,"stopped":null})");
    out.clear();
    FlushResult stopped;
    // A stop for a class other than auth, here permanent, is reported as "offline".
    outbox_stop_reason(stopped, FailureClass::permanent, "x");
    EXPECT_EQ(stopped.stopped, "offline");
    // A second call replaces both the reason and its message.
    outbox_stop_reason(stopped, FailureClass::auth, "please log in");
    EXPECT_EQ(stopped.stopped, "auth");
    EXPECT_EQ(stopped.stop_message, "please log in");
    serialize_flush_result(stopped, out);
    // The message set above does not appear in the JSON, which carries only the reason.
    EXPECT_EQ(out, R"({"done":0,"failed":0,"pending":0,"failedTotal":0,"stopped":"auth"})");
    out.clear();
    ApplyResult a;
    a.queued = true;
    a.affected = 2;
    a.outbox = {2, 1};
    serialize_apply_result(a, out);
    // Fields left unset are still written: the UID list as [], the optional ones as null.
    EXPECT_EQ(out,
              R"({"queued":true,"affected":2,"newUids":[],"messageId":null,"sentUid":null,"sentFolder":null,)"
              R"("outbox":{"pending":2,"failed":1}})");
}

}  // namespace
}  // namespace halvrin::mail::outbox
