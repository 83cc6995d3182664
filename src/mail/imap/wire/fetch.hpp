// The one reader of FETCH responses: "* n FETCH (item value ...)" read item
// by item into a typed record. Header listing, flag fetches, the flag
// changes a SELECT reports, message fetches, IDLE change detection and the
// synchronisation of the offline store all take their FETCH data from here;
// nothing looks for an item by searching the raw text.
//
// The record points into the response it was read from (its text and its
// literals): it is valid as long as the response is, and nothing of a header
// block or a message is copied.
#pragma once

#include "mail/imap/wire/flags.hpp"
#include "mail/imap/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// One body section: BODY[section]<origin>, BINARY[section], RFC822,
// RFC822.HEADER or RFC822.TEXT, with its data.
struct FetchSection {
    std::string_view name;                // as the server wrote it, "]" included, origin left out
    std::optional<std::uint32_t> origin;  // "<n>" after the section
    std::optional<std::string_view> data;  // none for NIL: a literal's bytes or a quoted string's text
    // The literal of the response that holds the data (an index into its
    // `literals`), for a caller that owns the response and takes the bytes
    // over instead of copying them.
    std::optional<std::size_t> literal;
};

struct FetchRecord {
    std::uint32_t seq = 0;                 // the message sequence number
    std::optional<std::uint32_t> uid;      // UID
    std::optional<ParsedFlags> flags;      // FLAGS
    std::optional<std::uint32_t> size;     // RFC822.SIZE
    std::optional<std::uint64_t> modseq;   // MODSEQ
    std::vector<FetchSection> sections;    // in the order the server sent them
    // False when reading stopped before the closing parenthesis: an item
    // whose value does not read, a literal the response does not hold. The
    // items before it stand; the ones after it are not read.
    bool complete = false;

    // The data of the first section that has some.
    std::optional<std::string_view> first_section_data() const;

    FetchRecord() = default;
    // A copy would point into the original's storage: records only move.
    FetchRecord(const FetchRecord&) = delete;
    FetchRecord& operator=(const FetchRecord&) = delete;
    FetchRecord(FetchRecord&&) noexcept = default;
    FetchRecord& operator=(FetchRecord&&) noexcept = default;

private:
    friend class FetchReader;
    // Quoted strings with escapes, unescaped (the list keeps each in place).
    std::list<std::string> unescaped_;
};

// The record of a FETCH response, or none when the text is no "* n FETCH"
// (n a 32-bit number). Items are named without regard to ASCII case; items
// not listed above (ENVELOPE, BODYSTRUCTURE, INTERNALDATE, ...) are stepped
// over, nested lists and literals included, without recursion. A value that
// does not read as its item's form (a UID beyond 32 bits) leaves the field
// empty, and reading goes on.
std::optional<FetchRecord> read_fetch(const ImapResponse& response);
// The same over a text and the literals it announces (fewer literals than
// announced: reading stops at the first one missing).
std::optional<FetchRecord> read_fetch(std::string_view text, std::span<const std::string> literals = {});

// A record's flag data as a FlagUpdate; none without a UID.
std::optional<FlagUpdate> flag_update(const FetchRecord& record);

}  // namespace halvrin::mail
