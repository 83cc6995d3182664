/*
 * Builds the bytes of an outgoing mail: a header block written by hand, followed by a part tree
 * that GMime serialises. build_mime_message_at first decodes the attachments and checks the
 * addresses, so bad input fails early, then writes the header lines into one string, then nests
 * text, alternatives and attachments from the inside out. The hand-written block has no closing
 * empty line, because GMime's output begins with the top part's own Content headers and brings
 * that line itself. Free text is stripped of line breaks before it reaches a header, and ids also
 * of white space.
 */
#include "mail/compose/mime_builder.hpp"

#include "core/crypto/base64.hpp"
#include "core/crypto/random.hpp"
#include "core/text/text.hpp"
#include "mail/smtp/smtp_helpers.hpp"
#include "mail/mime/gmime.hpp"

#include <gmime/gmime.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <mutex>

namespace halvrin::mail {
namespace {


// Strings that GMime returns come from GLib's allocator and have to go back through g_free, not
// delete; unique_ptr does not call this for null.
struct GFree {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* p) const noexcept { g_mime_format_options_free(p); }
};
using FormatOptions = std::unique_ptr<GMimeFormatOptions, FormatOptionsFree>;

FormatOptions crlf_options() {
    FormatOptions o(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(o.get(), GMIME_NEWLINE_FORMAT_DOS);
    return o;
}

bool is_bracket(char c) { return c == '<' || c == '>'; }

// Takes off any run of either bracket at both ends, so "<<a@b>" gives "a@b" and "<>" gives an
// empty view. The result points into the caller's text and lives only as long as that does.
std::string_view strip_brackets(std::string_view s) {
    while (!s.empty() && is_bracket(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_bracket(s.back())) s.remove_suffix(1);
    return s;
}

// Header text never carries a line break or NUL of its own: CR, LF and NUL
// are left out of free text before it is encoded and folded.
std::string without_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    }
    return out;
}

// The same for a message id in header position: also no white space or
// other control characters, which would end or split the id.
std::string clean_id(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // The unsigned value matters: where char is signed, bytes from 0x80 up would compare as
        // negative and be dropped, while here UTF-8 in an id is kept.
        if (b > 0x20 && b != 0x7F) out += c;
    }
    return out;
}

bool printable_ascii(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

// Structured header lines are folded here, between items (at a blank), with
// CRLF and a tab, so that no id or address is split. `line` holds the name
// and ": "; the result ends with CRLF.
std::string fold_structured(std::string_view line) {
    constexpr std::size_t kWidth = 78;
    std::string out;
    std::size_t line_len = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t sp = line.find(' ', pos + 1);
        if (sp == std::string_view::npos) sp = line.size();
        std::string_view word = line.substr(pos, sp - pos);  // begins with its blank, except the first
        // Breaks before this item when it would push the line past 78, unless it is the first
        // after the header name, which stays beside it even when too long. With 30-character items
        // after "To:", the line grows 3, 34, 65; the third item would make 96, so it moves to a
        // new line of length 1 + 30 = 31.
        if (line_len > 0 && word.size() > 1 && word.front() == ' ' && line_len + word.size() > kWidth &&
            line_len > line.find(' ') + 1) {
            out += "\r\n\t";
            word.remove_prefix(1);
            line_len = 1;
        }
        out += word;
        line_len += word.size();
        pos = sp;
    }
    out += "\r\n";
    return out;
}

// Free text (Subject) is folded by GMime, which keeps the text as it was
// once unfolded; its LF becomes CRLF here.
std::string fold_unstructured(GMimeFormatOptions* fmt, const std::string& line) {
    GString_ folded(g_mime_utils_unstructured_header_fold(nullptr, fmt, line.c_str()));
    std::string_view f = folded ? std::string_view(folded.get()) : std::string_view(line);
    std::string out;
    out.reserve(f.size() + 8);
    for (char c : f) {
        // CR is dropped and made anew from LF, so "\n" and "\r\n" both come out as a single CRLF.
        if (c == '\r') continue;
        if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
    out += "\r\n";
    return out;
}

// Gives a quoted string for short ASCII names and leaves the rest to GMime's phrase encoding,
// which gets the unquoted text. The limit of 64 counts the quotes and added backslashes, so 62
// plain characters still fit. An empty name yields a pair of quotes.
std::string display_name_text(GMimeFormatOptions* fmt, std::string_view name) {
    const std::string clean = without_breaks(name);
    std::string quoted = "\"";
    for (char c : clean) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    if (printable_ascii(clean) && quoted.size() <= 64) return quoted;
    GString_ encoded(g_mime_utils_header_encode_phrase(fmt, clean.c_str(), "utf-8"));
    return encoded ? std::string(encoded.get()) : quoted;
}

// Wraps each bare address in angle brackets: "a@x" and "b@y" become "<a@x>, <b@y>", with the blank
// that fold_structured breaks at. The first entry that is not a bare address fails the whole list,
// and an empty list gives empty text.
Result<std::string> address_list(std::string_view header, const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!is_bare_address(e)) return fail(fmt::format("invalid address in {}: {}", header, smtp_quote_line(e)));
        if (!out.empty()) out += ", ";
        out += '<';
        out += e;
        out += '>';
    }
    return out;
}

// The id for the Message-ID header and the one returned.
std::string choose_message_id(const AccountConfig& account, const OutgoingMessage& message) {
    if (message.message_id) {
        const std::string_view t = text::trim_white_space(*message.message_id);
        // Usable means bracketed, with an at sign, and unchanged by clean_id. Without that last
        // test the header, which is cleaned, could differ from the id returned to the caller.
        if (t.size() >= 3 && t.front() == '<' && t.back() == '>' && t.find('@') != std::string_view::npos &&
            clean_id(t).size() == t.size()) {
            return std::string(t);
        }
    }
    return message_id_domain(account.email);
}

// The memory stream takes a copy of the bytes, so `bytes` may be a temporary, as it is in
// set_text_content. The content has to be set before the encoding is chosen, because GMime scans
// it to find one that fits 7bit transport. For plain ASCII with short lines it reports no
// preference, which is written down as 7bit.
void set_content(GMimePart* part, std::string_view bytes) {
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
    GMimeContentEncoding best = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
    if (best == GMIME_CONTENT_ENCODING_DEFAULT) best = GMIME_CONTENT_ENCODING_7BIT;
    g_mime_part_set_content_encoding(part, best);
}

// Text goes out with CR LF line ends only (crlf_line_ends): a 7bit or 8bit
// part is written as it is, and a lone CR in it would reach the wire.
void set_text_content(GMimePart* part, std::string_view text) { set_content(part, crlf_line_ends(text)); }

GPtr<GMimeObject> make_text_part(const char* subtype, std::string_view text) {
    GPtr<GMimePart> part(g_mime_part_new_with_type("text", subtype));
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
    set_text_content(part.get(), text);
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

// Day and month names come from fixed tables because strftime would follow the process locale.
// gmtime_r converts to UTC, which is why the offset is a constant +0000.
std::string format_mail_date(std::chrono::system_clock::time_point t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The random half is there to keep apart ids made at the same clock reading. For "a@b@c" the
// domain is "b"; a clock before 1970 counts as 0.
std::string message_id_domain(std::string_view address) {
    std::string_view domain = "localhost";
    if (const auto at = address.find('@'); at != std::string_view::npos) {
        domain = address.substr(at + 1);
        if (const auto second = domain.find('@'); second != std::string_view::npos) domain = domain.substr(0, second);
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::string hex(16, '0');
    if (auto bytes = crypto::random_bytes(8); bytes && bytes->size() == 8) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < 8; ++i) {
            const auto b = static_cast<unsigned char>((*bytes)[i]);
            hex[2 * i] = kHex[b >> 4];
            hex[2 * i + 1] = kHex[b & 0x0F];
        }
    }
    return fmt::format("<{}.{}@{}>", nanos, hex, domain);
}

std::vector<std::string> strip_reference_brackets(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.emplace_back(strip_brackets(e));
    return out;
}

Result<MimeMessage> build_mime_message(const AccountConfig& account, const OutgoingMessage& message,
                                       std::span<const std::string> aliases) {
    return build_mime_message_at(account, message, std::chrono::system_clock::now(), aliases);
}

// `now` feeds only the Date header. A fresh Message-ID takes its own clock reading, so a fixed
// `now` does not fix the id.
Result<MimeMessage> build_mime_message_at(const AccountConfig& account, const OutgoingMessage& message,
                                          std::chrono::system_clock::time_point now,
                                          std::span<const std::string> aliases) {
    ensure_gmime();
    FormatOptions fmt_opts = crlf_options();
    GMimeFormatOptions* fo = fmt_opts.get();

    // Attachments first: a bad one fails the build before anything else.
    std::vector<std::string> contents;
    // Filled in attachment order: the loop that builds the parts reads contents[i] for
    // attachments[i].
    contents.reserve(message.attachments.size());
    for (const auto& a : message.attachments) {
        auto decoded = crypto::base64_decode(text::trim_white_space(a.content_base64));
        if (!decoded) return fail(fmt::format("attachment {}: invalid base64: {}", a.filename, decoded.error()));
        contents.push_back(std::move(*decoded));
    }

    const std::string message_id = choose_message_id(account, message);
    const std::string_view sender = envelope_sender(account, message, aliases);
    std::string display_name;
    // The display name belongs to the account's main address; when the mail goes out from another
    // one, the name stays empty. Lengths are compared first because g_ascii_strncasecmp looks at
    // just the given count and would take a mere prefix for a match.
    if (sender.size() == account.email.size() && g_ascii_strncasecmp(sender.data(), account.email.data(), sender.size()) == 0) {
        display_name = account.display_name.value_or("");
    }

    auto to = address_list("To", message.to);
    if (!to) return fail(std::move(to).error());
    auto cc = address_list("Cc", message.cc);
    if (!cc) return fail(std::move(cc).error());
    auto reply_to = address_list("Reply-To", message.reply_to);
    if (!reply_to) return fail(std::move(reply_to).error());

    std::string head;
    head += fold_structured(fmt::format("From: {} <{}>", display_name_text(fo, display_name), sender));
    head += fold_structured("To: " + *to);
    {
        const std::string subject = without_breaks(message.subject);
        GString_ encoded(g_mime_utils_header_encode_text(fo, subject.c_str(), "utf-8"));
        head += fold_unstructured(fo, "Subject: " + (encoded ? std::string(encoded.get()) : subject));
    }
    head += fold_structured(fmt::format("Message-ID: <{}>", clean_id(strip_brackets(message_id))));
    if (!message.cc.empty()) head += fold_structured("Cc: " + *cc);
    if (!message.reply_to.empty()) head += fold_structured("Reply-To: " + *reply_to);
    if (message.in_reply_to && !message.in_reply_to->empty()) {
        head += fold_structured(fmt::format("In-Reply-To: <{}>", clean_id(strip_brackets(*message.in_reply_to))));
    }
    if (!message.references.empty()) {
        std::string refs;
        for (const auto& r : strip_reference_brackets(message.references)) {
            if (!refs.empty()) refs += ' ';
            refs += '<' + clean_id(r) + '>';
        }
        head += fold_structured("References: " + refs);
    }
    // An unset priority compares unequal to both words, so the value is read only where it exists;
    // other text adds no header.
    if (message.priority == "high" || message.priority == "low") {
        const bool high = *message.priority == "high";
        head += high ? "X-Priority: 1 (Highest)\r\n" : "X-Priority: 5 (Lowest)\r\n";
        head += high ? "Importance: High\r\n" : "Importance: Low\r\n";
    }
    head += "Date: " + format_mail_date(now) + "\r\n";
    head += "MIME-Version: 1.0\r\n";

    // The body part: text alone, or the alternatives in their order.
    const std::optional<std::string>& html = message.html ? message.html : message.body_html;
    // The plain part is made even for empty text and goes first among the alternatives: mail
    // readers prefer the last one they can show, so html outranks it and the calendar part
    // outranks html.
    GPtr<GMimeObject> body = make_text_part("plain", message.body_text);
    if (html || message.calendar) {
        GPtr<GMimeMultipart> alt(g_mime_multipart_new_with_subtype("alternative"));
        g_mime_multipart_add(alt.get(), body.get());
        if (html) g_mime_multipart_add(alt.get(), make_text_part("html", *html).get());
        if (message.calendar) {
            GPtr<GMimePart> cal(g_mime_part_new_with_type("text", "calendar"));
            const std::string method = without_breaks(ascii_upper(text::trim_white_space(message.calendar->method)));
            g_mime_object_set_content_type_parameter(GMIME_OBJECT(cal.get()), "method", method.c_str());
            g_mime_object_set_content_type_parameter(GMIME_OBJECT(cal.get()), "charset", "utf-8");
            set_text_content(cal.get(), message.calendar->ics);
            g_mime_multipart_add(alt.get(), GMIME_OBJECT(cal.get()));
        }
        // The multipart took its own reference to the old body in g_mime_multipart_add, so
        // replacing the pointer does not free the plain part.
        body.reset(GMIME_OBJECT(alt.release()));
    }

    GPtr<GMimeObject> top = std::move(body);
    if (!message.attachments.empty()) {
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), top.get());
        for (std::size_t i = 0; i < message.attachments.size(); ++i) {
            const auto& a = message.attachments[i];
            GPtr<GMimePart> part(g_mime_part_new());
            GMimeObject* obj = GMIME_OBJECT(part.get());
            GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, without_breaks(a.mime_type).c_str()));
            // If no type comes back, the part keeps the application/octet-stream that
            // g_mime_part_new gives it.
            if (type) g_mime_object_set_content_type(obj, type.get());
            const std::string cid = a.content_id ? clean_id(strip_brackets(*a.content_id)) : std::string();
            // A content id marks a part that the html can refer to as cid:, so it is shown inline
            // and carries no file name; the other attachments are offered under their name.
            if (a.content_id && !a.content_id->empty()) {
                g_mime_object_set_disposition(obj, "inline");
                g_mime_object_append_header(obj, "Content-ID", ("<" + cid + ">").c_str(), nullptr);
            } else {
                g_mime_object_set_disposition(obj, "attachment");
                g_mime_object_set_content_disposition_parameter(obj, "filename", without_breaks(a.filename).c_str());
            }
            set_content(part.get(), contents[i]);
            g_mime_multipart_add(mixed.get(), obj);
        }
        top.reset(GMIME_OBJECT(mixed.release()));
    }

    GString_ written(g_mime_object_to_string(top.get(), fo));
    if (!written) return fail("mime build: the message could not be written");
    // The head comes first and GMime's text follows directly; an empty line put between them would
    // push the Content headers into the body.
    return MimeMessage{message_id, head + written.get()};
}

}  // namespace halvrin::mail
