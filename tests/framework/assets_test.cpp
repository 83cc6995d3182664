// The asset table: packing (streams, shared content, policy hashes), path
// resolution, the Content-Security-Policy header and content types.
#include "core/crypto/base64.hpp"
#include "core/crypto/hash.hpp"
#include "framework/asset_pack.hpp"
#include "framework/assets.hpp"

#include <gtest/gtest.h>

#include <set>

namespace halvrin::fw {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; font-src 'self';";

// A small front end packed the way the build packs dist/, kept alive with
// the views the table holds.
struct Fixture {
    // The members below refer to text in this pack, so it must live as long as they do and stay
    // unchanged once the constructor has run.
    Pack pack;
    std::vector<AssetEntry> table;
    std::vector<PolicyHash> scripts;
    std::vector<std::vector<PolicyHash>> page_lists;
    std::vector<PageHashes> pages;
    InterfaceAssets assets;

    explicit Fixture(std::vector<PackInput> files) {
        auto packed = pack_files(files);
        EXPECT_TRUE(packed.ok());
        // Moved into the member before any view is taken, so the views point into this fixture and
        // not into the local result.
        pack = std::move(*packed);
        for (const auto& f : pack.files) table.push_back({f.path, pack.blobs[f.blob]});
        for (const auto& h : pack.script_hashes) scripts.push_back({HashKind::script, h});
        // The first pass only fills page_lists, which may move its elements while it grows.
        for (const auto& [page, list] : pack.page_hashes) {
            auto& l = page_lists.emplace_back();
            for (const auto& h : list) l.push_back({HashKind::script, h});
        }
        std::size_t i = 0;
        // By now page_lists no longer grows, so the lists that pages refer to stay where they are.
        // Both loops walk the same unchanged container, so index i pairs each page with its own
        // list.
        for (const auto& [page, list] : pack.page_hashes) pages.push_back({page, page_lists[i++]});
        assets = InterfaceAssets(table, scripts, pages);
    }
};

const std::string kFont(3000, '\x7f');

// The expected counts, hashes and keys in the tests below follow from this list, so a file added
// or edited here changes them. It holds ten paths with eight different contents.
std::vector<PackInput> front_end() {
    return {
        {"/index.html", "<html>main</html>"},
        {"/hub/index.html", "<html>hub</html>"},
        {"/hub/app.js", "let a = 1;\r\nlet b = 2;\r\n"},
        {"/hub/fonts/inter.woff2", kFont},
        {"/assets/inter-X.woff2", kFont},
        {"/chat/index.html", "<html>chat<script>inline()</script></html>"},
        {"/chat/assets/a.js", "export const x = 1;\n"},
        {"/assets/a.js", "export const x = 1;\n"},
        {"/assets/worker.mjs", "self.onmessage = null;\n"},
        {"/assets/style.css", "body{}"},
    };
}

// Builds the source as it appears in a policy: the base64 form of the digest behind sha256-, with
// the single quotes as part of the text.
std::string digest_source(std::string_view text) {
    return "'sha256-" + crypto::base64_encode(crypto::sha256(text)) + "'";
}

TEST(AssetPack, StoresIdenticalFilesOnceAndHashesScriptsOverTheirLfForm) {
    Fixture fx(front_end());
    ASSERT_EQ(fx.pack.files.size(), 10u);
    EXPECT_EQ(fx.pack.blobs.size(), 8u);  // the font and one script are shared

    // Every script, the duplicate included, in ascending order; a CR LF
    // script hashes as its LF form while it is served with CR LF.
    std::vector<std::string> expected = {digest_source("let a = 1;\nlet b = 2;\n"),
                                         digest_source("export const x = 1;\n"),
                                         digest_source("export const x = 1;\n"),
                                         digest_source("self.onmessage = null;\n")};
    // The order of digests cannot be read off the scripts, so the expected list is sorted the same
    // way before comparing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fx.pack.script_hashes, expected);
    // Hashing the LF form must not alter the stored bytes: the CR LF pairs come back as they went
    // in.
    EXPECT_EQ(*fx.assets.fetch("/hub/app.js"), "let a = 1;\r\nlet b = 2;\r\n");
    EXPECT_EQ(fx.assets.fetch("/hub/fonts/inter.woff2"), fx.assets.fetch("/assets/inter-X.woff2"));

    // Only the chat page has an inline script; every page has its key.
    ASSERT_EQ(fx.pack.page_hashes.size(), 3u);
    EXPECT_TRUE(fx.pack.page_hashes.at("/index.html").empty());
    // The hash covers only the text between the tags, without the tags themselves.
    EXPECT_EQ(fx.pack.page_hashes.at("/chat/index.html"), std::vector<std::string>{digest_source("inline()")});
}

TEST(AssetPack, GeneratedSourceNamesEveryPathAndHash) {
    Fixture fx(front_end());
    std::string src = pack_source(fx.pack);
    // The search includes the quotes, because /index.html alone would also be found inside
    // /hub/index.html.
    for (const auto& f : fx.pack.files) EXPECT_NE(src.find("\"" + f.path + "\""), std::string::npos) << f.path;
    for (const auto& h : fx.pack.script_hashes) EXPECT_NE(src.find(h), std::string::npos);
    EXPECT_NE(src.find("embedded_interface_assets()"), std::string::npos);
}

TEST(AssetPack, InlineScriptsSkipExternalOnes) {
    // Tag names match in any case, and a src counts whether it is quoted or not and also after a
    // tab. The attribute data-x is no src, so that script is kept.
    auto found = inline_scripts("<SCRIPT type=\"module\" src=\"/a.js\"></SCRIPT><script>one</script>"
                                "<script\tsrc=x></script><script data-x=1>two</script>");
    EXPECT_EQ(found, (std::vector<std::string>{"one", "two"}));
}

TEST(Assets, RequestPathsResolveToTableKeys) {
    Fixture fx(front_end());
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    // Escapes are decoded before separators are unified, which is why %5C ends up as a slash like
    // a plain backslash does. Missing extensions are not guessed beyond .html, so /assets/a does
    // not find a.js and gets the main page.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/hub/", "/hub/index.html"},
        {"/hub", "/hub/index.html"},
        {"/chat", "/chat/index.html"},
        {"/mail/inbox", "/index.html"},      // unknown path: the main application
        {"/HUB/index.html", "/index.html"},  // case matters
        {"/hub/app%2Ejs", "/hub/app.js"},
        {"/hub//app.js", "/hub/app.js"},
        {"/hub/./app.js", "/hub/app.js"},
        {"/hub\\app.js", "/hub/app.js"},
        {"/hub%5Capp.js", "/hub/app.js"},
        {"/hub/../hub/app.js", "/index.html"},  // ".." is kept, so no file matches
        {"/hub/app.js%FF", "/index.html"},      // invalid UTF-8 is replaced, not matched
        {"/%zz", "/index.html"},
        {"/assets/a", "/index.html"},
    };
    for (const auto& c : cases) {
        // Compares the key, not the content: the fallback to /index.html makes each of these
        // requests succeed, so success alone would prove nothing.
        auto served = serve_asset(fx.assets, c.path, {});
        ASSERT_TRUE(served.ok()) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
    }
}

TEST(Assets, CandidateKeysKeepDotDotAndReplaceBadUtf8) {
    // Tried in this order: the key itself, the key with .html, its index page, then the main page.
    // The exact file therefore wins over a folder's index.
    EXPECT_EQ(asset_candidates("/a/../b"),
              (std::vector<std::string>{"/a/../b", "/a/../b.html", "/a/../b/index.html", "/index.html"}));
    // C3 opens a two-byte sequence, but 28 is a plain parenthesis and cannot continue it. So C3
    // alone becomes U+FFFD, the bytes EF BF BD, and the parenthesis stays.
    EXPECT_EQ(asset_candidates("/x%C3%28")[0], "/x\xEF\xBF\xBD(");
    // Backslashes become slashes, runs of them collapse into one, the single dot segment goes and
    // so does the trailing slash.
    EXPECT_EQ(asset_key("\\a\\\\b/./c/"), "/a/b/c");
}

TEST(Assets, HtmlPagesCarryThePolicyWithEveryScriptHash) {
    Fixture fx(front_end());
    std::string all_scripts;
    // Each hash carries its leading space, so the joined text can follow the last source of
    // script-src directly.
    for (const auto& h : fx.pack.script_hashes) all_scripts += " " + h;

    auto main_page = serve_asset(fx.assets, "/mail/inbox", {std::string(kPolicy), {}});
    ASSERT_TRUE(main_page.ok());
    // Hashes go to the end of script-src alone; the other directives keep their text and order.
    EXPECT_EQ(main_page->content_type, "text/html");
    // No other origin may frame an app page: the policy says so at its end.
    EXPECT_EQ(main_page->csp, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + all_scripts +
                                  "; style-src 'self' 'unsafe-inline'; font-src 'self'; frame-ancestors 'self';");
    // A policy that names its own frame ancestors keeps them.
    auto framed = serve_asset(fx.assets, "/mail/inbox", {"default-src 'self'; frame-ancestors https://a.example", {}});
    ASSERT_TRUE(framed.ok());
    // This policy has no script-src, so no hash is added; only the closing semicolon is new.
    EXPECT_EQ(framed->csp, "default-src 'self'; frame-ancestors https://a.example;");

    // The chat page adds its own inline-script hash after the list.
    auto chat = serve_asset(fx.assets, "/chat/", {std::string(kPolicy), {}});
    ASSERT_TRUE(chat.ok());
    // The semicolon in the searched text shows that the page's own hash is the last source of its
    // directive.
    EXPECT_NE(chat->csp.find(all_scripts + " " + digest_source("inline()") + ";"), std::string::npos);

    // Scripts and other files get no policy header.
    auto script = serve_asset(fx.assets, "/hub/app.js", {std::string(kPolicy), {}});
    ASSERT_TRUE(script.ok());
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_TRUE(script->csp.empty());
}

TEST(Assets, PolicyComposition) {
    // Script and style entries are mixed and one is repeated, so the results show sorting by kind,
    // kept order and kept repeats.
    const PolicyHash hashes[] = {{HashKind::script, "'sha256-A'"},
                                 {HashKind::style, "'sha256-S'"},
                                 {HashKind::script, "'sha256-A'"},
                                 {HashKind::script, "'sha256-B'"}};
    // A directive named here is left as written, while style-src in the same policy still gets its
    // hash.
    const std::string frozen_script[] = {"script-src"};
    struct Case {
        std::string_view policy;
        std::span<const std::string> frozen;
        std::string_view expected;
    };
    // Directives are written again with single spaces and a closing semicolon, and empty ones
    // disappear. A hash whose directive is absent is dropped: the second policy has no style-src,
    // so the style hash does not appear, not even under default-src.
    const Case cases[] = {
        {"script-src 'self'; style-src 'self'",
         {},
         "script-src 'self' 'sha256-A' 'sha256-A' 'sha256-B'; style-src 'self' 'sha256-S';"},
        {"  default-src  'self' ;;script-src\t'self';  ",
         {},
         "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-A' 'sha256-B';"},
        {"default-src 'self';", {}, "default-src 'self';"},  // no directive to add to: unchanged
        {"script-src 'self'; style-src 'self';", frozen_script, "script-src 'self'; style-src 'self' 'sha256-S';"},
    };
    for (const auto& c : cases) EXPECT_EQ(compose_csp(c.policy, hashes, c.frozen), c.expected) << c.policy;
}

TEST(Assets, BrokenStreamCountsAsNoMatch) {
    Fixture fx(front_end());
    std::string good(fx.pack.blobs[fx.pack.files[0].blob]);
    // Half a stream ends too early, and the copy below has two bytes after a complete one; both
    // must fail to unpack rather than yield partial content.
    std::string truncated = good.substr(0, good.size() / 2);
    std::string trailing = good + "xx";
    // The entries refer to the local strings above, which have to outlive assets.
    const AssetEntry table[] = {{"/index.html", good}, {"/a.js", truncated}, {"/b.js", trailing}};
    InterfaceAssets assets(table, {}, {});
    EXPECT_EQ(assets.fetch("/a.js"), std::nullopt);
    EXPECT_EQ(assets.fetch("/b.js"), std::nullopt);
    auto served = serve_asset(assets, "/a.js", {});
    ASSERT_TRUE(served.ok());
    // A broken entry is passed over like a missing one, so the request moves on to the main page.
    EXPECT_EQ(served->key, "/index.html");

    // Without a table even the last candidate is missing. Only then does serving fail, and the
    // error names the requested path.
    InterfaceAssets empty;
    auto none = serve_asset(empty, "/x", {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "asset not found: /x");
}

TEST(Assets, ContentTypes) {
    // The type follows from the extension alone, and its case is ignored, unlike the case of a
    // path during lookup. A name such as .gitkeep without a known extension falls back to
    // application/octet-stream.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},       {"/a.js", "text/javascript"},     {"/w.mjs", "text/javascript"},
        {"/s.css", "text/css"},             {"/i.svg", "image/svg+xml"},      {"/f.woff2", "font/woff2"},
        {"/f.ttf", "font/ttf"},             {"/m.wasm", "application/wasm"},  {"/.gitkeep", "application/octet-stream"},
        {"/A.JS", "text/javascript"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

}  // namespace
}  // namespace halvrin::fw
