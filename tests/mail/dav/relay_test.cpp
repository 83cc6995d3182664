// The relays' checks that need no server: methods, URL joining and its
// refusals, the DavRequest reader, forwarded header names, the answer's JSON.
#include "mail/dav/directory.hpp"
#include "mail/dav/relay.hpp"

#include "support/error_text.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

// `expected`: the URL, or "error: " followed by the refusal.
void expect_url(const Result<std::string>& r, const std::string& expected) {
    // Error text and URL share one column, so the prefix picks the branch. It is seven characters
    // long, and substr(7) hands the matcher just the refusal: "error: absolute URLs sind nicht
    // erlaubt" is checked as "absolute URLs sind nicht erlaubt".
    if (expected.starts_with("error: ")) {
        // A failed ASSERT returns from this helper before the wrong side of the Result is read. It
        // does not end the calling test, so the table loops go on with their next row.
        ASSERT_FALSE(r) << *r;
        EXPECT_TRUE(test::error_matches(r.error(), expected.substr(7)));
    } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected);
    }
}

TEST(DavMethod, AllowsExactlyTheTwelveNames) {
    // The first twelve entries are the whole list. The last three show that case is ignored and
    // that surrounding white space is trimmed first, including U+3000, which is three bytes in
    // UTF-8.
    for (const char* m : {"GET", "PUT", "HEAD", "POST", "MOVE", "MKCOL", "DELETE", "REPORT", "OPTIONS", "PROPFIND",
                          "PROPPATCH", "MKCALENDAR", " propfind\t", "\xE3\x80\x80mkcalendar", "Report"})
        EXPECT_TRUE(is_allowed_dav_method(m)) << m;
    // COPY, LOCK and the like are real HTTP or DAV methods but stay off the list. The blank entry
    // is empty once trimmed, "GET GET" shows that the whole string must match, and the accented E
    // must not be folded into a plain one.
    for (const char* m : {"COPY", "LOCK", "UNLOCK", "PATCH", "", "  ", "GET GET", "G\xC3\x89T", "TRACE", "CONNECT"})
        EXPECT_FALSE(is_allowed_dav_method(m)) << m;
}

TEST(ResolveDavUrl, JoinsThePathToTheBaseAndRefusesWhatCouldLeaveIt) {
    struct Case {
        std::string base, path, expected;  // expected: the URL, or "error: " and the text
    };
    // The same refusal covers raw and percent-encoded dots in either case and mixed, such as
    // "/a/.%2e/b", and dots next to a backslash, a '?' or a '#'. The encoded pair is refused even
    // inside a longer segment ("/x%2e%2ey"), whereas three raw dots are an ordinary name.
    const std::string traversal = "error: Pfad-Traversal ('..') ist nicht erlaubt";
    const Case cases[] = {
        {"https://dav.example.org", "/calendars/u1/", "https://dav.example.org/remote.php/dav/calendars/u1/"},
        {"https://dav.example.org/remote.php/dav/", "/remote.php/dav/calendars/u1/",
         "https://dav.example.org/remote.php/dav/calendars/u1/"},
        {"https://h/dav", "/dav", "https://h/dav"},
        {"https://h/dav", "/dav/x", "https://h/dav/x"},
        {"https://h/dav", "/davx", "https://h/dav/davx"},
        {"https://h/dav", "/remote.php/dav/x", "https://h/remote.php/dav/x"},
        {"https://h/dav", "/remote.php/dav", "https://h/dav/remote.php/dav"},
        {"https://h", "/", "https://h/remote.php/dav/"},
        {"https://h:443", "/x", "https://h/remote.php/dav/x"},
        {"https://h:8443", "/x", "https://h:8443/remote.php/dav/x"},
        {"https://user:pw@H.example.ORG/dav?q=1#f", "/x", "https://h.example.org/dav/x"},
        {"  https://h/dav///  ", "/x", "https://h/dav/x"},
        {"https://h", " /x ", "https://h/remote.php/dav/x"},
        {"https://h", "/x\xC2\xA0", "https://h/remote.php/dav/x"},
        {"https://h", "/a/b%09", "https://h/remote.php/dav/a/b%09"},
        {"https://h", "/a?next=1", "https://h/remote.php/dav/a?next=1"},
        {"https://[::1]:8443", "/x", "https://[::1]:8443/remote.php/dav/x"},
        {"http://127.0.0.1:8080", "/x", "http://127.0.0.1:8080/remote.php/dav/x"},
        {"http://localhost", "/x", "http://localhost/remote.php/dav/x"},
        {"http://dav.example.org", "/x", "error: dav_base_url muss https sein"},
        {"http://[::1]", "/x", "error: dav_base_url muss https sein"},
        {"ftp://h", "/x", "error: dav_base_url muss http(s) sein"},
        {"no url", "/x", "error: dav_base_url ungueltig: …"},
        {"https://h", "calendars", "error: DAV-Pfad muss mit '/' beginnen"},
        {"https://h", "", "error: DAV-Pfad muss mit '/' beginnen"},
        {"https://h", "//host/x", "error: absolute URLs sind nicht erlaubt"},
        {"https://h", "/a?next=https://x", "error: absolute URLs sind nicht erlaubt"},
        {"https://h", "/a/../b", traversal},
        {"https://h", "/a/..", traversal},
        {"https://h", "/a/..?x", traversal},
        {"https://h", "/a/.%2e/b", traversal},
        {"https://h", "/a/%2E./b", traversal},
        {"https://h", "/a/%2e%2E", traversal},
        {"https://h", "/a\\..\\b", traversal},
        {"https://h", "/a#..", traversal},
        {"https://h", "/x%2e%2ey", traversal},
        {"https://h", "/a/.../b", "https://h/remote.php/dav/a/.../b"},
        {"https://h", "/a/b c", "error: DAV-Pfad enthaelt ungueltige Zeichen"},
        {"https://h", "/a/b\tc", "error: DAV-Pfad enthaelt ungueltige Zeichen"},
        {"https://h", "/a\r\nHost: x", "error: DAV-Pfad enthaelt ungueltige Zeichen"},
        {"https://h", "/a\xC2\x85" "b", "error: DAV-Pfad enthaelt ungueltige Zeichen"},
        {"https://h", "/a\xC2\xA0" "b", "error: DAV-Pfad enthaelt ungueltige Zeichen"},
        {"https://h", "/a\xE2\x80\xA8" "b", "error: DAV-Pfad enthaelt ungueltige Zeichen"},
        {"https://h", "/a\xFF", "error: DAV-Pfad enthaelt ungueltige Zeichen"},
        {"https://h", "/j\xC3\xBCrgen/", "https://h/remote.php/dav/j\xC3\xBCrgen/"},
    };
    // Blanks at the ends of a path are trimmed, even a no-break space, but the same characters
    // inside it are refused, as are control characters, U+0085, U+2028 and a byte that is not
    // UTF-8. A CR LF let through would end the request line and begin a header. Valid letters such
    // as the u umlaut pass without being percent-encoded.
    for (const auto& c : cases) {
        // The checks sit in expect_url, so a failure would otherwise name a line of the helper and
        // not the row it came from.
        SCOPED_TRACE(c.base + " + " + c.path);
        expect_url(resolve_dav_url(c.base, c.path), c.expected);
    }
}

TEST(DavRequestReader, ReadsObjectsAndArraysAndRefusesMalformedOnes) {
    struct Case {
        const char* json;
        std::optional<DavRequest> expected;  // none: refused
    };
    // The object form needs method and path, ignores unknown keys, and takes a null body as no
    // body; null headers are refused. The array form goes by position (method, path, headers,
    // body): the last two may be left out, but a fifth element is refused. Headers are pairs of
    // strings, and a repeated name keeps both entries in their order.
    const Case cases[] = {
        {R"({"method":"PROPFIND","path":"/x","headers":[["Depth","1"],["Depth","0"]],"body":"<a/>","extra":1})",
         DavRequest{"PROPFIND", "/x", {{"Depth", "1"}, {"Depth", "0"}}, "<a/>"}},
        {R"({"method":"GET","path":"/x"})", DavRequest{"GET", "/x", {}, std::nullopt}},
        {R"({"method":"GET","path":"/x","body":null})", DavRequest{"GET", "/x", {}, std::nullopt}},
        {R"(["GET","/x"])", DavRequest{"GET", "/x", {}, std::nullopt}},
        {R"(["PUT","/x",[["Content-Type","text/calendar"]],"BEGIN"])",
         DavRequest{"PUT", "/x", {{"Content-Type", "text/calendar"}}, "BEGIN"}},
        {R"(["GET"])", std::nullopt},
        {R"(["GET","/x",[],null,5])", std::nullopt},
        {R"({"path":"/x"})", std::nullopt},
        {R"({"method":"GET","path":"/x","headers":null})", std::nullopt},
        {R"({"method":"GET","path":"/x","headers":{"Depth":"1"}})", std::nullopt},
        {R"({"method":"GET","path":"/x","headers":[["Depth"]]})", std::nullopt},
        {R"({"method":"GET","path":"/x","headers":[["Depth","1","x"]]})", std::nullopt},
        {R"({"method":"GET","path":"/x","headers":[["Depth",1]]})", std::nullopt},
        {R"({"method":"GET","path":"/x","body":5})", std::nullopt},
        {R"({"method":5,"path":"/x"})", std::nullopt},
        {R"("GET /x")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each row is valid JSON, so a refusal comes from the reader and not from the parser.
        auto r = deserialize_dav_request(nlohmann::json::parse(c.json));
        if (c.expected) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.expected);
        } else {
            EXPECT_FALSE(r);
        }
    }
    // The table checks only that bad input is refused; this pins the text, which names the absent
    // field.
    auto missing = deserialize_dav_request(nlohmann::json::parse(R"({"method":"GET"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `path`");
}

TEST(ForwardedHeaders, DropCredentialsFramingAndHopByHopFields) {
    // Names match in any case. The length and transfer fields describe the message that came in,
    // so they must not be copied onto a request that is framed anew.
    for (const char* n : {"Host", "COOKIE", "Authorization", "Content-Length", "Transfer-Encoding", "connection", "TE",
                          "Trailer", "Upgrade", "Expect", "Keep-Alive", "Proxy-Authorization", "proxy-connection"})
        EXPECT_FALSE(is_forwarded_header(n)) << n;
    // This is a list of names to drop, and an unlisted name goes through. "X-Host" stays although
    // it ends in a dropped name, because names are compared whole.
    for (const char* n : {"Depth", "Content-Type", "If-Match", "Prefer", "Host ", "X-Host", "Brief", "User-Agent"})
        EXPECT_TRUE(is_forwarded_header(n)) << n;
}

TEST(DavResponseJson, IsCompactInFieldOrder) {
    DavResponse r{207, {{"dav", "1, 2"}, {"x", ""}}, "<d:multistatus/>\n\"q\""};
    // Comparing strings, not parsed JSON, is what fixes the key order and the absence of blanks.
    // The line break and quotes in the body come out as escapes, and a header with an empty value
    // keeps its pair.
    EXPECT_EQ(write_dav_response(r),
              R"({"status":207,"headers":[["dav","1, 2"],["x",""]],"body":"<d:multistatus/>\n\"q\""})");
    // A default response still writes all three keys, so a reader need not handle missing ones.
    EXPECT_EQ(write_dav_response({}), R"({"status":0,"headers":[],"body":""})");
}

TEST(AnswerHeaders, KeepVisibleAsciiValuesOnly) {
    // One unfit byte empties the whole value: the umlaut's bytes and DEL (0x7f) each leave "". The
    // name stays, so the answer has as many pairs as the input and in the same order. A tab is the
    // one control character shown to survive.
    const http::HeaderList in = {{"etag", "\"a\tb\""}, {"x-name", "J\xC3\xBCrgen"}, {"x-del", "a\x7f"}, {"set-cookie", "a=1"}};
    const HeaderPairs out = {{"etag", "\"a\tb\""}, {"x-name", ""}, {"x-del", ""}, {"set-cookie", "a=1"}};
    EXPECT_EQ(relay_answer_headers(in), out);
}

TEST(DirectoryUrl, MustNameTheUsersPathOverHttpsWithoutExtras) {
    struct Case {
        std::string url, expected;  // "error: …" for a refusal
    };
    // The address is normalised before it is judged: blanks, upper case in scheme and host, and
    // port 443 disappear, and dot segments are resolved, so "/api/x/../directory/users" passes
    // here though resolve_dav_url refuses "..". The path itself is compared with case and without
    // a trailing slash. A bare "?" or "#" is refused even with nothing after it. The mailto row
    // shows the host being checked before the scheme, since it gets the text about the host.
    const Case cases[] = {
        {"https://dir.example.org/api/directory/users", "https://dir.example.org/api/directory/users"},
        {"  HTTPS://DIR.Example.ORG:443/api/directory/users ", "https://dir.example.org/api/directory/users"},
        {"https://dir.example.org:8443/api/directory/users", "https://dir.example.org:8443/api/directory/users"},
        {"http://localhost:8080/api/directory/users", "http://localhost:8080/api/directory/users"},
        {"http://127.0.0.1:8080/api/directory/users", "http://127.0.0.1:8080/api/directory/users"},
        {"http://[::1]:8080/api/directory/users", "error: directory_url muss https sein"},
        {"http://dir.example.org/api/directory/users", "error: directory_url muss https sein"},
        {"ftp://dir.example.org/api/directory/users", "error: directory_url muss https sein"},
        {"mailto:a@example.org", "error: directory_url ohne Host"},
        {"nothing", "error: directory_url ungueltig: …"},
        {"https://u@dir.example.org/api/directory/users", "error: directory_url darf keine Zugangsdaten enthalten"},
        {"https://u:p@dir.example.org/api/directory/users", "error: directory_url darf keine Zugangsdaten enthalten"},
        {"https://dir.example.org/api/directory/users?", "error: directory_url darf keine Query/kein Fragment haben"},
        {"https://dir.example.org/api/directory/users#", "error: directory_url darf keine Query/kein Fragment haben"},
        {"https://dir.example.org/api/directory/users/", "error: directory_url muss auf /api/directory/users zeigen"},
        {"https://dir.example.org/API/directory/users", "error: directory_url muss auf /api/directory/users zeigen"},
        {"https://dir.example.org/api/x/../directory/users", "https://dir.example.org/api/directory/users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        expect_url(validate_directory_url(c.url), c.expected);
    }
}

}  // namespace
}  // namespace halvrin::mail
