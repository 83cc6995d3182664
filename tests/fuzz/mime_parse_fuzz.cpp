// libFuzzer target over a received message, whole: the input is the raw
// message as a server hands it over. It goes through everything that reads
// message bytes: the message parser with its attachment lookups, the header
// listing (the same bytes as the header literal of a FETCH answer), the
// direct header-value readers against GMime, and the HTML-to-text reading.
//
// Besides "no crash, no sanitizer report" a few properties are checked.

#include "fuzz_check.hpp"

#include "mail/mime/header_values.hpp"
#include "mail/mime/html_text.hpp"
#include "mail/mime/message.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "core/text/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace halvrin::mail;

namespace {

bool valid(std::string_view s) { return text::is_valid_utf8(s); }

bool all_valid(const std::vector<std::string>& list) {
    for (const auto& s : list)
        if (!valid(s)) return false;
    return true;
}

// Each lookup parses the message again: a message gets as many of them
// checked as fit in re-reading 2 MiB, at least one and at most six.
std::size_t lookups_for(std::size_t size) { return std::clamp<std::size_t>((2u << 20) / (size + 1), 1, 6); }

// The header fields of the top-level block, unfolded and trimmed, as the
// header listing reads them.
std::vector<std::string> header_values_of(std::string_view data) {
    constexpr std::size_t kMaxFields = 64;
    std::vector<std::string> values;
    for (auto line : halvrin::fuzz::lines_of(data)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (!values.empty()) values.back().append(line);
            continue;
        }
        if (values.size() == kMaxFields) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        values.emplace_back(line.substr(colon + 1));
    }
    for (auto& v : values) v = std::string(trim_white_space(v));
    return values;
}

// The direct header-value readers answer only where GMime gives the same.
void check_header_values(std::string_view value) {
    namespace hv = header_value;
    if (auto d = hv::direct::text(value)) HALVRIN_FUZZ_CHECK(*d == hv::gmime::text(value));
    if (auto d = hv::direct::addresses(value)) HALVRIN_FUZZ_CHECK(*d == hv::gmime::addresses(value));
    if (auto d = hv::direct::date(value)) HALVRIN_FUZZ_CHECK(*d == hv::gmime::date(value));
    if (auto d = hv::direct::message_id(value)) HALVRIN_FUZZ_CHECK(*d == hv::gmime::message_id(value));
    if (auto d = hv::direct::message_ids(value)) HALVRIN_FUZZ_CHECK(*d == hv::gmime::message_ids(value));
    HALVRIN_FUZZ_CHECK(valid(hv::text(value)));
    HALVRIN_FUZZ_CHECK(all_valid(hv::addresses(value)));
}

void fuzz_listing(std::string_view data) {
    ImapResponse r;
    r.text = "* 1 FETCH (UID 42 FLAGS (\\Seen) RFC822.SIZE " + std::to_string(data.size()) +
             " BODY[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)] {" +
             std::to_string(data.size()) + "}\n)";
    r.literals.emplace_back(data);
    const auto h = parse_fetch_headers(r);
    HALVRIN_FUZZ_CHECK(h && h->uid == 42 && h->seen);
    HALVRIN_FUZZ_CHECK(valid(h->subject) && valid(h->from) && all_valid(h->to) && all_valid(h->cc));
    HALVRIN_FUZZ_CHECK(all_valid(h->references));
    for (const auto& v : header_values_of(data)) check_header_values(v);
}

void fuzz_message(std::string_view data) {
    auto body = parse_message(42, data, MessageFlags{}, std::nullopt);
    if (!body.ok()) return;
    HALVRIN_FUZZ_CHECK(valid(body->subject) && valid(body->from) && valid(body->text));
    HALVRIN_FUZZ_CHECK(!body->html || valid(*body->html));
    HALVRIN_FUZZ_CHECK(all_valid(body->to) && all_valid(body->cc) && all_valid(body->bcc) && all_valid(body->reply_to));
    HALVRIN_FUZZ_CHECK(body->size && *body->size == std::min<std::size_t>(data.size(), UINT32_MAX));
    for (const auto& c : body->calendar_parts) HALVRIN_FUZZ_CHECK(valid(c.ics) && valid(c.method));

    const auto& list = body->attachments;
    std::size_t lookups = 0;
    const std::size_t max_lookups = lookups_for(data.size());
    for (std::size_t i = 0; i < list.size() && lookups < max_lookups; ++i, ++lookups) {
        const Attachment& a = list[i];
        HALVRIN_FUZZ_CHECK(a.part_id == std::to_string(i));
        HALVRIN_FUZZ_CHECK(valid(a.filename) && valid(a.mime_type));
        const auto bytes = attachment_by_part_id(data, a.part_id);
        HALVRIN_FUZZ_CHECK(bytes.ok() && bytes->size() == a.size);
        if (a.content_id && lookups + 1 < max_lookups) {
            ++lookups;
            HALVRIN_FUZZ_CHECK(attachment_by_content_id(data, *a.content_id).ok());
        }
    }
    HALVRIN_FUZZ_CHECK(!attachment_by_index(data, list.size()).ok());
}

// How deep the input nests what parsers recurse over: address groups in an
// address header ("To: g: h: x@example.org;;" opens two: a name, then a
// colon) and containers (multipart and message parts, counted by their
// Content-Type lines).
void note_nesting(std::string_view data) {
    static constexpr std::string_view kAddressFields[] = {"from",   "to",       "cc",          "bcc",
                                                          "sender", "reply-to", "resent-from", "resent-to"};
    std::size_t deepest_group = 0, containers = 0;
    for (const auto line : halvrin::fuzz::lines_of(data)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(trim_white_space(line.substr(0, colon)));
        if (std::find(std::begin(kAddressFields), std::end(kAddressFields), name) != std::end(kAddressFields)) {
            std::size_t open = 0;
            for (std::size_t i = colon + 2; i < line.size(); ++i) {
                const char before = line[i - 1];
                if (line[i] == ':' && before != ':' && before != ' ' && before != '\t')
                    deepest_group = std::max(deepest_group, ++open);
                else if (line[i] == ';' && open > 0)
                    --open;
            }
        } else if (name == "content-type") {
            const std::string lower = ascii_lower(line);
            if (lower.find("multipart/") != std::string::npos || lower.find("message/") != std::string::npos) ++containers;
        }
    }
    halvrin::fuzz::note_depth(0, deepest_group);
    halvrin::fuzz::note_depth(1, containers);
}

void fuzz_html(std::string_view data) {
    HALVRIN_FUZZ_CHECK(valid(html_to_plain_text(data)));
    const std::string html = plain_text_to_html(data);
    HALVRIN_FUZZ_CHECK(html.starts_with("<html><body>") && html.ends_with("</body></html>"));
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Besides libFuzzer's own mutations, one that repeats a short piece of the
// input in place up to a thousand times: nesting (groups in groups, parts in
// parts) and long runs then grow by leaps that byte-sized mutations would
// take hours to make.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    std::minstd_rand rng(seed);
    if (size == 0 || rng() % 8 != 0) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t start = rng() % size;
    const std::size_t length = 1 + rng() % std::min<std::size_t>(16, size - start);
    std::size_t times = 1 + rng() % 1024;
    if (size + length * times > max_size) times = (max_size - size) / length;
    if (times == 0) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t added = length * times;
    std::memmove(data + start + length + added, data + start + length, size - start - length);
    for (std::size_t i = 0; i < times; ++i) std::memcpy(data + start + length * (i + 1), data + start, length);
    return size + added;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    note_nesting(data);
    fuzz_listing(data);
    fuzz_message(data);
    fuzz_html(data);
    return 0;
}
