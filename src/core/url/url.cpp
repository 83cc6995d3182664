/*
 * Parses a URL, alone or against a base, into the fields of a Url and writes them back as one
 * normalised string. Url::parse runs a Parser, which feeds the cleaned input byte by byte to step;
 * the current state, the read position and a shared buffer decide what each byte does. A state
 * that wants a byte read again moves the position back before handing over. When the input is used
 * up, Url::serialize rebuilds path_ and href_, and the accessors and the origin code work on the
 * finished fields.
 */
#include "core/url/url.hpp"

#include <charconv>

namespace halvrin::url {
namespace {

// Lies outside 0 to 255, the range of the bytes passed to step, so the end of input differs even
// from a NUL byte. The character tests take an int so that it can be passed to them.
constexpr int kEof = -1;

Failure<std::string> failure(std::string_view text) { return fail(std::string(text)); }

bool is_ascii_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char to_lower(int c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Escaped dots count as dots. The path state leaves "%2e" as it is, because '%' is not in the path
// set, so the escaped spellings have to be matched here and in is_double_dot.
bool is_single_dot(std::string_view s) noexcept { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) noexcept {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

// Accepts "C|" as well as "C:"; the path state rewrites the bar to a colon when it stores the
// segment.
bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter has to be a whole segment: "C:" and "C:/x" match, while "C:x" is an ordinary name.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// everywhere.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
    return out;
}

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

}  // namespace

bool is_special_scheme(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" and non-special schemes have no default, so a port written after a non-special scheme is
// never dropped as redundant.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The basic URL parser's state machine, without state override. It works on
// UTF-8 bytes: every non-ASCII byte lies in every percent-encode set and is
// never a delimiter, so byte steps give the same result as code point steps.
class Parser {
public:
    // The input is copied, but base is held as a plain pointer: it may be null, and otherwise has
    // to stay alive until run() returns.
    Parser(std::string_view input, const Url* base) : input_(preprocess(input)), base_(base) {}

    // Feeds step the bytes and then kEof, which lets the last state finish its pending text. A
    // state that does --p_ cancels the ++p_ here, so the next state sees the same byte. The end
    // test follows step because a step back from kEof leaves p_ at n - 1, and the new state must
    // still get its own kEof. Call it once, since the result is moved out.
    Result<Url> run() {
        const auto n = static_cast<std::ptrdiff_t>(input_.size());
        for (;;) {
            const int c = (p_ >= 0 && p_ < n) ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : kEof;
            if (auto status = step(c); !status) return fail(std::move(status).error());
            if (p_ >= n) break;
            ++p_;
        }
        url_.serialize();
        return std::move(url_);
    }

private:
    bool special() const { return is_special_scheme(url_.scheme_); }
    std::string_view remaining() const {
        // At kEof this is size + 1, which substr would reject with an exception, hence the test
        // below.
        const auto next = static_cast<std::size_t>(p_ + 1);
        return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view{};
    }
    std::string_view rest_from_pointer() const {
        const auto here = static_cast<std::size_t>(p_);
        return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view{};
    }
    // The end of input counts as a delimiter, so a host or port in last place is finished like any
    // other. The backslash depends on url_.scheme_, which has to be set before this is used.
    bool is_delimiter(int c) const {
        return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }

    void shorten_path() {
        auto& path = url_.segments_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    // Used only in states that are entered with a base, so base_ is not tested here.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    // Handles one byte or kEof in the current state; a returned error ends the parse. The query
    // and fragment states dereference their optionals, so each switch to them first stores an
    // empty string there. A new transition has to do the same.
    Status step(int c) {
        switch (state_) {
            case State::scheme_start:
                if (is_ascii_alpha(c)) {
                    buffer_.push_back(to_lower(c));
                    state_ = State::scheme;
                } else {
                    state_ = State::no_scheme;
                    --p_;
                }
                return {};

            case State::scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer_.push_back(to_lower(c));
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer_);
                    // A moved-from string has an unspecified value, so the buffer needs an
                    // explicit clear before its next use.
                    buffer_.clear();
                    if (url_.scheme_ == "file") {
                        state_ = State::file;
                    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state_ = State::special_relative_or_authority;
                    } else if (special()) {
                        state_ = State::special_authority_slashes;
                    } else if (!remaining().empty() && remaining().front() == '/') {
                        state_ = State::path_or_authority;
                        // Steps onto the slash that remaining() showed; run then moves past it,
                        // and path_or_authority sees the byte after it.
                        ++p_;
                    } else {
                        url_.opaque_path_ = true;
                        url_.path_.clear();
                        state_ = State::opaque_path;
                    }
                } else {
                    // Not a scheme after all: read the whole input again as
                    // a relative reference.
                    buffer_.clear();
                    state_ = State::no_scheme;
                    p_ = -1;
                }
                return {};

            case State::no_scheme:
                if (base_ == nullptr) return failure(error::relative_without_base);
                // A base such as "mailto:x" has no segments to resolve against, so the only
                // reference it can take is a fragment.
                if (base_->opaque_path_ && c != '#') return failure(error::relative_with_opaque_base);
                if (base_->opaque_path_) {
                    url_.scheme_ = base_->scheme_;
                    url_.opaque_path_ = true;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (base_->scheme_ != "file") {
                    state_ = State::relative;
                    --p_;
                } else {
                    state_ = State::file;
                    --p_;
                }
                return {};

            case State::special_relative_or_authority:
                if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                    state_ = State::special_authority_ignore_slashes;
                    ++p_;
                } else {
                    state_ = State::relative;
                    --p_;
                }
                return {};

            case State::path_or_authority:
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    --p_;
                }
                return {};

            case State::relative:
                // Comes first because special() below reads this scheme.
                url_.scheme_ = base_->scheme_;
                if (c == '/' || (special() && c == '\\')) {
                    state_ = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url_.segments_ = base_->segments_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        shorten_path();
                        state_ = State::path;
                        --p_;
                    }
                }
                return {};

            case State::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state_ = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state_ = State::authority;
                } else {
                    // "/x" keeps the base's host, credentials and port, but segments_ is not
                    // copied, so the path starts from nothing.
                    copy_authority_from_base();
                    state_ = State::path;
                    --p_;
                }
                return {};

            case State::special_authority_slashes:
                if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                    state_ = State::special_authority_ignore_slashes;
                    ++p_;
                } else {
                    state_ = State::special_authority_ignore_slashes;
                    --p_;
                }
                return {};

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    --p_;
                }
                return {};

            // Whether text is credentials or a host is known only at the next '@' or delimiter, so
            // bytes collect in buffer_ until then.
            case State::authority:
                if (c == '@') {
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (char b : buffer_) {
                        // Only the first colon separates: "u:p:q@" gives the password "p%3Aq". The
                        // flag is a member because credentials can be spread over several '@'.
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
                        percent_encode_into(target, std::string_view(&b, 1), EncodeSet::userinfo);
                    }
                    buffer_.clear();
                } else if (is_delimiter(c)) {
                    if (at_sign_seen_ && buffer_.empty()) return failure(error::empty_host);
                    // The text after the last '@' is the host, so go back to its first byte, with
                    // one more step to balance ++p_ in run. This works because the buffer holds
                    // raw input here, one char for each byte read.
                    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                return {};

            case State::host:
                // Inside brackets a colon belongs to an IPv6 address and does not start a port.
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return failure(error::empty_host);
                    auto host = parse_host(buffer_, special());
                    if (!host) return fail(std::move(host).error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::port;
                } else if (is_delimiter(c)) {
                    --p_;
                    if (special() && buffer_.empty()) return failure(error::empty_host);
                    auto host = parse_host(buffer_, special());
                    if (!host) return fail(std::move(host).error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::path_start;
                } else {
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_.push_back(static_cast<char>(c));
                }
                return {};

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer_.push_back(static_cast<char>(c));
                } else if (is_delimiter(c)) {
                    if (!buffer_.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Tested after each digit, so port stays at or below 655359 and cannot
                            // overflow, however many digits follow.
                            if (port > 65535) return failure(error::invalid_port);
                        }
                        const auto value = static_cast<std::uint16_t>(port);
                        if (default_port(url_.scheme_) == value) url_.port_.reset();
                        else url_.port_ = value;
                        buffer_.clear();
                    }
                    state_ = State::path_start;
                    --p_;
                } else {
                    return failure(error::invalid_port);
                }
                return {};

            case State::file:
                url_.scheme_ = "file";
                url_.host_ = Host{};
                if (c == '/' || c == '\\') {
                    state_ = State::file_slash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    url_.segments_ = base_->segments_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(rest_from_pointer())) shorten_path();
                        else url_.segments_.clear();
                        state_ = State::path;
                        --p_;
                    }
                } else {
                    state_ = State::path;
                    --p_;
                }
                return {};

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state_ = State::file_host;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->segments_.empty() &&
                            is_normalized_windows_drive_letter(base_->segments_[0]))
                            url_.segments_.push_back(base_->segments_[0]);
                    }
                    state_ = State::path;
                    --p_;
                }
                return {};

            case State::file_host:
                // The colon is not a delimiter here, since a file URL takes no port: "h:80" goes
                // whole to parse_host, which refuses the colon.
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p_;
                    if (is_windows_drive_letter(buffer_)) {
                        // "file://C:/x": the drive letter is the first path
                        // segment; the buffer carries it into the path state.
                        state_ = State::path;
                    } else if (buffer_.empty()) {
                        url_.host_ = Host{};
                        state_ = State::path_start;
                    } else {
                        auto host = parse_host(buffer_, true);
                        if (!host) return fail(std::move(host).error());
                        if (host->text == "localhost") *host = Host{};
                        url_.host_ = std::move(*host);
                        buffer_.clear();
                        state_ = State::path_start;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                return {};

            case State::path_start:
                if (special()) {
                    state_ = State::path;
                    if (c != '/' && c != '\\') --p_;
                } else if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c != kEof) {
                    state_ = State::path;
                    if (c != '/') --p_;
                }
                return {};

            case State::path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    // Tells whether another segment follows, which decides below if a dot segment
                    // leaves a trailing slash.
                    const bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        // A dot segment in last place leaves an empty segment behind, so "/a/b/.."
                        // gives "/a/" and not "/a".
                        if (!slash) url_.segments_.emplace_back();
                    } else if (is_single_dot(buffer_) && !slash) {
                        url_.segments_.emplace_back();
                    } else if (!is_single_dot(buffer_)) {
                        // Only the first segment can be a drive letter. "C|" is stored as "C:",
                        // the form that shorten_path and the file_slash state look for.
                        if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer_))
                            buffer_[1] = ':';
                        url_.segments_.push_back(std::move(buffer_));
                    }
                    // Needed on each route: a dot segment is still in the buffer, and a stored one
                    // has left it moved-from.
                    buffer_.clear();
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    }
                } else {
                    const char b = static_cast<char>(c);
                    percent_encode_into(buffer_, std::string_view(&b, 1), EncodeSet::path);
                }
                return {};

            case State::opaque_path:
                if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is escaped so
                    // that the path never ends in a bare space.
                    const std::string_view rest = remaining();
                    url_.path_ += (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) ? "%20" : " ";
                } else if (c != kEof) {
                    const char b = static_cast<char>(c);
                    percent_encode_into(url_.path_, std::string_view(&b, 1), EncodeSet::c0_control);
                }
                return {};

            case State::query:
                if (c == '#' || c == kEof) {
                    // The scheme picks the set: a "'" becomes "%27" in an http query and stays as
                    // it is in a non-special one.
                    percent_encode_into(*url_.query_, buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer_.clear();
                    if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                return {};

            case State::fragment:
                if (c != kEof) {
                    const char b = static_cast<char>(c);
                    percent_encode_into(*url_.fragment_, std::string_view(&b, 1), EncodeSet::fragment);
                }
                return {};
        }
        return {};
    }

    std::string input_;
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    // Pending text of the current part: scheme, credentials, host, port, path segment or query. It
    // is empty when the next part begins, except when file_host passes a drive letter on to the
    // path state.
    std::string buffer_;
    // Signed because a restart, or a step back from the first byte, sets it to -1 until run adds
    // one.
    std::ptrdiff_t p_ = 0;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

Result<Url> Url::parse(std::string_view input, const Url* base) { return Parser(input, base).run(); }

// Brings the derived strings in line with the parsed fields, and has to run again after any of
// them changes. path_ comes from segments_ and is built before href_, which includes it. An opaque
// path already sits in path_, so there segments_ is emptied instead.
void Url::serialize() {
    if (!opaque_path_) {
        path_.clear();
        for (const std::string& segment : segments_) {
            path_.push_back('/');
            path_ += segment;
        }
    } else {
        segments_.clear();
    }
    href_ = scheme_;
    href_.push_back(':');
    if (host_) {
        href_ += "//";
        if (!username_.empty() || !password_.empty()) {
            href_ += username_;
            if (!password_.empty()) {
                href_.push_back(':');
                href_ += password_;
            }
            href_.push_back('@');
        }
        href_ += host_->text;
        if (port_) {
            href_.push_back(':');
            href_ += std::to_string(*port_);
        }
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        // Without this, a path starting with "//" would read back as a host.
        href_ += "/.";
    }
    // The "/." goes into href_ only: "foo:/.//x" has the path_ "//x".
    href_ += path_;
    if (query_) {
        href_.push_back('?');
        href_ += *query_;
    }
    if (fragment_) {
        href_.push_back('#');
        href_ += *fragment_;
    }
}

// Relies on serialize writing the fragment last: cutting its size plus one for the '#' leaves the
// rest. The view points into href_ and is good only while that string is unchanged.
std::string_view Url::href_without_fragment() const noexcept {
    std::string_view all(href_);
    if (fragment_) all.remove_suffix(fragment_->size() + 1);
    return all;
}

std::optional<std::string_view> Url::host_str() const noexcept {
    if (!host_) return std::nullopt;
    return std::string_view(host_->text);
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
    if (port_) return port_;
    return default_port(scheme_);
}

QueryPairs Url::query_pairs() const {
    if (!query_) return {};
    return parse_form_urlencoded(*query_);
}

Origin Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = Url::parse(path_);
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return Origin::opaque();
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
        return Origin::tuple(scheme_, host_.value_or(Host{}), port_);
    return Origin::opaque();
}

Origin Origin::tuple(std::string scheme, Host host, std::optional<std::uint16_t> port) {
    Origin origin;
    origin.opaque_ = false;
    origin.scheme_ = std::move(scheme);
    origin.host_ = std::move(host);
    origin.port_ = port;
    return origin;
}

// Opaque origins are written as "null". The port appears only when it is not the scheme's default,
// because the parser leaves port_ unset otherwise.
std::string Origin::serialize() const {
    if (opaque_) return "null";
    std::string out = scheme_ + "://" + host_.text;
    if (port_) {
        out.push_back(':');
        out += std::to_string(*port_);
    }
    return out;
}

bool same_origin(const Origin& a, const Origin& b) noexcept {
    if (a.is_opaque() || b.is_opaque()) return false;
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

}  // namespace halvrin::url
