/*
 * Converts message text between plain text and HTML, each way in one forward scan without building
 * a document tree. On the way to plain text, tags and white space outside <pre> write nothing
 * themselves: they note a pending space or pending line breaks. The next visible characters pass
 * through emit_text, which writes the pending separator first. Runs of blanks therefore collapse,
 * and separators at the start and the end disappear.
 */
#include "mail/mime/html_text.hpp"

#include "mail/imap/wire/tokens.hpp"
#include "core/text/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace halvrin::mail {

std::string plain_text_to_html(std::string_view text) {
    std::string out = "<html><body>";
    // The 32 covers the 26 bytes of the wrapping tags; line breaks and "&lt;" can still make the
    // string grow.
    out.reserve(text.size() + 32);
    for (char c : text) {
        // CR LF becomes one break through its LF; a CR on its own disappears.
        if (c == '\r') continue;
        if (c == '\n') out += "<br/>";
        else if (c == '<') out += "&lt;";
        else out.push_back(c);
    }
    out += "</body></html>";
    return out;
}

namespace {

// Names are compared with case, since "auml" and "Auml" differ. The array size must match the
// number of entries: a larger one would add entries with an empty name, which "&;" would then
// match.
constexpr std::array<std::pair<std::string_view, char32_t>, 32> kEntities{{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},        {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"auml", 0xE4},    {"ouml", 0xF6},     {"uuml", 0xFC},    {"Auml", 0xC4},
    {"Ouml", 0xD6},    {"Uuml", 0xDC},    {"szlig", 0xDF},    {"eacute", 0xE9},  {"egrave", 0xE8},
    {"aacute", 0xE1},  {"agrave", 0xE0},  {"ccedil", 0xE7},   {"euro", 0x20AC},  {"copy", 0xA9},
    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026}, {"ndash", 0x2013}, {"mdash", 0x2014},
    {"laquo", 0xAB},   {"raquo", 0xBB},   {"bdquo", 0x201E},  {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"lsquo", 0x2018}, {"rsquo", 0x2019},
}};

// Decodes the character reference at text[pos] == '&'; returns the bytes
// consumed (0 when it is not a reference we know) and the character.
std::size_t decode_reference(std::string_view text, std::size_t pos, char32_t& out) {
    // Names are short: look for the ";" only a few bytes ahead, which also
    // keeps a text full of bare "&" linear.
    const auto near = text.substr(pos + 1, 12).find(';');
    if (near == std::string_view::npos) return 0;
    // For "&#xE4;" at pos 0, near is 4 and semi is 5, so the name is "#xE4", the value 14 * 16 + 4
    // = 228, and 6 bytes are consumed.
    const std::size_t semi = pos + 1 + near;
    const std::string_view name = text.substr(pos + 1, semi - pos - 1);
    if (name.size() >= 2 && name[0] == '#') {
        std::uint32_t v = 0;
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return 0;
            v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            // Tested after each digit, so v stays far below the 32-bit limit however many digits
            // follow.
            if (v > 0x10FFFF) return 0;
        }
        // Zero and the surrogate range are no characters that UTF-8 can carry as text, so U+FFFD
        // takes their place.
        out = (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : v;
        return semi - pos + 1;
    }
    for (const auto& [n, cp] : kEntities) {
        if (n == name) {
            out = cp;
            return semi - pos + 1;
        }
    }
    return 0;
}

// pos must not exceed text.size(), or the unsigned subtraction wraps; the caller tests its
// position first.
bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
    return text.size() - pos >= word.size() && ascii_iequals(text.substr(pos, word.size()), word);
}

constexpr std::array<std::string_view, 20> kBlockTags{
    "p", "div", "br", "tr", "li", "ul", "ol", "table", "h1", "h2", "h3", "h4", "h5", "h6",
    "blockquote", "pre", "hr", "title", "section", "article"};

}  // namespace

std::string html_to_plain_text(std::string_view html) {
    std::string out;
    out.reserve(html.size() / 2);
    bool pending_space = false;
    int pending_breaks = 0;
    int pre_depth = 0;  // inside <pre> white space is kept as written

    const auto emit_text = [&](std::string_view chars) {
        // Breaks win over a space: "a <p>b" gives "a", two line feeds and "b". While out is empty
        // neither is written.
        if (pending_breaks > 0 && !out.empty()) out.append(static_cast<std::size_t>(pending_breaks), '\n');
        else if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
        pending_breaks = 0;
        pending_space = false;
        out.append(chars);
    };

    std::size_t pos = 0;
    while (pos < html.size()) {
        const char c = html[pos];
        if (c == '<') {
            // Comments are handled before tags because they may contain ">". One that is not
            // closed swallows the rest.
            if (html.compare(pos, 4, "<!--") == 0) {
                const auto end = html.find("-->", pos + 4);
                pos = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            const auto end = html.find('>', pos + 1);
            if (end == std::string_view::npos) break;  // an unterminated tag ends the text
            std::string_view tag = html.substr(pos + 1, end - pos - 1);
            pos = end + 1;
            const bool closing = !tag.empty() && tag.front() == '/';
            if (closing) tag.remove_prefix(1);
            std::size_t n = 0;
            while (n < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[n])) != 0)) ++n;
            const std::string name = ascii_lower(tag.substr(0, n));
            // The content of these elements is not visible text, and a script may hold "<" that
            // would be misread as a tag.
            if (!closing && (name == "script" || name == "style" || name == "head")) {
                // Skip everything up to the matching closing tag.
                const std::string close = "</" + name;
                std::size_t p = pos;
                while (p < html.size() && !(html[p] == '<' && starts_with_ci(html, p, close))) ++p;
                const auto gt = html.find('>', p);
                pos = gt == std::string_view::npos ? html.size() : gt + 1;
                continue;
            }
            for (const std::string_view block : kBlockTags) {
                if (name == block) {
                    // The larger request wins and they are not added up: "</div><p>" asks for 1
                    // and then 2, and gives 2. Opening and closing tags count alike.
                    const int want = (name == "p" || name == "table" || name == "blockquote") ? 2 : 1;
                    if (!out.empty() && pending_breaks < want) pending_breaks = want;
                    break;
                }
            }
            // Keeps the texts of neighbouring table cells apart.
            if (name == "td" || name == "th") pending_space = true;
            // The lower limit of 0 keeps a stray "</pre>" from cancelling a later "<pre>".
            if (name == "pre") pre_depth = closing ? std::max(0, pre_depth - 1) : pre_depth + 1;
            continue;
        }
        if (c == '&') {
            char32_t cp = 0;
            if (const std::size_t used = decode_reference(html, pos, cp)) {
                pos += used;
                std::string ch;
                // A no-break space becomes a plain space but is emitted as visible text, so two
                // "&nbsp;" in a row stay two spaces. An unknown reference consumes nothing, and
                // its "&" is copied below.
                text::append_utf8(ch, cp == 0xA0 ? U' ' : cp);
                emit_text(ch);
                continue;
            }
        }
        const auto d = text::decode_utf8(html, pos);
        if (d.valid && is_white_space(d.cp) && pre_depth > 0) {
            // Dropping the CR leaves a single line feed for CR LF.
            if (d.cp != '\r') emit_text(html.substr(pos, d.len));
            pos += d.len;
            continue;
        }
        if (d.valid && is_white_space(d.cp)) {
            pending_space = true;
            pos += d.len;
            continue;
        }
        // Bytes that are not valid UTF-8 come out as U+FFFD. The loop relies on d.len being at
        // least 1 for them too, or pos would stand still.
        if (d.valid) emit_text(html.substr(pos, d.len));
        else emit_text("\xEF\xBF\xBD");
        pos += d.len;
    }
    return out;
}

}  // namespace halvrin::mail
