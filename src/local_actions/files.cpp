/*
 * Checks names, formats, content and paths for the local actions and does the write to disk. A
 * suggested name passes check_file_name before it gains an extension; a dialog's answer becomes a
 * path in local_path_of, and write_regular_file puts bytes there. Names must be well-formed UTF-8,
 * while paths stay raw bytes and are repaired only for display. The functions share no state, and
 * refusals come back as Result or Status values.
 */
#include "local_actions/files.hpp"

#include "core/hosts/hosts.hpp"
#include "core/text/text.hpp"
#include "core/url/percent.hpp"
#include "core/url/url.hpp"
#include "local_actions/config.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvrin::local_actions {
namespace {

// Changes only the bytes A to Z, so multi-byte UTF-8 sequences pass through untouched and the
// result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Letters and numbers of every script, and the eight punctuation characters.
bool allowed_name_char(UChar32 c) {
    // U8_NEXT reports an ill-formed sequence as a negative value, so this test is what refuses
    // invalid UTF-8.
    if (c < 0) return false;
    // The range test must precede the cast: U+2028 cut to one byte is 0x28 and would pass as "(".
    if (c < 0x80 && std::string_view(" ()+,-._").find(static_cast<char>(c)) != std::string_view::npos) return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The stem ends at the first dot, so "con.tar.gz" is judged as "con". Trimming it also catches
// "nul .txt". "com1" to "com9" are reserved, "com0" and "com10" are not.
bool is_reserved_stem(std::string_view name) {
    const std::string stem = ascii_lower(name.substr(0, name.find('.')));
    const std::string_view s = hosts::trim_white_space(stem);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
    return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9';
}

// Number of characters, or none when the text is not valid UTF-8 or holds a
// character outside the allowed set.
std::optional<std::size_t> count_allowed_chars(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::size_t count = 0;
    // U8_NEXT moves i past the whole sequence, so the loop has no step of its own. Empty text
    // gives 0, not none, and the caller has to refuse it.
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (!allowed_name_char(c)) return std::nullopt;
        ++count;
    }
    return count;
}

std::size_t count_chars(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        // Continuation bytes have the form 10xxxxxx and are skipped: "ä.md" is 5 bytes but counts
        // as 4.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string system_text(int err) { return std::system_category().message(err); }

}  // namespace

std::string_view format_extension(TextFormat format) {
    switch (format) {
        case TextFormat::markdown: return "md";
        case TextFormat::csv: return "csv";
        case TextFormat::text: break;
    }
    // Reached for text and for a value outside the enum, so there is an extension in either case.
    return "txt";
}

std::string_view format_label(TextFormat format, bool english) {
    switch (format) {
        case TextFormat::markdown: return english ? "Markdown file" : "Markdown-Datei";
        case TextFormat::csv: return english ? "CSV table" : "CSV-Tabelle";
        case TextFormat::text: break;
    }
    return english ? "text file" : "Textdatei";
}

Result<TextFormat> parse_text_format(std::string_view format) {
    const std::string f = ascii_lower(hosts::trim_white_space(format));
    if (f == "txt" || f == "text") return TextFormat::text;
    if (f == "md" || f == "markdown") return TextFormat::markdown;
    if (f == "csv") return TextFormat::csv;
    return fail(fmt::format("Format nicht erlaubt: {}", truncate_with_ellipsis(f, 20)));
}

Result<std::string> check_file_name(std::string_view name) {
    const std::string_view t = hosts::trim_white_space(name);
    const auto chars = count_allowed_chars(t);
    // The count comes first because front() and back() need a non-empty view. The allowed set has
    // no "/" or "\", so an accepted name is a single path component.
    const bool ok = chars && *chars >= 1 && *chars <= kMaxFileNameChars && t.front() != '.' && t.back() != '.' &&
                    t.find("..") == std::string_view::npos && !is_reserved_stem(t);
    if (!ok) return fail(fmt::format("ungueltiger Dateiname: {}", truncate_with_ellipsis(name, 60)));
    return std::string(t);
}

Result<std::string> file_name_with_extension(std::string_view name, TextFormat format) {
    auto checked = check_file_name(name);
    if (!checked) return checked;
    std::string t = std::move(checked).value();
    const std::size_t dot = t.rfind('.');
    // Only the last extension counts, and another one is kept: "a.txt" as markdown becomes
    // "a.txt.md", while "Report.MD" stays as it is.
    const bool has_it = dot != std::string::npos && equals_ignoring_ascii_case(std::string_view(t).substr(dot + 1),
                                                                               format_extension(format));
    if (!has_it) t = fmt::format("{}.{}", t, format_extension(format));
    // Checked names are valid UTF-8, so counting lead bytes counts characters.
    if (count_chars(t) > kMaxFileNameChars) return fail("Dateiname zu lang");
    return t;
}

Status check_content(std::string_view content) {
    // The limit itself is allowed: exactly 1,048,576 bytes pass.
    if (content.size() > kMaxContentBytes) return fail("Inhalt groesser als 1 MiB");
    if (content.find('\0') != std::string_view::npos) return fail("Inhalt enthaelt NUL-Zeichen");
    return {};
}

std::string describe_save_file(std::string_view name, TextFormat format, std::uint64_t size, bool english) {
    std::string size_text;
    if (size < 1024) {
        size_text = fmt::format("{} Byte", size);
    } else {
        // Tenths of a KiB, rounded half to even on the exact quotient.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(size) * 10;
        // The product is 128 bits wide because ten times a large 64-bit size would overflow; the
        // quotient fits 64 bits again.
        auto tenths = static_cast<std::uint64_t>(scaled / 1024);
        const auto rest = static_cast<std::uint64_t>(scaled % 1024);
        // 1280 bytes give 12 tenths and rest 512, a tie on an even digit, so "1.2 KiB". 1792 bytes
        // give 17 and rest 512, a tie on an odd digit, so "1.8 KiB".
        if (rest * 2 > 1024 || (rest * 2 == 1024 && tenths % 2 == 1)) ++tenths;
        // KiB is the largest unit, so 1,048,575 bytes round up to "1024.0 KiB".
        size_text = fmt::format("{}.{} KiB", tenths / 10, tenths % 10);
    }
    return fmt::format("{} ({}, {})", name, format_label(format, english), size_text);
}

std::optional<std::string_view> extension_of(std::string_view path) {
    // Without a "/" rfind gives npos, and adding 1 wraps to 0, which takes the whole path. Cutting
    // to the last component first keeps a dot in a folder name from counting.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // The view points into the caller's path and must not outlive it. A name ending in "." has an
    // empty extension, not none.
    return name.substr(dot + 1);
}

std::string ensure_extension(const std::string& path, TextFormat format) {
    const auto ext = extension_of(path);
    // A path with a different extension is extended, not rewritten: "notes.txt" for csv becomes
    // "notes.txt.csv".
    if (ext && text::is_valid_utf8(*ext) && equals_ignoring_ascii_case(*ext, format_extension(format))) return path;
    return fmt::format("{}.{}", path, format_extension(format));
}

std::optional<std::string> file_name_lossy(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now, so "/a/b//" gives "b". A lone "/" is kept by the loop and
    // leaves an empty name here.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return text::make_valid_utf8(name);
}

Result<std::string> local_path_of(const PickedFile& picked) {
    constexpr std::string_view kNotSupported = "path not supported";
    std::string path;
    if (!picked.is_uri) {
        // A plain path is not decoded, so a "%20" in it is part of the file's real name.
        path = picked.text;
    } else {
        auto u = url::Url::parse(picked.text);
        // A file URI with another host names a file on another machine.
        if (!u || u->scheme() != "file" || !u->host() || !u->host()->text.empty() || u->has_opaque_path()) {
            return fail(std::string(kNotSupported));
        }
        path = url::percent_decode(u->path());
    }
    // Tested after decoding, because "%00" turns into a NUL only then, and a NUL would end the
    // path early in the C calls that take it.
    if (path.empty() || path.find('\0') != std::string::npos) return fail(std::string(kNotSupported));
    return path;
}

Status write_regular_file(const std::string& path, std::string_view bytes, WriteMode mode) {
    // O_TRUNC is left out on purpose: the file must not lose its content before fstat has shown
    // what it is. O_NONBLOCK makes opening a pipe without a reader fail at once instead of
    // hanging.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    if (mode == WriteMode::create_new) flags |= O_EXCL;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return fail(system_text(errno));
    // The message is built from errno before this runs, so the close cannot overwrite the error
    // being reported.
    auto failed = [fd](std::string text) -> Status {
        ::close(fd);
        return fail(std::move(text));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(system_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    // Only a pipe could have blocked the open; a regular file is written normally.
    const int fl = ::fcntl(fd, F_GETFL);
    // Clears just the one flag and keeps the others the descriptor has.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return failed(system_text(errno));
    // From here the old content is gone; if a later write fails, the file keeps the bytes written
    // so far.
    if (::ftruncate(fd, 0) != 0) return failed(system_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered, so each round continues at done. An
        // interrupted call wrote nothing and is repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(system_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a write error only at close, so its result counts. This path uses
    // fail, not failed, which would close the descriptor twice.
    if (::close(fd) != 0) return fail(system_text(errno));
    return {};
}

bool is_allowed_open_type(std::string_view path) {
    // Only the last extension decides: "a.PDF" is allowed, "a.pdf.exe" is not.
    const auto ext = extension_of(path);
    if (!ext || !text::is_valid_utf8(*ext)) return false;
    const std::string lower = ascii_lower(*ext);
    return std::find(kOpenTypes.begin(), kOpenTypes.end(), lower) != kOpenTypes.end();
}

}  // namespace halvrin::local_actions
