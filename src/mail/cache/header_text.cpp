#include "mail/cache/header_text.hpp"

#include "core/text/ascii.hpp"
#include "core/text/text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvrin::mail::cache {

namespace {

// One pass over the text; the first unexpected byte clears `ok` and every
// later step does nothing. Without `Keep` it only checks: nothing is decoded
// or stored, and what it accepts is exactly what the reading one accepts.
template <bool Keep>
class Compact {
public:
    explicit Compact(std::string_view t) : t_(t) {}

    bool ok() const { return ok_; }
    // The whole text read, and its strings well-formed UTF-8. The writer's
    // layout puts bytes of 0x80 and above inside strings only, and an
    // escape decodes to ASCII, so the strings are well-formed exactly when
    // the text is: one check of the text once it is known to hold any.
    bool at_end() const {
        return ok_ && p_ == t_.size() && (!high_ || text::is_valid_utf8(t_));
    }

    Compact& lit(std::string_view s) {
        if (ok_ && t_.substr(p_, s.size()) == s) {
            p_ += s.size();
        } else {
            ok_ = false;
        }
        return *this;
    }

    void u32(std::uint32_t& out) {
        if (!ok_) return;
        const std::size_t start = p_;
        std::uint64_t v = 0;
        while (p_ < t_.size() && p_ - start < 11 && t_[p_] >= '0' && t_[p_] <= '9') v = v * 10 + static_cast<std::uint64_t>(t_[p_++] - '0');
        const std::size_t n = p_ - start;
        // No digit, a leading zero, or more than fits: the general reader says why.
        if (n == 0 || (n > 1 && t_[start] == '0') || v > UINT32_MAX) {
            ok_ = false;
            return;
        }
        out = static_cast<std::uint32_t>(v);
    }

    void boolean(bool& out) {
        if (!ok_) return;
        if (t_.substr(p_, 4) == "true") {
            out = true;
            p_ += 4;
        } else if (t_.substr(p_, 5) == "false") {
            out = false;
            p_ += 5;
        } else {
            ok_ = false;
        }
    }

    void string(std::string& out) {
        lit("\"");
        if (!ok_) return;
        if constexpr (Keep) out.clear();
        unsigned char seen = 0;  // every byte of the runs or-ed: ASCII needs no UTF-8 check
        std::uint64_t seen_words = 0;
        for (;;) {
            std::size_t run = skip_plain_sixteens(p_);
            // Eight bytes at a time while none of them ends the run.
            while (run + 8 <= t_.size()) {
                std::uint64_t w;
                std::memcpy(&w, t_.data() + run, 8);
                if (ends_run(w)) break;
                seen_words |= w;
                run += 8;
            }
            while (run < t_.size()) {
                const auto c = static_cast<unsigned char>(t_[run]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                seen |= c;
                ++run;
            }
            if constexpr (Keep) out.append(t_.substr(p_, run - p_));
            p_ = run;
            if (p_ + 1 >= t_.size() || static_cast<unsigned char>(t_[p_]) < 0x20) {
                ok_ = false;
                return;
            }
            if (t_[p_++] == '"') break;
            char decoded = 0;
            switch (t_[p_++]) {
                case '"': decoded = '"'; break;
                case '\\': decoded = '\\'; break;
                case 'b': decoded = '\b'; break;
                case 't': decoded = '\t'; break;
                case 'n': decoded = '\n'; break;
                case 'f': decoded = '\f'; break;
                case 'r': decoded = '\r'; break;
                case 'u': {
                    // The writer escapes only control characters this way.
                    const int hi = p_ + 4 <= t_.size() && t_.substr(p_, 2) == "00" ? text::hex_digit_value(static_cast<unsigned char>(t_[p_ + 2])) : -1;
                    const int lo = hi >= 0 && hi < 2 ? text::hex_digit_value(static_cast<unsigned char>(t_[p_ + 3])) : -1;
                    if (lo < 0) {
                        ok_ = false;
                        return;
                    }
                    decoded = static_cast<char>(hi * 16 + lo);
                    p_ += 4;
                    break;
                }
                default:
                    ok_ = false;
                    return;
            }
            if constexpr (Keep) out.push_back(decoded);
        }
        if ((seen_words & kHighBits) != 0 || (seen & 0x80) != 0) high_ = true;
    }

    template <class T, class Read>
    void or_null(std::optional<T>& out, Read read) {
        if (ok_ && t_.substr(p_, 4) == "null") {
            p_ += 4;
            if constexpr (Keep) out.reset();
            return;
        }
        if constexpr (Keep) {
            read(out.emplace());
        } else {
            T ignored{};
            read(ignored);
        }
    }
    void optional_string(std::optional<std::string>& out) {
        or_null(out, [this](std::string& s) { string(s); });
    }
    void optional_u32(std::optional<std::uint32_t>& out) {
        or_null(out, [this](std::uint32_t& v) { u32(v); });
    }

    void strings(std::vector<std::string>& out) {
        lit("[");
        if constexpr (Keep) out.clear();
        if (!ok_ || (p_ < t_.size() && t_[p_] == ']')) {
            lit("]");
            return;
        }
        std::string ignored;
        for (;;) {
            if constexpr (Keep) {
                string(out.emplace_back());
            } else {
                string(ignored);
            }
            if (!ok_ || p_ >= t_.size() || t_[p_] != ',') break;
            ++p_;
        }
        lit("]");
    }

private:
    // Sixteen bytes at a time while none of them ends the run: where a block
    // holds a quote, a backslash or a control byte, the position of the
    // first; else where fewer than sixteen are left. Any byte of 0x80 and
    // above in a block read marks the text for the UTF-8 check (even one
    // past the run's end: outside strings the layout has none, so the check
    // then costs time but changes no answer).
    std::size_t skip_plain_sixteens(std::size_t run) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i last_control = _mm_set1_epi8(0x1F);
        while (run + 16 <= t_.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + run));
            // Unsigned v <= 0x1F exactly when max(v, 0x1F) == 0x1F.
            const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
            if (_mm_movemask_epi8(v) != 0) high_ = true;
            if (const int mask = _mm_movemask_epi8(stop); mask != 0) return run + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            run += 16;
        }
#endif
        return run;
    }

    static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // Whether a byte of the word is zero, or below 0x20 (bytes of 0x80 and
    // above never count). Exact as a yes or no, which is all it is asked.
    static constexpr std::uint64_t has_zero(std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; }
    static constexpr std::uint64_t has_below_space(std::uint64_t w) { return (w - kOnes * 0x20) & ~w & kHighBits; }
    // A quote, a backslash or a control character among the eight bytes.
    static constexpr bool ends_run(std::uint64_t w) {
        return (has_below_space(w) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
    }

    std::string_view t_;
    std::size_t p_ = 0;
    bool ok_ = true;
    bool high_ = false;  // a byte of 0x80 or above in a string
};

}  // namespace

std::optional<MessageHeader> read_compact_header(std::string_view text) {
    MessageHeader h;
    if (!read_compact_header(text, h)) return std::nullopt;
    return h;
}

namespace {

template <bool Keep>
bool compact_header(std::string_view text, MessageHeader& h) {
    Compact<Keep> c(text);
    c.lit("{\"uid\":").u32(h.uid);
    c.lit(",\"subject\":").string(h.subject);
    c.lit(",\"from\":").string(h.from);
    c.lit(",\"date\":").optional_string(h.date);
    c.lit(",\"seen\":").boolean(h.seen);
    c.lit(",\"flagged\":").boolean(h.flagged);
    c.lit(",\"has_attachments\":").boolean(h.has_attachments);
    c.lit(",\"size\":").optional_u32(h.size);
    c.lit(",\"message_id\":").optional_string(h.message_id);
    c.lit(",\"in_reply_to\":").optional_string(h.in_reply_to);
    c.lit(",\"references\":").strings(h.references);
    c.lit(",\"to\":").strings(h.to);
    c.lit(",\"cc\":").strings(h.cc);
    c.lit(",\"answered\":").boolean(h.answered);
    c.lit(",\"forwarded\":").boolean(h.forwarded);
    c.lit(",\"draft\":").boolean(h.draft);
    c.lit(",\"keywords\":").strings(h.keywords);
    c.lit(",\"snippet\":").optional_string(h.snippet);
    c.lit("}");
    return c.at_end();
}

}  // namespace

bool read_compact_header(std::string_view text, MessageHeader& h) { return compact_header<true>(text, h); }

// Flattened: with every step inlined the reader's position stays in a
// register instead of going through memory between steps (a page checks
// fifty of these texts).
[[gnu::flatten]] bool is_compact_header(std::string_view text) {
    MessageHeader unused;  // written only where a member is a number or a truth value
    return compact_header<false>(text, unused);
}

}  // namespace halvrin::mail::cache
