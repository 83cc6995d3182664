/*
 * Pins how the account, secrets and token deserializers turn JSON into structs, and the exact
 * error text they give on refusal. Most tests are tables in which a row pairs an input with one
 * expected string, and error_of flattens the Result to compare with it. Objects and positional
 * arrays are both accepted, so field order matters as well as names. The last two tests cover the
 * stored token text and the key-to-index lookups.
 */
#include "mail/model/account.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace halvrin::mail {
namespace {

using nlohmann::json;

// Success becomes "ok", so accepted and refused inputs can share a table with a single expected
// column.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error();
}

// Returns a fresh object per call, so a row that erases or overwrites keys can't affect the next.
json minimal_account() {
    return json::parse(R"({"id":"a1","email":"u@example.org","imap_host":"imap.example.org",
                           "smtp_host":"smtp.example.org","auth_method":"oauth2"})");
}

TEST(AccountConfig, MinimalObjectTakesTheDefaults) {
    auto a = deserialize_account_config(minimal_account());
    ASSERT_TRUE(a) << a.error();
    // Only four fields are set, which ties the result for omitted keys to a default-constructed
    // AccountConfig. The literal checks below catch both sets of defaults changing together.
    AccountConfig expected;
    expected.id = "a1";
    expected.email = "u@example.org";
    expected.imap_host = "imap.example.org";
    expected.smtp_host = "smtp.example.org";
    EXPECT_EQ(*a, expected);
    EXPECT_EQ(a->imap_port, 993);
    EXPECT_EQ(a->imap_security, Security::tls);
    EXPECT_EQ(a->smtp_port, 587);
    EXPECT_EQ(a->smtp_security, Security::starttls);
    EXPECT_EQ(a->auth_method, AuthMethod::oauth2);
    EXPECT_FALSE(a->display_name || a->oauth_issuer || a->oauth_client_id || a->server_ca_pem ||
                 a->dav_base_url || a->directory_url);
}

TEST(AccountConfig, ObjectFormErrors) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string result;
    };
    // Several rows pin which error wins. nlohmann::json keeps object keys sorted, so with
    // smtp_port "x" and email 5 the email error is returned. A bad value beats a missing field, so
    // smtp_port -1 without id reports the -1. Missing fields are reported in field order, hence id
    // before auth_method. An omitted smtp_port takes its default, but an explicit null is an
    // error.
    const Case cases[] = {
        {"no auth_method", [](json& j) { j.erase("auth_method"); }, "missing field `auth_method`"},
        {"no auth_method, no id", [](json& j) { j.erase("auth_method"); j.erase("id"); }, "missing field `id`"},
        {"auth_method as map", [](json& j) { j["auth_method"] = {{"client_cert", nullptr}}; }, "ok"},
        {"auth_method OAuth2", [](json& j) { j["auth_method"] = "OAuth2"; },
         "unknown variant `OAuth2`, expected `oauth2` or `client_cert`"},
        {"smtp_security TLS", [](json& j) { j["smtp_security"] = "TLS"; },
         "unknown variant `TLS`, expected `tls` or `starttls`"},
        {"imap_security starttls", [](json& j) { j["imap_security"] = "starttls"; }, "ok"},
        {"smtp_port 0", [](json& j) { j["smtp_port"] = 0; }, "ok"},
        {"smtp_port 65536", [](json& j) { j["smtp_port"] = 65536; },
         "invalid value: integer `65536`, expected u16"},
        {"smtp_port string", [](json& j) { j["smtp_port"] = "587"; },
         "invalid type: string \"587\", expected u16"},
        {"smtp_port null", [](json& j) { j["smtp_port"] = nullptr; }, "invalid type: null, expected u16"},
        {"bad smtp_port and bad email: email first in key order",
         [](json& j) { j["smtp_port"] = "x"; j["email"] = 5; }, "invalid type: integer `5`, expected a string"},
        {"bad smtp_port without id: the value first",
         [](json& j) { j["smtp_port"] = -1; j.erase("id"); }, "invalid value: integer `-1`, expected u16"},
        {"IMAP_HOST is another key", [](json& j) { j["IMAP_HOST"] = j["imap_host"]; j.erase("imap_host"); },
         "missing field `imap_host`"},
        {"empty optional text counts as present", [](json& j) { j["dav_base_url"] = ""; }, "ok"},
    };
    for (const auto& c : cases) {
        json j = minimal_account();
        c.change(j);
        EXPECT_EQ(error_of(deserialize_account_config(j)), c.result) << c.name;
    }
    auto cert = minimal_account();
    cert["auth_method"] = {{"client_cert", nullptr}};
    EXPECT_EQ(deserialize_account_config(cert)->auth_method, AuthMethod::client_cert);
    EXPECT_EQ(error_of(deserialize_account_config(json(nullptr))),
              "invalid type: null, expected struct AccountConfig");
}

TEST(AccountConfig, ArrayForm) {
    // Ten elements are the shortest accepted array: auth_method at index 9 is the last without a
    // fallback, and the five optional fields after it may be left off.
    const json full = json::parse(R"(["a1","u@x",null,"imap",993,"tls","smtp",587,"starttls","oauth2"])");
    auto a = deserialize_account_config(full);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->smtp_host, "smtp");
    EXPECT_FALSE(a->directory_url);
    // Elements present -> the position named in the length error.
    const std::pair<int, int> lengths[] = {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 6}, {5, 6},
                                           {6, 6}, {7, 9}, {8, 9}, {9, 9}};
    // Absent fields with a fallback are stepped over until one without is reached. With 4
    // elements, imap_port (4) and imap_security (5) are passed and smtp_host at index 6 is named.
    for (auto [present, named] : lengths) {
        json j = json::array();
        for (int i = 0; i < present; ++i) j.push_back(full[i]);
        EXPECT_EQ(error_of(deserialize_account_config(j)),
                  "invalid length " + std::to_string(named) + ", expected struct AccountConfig with 15 elements")
            << present;
    }
    // Ten plus six nulls makes 16; five nulls fill the optional tail and the sixth is surplus.
    json sixteen = full;
    for (int i = 0; i < 6; ++i) sixteen.push_back(nullptr);
    EXPECT_EQ(error_of(deserialize_account_config(sixteen)), "invalid length 16, expected fewer elements in array");
}

TEST(MailSecrets, Forms) {
    struct Case {
        const char* json;
        std::string result;
    };
    // Unlike the account array, this one has no fallback for a short tail: three nulls fail,
    // although the same fields may be absent from an object. Errors inside oauth come through
    // without a prefix.
    const Case cases[] = {
        {R"({})", "ok"},
        {R"([null,null,null,null])", "ok"},
        {R"([])", "invalid length 0, expected struct MailSecrets with 4 elements"},
        {R"([null,null,null])", "invalid length 3, expected struct MailSecrets with 4 elements"},
        {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
        {R"({"oauth":"tok"})", "invalid type: string \"tok\", expected struct TokenSet"},
        {R"({"oauth":{"access_token":"t"}})", "missing field `expires_at`"},
        {R"("x")", "invalid type: string \"x\", expected struct MailSecrets"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(deserialize_mail_secrets(json::parse(c.json))), c.result) << c.json;
    }
    EXPECT_EQ(*deserialize_mail_secrets(json::parse("[null,null,null,null]")), MailSecrets{});
    // Null gives an empty optional, while {} gives a present MailSecrets with nothing set. The
    // double dereference below unwraps the Result first, then the optional.
    EXPECT_FALSE(*deserialize_optional_mail_secrets(json(nullptr)));
    EXPECT_EQ(**deserialize_optional_mail_secrets(json::object()), MailSecrets{});
    EXPECT_EQ(error_of(deserialize_optional_mail_secrets(json(5))), "invalid type: integer `5`, expected struct MailSecrets");
    auto s = deserialize_mail_secrets(json::parse(
        R"({"cert_pem":"C","cache_key":"K","oauth":{"access_token":"t","expires_at":5,"issuer":"i","client_id":"c"}})"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->cert_pem, "C");
    EXPECT_FALSE(s->key_pem);
    EXPECT_EQ(s->oauth->expires_at, 5u);
}

TEST(TokenSet, ReadingRules) {
    struct Case {
        const char* json;
        std::string result;
    };
    // Leaving out aliases gives an empty list, but null is refused. For expires_at, -1 is an
    // integer out of range and so an invalid value, while 1.5 is the wrong type. Short arrays
    // follow the account rule: ["t",null,1] steps over email (3) and aliases (4) and names issuer
    // at 5.
    const Case cases[] = {
        {R"({"access_token":"t","expires_at":1,"issuer":"i","client_id":"c"})", "ok"},
        {R"({"access_token":"t","expires_at":1,"issuer":"i","client_id":"c","aliases":null})",
         "invalid type: null, expected a sequence"},
        {R"({"access_token":"t","expires_at":1,"issuer":"i","client_id":"c","aliases":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"access_token":"t","expires_at":-1,"issuer":"i","client_id":"c"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"access_token":"t","expires_at":1.5,"issuer":"i","client_id":"c"})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"access_token":"t","issuer":"i"})", "missing field `expires_at`"},
        {R"({"expires_at":1,"issuer":"i"})", "missing field `access_token`"},
        {R"(["t",null,1,null,[],"i","c"])", "ok"},
        {R"([])", "invalid length 0, expected struct TokenSet with 7 elements"},
        {R"(["t"])", "invalid length 2, expected struct TokenSet with 7 elements"},
        {R"(["t",null])", "invalid length 2, expected struct TokenSet with 7 elements"},
        {R"(["t",null,1])", "invalid length 5, expected struct TokenSet with 7 elements"},
        {R"(["t",null,1,null,[]])", "invalid length 5, expected struct TokenSet with 7 elements"},
        {R"(["t",null,1,null,[],"i"])", "invalid length 6, expected struct TokenSet with 7 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(deserialize_token_set(json::parse(c.json))), c.result) << c.json;
    }
    auto t = deserialize_token_set(json::parse(R"({"access_token":"t","expires_at":1,"issuer":"i","client_id":"c"})"));
    EXPECT_TRUE(t->aliases.empty());
    EXPECT_FALSE(t->refresh_token);
}

TEST(TokenSet, StoredTextRoundTrip) {
    TokenSet t;
    t.access_token = "at";
    t.expires_at = 1700000000;
    t.issuer = "https://id.example.org/realms/x";
    t.client_id = "desktop";
    std::string out;
    serialize_token_set(t, out);
    // Unset optionals are written as null and an empty alias list as [], so all seven keys appear,
    // in field order.
    EXPECT_EQ(out,
              R"({"access_token":"at","refresh_token":null,"expires_at":1700000000,"email":null,"aliases":[],)"
              R"("issuer":"https://id.example.org/realms/x","client_id":"desktop"})");
    EXPECT_EQ(*token_set_from_text(out), t);

    t.refresh_token = "rt";
    t.email = "u@example.org";
    t.aliases = {"a@example.org", "b@example.org"};
    // Emptied so that the second text stands alone even if the serializer appends to its buffer.
    out.clear();
    serialize_token_set(t, out);
    // Whitespace around the value is allowed, other text is not. Columns count from 1 and the
    // output is one line, so an x after N characters is at N + 1.
    EXPECT_EQ(*token_set_from_text(" \n" + out + "\r\n"), t);
    EXPECT_EQ(error_of(token_set_from_text(out + "x")), "trailing characters at line 1 column " +
                                                            std::to_string(out.size() + 1));
}

TEST(KeyMaps, TokenSetAndAccount) {
    const char* token_keys[] = {"access_token", "refresh_token", "expires_at", "email", "aliases", "issuer", "client_id"};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(token_set_field_index(token_keys[i]), i);
    // Seven, one past the last index, means no such key. The match is exact, so case variants and
    // camelCase aren't found.
    for (const char* k : {"", "Access_token", "ACCESS_TOKEN", "accessToken", "x"}) {
        EXPECT_EQ(token_set_field_index(k), 7u) << k;
    }
    // The same rule with other sizes: 14 is the last of 15 account fields, and 15 means unknown.
    EXPECT_EQ(account_config_field_index("directory_url"), 14u);
    EXPECT_EQ(account_config_field_index("IMAP_HOST"), 15u);
    EXPECT_EQ(mail_secrets_field_index("cache_key"), 3u);
    EXPECT_EQ(mail_secrets_field_index("cacheKey"), 4u);
}

}  // namespace
}  // namespace halvrin::mail
