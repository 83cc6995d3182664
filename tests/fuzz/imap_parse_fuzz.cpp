// libFuzzer target over everything that reads server or message bytes
// without I/O: the response framing (fed whole and in pieces), the response
// parsers, UID sets, flags, modified UTF-7, quoting, search criteria and the
// message parser with its attachment lookups, and the direct header-value
// readers against GMime.
//
// The first input byte picks the area; the rest is the data. Besides "no
// crash, no sanitizer report" a few properties are checked with abort().

#include "mail/imap/wire/fetch.hpp"
#include "mail/imap/wire/flags.hpp"
#include "mail/imap/wire/framing.hpp"
#include "mail/mime/header_values.hpp"
#include "mail/mime/html_text.hpp"
#include "mail/mime/message.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/search_criteria.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "mail/imap/wire/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace halvrin::mail;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string_view> lines_of(std::string_view data) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= data.size()) {
        auto lf = data.find('\n', start);
        if (lf == std::string_view::npos) lf = data.size();
        out.push_back(data.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

// Responses as the session frames them. Fed whole, then in pieces cut where
// the input says: the framing must not depend on how the bytes arrive.
std::vector<ImapResponse> frame_responses(std::string_view data, std::size_t piece) {
    std::vector<ImapResponse> out;
    while (!data.empty()) {
        ResponseFramer framer;
        while (!data.empty() && framer.state() == ResponseFramer::State::more) {
            const std::size_t took = framer.feed(data.substr(0, piece));
            check(took <= std::min(piece, data.size()));
            data.remove_prefix(took);
            if (took == 0) break;
        }
        if (framer.state() == ResponseFramer::State::more) framer.end_of_stream();
        if (framer.state() != ResponseFramer::State::complete) break;
        ImapResponse r = framer.take();
        check(utf8::is_valid(r.text));
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<ImapResponse> frame_responses(std::string_view data) {
    const auto whole = frame_responses(data, data.size());
    const std::size_t piece = data.empty() ? 1 : 1 + static_cast<unsigned char>(data.front()) % 17;
    check(frame_responses(data, piece) == whole);
    return whole;
}

void fuzz_tokens(std::string_view data) {
    const std::string text = utf8::to_valid(data);
    (void)split_imap_tokens(text);
    (void)literal_length(text);
    (void)number_after(text, "MESSAGES ");
    (void)parenthesized_after(text, "LIST");
    (void)trim_white_space(data);
    (void)split_white_space(data);
}

void fuzz_responses(std::string_view data) {
    for (const ImapResponse& r : frame_responses(data)) {
        if (auto f = parse_list_response(r.text)) {
            (void)is_selectable_folder(*f);
            check(special_use_rank(f->special_use) <= 8);
        }
        (void)parse_status_response(r.text);
        (void)parse_list_response(r);
        (void)parse_status_response(r);
        check(inline_literals(r).find('\n') == std::string::npos);
        (void)parse_capability_response(r.text);
        (void)parse_search_response(r.text);
        check(parse_copyuid(r.text).size() <= kMaxUidSetSize);
        (void)parse_appenduid(r.text);
        if (const auto fetch = read_fetch(r)) {
            // Section data lies in the response: in its text, or exactly one
            // of its literals.
            for (const FetchSection& section : fetch->sections) {
                if (!section.literal) continue;
                check(*section.literal < r.literals.size() && section.data &&
                      section.data->data() == r.literals[*section.literal].data());
            }
            const auto header = parse_fetch_headers(*fetch);
            check(header.has_value() == fetch->uid.has_value());
            if (header) check(utf8::is_valid(header->subject));
        }
        (void)parse_fetch_flags(r.text);
        (void)parse_fetch_flags(r);
    }
}

void fuzz_select(std::string_view data) {
    std::vector<std::string> texts;
    for (const auto line : lines_of(data)) texts.push_back(utf8::to_valid(line));
    const SelectInfo info = parse_select_response(texts);
    check(info.vanished.size() <= kMaxUidSetSize);
}

void fuzz_uid_sets(std::string_view data) {
    const auto uids = parse_uid_set(data);
    check(uids.size() <= kMaxUidSetSize);
    const std::string set = format_uid_set(uids);
    check(set.find_first_not_of("0123456789:,") == std::string::npos);
    auto sorted = uids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    check(parse_uid_set(set) == sorted || sorted.size() > kMaxUidRangeSpan);
}

void fuzz_names(std::string_view data) {
    const std::string name = utf8::to_valid(data);
    const std::string encoded = mutf7_encode(name);
    check(std::all_of(encoded.begin(), encoded.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
    check(mutf7_decode(encoded) == name);
    (void)mutf7_decode(data);
    if (auto quoted = imap_quote(data); quoted.ok())
        check(quoted->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    const std::string flag = imap_flag_name(data);
    if (is_valid_flag_name(flag)) check(flag.find_first_of(std::string_view(" \r\n\0", 4)) == std::string::npos);
    (void)parse_flags(data);
}

void fuzz_search(std::string_view data) {
    const auto parts = lines_of(data);
    const auto field = [&](std::size_t i) -> std::optional<std::string> {
        if (i >= parts.size()) return std::nullopt;
        return std::string(parts[i]);
    };
    SearchQuery q;
    q.text = field(0);
    q.from = field(1);
    q.to = field(2);
    q.subject = field(3);
    q.since = field(4);
    q.before = field(5);
    if (parts.size() > 6) q.unseen = parts[6].size() % 2 == 0;
    for (std::size_t i = 7; i < parts.size(); ++i) q.message_ids.emplace_back(parts[i]);
    const auto criteria = build_search_criteria(q);
    check(!criteria.empty());
    for (const SearchCriterion& c : criteria) {
        if (!c.is_literal()) check(c.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        else check(c.value.find('\0') == std::string::npos);
    }
}

// The direct header-value readers answer only where GMime gives the same.
void check_header_values(std::string_view value) {
    namespace hv = header_value;
    if (auto d = hv::direct::text(value)) check(*d == hv::gmime::text(value));
    if (auto d = hv::direct::addresses(value)) check(*d == hv::gmime::addresses(value));
    if (auto d = hv::direct::date(value)) check(*d == hv::gmime::date(value));
    if (auto d = hv::direct::message_id(value)) check(*d == hv::gmime::message_id(value));
    if (auto d = hv::direct::message_ids(value)) check(*d == hv::gmime::message_ids(value));
}

void fuzz_message(std::string_view data) {
    for (auto line : lines_of(data)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto colon = line.find(':');
        check_header_values(trim_white_space(colon == std::string_view::npos ? line : line.substr(colon + 1)));
    }
    auto body = parse_message(1, data, MessageFlags{}, std::nullopt);
    if (!body.ok()) return;
    check(utf8::is_valid(body->subject) && utf8::is_valid(body->text));
    for (std::size_t i = 0; i < body->attachments.size(); ++i) {
        auto bytes = attachment_by_index(data, i);
        check(bytes.ok() && bytes->size() == body->attachments[i].size);
        if (body->attachments[i].content_id) (void)attachment_by_content_id(data, *body->attachments[i].content_id);
    }
    check(!attachment_by_index(data, body->attachments.size()).ok());
}

void fuzz_html(std::string_view data) {
    check(utf8::is_valid(html_to_plain_text(data)));
    (void)plain_text_to_html(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    switch (bytes[0] % 8) {
        case 0: fuzz_tokens(data); break;
        case 1: fuzz_responses(data); break;
        case 2: fuzz_select(data); break;
        case 3: fuzz_uid_sets(data); break;
        case 4: fuzz_names(data); break;
        case 5: fuzz_search(data); break;
        case 6: fuzz_message(data); break;
        case 7: fuzz_html(data); break;
    }
    return 0;
}
