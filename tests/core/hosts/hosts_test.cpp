/*
 * Feeds host labels and base domains through their validators and checks both the normalised
 * result and the refusal text. Accepted input comes back trimmed and in lower case, and a base
 * domain also loses its trailing dots. The last test sets an environment variable of the process,
 * so it must not run alongside other code in the same process that reads it.
 */
#include "core/hosts/hosts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace halvrin::hosts {
namespace {

struct Case {
    std::string input;
    std::optional<std::string> want;  // nullopt: refused
};

TEST(HostsTest, ValidateAppHost) {
    // Trimming comes before the checks, so "  Team-A \t" becomes "team-a" while "a b" is refused
    // for its inner blank. 63 characters is the DNS limit for one label. Literals such as "\x83"
    // "Dorv" are split because D is a hex digit and would otherwise be read as part of the escape.
    const Case cases[] = {
        {"dorv", "dorv"},
        {"  Team-A \t", "team-a"},
        {"\xE2\x80\x83" "Dorv" "\xE3\x80\x80", "dorv"},  // EM SPACE, IDEOGRAPHIC SPACE
        {"a1-b2", "a1-b2"},
        {std::string(63, 'x'), std::string(63, 'x')},
        {std::string(64, 'x'), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-dorv", std::nullopt},
        {"dorv-", std::nullopt},
        {"a_b", std::nullopt},
        {"a.b", std::nullopt},
        {"a b", std::nullopt},
        {"m\xC3\xBCller", std::nullopt},  // non-ASCII letter
        {"\xE2\x80\x8B" "dorv", std::nullopt},  // ZERO WIDTH SPACE is not white space
        {std::string("do\0rv", 5), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = validate_app_host(c.input);
        if (c.want) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << c.input;
            // The message repeats the input as given, before trimming or lower-casing.
            EXPECT_EQ(r.error(), "ungueltiger App-Host: " + c.input);
        }
    }
}

TEST(HostsTest, ValidateBaseDomain) {
    const std::string label63(63, 'a');
    // 253 bytes: four labels of 62 bytes and one of 1, joined by dots.
    const std::string d253 = std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
                             std::string(62, 'd') + ".e";
    // Trailing dots go first, so "example." is left with one label and is refused, and "..." is
    // left with none. With 254 bytes before its dot, d253 + "e." stays too long. Just the last
    // label decides whether a name reads as a number: "example.0x1F" is refused, "123.example"
    // passes, and "0xg1" passes because g is no hex digit.
    const Case cases[] = {
        {"example.org", "example.org"},
        {" Example.ORG. ", "example.org"},
        {"example.org...", "example.org"},
        {"\xC2\xA0" "mail.example.org\n", "mail.example.org"},
        {label63 + ".org", label63 + ".org"},
        {std::string(64, 'a') + ".org", std::nullopt},
        {d253, d253},
        {d253 + "e", std::nullopt},
        {d253 + "e.", std::nullopt},
        {"example", std::nullopt},
        {"example.", std::nullopt},
        {"example..org", std::nullopt},
        {".example.org", std::nullopt},
        {"-example.org", std::nullopt},
        {"example-.org", std::nullopt},
        {"exa_mple.org", std::nullopt},
        {"b\xC3\xBC" "cher.de", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
        // A URL parser reads a host that ends in a number as an IPv4 address.
        {"8.89", std::nullopt},
        {"example.123", std::nullopt},
        {"example.0x1F", std::nullopt},
        {"example.0x", std::nullopt},
        {"example.0xg1", "example.0xg1"},
        {"123.example", "123.example"},
    };
    for (const auto& c : cases) {
        auto r = validate_base_domain(c.input);
        if (c.want) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), "ungueltige Basis-Domain: " + c.input);
        }
    }
}

TEST(HostsTest, DefaultBaseDomainFromTheEnvironment) {
    const Case cases[] = {
        {" Tenant.Example.NET. ", "tenant.example.net"},
        {"single", std::nullopt},
        {"", std::nullopt},
        {"bad\xFF" ".example.org", std::nullopt},
    };
    for (const auto& c : cases) {
        // The final 1 overwrites the value of the previous round; default_base_domain must
        // therefore read the variable anew on each call instead of keeping its first answer.
        ASSERT_EQ(setenv("HALVRIN_DORV_BASE_DOMAIN", c.input.c_str(), 1), 0);
        // A value that fails validation falls back to the built-in domain without an error, and so
        // does an empty one.
        EXPECT_EQ(default_base_domain(), c.want.value_or(std::string(kBuiltInBaseDomain))) << c.input;
    }
    // Removing the variable tests the unset case, which differs from the empty one, and keeps the
    // last value from reaching later tests.
    unsetenv("HALVRIN_DORV_BASE_DOMAIN");
    EXPECT_EQ(default_base_domain(), kBuiltInBaseDomain);
    // The fallback has to satisfy the same rules as a configured domain, so changing the constant
    // to an invalid name fails here.
    EXPECT_TRUE(validate_base_domain(kBuiltInBaseDomain));
}

}  // namespace
}  // namespace halvrin::hosts
