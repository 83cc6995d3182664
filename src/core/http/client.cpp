/*
 * Sends one HTTP request through libcurl and turns the outcome into either a Response or a
 * classified Error. Client::create checks the settings and decodes the extra CA certificates once
 * into a Shared block that copies of the Client hold jointly. send() moves the work to the
 * blocking pool and ends up in send_blocking(), which validates the request, configures a fresh
 * curl handle and performs the transfer. During the transfer on_header and on_body fill a Transfer
 * on that function's stack. Afterwards its state, together with curl's result code, decides
 * whether a failure is an Error or an answer with an incomplete body.
 */
#include "core/http/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

namespace halvrin::http {

// Owns the decoded certificates as raw pointers and frees them in its destructor. It must
// therefore not be copied, since both copies would free the same objects; clients share it through
// a shared_ptr, and the last one to go releases it.
struct Client::Shared {
    ClientOptions options;
    std::vector<X509*> extra_roots;

    ~Shared() {
        for (X509* c : extra_roots) X509_free(c);
    }
};

namespace {

// Touches A to Z alone, so the result does not depend on the process locale as std::tolower would.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The size test comes first because std::equal is given no end for b and would otherwise read past
// a shorter b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// std::isalnum follows the current locale and might accept bytes above ASCII, hence the extra
// bound. The parameter is unsigned because a negative char is undefined behaviour for
// std::isalnum.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The outcome of the single attempt is remembered: after a failure, later calls return false
// without trying again. Threads arriving during the attempt wait in call_once, so they read ok
// after it has been written.
bool global_init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// Gives the reason of the newest OpenSSL error, or the fallback when the queue is empty or the
// code has no reason text. Clearing the queue afterwards keeps this error from being mistaken for
// a later one on the same thread.
std::string ossl_reason(const char* fallback) {
    unsigned long e = ERR_peek_last_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    std::string text = r != nullptr ? r : fallback;
    ERR_clear_error();
    return text;
}

// Reads every certificate block of a PEM text. Blocks of other kinds and
// text between blocks are skipped; a block that does not decode fails.
Result<std::vector<X509*>, std::string> read_certificates(const std::string& pem) {
    // These pointers are owned here until the successful return, which hands them to the caller.
    // The vector does not free them, so the failure paths inside the loop call release() first.
    std::vector<X509*> certs;
    auto release = [&] {
        for (X509* c : certs) X509_free(c);
        certs.clear();
    };
    if (pem.empty()) return certs;
    // Drops errors left over from earlier OpenSSL calls on this thread, because the end of the
    // text is recognised below by the newest queued error.
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return fail(std::string("out of memory"));
    // The index counts PEM blocks of every kind, skipped ones included: a private key followed by
    // a broken certificate is reported as "certificate 2".
    for (int index = 1;; ++index) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
            unsigned long e = ERR_peek_last_error();
            // Finding no further start line is how OpenSSL reports the normal end of the input.
            // Text without a single block therefore gives an empty list and not an error.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;  // no further block
            }
            std::string reason = ossl_reason("unreadable PEM block");
            BIO_free(bio);
            release();
            return fail(fmt::format("PEM block {}: {}", index, reason));
        }
        std::string_view kind(name);
        // The decoder advances the pointer it is given, so a second one is used and data keeps the
        // start for the length check and for OPENSSL_free.
        const unsigned char* p = data;
        X509* cert = nullptr;
        bool is_cert = true;
        if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") cert = d2i_X509(nullptr, &p, len);
        else if (kind == "TRUSTED CERTIFICATE") cert = d2i_X509_AUX(nullptr, &p, len);
        else is_cert = false;
        // A certificate counts when decoding ended exactly at the end of the block. With len 900
        // and p stopping at data + 890, ten stray bytes remain and the block is refused.
        const bool whole = cert != nullptr && p == data + len;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!is_cert) continue;
        if (!whole) {
            // cert is null when decoding failed, which X509_free accepts. If decoding worked but
            // bytes were left over, OpenSSL has queued no error for it and the fallback text names
            // the cause.
            X509_free(cert);
            std::string reason = ossl_reason("trailing data after the certificate");
            BIO_free(bio);
            release();
            return fail(fmt::format("certificate {}: {}", index, reason));
        }
        certs.push_back(cert);
    }
    BIO_free(bio);
    return certs;
}

// Adds the extra roots to the TLS context after the system's roots are in.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    const auto* roots = static_cast<const std::vector<X509*>*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* c : *roots) {
        // The store takes its own reference to the certificate, so Shared still owns and later
        // frees the one in its list.
        if (X509_STORE_add_cert(store, c) != 1) {
            unsigned long e = ERR_peek_last_error();
            // A root that the store already holds is as good as added, so this error is dropped
            // and the loop goes on. Any other one ends the TLS setup, and curl returns the code
            // given here as the result of the transfer, which kind_of maps to tls.
            if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                return CURLE_SSL_CACERT_BADFILE;
            }
            ERR_clear_error();
        }
    }
    return CURLE_OK;
}

// What the two callbacks collect during one curl_easy_perform. Across interim answers and
// redirects it describes the latest header block, not the first.
struct Transfer {
    int status = 0;
    HeaderList headers;
    // Set by the blank line after a block with status 200 or above, and reset by the next status
    // line. After a failure it tells whether a complete answer head is present.
    bool headers_done = false;
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
};

// Receives one header line per call. Returning the full byte count tells curl to continue, so
// lines that are not understood are dropped without ending the transfer.
size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t total = size * n;
    std::string_view line(p, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer or the next hop of a redirect.
        size_t sp = line.find(' ');
        // For "HTTP/1.1 302 Found" the blank is at 8 and the three characters from 9 give 302. A
        // status line without a blank gives 0, which never sets headers_done.
        t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        t->headers.clear();
        t->headers_done = false;
        return total;
    }
    if (line.empty()) {
        // The blank line after an interim answer such as 103 does not count, because the real
        // answer is still to come.
        if (t->status >= 200) t->headers_done = true;
        return total;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation of the previous field.
        if (!t->headers.empty()) {
            // The continuation is joined with one blank: "a" followed by a line "  b" becomes "a
            // b".
            std::string& v = t->headers.back().second;
            std::string_view more = trim_ows(line);
            if (!v.empty() && !more.empty()) v += ' ';
            v += more;
        }
        return total;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    // Names are stored in lower case, which is_followed_redirect relies on when it compares with
    // "location" directly. "Set-Cookie: a=b" is stored as "set-cookie" and "a=b".
    t->headers.emplace_back(lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return total;
}

size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t total = size * n;
    // The test comes before the append, so the body never grows past the limit. With a limit of 10
    // and 8 bytes held, a chunk of 4 is refused whole and the body stays at 8, while a chunk of 2
    // still fits.
    if (t->max_body != 0 && t->body.size() + total > t->max_body) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->body.append(p, total);
    return total;
}

// Sorts curl's result codes into the kinds callers act on; codes not listed become other.
// send_blocking refines the result where the code alone does not tell enough.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return ErrorKind::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED: return ErrorKind::tls;
        case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::redirect;
        default: return ErrorKind::other;
    }
}

Error request_error(std::string text) { return Error{ErrorKind::request, std::move(text), {}}; }

// One deleter type for the three kinds of curl object; the pointer type selects the overload.
struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The URL must parse and name http or https.
std::optional<Error> check_url(const std::string& url) {
    std::unique_ptr<CURLU, CurlFree> u(curl_url());
    if (!u) return Error{ErrorKind::other, "builder error: out of memory", {}};
    // c_str() ends at the first NUL, so without the search the part behind it would go unchecked
    // and be dropped silently. With flags 0 no scheme is guessed, so "example.org/x" is refused as
    // invalid.
    if (url.find('\0') != std::string::npos || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return request_error("builder error: invalid URL");
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return request_error("builder error: invalid URL");
    // The scheme is copied before curl's string is freed on the next line.
    std::string s = lower(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return request_error("builder error: URL scheme is not allowed");
    return std::nullopt;
}

// Tells whether the stored header block is a hop that curl would leave behind: a 3xx other than
// 304 that carries a Location field. A 302 without Location is a final answer.
bool is_followed_redirect(const Transfer& t) {
    if (t.status < 300 || t.status > 399 || t.status == 304) return false;
    return std::any_of(t.headers.begin(), t.headers.end(), [](const auto& h) { return h.first == "location"; });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

// Setting the Content-Type field here also keeps send_blocking from adding the line that
// suppresses it.
Request Request::json(std::string method, std::string url, std::string json_text) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(json_text);
    return r;
}

Request Request::form(std::string method, std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // With no fields this is an empty string, yet the optional is set, so a body of length zero is
    // sent.
    r.body = form_urlencode(fields);
    return r;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_tchar(c)) return false;
    return true;
}

// The loop variable is unsigned so that bytes from 0x80 up pass. As a signed char they would be
// negative and fail the test against 0x20. An empty value is valid.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The pair "a b" and "1&2" becomes "a+b=1%262". Encoding works on bytes, so a two-byte UTF-8
// letter such as C3 A9 gives "%C3%A9".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char hex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                // c is unsigned, so both halves lie in 0 to 15 and index the digit table
                // correctly.
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        // After the first pair out holds at least "=", so the test separates pairs correctly even
        // when names and values are empty.
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

std::string status_text(int status) {
    // Stays null for a code without an entry, which selects the placeholder text at the end; the
    // number is printed either way.
    const char* phrase = nullptr;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 103: phrase = "Early Hints"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non-Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Content Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Content"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 425: phrase = "Too Early"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    return fmt::format("{} {}", status, phrase != nullptr ? phrase : "<unknown status code>");
}

Result<Client, Error> Client::create(ClientOptions options) {
    if (!global_init()) return fail(Error{ErrorKind::other, "http client: cannot initialise the transfer library", {}});
    // The user agent ends up in a header line of every request, so it obeys the same rule as
    // header values. Checking it here spares send_blocking the check.
    if (!valid_header_value(options.user_agent))
        return fail(request_error("builder error: invalid User-Agent value"));
    // Decoded once per client and reused by its transfers. This has to happen before options is
    // moved from below.
    auto roots = read_certificates(options.extra_ca_pem);
    if (!roots) return fail(Error{ErrorKind::invalid_ca, roots.error(), {}});
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    // From here on the destructor of Shared frees the certificates.
    shared->extra_roots = std::move(roots).value();
    return Client(std::move(shared));
}

// The reference stays valid as long as some copy of this client, or a running job, holds the
// shared block.
const ClientOptions& Client::options() const { return shared_->options; }

namespace {

// Holds its own Client, and through it a share of the settings, so neither the caller's client nor
// its request has to outlive the transfer.
struct Job {
    Client client;
    Request request;
};

// The optional makes the result default-constructible, which asio needs when it completes with an
// exception and no value. It is engaged whenever the coroutine returns normally. The job is taken
// by value so that the coroutine frame keeps it alive.
rt::Task<std::optional<Result<Response, Error>>> run_job(std::shared_ptr<const Job> job) {
    co_return job->client.send_blocking(job->request);
}

}  // namespace

rt::Task<Result<Response, Error>> Client::send(Request request) const {
    // The transfer blocks, so it runs on the blocking pool; the job owns the
    // client's settings and the request until it is done. (Deliberately no
    // temporary lambda inside the co_await: g++ 12 destroys temporaries with
    // non-trivial destructors in a co_await operand twice.)
    auto job = std::make_shared<const Job>(Job{*this, std::move(request)});
    auto pending = asio::co_spawn(rt::Runtime::global().blocking_pool(), run_job(job), asio::use_awaitable);
    // Suspends until the pool has finished the transfer. An exception from run_job is rethrown
    // here and does not become an Error.
    auto r = co_await std::move(pending);
    co_return std::move(*r);
}

// Works in four steps: refuse a bad request before any network use, build the header lines,
// configure the handle, then perform and interpret the result. Everything curl is given by pointer
// is a local, part of the request or part of the shared block, so it lives until curl_easy_perform
// returns.
Result<Response, Error> Client::send_blocking(const Request& request) const {
    const ClientOptions& o = shared_->options;

    // The method is written into the request line as it stands. The token rule keeps blanks and
    // line breaks out of it.
    if (!valid_header_name(request.method)) return fail(request_error("builder error: invalid HTTP method"));
    if (auto bad = check_url(request.url)) return fail(std::move(*bad));
    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name)) return fail(request_error("builder error: invalid HTTP header name"));
        if (!valid_header_value(value)) return fail(request_error("builder error: invalid HTTP header value"));
        if (iequals(name, "content-type")) has_content_type = true;
        if (iequals(name, "expect")) has_expect = true;
    }

    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return fail(Error{ErrorKind::other, "http client: cannot create a transfer", {}});
    CURL* h = curl.get();

    std::unique_ptr<curl_slist, CurlFree> list;
    // curl_slist_append copies the text and returns the head of the list, which for a non-empty
    // list is the pointer already held. It is released first because reset() would otherwise free
    // the very list it takes over. On failure the old list is untouched and still owned.
    auto add_line = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    // Once an append fails the remaining ones are skipped, and the single check below reports it.
    bool lines_ok = true;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is the transfer library's way to send a field with an
        // empty value ("Name:" would remove the field).
        lines_ok = lines_ok && add_line(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip, and no Content-Type the caller
    // did not ask for.
    if (!has_expect) lines_ok = lines_ok && add_line("Expect:");
    if (!has_content_type) lines_ok = lines_ok && add_line("Content-Type:");
    if (!lines_ok) return fail(Error{ErrorKind::other, "http client: out of memory", {}});

    Transfer t;
    // An explicit 0 in the request overrides the client's limit and means no limit for this call.
    t.max_body = request.max_body_bytes.value_or(o.max_body_bytes);
    const bool follow = request.follow_redirects.value_or(o.follow_redirects);
    const auto timeout = request.timeout.value_or(o.timeout);
    char errbuf[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, CurlFree> connect_to;
    // Grows the list in the same release-then-reset way as add_line. curl does not copy it, so it
    // has to stay alive through the transfer.
    for (const auto& entry : o.connect_to) {
        curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
        if (next == nullptr) return fail(Error{ErrorKind::other, "http client: out of memory", {}});
        (void)connect_to.release();
        connect_to.reset(next);
    }
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Transfers run on pool threads, where curl's signal-based time-outs must not be used.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Covers the whole exchange, redirects included. Zero means no overall limit to curl, and the
    // connect phase below then falls back to curl's own default.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
    // Without this a proxy's reply to CONNECT would reach on_header, and its 200 would set
    // headers_done before the server itself has answered.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (!shared_->extra_roots.empty()) {
        // A cached CA store would be shared with later transfers; the extra
        // roots must only ever apply to this client.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        // Runs while the TLS context is being set up. The vector passed along belongs to the
        // shared block, which this client keeps alive for the whole call.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &shared_->extra_roots);
    }

    // A GET with a body takes the last branch, where it is sent like a POST under the name GET.
    // HEAD ignores a body, and needs NOBODY because curl would otherwise wait for content that
    // never comes. A method without a body, such as DELETE, just replaces the name in the request
    // line.
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST" || request.body) {
            // The transfer reads the body from the request itself, which
            // outlives it.
            static const char empty[] = "";
            // A null pointer would make curl fetch the body from a read callback, so a POST
            // without a body passes an empty string with size 0.
            const char* data = request.body ? request.body->data() : empty;
            const std::size_t size = request.body ? request.body->size() : 0;
            // The explicit size lets a body contain NUL bytes; without it curl would measure the
            // data with strlen.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        }
        // POST stays a plain POST so that redirects treat it the usual way.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Blocks until the exchange ends, and calls on_header and on_body on this thread.
    const CURLcode code = curl_easy_perform(h);
    // Success means that the exchange was completed, whatever the status: a 404 arrives here as an
    // ordinary Response.
    if (code == CURLE_OK) {
        Response r;
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        r.status = static_cast<int>(status);
        r.headers = std::move(t.headers);
        r.body = std::move(t.body);
        return r;
    }

    const std::string detail = curl_easy_strerror(code);
    // When a followed redirect is the last block seen, its head belongs to a hop and not to the
    // answer. If the next host then cannot be reached, the call has to fail and must not return
    // the 302.
    const bool redirecting = follow && t.headers_done && is_followed_redirect(t);
    if (t.headers_done && !redirecting) {
        // The answer's status and fields are here; its body is not whole.
        Response r;
        r.status = t.status;
        r.headers = std::move(t.headers);
        r.body = std::move(t.body);
        // Tested first because on_body's refusal shows up in curl's code as a plain write error,
        // which would otherwise be reported as a body that could not be read.
        if (t.too_large)
            r.body_error = Error{ErrorKind::body_too_large,
                                 fmt::format("response body larger than {} bytes", t.max_body), detail};
        else
            r.body_error = Error{code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::body,
                                 "error reading response body: " + detail, detail};
        return r;
    }

    ErrorKind kind = kind_of(code);
    // A Location naming another scheme, such as ftp, ends in an unsupported-protocol code. kind_of
    // would make that other, but here it is known to come from a redirect.
    if (redirecting && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS))
        kind = ErrorKind::redirect;
    if (code == CURLE_URL_MALFORMAT) kind = ErrorKind::request;
    // Both texts name the URL of the request, not the address of the hop that failed.
    std::string text = kind == ErrorKind::redirect
                           ? fmt::format("error following redirect for url ({})", request.url)
                           : fmt::format("error sending request for url ({})", request.url);
    return fail(Error{kind, std::move(text), detail});
}

}  // namespace halvrin::http
