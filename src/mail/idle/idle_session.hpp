// The one long-lived IMAP connection of an account: logged in, the watched
// folder selected, cycles of IDLE of at most 60 seconds, the other folders
// polled between cycles, every change reported as a `mail-new` event.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/idle/change_events.hpp"
#include "mail/model/account.hpp"

#include <chrono>
#include <string>

namespace halvrin::mail {

// How long one IDLE command lasts at most, from its continuation.
inline constexpr std::chrono::seconds kIdleCycle{60};

// Runs until the stop signal is seen (success; DONE and LOGOUT are sent) or
// the session fails (an error text: "IDLE not accepted: {}", "imap idle read:
// {}", "imap connection closed during IDLE", "server closed the IDLE session
// (BYE)", "SELECT {} failed: {}", the opening's and the exchange's texts).
//
// The wait of a cycle never cancels a read of the TLS stream: one read at a
// time frames the next response, and when the stop or the deadline wins, that
// read is completed by the server's answer to DONE and its response is the
// first of the drain. The session runs on a strand of its own.
rt::Task<Status> imap_idle_session(const AccountConfig& account, const MailSecrets& secrets, EventSink sink,
                                   std::string folder, rt::StopSignal& stop);

// The cycle length used by imap_idle_session (tests shorten it).
void set_idle_cycle_for_tests(rt::Duration d);

}  // namespace halvrin::mail
