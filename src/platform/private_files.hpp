// Single files private to the user, for stores that open their files
// through a library of their own (the mail cache's SQLite databases): the
// file is made 0600 before the library opens it, so its companions (SQLite
// gives its -wal and -shm files the main file's mode) are private too.
#pragma once

#include "core/result.hpp"

#include <string>

namespace halvrin::platform {

// Creates `path` 0600 when missing and narrows an existing regular file to
// 0600. A symbolic link at `path` is refused. Error: "{path}: {reason}".
Status create_private_file(const std::string& path);

// Removes one file; a missing file is success. Error: "{path}: {reason}".
Status remove_file(const std::string& path);

}  // namespace halvrin::platform
