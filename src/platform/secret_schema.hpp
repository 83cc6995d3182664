// The libsecret schema of the program's credential items: one item per
// (service, user), both string attributes.
#pragma once

#include <libsecret/secret.h>

namespace halvrin::platform {

// The schema the credential store reads and writes with.
const SecretSchema* credential_schema();

// A schema of the same shape under another name.
SecretSchema credential_shaped_schema(const char* name);

}  // namespace halvrin::platform
