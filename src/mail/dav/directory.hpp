// The directory relay: one fixed GET of the organisation's user directory
// at the account's directory_url with its bearer token.
#pragma once

#include "mail/dav/relay.hpp"

namespace halvrin::mail {

inline constexpr std::string_view kDirectoryPath = "/api/directory/users";

// The URL as the parser writes it (scheme and host lower case, default port
// dropped). Errors: "directory_url ungueltig: {}", "directory_url ohne Host",
// "directory_url muss https sein" (http only with the host localhost or
// 127.0.0.1), "directory_url darf keine Zugangsdaten enthalten",
// "directory_url darf keine Query/kein Fragment haben", "directory_url muss
// auf /api/directory/users zeigen".
Result<std::string> validate_directory_url(std::string_view text);

// directory_request (account, secrets): GET with "Authorization: Bearer …"
// and "Accept: application/json"; the answer's status and body, no headers.
// Errors, in order: "Konto hat keine directory_url", validate_directory_url's
// texts, the token source's text, "Organisationsverzeichnis braucht ein
// OAuth-Token", build_relay_client's texts, "Verzeichnis-Abruf
// fehlgeschlagen: {}", "Verzeichnis-Antwort lesen: {}".
rt::Task<Result<DavResponse>> directory_request(AccountConfig account, std::optional<MailSecrets> secrets,
                                                RelayDeps deps);

}  // namespace halvrin::mail
