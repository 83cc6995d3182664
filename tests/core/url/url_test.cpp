#include "core/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace halvrin::url {
namespace {

using namespace std::literals;

struct HrefCase {
    std::string_view input;
    const char* base;  // nullptr: no base
    const char* href;  // nullptr: the parse fails with `error`
    std::string_view error = {};
};

// Expected values follow the WHATWG URL Standard's parser.
const HrefCase kHrefCases[] = {
    // Scheme and host letter case, trimming, tab and newline removal.
    {"HTTP://EXAMPLE.COM/", nullptr, "http://example.com/"},
    {"hTtPs://Dorv.Example.ORG", nullptr, "https://dorv.example.org/"},
    {" \t\x01http://exa\nmple.com/a\tb \r\n\x1f", nullptr, "http://example.com/ab"},
    {"ht\ttp://x/", nullptr, "http://x/"},
    {"foo://HOST.Example/Path", nullptr, "foo://HOST.Example/Path"},
    {"http://h?x", nullptr, "http://h/?x"},

    // IPv4 in all its forms.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/"},
    {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/"},
    {"http://3232235521/", nullptr, "http://192.168.0.1/"},
    {"http://192.168.1/", nullptr, "http://192.168.0.1/"},
    {"http://0X7F.0.0.0X1./", nullptr, "http://127.0.0.1/"},
    {"http://%30x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://192.168.0.257/", nullptr, nullptr, error::invalid_ipv4},
    {"http://256.1.1.1/", nullptr, nullptr, error::invalid_ipv4},
    {"http://4294967296/", nullptr, nullptr, error::invalid_ipv4},
    {"http://0x100000000/", nullptr, nullptr, error::invalid_ipv4},
    {"http://1.2.3.4.5/", nullptr, nullptr, error::invalid_ipv4},
    {"http://1.2.3.09/", nullptr, nullptr, error::invalid_ipv4},
    {"http://08/", nullptr, nullptr, error::invalid_ipv4},
    {"http://foo.09/", nullptr, nullptr, error::invalid_ipv4},
    {"http://1..2/", nullptr, nullptr, error::invalid_ipv4},
    {"http://99999999999999999999999/", nullptr, nullptr, error::invalid_ipv4},
    {"http://1.2.3.4x/", nullptr, "http://1.2.3.4x/"},

    // IPv6: compression, lower case, embedded IPv4, errors.
    {"http://[2001:DB8::1]/", nullptr, "http://[2001:db8::1]/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    {"http://[0:1:0:0:1:0:0:0]/", nullptr, "http://[0:1:0:0:1::]/"},
    {"http://[1:0:1:0:1:0:1:0]/", nullptr, "http://[1:0:1:0:1:0:1:0]/"},
    {"http://[::]/", nullptr, "http://[::]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[0001:0002::00ff]/", nullptr, "http://[1:2::ff]/"},
    {"foo://[::1]/", nullptr, "foo://[::1]/"},
    {"http://[1::2::3]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[::1/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[:1]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[1:]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[12345::]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[::1.2.3]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[::1.2.3.04]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[::1.2.3.256]/", nullptr, nullptr, error::invalid_ipv6},
    {"http://[g::]/", nullptr, nullptr, error::invalid_ipv6},

    // IDNA (non-transitional UTS #46, no hyphen or length rules).
    {"http://Bücher.example/", nullptr, "http://xn--bcher-kva.example/"},
    {"http://BÜCHER.example/", nullptr, "http://xn--bcher-kva.example/"},
    {"http://%C3%BC.de/", nullptr, "http://xn--tda.de/"},
    {"http://faß.de/", nullptr, "http://xn--fa-hia.de/"},
    {"http://☃.net/", nullptr, "http://xn--n3h.net/"},
    {"http://例え．テスト/", nullptr, "http://xn--r8jz45g.xn--zckzah/"},
    {"http://ab--ü.de/", nullptr, "http://xn--ab---3ra.de/"},
    {"http://XN--BCHER-KVA.example/", nullptr, "http://xn--bcher-kva.example/"},
    {"http://a..b./", nullptr, "http://a..b./"},
    // An all-ASCII domain is lowercased, whatever its "xn--" labels decode to.
    {"http://a.b.c.xn--pokxncvks", nullptr, "http://a.b.c.xn--pokxncvks/"},
    {"https://xn--/", nullptr, "https://xn--/"},
    {"http://xn--a.com/", nullptr, "http://xn--a.com/"},
    {"http://XN--A.xn--zz--.COM/", nullptr, "http://xn--a.xn--zz--.com/"},
    {"http://xn--a<b/", nullptr, nullptr, error::invalid_domain_character},
    // With a code point beyond ASCII the whole domain goes through UTS #46.
    {"http://xn--a.\xC3\xBC/", nullptr, nullptr, error::invalid_idna},
    {"http://a\xE2\x80\x8C" "b.com/", nullptr, nullptr, error::invalid_idna},
    {"http://%C2%AD/", nullptr, nullptr, error::invalid_idna},
    {"http://\xFF.com/", nullptr, nullptr, error::invalid_idna},

    // Forbidden code points in hosts.
    {"http://exa mple.com/", nullptr, nullptr, error::invalid_domain_character},
    {"http://a<b/", nullptr, nullptr, error::invalid_domain_character},
    {"http://a^b/", nullptr, nullptr, error::invalid_domain_character},
    {"http://a%25b/", nullptr, nullptr, error::invalid_domain_character},
    {"http://%zz/", nullptr, nullptr, error::invalid_domain_character},
    {"http://a%00b/", nullptr, nullptr, error::invalid_domain_character},
    {"http://\xEF\xB9\xA5.com/", nullptr, nullptr, error::invalid_domain_character},  // small ">" maps to ">"
    {"http://ex%41mple.com/", nullptr, "http://example.com/"},
    {"foo://exa mple/", nullptr, nullptr, error::invalid_host_character},
    {"foo://a|b/", nullptr, nullptr, error::invalid_host_character},
    {"foo://Ex%41mple/", nullptr, "foo://Ex%41mple/"},
    {"foo://ä/", nullptr, "foo://%C3%A4/"},

    // Empty hosts.
    {"http://", nullptr, nullptr, error::empty_host},
    {"http:///", nullptr, nullptr, error::empty_host},
    {"https:", nullptr, nullptr, error::empty_host},
    {"http://user@/", nullptr, nullptr, error::empty_host},
    {"http://user:pass@/x", nullptr, nullptr, error::empty_host},
    {"http://:80/", nullptr, nullptr, error::empty_host},
    {"foo://:80/", nullptr, nullptr, error::empty_host},
    {"foo://@/", nullptr, nullptr, error::empty_host},
    {"http:///www.example.com/", nullptr, "http://www.example.com/"},
    {"foo://", nullptr, "foo://"},
    {"foo:///x", nullptr, "foo:///x"},

    // Userinfo.
    {"http://user:pass@host/", nullptr, "http://user:pass@host/"},
    {"http://@host/", nullptr, "http://host/"},
    {"http://user:@host/", nullptr, "http://user@host/"},
    {"http://:pass@host/", nullptr, "http://:pass@host/"},
    {"http://us er:p@ss:w@h/", nullptr, "http://us%20er:p%40ss%3Aw@h/"},
    {"http://a@b@c/", nullptr, "http://a%40b@c/"},
    {"http://ü:ö;=@h/", nullptr, "http://%C3%BC:%C3%B6%3B%3D@h/"},

    // Ports.
    {"http://example.com:80/", nullptr, "http://example.com/"},
    {"http://example.com:000080/", nullptr, "http://example.com/"},
    {"https://example.com:443/", nullptr, "https://example.com/"},
    {"https://example.com:80/", nullptr, "https://example.com:80/"},
    {"ws://h:80/", nullptr, "ws://h/"},
    {"wss://h:443/", nullptr, "wss://h/"},
    {"ftp://h:21/", nullptr, "ftp://h/"},
    {"foo://h:80/", nullptr, "foo://h:80/"},
    {"http://example.com:/", nullptr, "http://example.com/"},
    {"http://example.com:65535/", nullptr, "http://example.com:65535/"},
    {"http://example.com:65536/", nullptr, nullptr, error::invalid_port},
    {"http://example.com:99999999999999999999/", nullptr, nullptr, error::invalid_port},
    {"http://example.com:8a/", nullptr, nullptr, error::invalid_port},
    {"http://example.com:-1/", nullptr, nullptr, error::invalid_port},
    {"foo://h:99999/", nullptr, nullptr, error::invalid_port},

    // Backslashes: slashes in special schemes only.
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"https:/\\example.com/", nullptr, "https://example.com/"},
    {"foo://h/a\\b", nullptr, "foo://h/a\\b"},

    // Dot segments.
    {"http://example.com/a/./b/../c", nullptr, "http://example.com/a/c"},
    {"http://example.com/a/%2e%2E/b/%2e/c", nullptr, "http://example.com/b/c"},
    {"http://example.com/a/.%2E", nullptr, "http://example.com/"},
    {"http://example.com/../../x", nullptr, "http://example.com/x"},
    {"http://example.com/a/..", nullptr, "http://example.com/"},
    {"http://example.com/a/.", nullptr, "http://example.com/a/"},
    {"http://example.com/a/...", nullptr, "http://example.com/a/..."},
    {"foo://h/a/../b", nullptr, "foo://h/b"},
    {"foo:/.//x", nullptr, "foo:/.//x"},
    {"foo:/a/..//x", nullptr, "foo:/.//x"},

    // Percent-encoding of path, query (special and not) and fragment.
    {"http://h/a b<>\"`{}^|?q=a b'\"<>`{}#f g<>\"`{}", nullptr,
     "http://h/a%20b%3C%3E%22%60%7B%7D%5E|?q=a%20b%27%22%3C%3E`{}#f%20g%3C%3E%22%60{}"},
    {"foo://h/p?a'b", nullptr, "foo://h/p?a'b"},
    {"http://h/ä?ä#ä", nullptr, "http://h/%C3%A4?%C3%A4#%C3%A4"},
    {"http://h/a\x01" "b?\x7f", nullptr, "http://h/a%01b?%7F"},
    {"http://h/%zz%41?%zz", nullptr, "http://h/%zz%41?%zz"},
    {"http://h/#a#b", nullptr, "http://h/#a#b"},
    {"http://h/?a?b#c?d", nullptr, "http://h/?a?b#c?d"},
    {"http://h/?#", nullptr, "http://h/?#"},
    {"http://h/a\0b?\0#\0x"sv, nullptr, "http://h/a%00b?%00#%00x"},

    // Opaque paths.
    {"mailto:User@Example.COM", nullptr, "mailto:User@Example.COM"},
    {"MAILTO:a@b?subject=Hi there#x y", nullptr, "mailto:a@b?subject=Hi%20there#x%20y"},
    {"tel:+49 30 1234", nullptr, "tel:+49 30 1234"},
    {"sc:a ?x", nullptr, "sc:a%20?x"},
    {"sc:a  #x", nullptr, "sc:a %20#x"},
    {"sc:ä\x01" "b", nullptr, "sc:%C3%A4%01b"},
    {"halvrindorv:x", nullptr, "halvrindorv:x"},

    // The app's own schemes.
    {"halvrindorv://secure-browser?url=https%3A%2F%2Fa", nullptr, "halvrindorv://secure-browser?url=https%3A%2F%2Fa"},
    {"halvrin-edr://enroll/a/b/", nullptr, "halvrin-edr://enroll/a/b/"},
    {"halvrin://localhost/", nullptr, "halvrin://localhost/"},

    // file URLs.
    {"file:///tmp/a b", nullptr, "file:///tmp/a%20b"},
    {"FILE://Host/x", nullptr, "file://host/x"},
    {"file://localhost/etc", nullptr, "file:///etc"},
    {"file:c:\\foo\\bar", nullptr, "file:///c:/foo/bar"},
    {"file://C|/x", nullptr, "file:///C:/x"},
    {"file:///C:/x/../..", nullptr, "file:///C:/"},
    {"file:", nullptr, "file:///"},
    {"file://[::1]/x", nullptr, "file://[::1]/x"},
    {"file://exa mple/", nullptr, nullptr, error::invalid_domain_character},

    // Relative references against a hierarchical base.
    {"g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"./g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"g/", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
    {"/g", "http://a/b/c/d;p?q", "http://a/g"},
    {"//g", "http://a/b/c/d;p?q", "http://g/"},
    {"\\\\g\\x", "http://a/b/c/d;p?q", "http://g/x"},
    {"?y", "http://a/b/c/d;p?q", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/d;p?q", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s"},
    {"", "http://a/b/c/d;p?q#f", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/d;p?q", "http://a/b/c/"},
    {"..", "http://a/b/c/d;p?q", "http://a/b/"},
    {"../g", "http://a/b/c/d;p?q", "http://a/b/g"},
    {"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
    {"g;x=1/../y", "http://a/b/c/d;p?q", "http://a/b/c/y"},
    {"http:g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"https:g", "http://a/b/c/d;p?q", "https://g/"},
    {"//user@h2:81/x", "http://u:p@a:8080/b", "http://user@h2:81/x"},
    {"/x", "http://u:p@a:8080/b", "http://u:p@a:8080/x"},
    {"mailto:z", "http://a/b", "mailto:z"},
    {"index.html?base=x&tenant=t", "halvrin://localhost/", "halvrin://localhost/index.html?base=x&tenant=t"},
    {"../c", "foo://h/a/b", "foo://h/c"},
    {"//other/x", "foo://h/a", "foo://other/x"},
    {"b", "foo:/a", "foo:/b"},
    {"/d", "file:///C:/a/b", "file:///C:/d"},
    {"b.txt", "file:///home/u/a.txt", "file:///home/u/b.txt"},
    {"?q", "file:///home/u/a.txt", "file:///home/u/a.txt?q"},

    // Bases with opaque paths, and no base at all.
    {"#f", "mailto:x?y", "mailto:x?y#f"},
    {"y", "mailto:x", nullptr, error::relative_with_opaque_base},
    {"/path", nullptr, nullptr, error::relative_without_base},
    {"", nullptr, nullptr, error::relative_without_base},
    {"   ", nullptr, nullptr, error::relative_without_base},
    {"notaurl", nullptr, nullptr, error::relative_without_base},
    {"not a url", nullptr, nullptr, error::relative_without_base},
    {"1http://x/", nullptr, nullptr, error::relative_without_base},
    {"ht tp://x/", nullptr, nullptr, error::relative_without_base},
    {"://x", nullptr, nullptr, error::relative_without_base},
};

TEST(UrlParse, HrefTable) {
    for (const auto& c : kHrefCases) {
        SCOPED_TRACE(std::string("input: ").append(c.input) + (c.base ? std::string(" base: ") + c.base : ""));
        std::optional<Url> base;
        if (c.base) {
            auto parsed_base = Url::parse(c.base);
            ASSERT_TRUE(parsed_base.ok()) << parsed_base.error();
            base = *parsed_base;
        }
        auto url = Url::parse(c.input, base ? &*base : nullptr);
        if (c.href == nullptr) {
            ASSERT_FALSE(url.ok()) << "parsed as " << url->href();
            EXPECT_EQ(url.error(), c.error);
            continue;
        }
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->href(), c.href);
        // What the parser writes reads back as itself.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->href(), url->href());
    }
}

// Inputs glued together from pieces that steer the parser into every state:
// whatever parses must write a text that parses back to the same text.
TEST(UrlParse, GeneratedInputsReadBackAsThemselves) {
    const std::string_view pieces[] = {
        "http:", "https:", "file:", "foo:", "mailto:", "/", "//", "\\", "?", "#", "@", ":", "[", "]", ".",
        "..", "%2e", "%", "%41", "%zz", "a", "B", "0x", "1", "256", "09", "::", "\xC3\xA4", " ", "\t", "\x01",
        "localhost", "C:", "c|", "|", "xn--", "-", ";", "=", "&", "+", "8080", "65536", "[::1]", "1.2.3.4",
        "'", "<", "^", "`", "{", "\x7f", "%00", "\xE3\x80\x82", "\xFF"};
    const char* bases[] = {"http://a/b/c?q#f", "file:///C:/x/y", "foo://h/p/q", "mailto:x", "foo:/a/b",
                           "https://u:p@h:8080/a/b/"};
    std::vector<Url> parsed_bases;
    for (const char* b : bases) parsed_bases.push_back(*Url::parse(b));

    std::mt19937 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        std::string input;
        for (unsigned n = random() % 7; n > 0; --n) input += pieces[random() % std::size(pieces)];
        const std::size_t b = random() % (parsed_bases.size() + 1);
        const Url* base = b == 0 ? nullptr : &parsed_bases[b - 1];
        auto url = Url::parse(input, base);
        if (!url) continue;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.ok()) << testing::PrintToString(input) << " -> " << url->href() << ": " << again.error();
        ASSERT_EQ(again->href(), url->href()) << testing::PrintToString(input);
    }
}

struct PartsCase {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    std::optional<HostKind> host_kind;  // nullopt: no host
    const char* host;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
    const char* path;
    std::vector<std::string> segments;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

TEST(UrlParse, Components) {
    const PartsCase cases[] = {
        {"HTTPS://u%41:p@Dorv.Example.ORG:443/a/b?x=1#top", "https", "u%41", "p", HostKind::domain,
         "dorv.example.org", std::nullopt, 443, "/a/b", {"a", "b"}, "x=1", "top"},
        {"http://0x7f.1:8080", "http", "", "", HostKind::ipv4, "127.0.0.1", 8080, 8080, "/", {""}, std::nullopt,
         std::nullopt},
        {"http://[::1]/", "http", "", "", HostKind::ipv6, "[::1]", std::nullopt, 80, "/", {""}, std::nullopt,
         std::nullopt},
        {"halvrin://localhost/chat/index.html?", "halvrin", "", "", HostKind::opaque, "localhost", std::nullopt,
         std::nullopt, "/chat/index.html", {"chat", "index.html"}, "", std::nullopt},
        {"halvrindorv://secure-browser", "halvrindorv", "", "", HostKind::opaque, "secure-browser", std::nullopt,
         std::nullopt, "", {}, std::nullopt, std::nullopt},
        {"halvrindorv://open//mail/x/", "halvrindorv", "", "", HostKind::opaque, "open", std::nullopt,
         std::nullopt, "//mail/x/", {"", "mail", "x", ""}, std::nullopt, std::nullopt},
        {"file:///etc/hosts", "file", "", "", HostKind::empty, "", std::nullopt, std::nullopt, "/etc/hosts",
         {"etc", "hosts"}, std::nullopt, std::nullopt},
        {"mailto:a@b.example?subject=x#", "mailto", "", "", std::nullopt, nullptr, std::nullopt, std::nullopt,
         "a@b.example", {}, "subject=x", ""},
        {"foo:/.//x", "foo", "", "", std::nullopt, nullptr, std::nullopt, std::nullopt, "//x", {"", "x"},
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->username(), c.username);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->has_credentials(), *c.username != '\0' || *c.password != '\0');
        ASSERT_EQ(url->host().has_value(), c.host_kind.has_value());
        if (c.host_kind) {
            EXPECT_EQ(url->host()->kind, *c.host_kind);
            EXPECT_EQ(url->host_str(), std::optional<std::string_view>(c.host));
        } else {
            EXPECT_EQ(url->host_str(), std::nullopt);
        }
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->port_or_default(), c.port_or_default);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->has_opaque_path(), c.host_kind == std::nullopt && *c.path != '/');
        EXPECT_EQ(url->path_segments(), c.segments);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
}

TEST(UrlParse, HostAddressesAreNumbers) {
    auto v4 = Url::parse("http://192.0.2.10/");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->host()->ipv4, 0xC000020Au);
    EXPECT_TRUE(v4->host()->is_ip());

    auto v6 = Url::parse("http://[2001:db8::ffff:1.2.3.4]/");
    ASSERT_TRUE(v6.ok());
    const std::array<std::uint16_t, 8> expected{0x2001, 0xdb8, 0, 0, 0, 0xffff, 0x0102, 0x0304};
    EXPECT_EQ(v6->host()->ipv6, expected);
    EXPECT_EQ(v6->host_str(), "[2001:db8::ffff:102:304]");
}

TEST(UrlParse, FragmentCanBeLeftOut) {
    auto url = Url::parse("https://h/p?q#frag");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->href_without_fragment(), "https://h/p?q");
    auto bare = Url::parse("https://h/p?q#");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->href_without_fragment(), "https://h/p?q");
}

TEST(UrlParse, JoinResolvesAgainstItself) {
    auto base = Url::parse("https://dorv.example.org/app/index.html?x=1#f");
    ASSERT_TRUE(base.ok());
    auto joined = base->join("../api/enroll/start");
    ASSERT_TRUE(joined.ok()) << joined.error();
    EXPECT_EQ(joined->href(), "https://dorv.example.org/api/enroll/start");
    EXPECT_TRUE(*joined == *Url::parse("HTTPS://DORV.example.org:443/api/enroll/start"));
}

TEST(UrlOrigin, SerialisationAndComparison) {
    const struct {
        const char* input;
        const char* origin;
    } cases[] = {
        {"https://Dorv.Example.ORG:443/x?y#z", "https://dorv.example.org"},
        {"http://h:8080/", "http://h:8080"},
        {"http://[::1]:80/", "http://[::1]"},
        {"https://user:pw@h/", "https://h"},
        {"ws://h:81/", "ws://h:81"},
        {"blob:https://a.example/uuid", "https://a.example"},
        {"blob:foo://a/uuid", "null"},
        {"halvrin://localhost/", "null"},
        {"file:///x", "null"},
        {"mailto:a@b", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->origin().serialize(), c.origin);
    }

    const auto origin = [](const char* text) { return Url::parse(text)->origin(); };
    EXPECT_TRUE(same_origin(origin("https://h/a"), origin("HTTPS://H:443/b?c")));
    EXPECT_FALSE(same_origin(origin("https://h/"), origin("http://h/")));
    EXPECT_FALSE(same_origin(origin("https://h/"), origin("https://h:8443/")));
    EXPECT_FALSE(same_origin(origin("https://h/"), origin("https://sub.h/")));
    EXPECT_FALSE(same_origin(origin("halvrin://localhost/"), origin("halvrin://localhost/")));
}

TEST(UrlQuery, PairsAreFormDecoded) {
    auto url = Url::parse("halvrin://localhost/chat/?tenant=t%201&base=a+b.example&base=second&flag&=v&x=%zz#f=1");
    ASSERT_TRUE(url.ok());
    const QueryPairs expected{{"tenant", "t 1"}, {"base", "a b.example"}, {"base", "second"},
                              {"flag", ""},      {"", "v"},              {"x", "%zz"}};
    EXPECT_EQ(url->query_pairs(), expected);
    EXPECT_TRUE(Url::parse("https://h/")->query_pairs().empty());
}

}  // namespace
}  // namespace halvrin::url
