#include "mail/mime/message.hpp"

#include "mail/imap/wire/fetch.hpp"
#include "mail/mime/header_values.hpp"
#include "mail/mime/html_text.hpp"
#include "mail/mime/parts.hpp"
#include "mail/mime/gmime.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "core/text/text.hpp"

#include <gmime/gmime.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <vector>

namespace halvrin::mail {

namespace {


std::string valid(const char* text) { return text ? text::make_valid_utf8(text) : std::string(); }

// Every object of a parsed message in the order GMime writes them: an object,
// then what it holds (an attached message and its parts included).
template <class F>
void for_each_object(GMimeObject* root, F&& f) {
    std::vector<GMimeObject*> stack{root};
    while (!stack.empty()) {
        GMimeObject* o = stack.back();
        stack.pop_back();
        if (!o) continue;
        f(o);
        if (GMIME_IS_MESSAGE(o)) {
            stack.push_back(g_mime_message_get_mime_part(GMIME_MESSAGE(o)));
        } else if (GMIME_IS_MESSAGE_PART(o)) {
            stack.push_back(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(o))));
        } else if (GMIME_IS_MULTIPART(o)) {
            GMimeMultipart* mp = GMIME_MULTIPART(o);
            for (int i = g_mime_multipart_get_count(mp); i-- > 0;) stack.push_back(g_mime_multipart_get_part(mp, i));
        }
    }
}

// --- Address fields GMime may not parse ------------------------------------------
//
// GMime's message object parses these address fields while the message is
// read, for the message itself and for every attached message in it, so an
// unbounded one must be taken out of GMime's sight before parsing. Which
// lines are header lines is known only after parsing, so every line of the
// message that begins such a field is looked at (one linear pass); a field
// beyond header_value::address_value_bounded has its colons replaced in the
// copy GMime reads. Once parsed, the copy gets the original bytes back (the
// parts' contents are read from it later), and the fields' own texts are
// taken from the original where they are used.

constexpr std::array<std::string_view, 6> kParsedAddressFields = {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"};
constexpr char kColonStandIn = '_';

// A field kept from GMime: where its name begins, and its value as written
// (from after the colon to the end of its last line, line break excluded).
struct GuardedField {
    std::size_t offset = 0;
    std::string_view value;
};
using GuardedFields = std::vector<GuardedField>;

bool is_parsed_address_field(std::string_view name) {
    name = name.substr(0, name.find_last_not_of(" \t") + 1);  // GMime reads "To :" as To
    return std::any_of(kParsedAddressFields.begin(), kParsedAddressFields.end(),
                       [name](std::string_view f) { return ascii_iequals(name, f); });
}

GuardedFields fields_to_guard(std::string_view raw) {
    GuardedFields out;
    const auto line_end = [raw](std::size_t from) {
        const auto lf = raw.find('\n', from);
        return lf == std::string_view::npos ? raw.size() : lf;
    };
    for (std::size_t pos = 0; pos < raw.size();) {
        std::size_t end = line_end(pos);
        const std::string_view line = raw.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t' &&
            is_parsed_address_field(line.substr(0, colon))) {
            // Folded lines (beginning with a blank or a tab) belong to the field.
            while (end + 1 < raw.size() && (raw[end + 1] == ' ' || raw[end + 1] == '\t')) end = line_end(end + 1);
            const std::string_view value = raw.substr(pos + colon + 1, end - pos - colon - 1);
            if (!header_value::address_value_bounded(value)) out.push_back({pos, value});
        }
        pos = end + 1;
    }
    return out;
}

std::string without_colons(std::string_view value) {
    std::string out(value);
    std::replace(out.begin(), out.end(), ':', kColonStandIn);
    return out;
}

// The guarded field a header was read from (GMime keeps where each header
// began); the fields are in message order.
const GuardedField* guarded_field(const GuardedFields& fields, GMimeHeader* h) {
    const gint64 offset = g_mime_header_get_offset(h);
    if (offset < 0) return nullptr;
    const auto it = std::lower_bound(fields.begin(), fields.end(), static_cast<std::size_t>(offset),
                                     [](const GuardedField& f, std::size_t o) { return f.offset < o; });
    return it != fields.end() && it->offset == static_cast<std::size_t>(offset) ? &*it : nullptr;
}

// The guarded fields travel with every attached message of the parse, whose
// bytes are written out again (decoded_contents).
constexpr const char* kGuardKey = "halvrin-guarded-fields";

void attach_guard(GMimeObject* object, const std::shared_ptr<const GuardedFields>& fields) {
    g_object_set_data_full(G_OBJECT(object), kGuardKey, new std::shared_ptr<const GuardedFields>(fields),
                           [](gpointer p) { delete static_cast<std::shared_ptr<const GuardedFields>*>(p); });
}

const GuardedFields* guard_of(GMimeObject* object) {
    auto* p = static_cast<std::shared_ptr<const GuardedFields>*>(g_object_get_data(G_OBJECT(object), kGuardKey));
    return p ? p->get() : nullptr;
}

// GMime writes a header as its raw name, ":" and its raw value, with LF line
// ends. In the written form of an attached message the guarded fields get
// their own text back, each found in writing order.
std::string lf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

std::string restore_guarded(const std::string& written, GMimeObject* message, const GuardedFields& fields) {
    std::string out;
    std::size_t pos = 0;
    for_each_object(message, [&](GMimeObject* o) {
        GMimeHeaderList* list = g_mime_object_get_header_list(o);
        const int count = list ? g_mime_header_list_get_count(list) : 0;
        for (int i = 0; i < count; ++i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            const GuardedField* f = guarded_field(fields, h);
            const char* name = g_mime_header_get_raw_name(h);
            const char* value = g_mime_header_get_raw_value(h);
            if (!f || !name || !value) continue;
            // What GMime read is the field with its colons replaced, and its line end.
            const std::string_view read(value);
            const std::string_view line_end = read.substr(std::min(f->value.size(), read.size()));
            if (!read.starts_with(without_colons(f->value)) || line_end.find_first_not_of("\r\n") != std::string_view::npos)
                continue;
            const std::string prefix = std::string(name) + ":";
            const std::string as_written = lf_line_ends(read);
            const auto at = written.find(prefix + as_written, pos);
            if (at == std::string::npos) continue;
            out.append(written, pos, at + prefix.size() - pos);
            out += lf_line_ends(std::string(f->value) + std::string(line_end));
            pos = at + prefix.size() + as_written.size();
        }
    });
    out.append(written, pos);
    return out;
}

// A parsed message; the parser is made anew for every parse.
struct ParsedMessage {
    GPtr<GMimeMessage> message;
    std::shared_ptr<const GuardedFields> guarded;  // empty unless some field was guarded

    // The value text of a header as written.
    std::string value_of(GMimeHeader* h) const {
        if (guarded)
            if (const GuardedField* f = guarded_field(*guarded, h)) return std::string(f->value);
        const char* v = g_mime_header_get_raw_value(h);
        return v ? std::string(v) : std::string();
    }
};

ParsedMessage parse_mime(std::string_view raw) {
    ensure_gmime();
    ParsedMessage out;
    auto guarded = std::make_shared<GuardedFields>(fields_to_guard(raw));
    std::string copy;
    if (!guarded->empty()) {
        copy.assign(raw);
        for (const auto& f : *guarded) {
            const auto begin = copy.begin() + static_cast<std::ptrdiff_t>(f.value.data() - raw.data());
            std::replace(begin, begin + static_cast<std::ptrdiff_t>(f.value.size()), ':', kColonStandIn);
        }
    }
    const std::string_view read = guarded->empty() ? raw : std::string_view(copy);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(read.data(), read.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    out.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    if (guarded->empty() || !out.message) return out;
    // The parts read their contents from the stream's buffer later on.
    GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    if (buffer && buffer->len == raw.size()) std::memcpy(buffer->data, raw.data(), raw.size());
    out.guarded = std::move(guarded);
    for_each_object(GMIME_OBJECT(out.message.get()), [&](GMimeObject* o) {
        if (GMIME_IS_MESSAGE_PART(o)) attach_guard(o, out.guarded);
    });
    return out;
}

std::string stream_bytes(GMimeStream* stream) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// --- Headers of one part -----------------------------------------------------

// The value of the last header of that name (ASCII case-insensitive), if any.
GMimeHeader* last_header(GMimeObject* object, std::string_view name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list) return nullptr;
    GMimeHeader* found = nullptr;
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* n = g_mime_header_get_name(h);
        if (n && ascii_iequals(n, name)) found = h;
    }
    return found;
}

// A parameter by its exact name.
const char* exact_param(GMimeParamList* params, std::string_view name) {
    if (!params) return nullptr;
    const int count = g_mime_param_list_length(params);
    for (int i = 0; i < count; ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
        const char* n = g_mime_param_get_name(p);
        if (n && name == n) return g_mime_param_get_value(p);
    }
    return nullptr;
}

bool has_content_type(GMimeObject* part) { return last_header(part, "Content-Type") != nullptr; }

const char* content_type_param(GMimeObject* part, std::string_view name) {
    if (!has_content_type(part)) return nullptr;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    return ct ? exact_param(g_mime_content_type_get_parameters(ct), name) : nullptr;
}

const char* disposition_param(GMimeObject* part, std::string_view name) {
    GMimeContentDisposition* cd = g_mime_object_get_content_disposition(part);
    return cd ? exact_param(g_mime_content_disposition_get_parameters(cd), name) : nullptr;
}

std::optional<std::string> disposition_kind(GMimeObject* part) {
    GMimeContentDisposition* cd = g_mime_object_get_content_disposition(part);
    if (!cd) return std::nullopt;
    const char* kind = g_mime_content_disposition_get_disposition(cd);
    return kind ? std::optional<std::string>(kind) : std::nullopt;
}

bool type_is(GMimeObject* part, std::string_view type, std::string_view subtype) {
    if (!has_content_type(part)) return false;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    const char* t = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* s = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    return t && s && ascii_iequals(t, type) && ascii_iequals(s, subtype);
}

// Content-ID with every "<" and ">" removed from both ends.
std::optional<std::string> content_id_of(GMimeObject* part) {
    GMimeHeader* h = last_header(part, "Content-ID");
    if (!h) return std::nullopt;
    std::string_view v = g_mime_header_get_value(h) ? g_mime_header_get_value(h) : "";
    while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
    return text::make_valid_utf8(v);
}

// --- Contents of one part ----------------------------------------------------

// Transfer-decoded bytes; an attached message as its raw bytes; nothing for a
// multipart container.
std::optional<std::string> decoded_contents(GMimeObject* part) {
    if (GMIME_IS_PART(part)) {
        GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
        if (!wrapper) return std::string();
        GPtr<GMimeStream> out(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(wrapper, out.get());
        return stream_bytes(out.get());
    }
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!inner) return std::string();
        GPtr<GMimeStream> out(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
        if (const GuardedFields* fields = guard_of(part))
            return restore_guarded(stream_bytes(out.get()), GMIME_OBJECT(inner), *fields);
        return stream_bytes(out.get());
    }
    return std::nullopt;
}

bool is_utf8_name(std::string_view charset) {
    const std::string lower = ascii_lower(charset);
    return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii";
}

// Converts bytes from a charset to UTF-8; nothing when the charset is unknown.
std::optional<std::string> convert_to_utf8(const std::string& bytes, const char* charset) {
    GMimeFilter* filter = g_mime_filter_charset_new(charset, "UTF-8");
    if (!filter) return std::nullopt;
    GPtr<GMimeFilter> owned(filter);
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    {
        GPtr<GMimeStream> filtered(g_mime_stream_filter_new(out.get()));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
        g_mime_stream_write(filtered.get(), bytes.data(), bytes.size());
        g_mime_stream_flush(filtered.get());
    }
    return text::make_valid_utf8(stream_bytes(out.get()));
}

// The contents as text: decoded and converted from the declared charset;
// without a usable charset only bytes that are valid UTF-8 count as text.
std::optional<std::string> text_contents(GMimeObject* part) {
    if (!GMIME_IS_PART(part)) return std::nullopt;
    auto bytes = decoded_contents(part);
    if (!bytes) return std::nullopt;
    const char* charset = content_type_param(part, "charset");
    if (!charset) {
        GMimeContentType* ct = g_mime_object_get_content_type(part);
        charset = ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
    }
    if (charset && *charset && !is_utf8_name(charset))
        if (auto converted = convert_to_utf8(*bytes, charset)) return converted;
    if (text::is_valid_utf8(*bytes)) return bytes;
    return std::nullopt;
}

// Text in no declared charset: as it is when valid UTF-8, else read as
// Windows-1252, so that a body is never lost.
std::string undeclared_text(const std::string& bytes) {
    if (text::is_valid_utf8(bytes)) return bytes;
    if (auto converted = convert_to_utf8(bytes, "windows-1252")) return std::move(*converted);
    return text::make_valid_utf8(bytes);
}

// Text for display: as text_contents; declared UTF-8 with bad bytes has them
// replaced; undeclared 8-bit bytes are read as Windows-1252.
std::string display_text(GMimeObject* part) {
    if (auto text = text_contents(part)) return std::move(*text);
    const auto bytes = decoded_contents(part).value_or(std::string());
    // Declared UTF-8 with a few bad bytes: keep the rest as it is.
    if (const char* charset = content_type_param(part, "charset"); charset && is_utf8_name(charset))
        return text::make_valid_utf8(bytes);
    return undeclared_text(bytes);
}

// A multipart that could not be split (no boundary parameter, or a boundary
// that never appears) holds all of its content before and after where the
// boundaries would be; that content is shown as text.
bool is_unsplit_multipart(GMimeObject* part) {
    return GMIME_IS_MULTIPART(part) && g_mime_multipart_get_count(GMIME_MULTIPART(part)) == 0;
}

std::string unsplit_text(GMimeObject* part) {
    GMimeMultipart* mp = GMIME_MULTIPART(part);
    std::string bytes = g_mime_multipart_get_prologue(mp) ? g_mime_multipart_get_prologue(mp) : "";
    if (const char* epilogue = g_mime_multipart_get_epilogue(mp); epilogue && *epilogue) {
        if (!bytes.empty() && bytes.back() != '\n') bytes += "\r\n";
        bytes += epilogue;
    }
    return undeclared_text(bytes);
}

// --- Layout: body choice, attachments, flat part list ---------------------
//
// The body is made of units in message order. A multipart/alternative is one
// unit: its first plain part and its first HTML part are two forms of the same
// content. Outside alternatives every plain or HTML part is a unit of its own
// (a mailing-list footer, the text after an inline image), and so is a
// multipart that could not be split. A plain or HTML part with a file name is
// a file once a unit exists, else the body.

struct BodyUnit {
    GMimeObject* plain = nullptr;  // text/plain, or a multipart that could not be split
    GMimeObject* html = nullptr;
};

struct Layout {
    std::vector<GMimeObject*> all_parts;    // every part in order, top level first
    std::vector<GMimeObject*> attachments;  // attachment parts in order
    std::vector<BodyUnit> body;
};

bool is_attachment_disposition(GMimeObject* part) {
    const auto kind = disposition_kind(part);
    return kind && ascii_iequals(*kind, "attachment");
}

bool is_text_subtype(GMimeObject* part, std::string_view subtype) {
    // A part without Content-Type is plain text by MIME's default.
    if (!has_content_type(part)) return subtype == "plain";
    return type_is(part, "text", subtype);
}

bool is_text_type(GMimeObject* part) {
    if (!has_content_type(part)) return true;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    const char* t = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    return t && ascii_iequals(t, "text");
}

Layout layout_of(GMimeMessage* message) {
    Layout layout;
    struct Step {
        GMimeObject* part;
        bool in_alternative;  // a child of a multipart/alternative
        int unit;             // the alternative's unit, or -1 outside alternatives
    };
    std::vector<Step> stack;
    if (GMimeObject* top = g_mime_message_get_mime_part(message)) stack.push_back({top, false, -1});
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        GMimeObject* part = step.part;
        layout.all_parts.push_back(part);
        const bool unsplit = is_unsplit_multipart(part);
        if (GMIME_IS_MULTIPART(part) && !unsplit) {
            const bool alternative = type_is(part, "multipart", "alternative");
            int unit = step.unit;
            if (alternative && unit < 0) {
                unit = static_cast<int>(layout.body.size());
                layout.body.emplace_back();
            }
            GMimeMultipart* mp = GMIME_MULTIPART(part);
            for (int i = g_mime_multipart_get_count(mp); i-- > 0;)
                stack.push_back({g_mime_multipart_get_part(mp, i), alternative, unit});
            continue;
        }
        if (GMIME_IS_MESSAGE_PART(part)) {
            layout.attachments.push_back(part);  // an attached message is one attachment
            continue;
        }
        if (unsplit || !is_attachment_disposition(part)) {
            const bool plain = unsplit || is_text_subtype(part, "plain");
            if (plain || is_text_subtype(part, "html")) {
                if (step.unit >= 0) {
                    // Within an alternative: the first of each kind; later ones
                    // are other renditions, files only further down in it.
                    auto& unit = layout.body[static_cast<std::size_t>(step.unit)];
                    GMimeObject*& slot = plain ? unit.plain : unit.html;
                    const bool named = disposition_param(part, "filename") || content_type_param(part, "name");
                    if (!slot) slot = part;
                    else if (named && !step.in_alternative) layout.attachments.push_back(part);
                    continue;
                }
                const bool named = !unsplit && (disposition_param(part, "filename") || content_type_param(part, "name"));
                if (named && !layout.body.empty()) {
                    layout.attachments.push_back(part);
                } else {
                    layout.body.push_back(plain ? BodyUnit{part, nullptr} : BodyUnit{nullptr, part});
                }
                continue;
            }
            // Other text alternatives (a calendar beside its text and HTML forms)
            // are views of the same content, not files.
            if (step.in_alternative && is_text_type(part)) continue;
        }
        layout.attachments.push_back(part);
    }
    return layout;
}

// The body as text and as HTML: each unit in its own form, or the other form
// converted (plain text to HTML, HTML read as plain text), joined in order.
// Without any HTML form the HTML is that of the whole text.
struct BodyTexts {
    std::string text;
    std::optional<std::string> html;
};

BodyTexts body_texts(const Layout& layout) {
    BodyTexts out;
    if (layout.body.empty()) return out;
    const bool any_html = std::any_of(layout.body.begin(), layout.body.end(), [](const BodyUnit& u) { return u.html; });
    std::string html;
    bool any = false;
    for (const auto& unit : layout.body) {
        std::optional<std::string> plain, markup;
        if (unit.plain) plain = is_unsplit_multipart(unit.plain) ? unsplit_text(unit.plain) : display_text(unit.plain);
        if (unit.html) markup = display_text(unit.html);
        if (!plain && !markup) continue;
        if (any && !out.text.empty() && out.text.back() != '\n') out.text += "\r\n";
        out.text += plain ? *plain : html_to_plain_text(*markup);
        if (any_html) html += markup ? *markup : plain_text_to_html(*plain);
        any = true;
    }
    if (any) out.html = any_html ? std::move(html) : plain_text_to_html(out.text);
    return out;
}

// --- Record pieces -------------------------------------------------------------

// The message identifiers of a header value (In-Reply-To, References).
std::vector<std::string> header_text_list(const char* value) {
    if (!value) return {};
    return header_value::gmime::message_ids(value);
}

std::optional<std::string> optional_text(const char* text) {
    return text ? std::optional<std::string>(text::make_valid_utf8(text)) : std::nullopt;
}

std::optional<std::string> list_unsubscribe(GMimeMessage* message) {
    GMimeHeader* h = last_header(GMIME_OBJECT(message), "List-Unsubscribe");
    if (!h) return std::nullopt;
    if (const char* raw = g_mime_header_get_raw_value(h); raw && text::is_valid_utf8(raw)) {
        const std::string_view trimmed = trim_white_space(raw);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return optional_text(g_mime_header_get_value(h));
}

// Group members in place of their group (groups inside groups included).
void append_entries(InternetAddressList* list, std::vector<std::string>& out) {
    std::vector<std::pair<InternetAddressList*, int>> stack;
    if (list) stack.emplace_back(list, 0);
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        if (next >= internet_address_list_length(current)) {
            stack.pop_back();
            continue;
        }
        InternetAddress* ia = internet_address_list_get_address(current, next++);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            if (InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)))
                stack.emplace_back(members, 0);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
        const char* name = internet_address_get_name(ia);
        auto text = format_address(optional_text(name), addr && *addr ? optional_text(addr) : std::nullopt);
        if (text) out.push_back(std::move(*text));
    }
}

// The address texts of every field of that name in the message's own header
// block, in order, each value read as the header listing reads it.
std::vector<std::string> address_field(const ParsedMessage& parsed, std::string_view name) {
    std::vector<std::string> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(parsed.message.get()));
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* n = g_mime_header_get_name(h);
        if (!n || !ascii_iequals(n, name)) continue;
        auto entries = header_value::addresses(header_value::unfolded(parsed.value_of(h)));
        std::move(entries.begin(), entries.end(), std::back_inserter(out));
    }
    return out;
}

// A block of header fields, unfolded: name and value of each field in order.
class HeaderBlock {
public:
    explicit HeaderBlock(std::string_view block) {
        fields_.reserve(12);
        bool last_folded = false;
        std::size_t pos = 0;
        while (pos < block.size()) {
            auto lf = block.find('\n', pos);
            if (lf == std::string_view::npos) lf = block.size();
            std::string_view line = block.substr(pos, lf - pos);
            pos = lf + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) break;  // end of the header block
            if ((line.front() == ' ' || line.front() == '\t')) {
                if (fields_.empty()) continue;
                // A folded value is the only one that needs its own copy.
                auto& value = fields_.back().second;
                if (!last_folded) folded_.emplace_back(value);
                last_folded = true;
                folded_.back().append(line);
                value = folded_.back();
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            fields_.emplace_back(trim_white_space(line.substr(0, colon)), line.substr(colon + 1));
            last_folded = false;
        }
        for (auto& field : fields_) field.second = trim_white_space(field.second);
    }
    HeaderBlock(const HeaderBlock&) = delete;
    HeaderBlock& operator=(const HeaderBlock&) = delete;

    // The value of the last field of that name (ASCII case-insensitive).
    const std::string_view* last(std::string_view name) const {
        const std::string_view* found = nullptr;
        for (const auto& [n, v] : fields_)
            if (ascii_iequals(n, name)) found = &v;
        return found;
    }

private:
    // Views into the block, or into folded_ for values spanning lines.
    std::vector<std::pair<std::string_view, std::string_view>> fields_;
    std::list<std::string> folded_;  // element addresses stay put as it grows
};

}  // namespace

// --- Public: address and part helpers ------------------------------------------

std::optional<std::string> format_address(const std::optional<std::string>& name,
                                          const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    if (name && !name->empty()) return *name + " <" + *address + ">";
    return *address;
}

std::vector<std::string> address_strings(InternetAddressList* list) {
    std::vector<std::string> out;
    append_entries(list, out);
    return out;
}

std::vector<std::string> group_address_strings(InternetAddressList* list) { return address_strings(list); }

std::string first_address(InternetAddressList* list) {
    auto all = address_strings(list);
    return all.empty() ? std::string() : std::move(all.front());
}

std::string attachment_mime_type(GMimeObject* part) {
    GMimeHeader* h = last_header(part, "Content-Type");
    if (!h) return "application/octet-stream";
    // GMime replaces a type without subtype by application/octet-stream; the
    // header's own type word is what the page should see then.
    const char* raw = g_mime_header_get_value(h);
    const std::string_view value = raw ? raw : "";
    const std::string_view first = trim_white_space(value.substr(0, value.find(';')));
    if (first.find('/') == std::string_view::npos) return text::make_valid_utf8(first);
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    const std::string type = valid(ct ? g_mime_content_type_get_media_type(ct) : nullptr);
    const char* subtype = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    if (!subtype || !*subtype) return type;
    return type + "/" + valid(subtype);
}

Attachment attachment_file_name(GMimeObject* part, std::size_t position) {
    Attachment a;
    a.part_id = std::to_string(position);
    const char* filename = disposition_param(part, "filename");
    const char* name = content_type_param(part, "name");
    a.filename = filename ? valid(filename) : name ? valid(name) : std::string("anhang");
    a.mime_type = attachment_mime_type(part);
    const auto bytes = decoded_contents(part);
    a.size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes ? bytes->size() : 0, UINT32_MAX));
    a.content_id = content_id_of(part);
    const auto kind = disposition_kind(part);
    a.inline_ = (kind && ascii_iequals(*kind, "inline")) || (a.content_id && !filename && !name);
    return a;
}

std::vector<Attachment> attachment_list(GMimeMessage* message) {
    const Layout layout = layout_of(message);
    std::vector<Attachment> out;
    out.reserve(layout.attachments.size());
    for (std::size_t i = 0; i < layout.attachments.size(); ++i)
        out.push_back(attachment_file_name(layout.attachments[i], i));
    return out;
}

std::optional<std::string> calendar_method(const std::optional<std::string>& method, std::string_view ics) {
    if (method) return method;
    std::size_t start = 0;
    while (start <= ics.size()) {
        auto end = ics.find('\n', start);
        if (end == std::string_view::npos) end = ics.size();
        std::string_view line = ics.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_white_space(line);
        if (line.starts_with("METHOD:")) return ascii_upper(trim_white_space(line.substr(7)));
        start = end + 1;
    }
    return std::nullopt;
}

std::string default_calendar_method() { return "PUBLISH"; }

std::optional<CalendarPart> calendar_part_info(std::size_t index, GMimeObject* part) {
    if (!type_is(part, "text", "calendar")) return std::nullopt;
    auto ics = text_contents(part);
    if (!ics) return std::nullopt;
    std::optional<std::string> method;
    if (const char* m = content_type_param(part, "method")) method = ascii_upper(valid(m));
    CalendarPart out;
    out.part_id = std::to_string(index);
    out.method = calendar_method(method, *ics).value_or(default_calendar_method());
    out.ics = std::move(*ics);
    return out;
}

std::vector<CalendarPart> calendar_part_list(GMimeMessage* message) {
    const Layout layout = layout_of(message);
    std::vector<CalendarPart> out;
    for (std::size_t i = 0; i < layout.all_parts.size(); ++i)
        if (auto c = calendar_part_info(i, layout.all_parts[i])) out.push_back(std::move(*c));
    return out;
}

// --- Public: records -----------------------------------------------------------

std::optional<MessageHeader> parse_fetch_headers(const FetchRecord& fetch) {
    if (!fetch.uid) return std::nullopt;
    MessageHeader h;
    h.uid = *fetch.uid;
    if (fetch.flags) {
        const MessageFlags& f = fetch.flags->flags;
        h.seen = f.seen;
        h.flagged = f.flagged;
        h.answered = f.answered;
        h.forwarded = f.forwarded;
        h.draft = f.draft;
        h.keywords = fetch.flags->keywords;
    }
    h.size = fetch.size;
    h.subject = "(kein Betreff)";

    // The section holds header fields only: they are split here and each
    // value is decoded as GMime's message object would decode it, which
    // spares building a whole message per list entry.
    const HeaderBlock block(fetch.first_section_data().value_or(std::string_view()));
    if (const auto* subject = block.last("Subject")) h.subject = header_value::text(*subject);
    if (const auto* from = block.last("From")) {
        auto all = header_value::addresses(*from);
        if (!all.empty()) h.from = std::move(all.front());
    }
    if (const auto* date = block.last("Date")) h.date = header_value::date(*date);
    if (const auto* to = block.last("To")) h.to = header_value::addresses(*to);
    if (const auto* cc = block.last("Cc")) h.cc = header_value::addresses(*cc);
    if (const auto* id = block.last("Message-ID")) h.message_id = header_value::message_id(*id);
    if (const auto* irt = block.last("In-Reply-To"))
        if (auto ids = header_value::message_ids(*irt); !ids.empty()) h.in_reply_to = std::move(ids.front());
    if (const auto* refs = block.last("References")) h.references = header_value::message_ids(*refs);
    return h;
}

std::optional<MessageHeader> parse_fetch_headers(const ImapResponse& response) {
    const auto fetch = read_fetch(response);
    return fetch ? parse_fetch_headers(*fetch) : std::nullopt;
}

Result<MessageBody> parse_message(std::uint32_t uid, std::string_view raw, const MessageFlags& flags,
                                  std::optional<std::uint32_t> size) {
    const auto parsed = parse_mime(raw);
    if (!parsed.message) return fail("could not parse message");
    GMimeMessage* m = parsed.message.get();

    MessageBody b;
    b.uid = uid;
    const char* subject = g_mime_message_get_subject(m);
    b.subject = subject ? text::make_valid_utf8(subject) : std::string("(kein Betreff)");
    if (auto from = address_field(parsed, "From"); !from.empty()) b.from = std::move(from.front());
    b.to = address_field(parsed, "To");
    b.cc = address_field(parsed, "Cc");
    b.bcc = address_field(parsed, "Bcc");
    b.reply_to = address_field(parsed, "Reply-To");
    b.date = date_text(g_mime_message_get_date(m));

    auto body = body_texts(layout_of(m));
    b.text = std::move(body.text);
    b.html = std::move(body.html);

    b.attachments = attachment_list(m);
    b.message_id = optional_text(g_mime_message_get_message_id(m));
    if (auto irt = header_text_list(g_mime_object_get_header(GMIME_OBJECT(m), "In-Reply-To")); !irt.empty()) b.in_reply_to = std::move(irt.front());
    b.references = header_text_list(g_mime_object_get_header(GMIME_OBJECT(m), "References"));
    b.flags = flags;
    b.calendar_parts = calendar_part_list(m);
    b.list_unsubscribe = list_unsubscribe(m);
    b.size = size ? *size : static_cast<std::uint32_t>(std::min<std::size_t>(raw.size(), UINT32_MAX));
    return b;
}

Result<std::string> attachment_by_index(GMimeMessage* message, std::size_t index) {
    const Layout layout = layout_of(message);
    if (index >= layout.attachments.size()) return fail("attachment index out of range");
    return decoded_contents(layout.attachments[index]).value_or(std::string());
}

Result<std::string> attachment_by_index(std::string_view raw, std::size_t index) {
    const auto parsed = parse_mime(raw);
    if (!parsed.message) return fail("could not parse message");
    return attachment_by_index(parsed.message.get(), index);
}

Result<std::string> attachment_by_part_id(std::string_view raw, std::string_view part_id) {
    const auto index = parse_u64(trim_white_space(part_id));
    if (!index) return fail(fmt::format("unknown attachment part id {}", part_id));
    if (*index > SIZE_MAX) return fail("attachment index out of range");
    return attachment_by_index(raw, static_cast<std::size_t>(*index));
}

namespace {

// A content id as the lookup compares it: white space trimmed, then every
// "<" and ">" removed from both ends.
std::string_view comparable_content_id(std::string_view id) {
    id = trim_white_space(id);
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    return id;
}

}  // namespace

Result<std::string> attachment_by_content_id(std::string_view raw, std::string_view content_id) {
    const std::string_view wanted = comparable_content_id(content_id);
    const auto parsed = parse_mime(raw);
    if (!parsed.message) return fail("could not parse message");
    const Layout layout = layout_of(parsed.message.get());
    for (GMimeObject* part : layout.all_parts) {
        // The part's id gets the same treatment as the wanted one, so an id
        // listed with white space inside its brackets ("< x>") is found by
        // the text it was listed under.
        const auto id = content_id_of(part);
        if (id && comparable_content_id(*id) == wanted) return decoded_contents(part).value_or(std::string());
    }
    return fail(fmt::format("no part with content-id {}", wanted));
}

}  // namespace halvrin::mail
