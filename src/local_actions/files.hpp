// The file rules of the actions: text formats, the file-name check shared by
// saving and revealing, content limits, the save dialog's description line,
// extensions, the dialog answer as a local path, and the write that never
// follows a link or writes onto anything but a regular file.
#pragma once

#include "core/result.hpp"
#include "local_actions/desktop.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::local_actions {

inline constexpr std::size_t kMaxFileNameChars = 120;
inline constexpr std::size_t kMaxContentBytes = 1048576;

enum class TextFormat : std::uint8_t { text, markdown, csv };

// "txt", "md", "csv"
std::string_view format_extension(TextFormat format);
// "Textdatei" / "text file", "Markdown-Datei" / "Markdown file", "CSV-Tabelle" / "CSV table"
std::string_view format_label(TextFormat format, bool english);

// "txt"/"text", "md"/"markdown" or "csv" after trimming and lower-casing ASCII.
// Error: "Format nicht erlaubt: {}" with the trimmed, lower-cased text cut to 20.
Result<TextFormat> parse_text_format(std::string_view format);

// The name trimmed of Unicode white space when it is 1 to 120 characters of
// letters, numbers and " ()+,-._", neither begins nor ends with ".", holds no
// "..", and its stem is no reserved device name. Error: "ungueltiger
// Dateiname: {}" with the name as received, cut to 60 characters.
Result<std::string> check_file_name(std::string_view name);

// The checked name with the format's extension when it lacks it (compared
// without regard to ASCII case). Error: check_file_name's, or "Dateiname zu
// lang" when the result has more than 120 characters.
Result<std::string> file_name_with_extension(std::string_view name, TextFormat format);

// Error: "Inhalt groesser als 1 MiB" over 1,048,576 bytes, else "Inhalt
// enthaelt NUL-Zeichen" for a NUL byte.
Status check_content(std::string_view content);

// "{name} ({label}, {size})" with the size as "{n} Byte" below 1024 bytes,
// else KiB with one decimal, ties to even ("1.2 KiB" for 1280 bytes).
std::string describe_save_file(std::string_view name, TextFormat format, std::uint64_t size, bool english);

// The extension of the path's last component: the text after its last "."
// (none without a ".", or when the only "." is the first character).
std::optional<std::string_view> extension_of(std::string_view path);

// The path, or the path followed by "." and the format's extension when its
// own extension is another (or none, or not valid UTF-8).
std::string ensure_extension(const std::string& path, TextFormat format);

// The last component of the path, ill-formed UTF-8 replaced by U+FFFD; none
// when the path has no file name.
std::optional<std::string> file_name_lossy(std::string_view path);

// A dialog's answer as a local path: a path as it is; a file URI without a
// host (or with "localhost") decoded. Error: "path not supported".
Result<std::string> local_path_of(const PickedFile& picked);

enum class WriteMode : std::uint8_t {
    replace,     // create the file, or truncate the regular file already there
    create_new,  // create the file; anything already there is an error
};

// Writes the bytes as the whole file. Opened without following a link at the
// last component (and without blocking on a pipe), checked to be a regular
// file on the open descriptor, then truncated and written: nothing can be
// swapped in between the check and the write. Error: "not a regular file" or
// the system's text.
Status write_regular_file(const std::string& path, std::string_view bytes, WriteMode mode);

// The 14 types open_file opens, in dialog order.
inline constexpr std::array<std::string_view, 14> kOpenTypes{
    "pdf", "txt", "md", "csv", "docx", "xlsx", "pptx", "odt", "ods", "odp", "png", "jpg", "jpeg", "gif"};

// Whether the path's extension is one of kOpenTypes (ASCII case ignored).
bool is_allowed_open_type(std::string_view path);

}  // namespace halvrin::local_actions
