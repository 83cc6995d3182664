// Dovecot with its submission service, relaying every message it accepts to
// an SMTP sink of the test: the send routine's SMTP login and delivery meet a
// real server, and the test reads what arrived. One pair per test program,
// started on first use.
#pragma once

#include "support/dovecot.hpp"
#include "support/smtp_sink.hpp"

namespace halvrin::test {

inline SmtpSink& submission_sink() {
    static SmtpSink s;
    return s;
}

inline Dovecot& submission_dovecot() {
    static Dovecot d([] {
        DovecotOptions o;
        o.submission = true;
        o.relay_port = submission_sink().port();
        return o;
    }());
    return d;
}

}  // namespace halvrin::test
