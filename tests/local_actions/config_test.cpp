// The executor's configuration: the switch and host list from the
// environment, host names, the dialog language, the status answer, and the
// names of the actions.
#include "local_actions/config.hpp"
#include "local_actions/policy.hpp"
#include "local_actions/state.hpp"
#include "stand_ins.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvrin::local_actions {
namespace {

// The whole value must be one of the accepted words once outer white space and case are set aside,
// so "1 1" and "y" stay off. The no-break space case shows that trimming goes beyond ASCII. An
// unset variable reads as off.
TEST(LocalActionsConfig, SwitchValues) {
    EXPECT_TRUE(parse_switch(" YES "));
    for (const char* on : {"1", "on", "yes", "true", "TRUE", "\u00a0On\t"}) EXPECT_TRUE(parse_switch(on)) << on;
    for (const char* off : {"2", "enabled", "off", "", "y", "1 1", "ja"}) EXPECT_FALSE(parse_switch(off)) << off;
    EXPECT_FALSE(parse_switch(std::nullopt));
}

TEST(LocalActionsConfig, HostNames) {
    EXPECT_EQ(normalize_host("  Mail.Example.ORG.  ").value_or("refused"), "mail.example.org");
    EXPECT_EQ(normalize_host("example.org..").value_or("refused"), "example.org");
    EXPECT_EQ(normalize_host("xn--bcher-kva.example").value_or("refused"), "xn--bcher-kva.example");
    EXPECT_EQ(normalize_host("a-b.c9").value_or("refused"), "a-b.c9");

    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
    // name accepted. One more "b" gives a label of 62, still within the label limit, so that
    // refusal comes from the total length alone. The 64-character label is the reverse case: the
    // name is short, the label too long.
    const std::string label63(63, 'a');
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(host253.size(), 253u);
    EXPECT_TRUE(normalize_host(host253).ok());
    EXPECT_FALSE(normalize_host(host253 + "b").ok());
    EXPECT_FALSE(normalize_host(std::string(64, 'a') + ".org").ok());

    // A name needs at least two labels, and a last label of digits only is refused, which also
    // keeps out IPv4 addresses; "a-b.c9" above passes because its last label has a letter.
    // Non-ASCII names are refused here, while their "xn--" form is accepted.
    for (const char* bad : {"10.0.0.1", "host.123", "intranet", "-a.example.org", "a-.example.org", "",
                            "b\u00fccher.example", "a..b.org", "a_b.example.org", "exa mple.org", "."}) {
        auto r = normalize_host(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), std::string("ungueltiger Hostname: ") + bad);
    }
    // The refused input is echoed as passed, cut to 80 characters.
    const std::string long_bad(100, '-');
    EXPECT_EQ(normalize_host(long_bad).error(), "ungueltiger Hostname: " + std::string(80, '-') + "\u2026");
    // The message ends in one space of its own, so the second space and the capital X show that
    // the echo is taken before trimming and lowercasing.
    EXPECT_EQ(normalize_host(" X ").error(), "ungueltiger Hostname:  X ");
}

TEST(LocalActionsConfig, HostListFromTheVariable) {
    // A bad entry drops out alone and leaves the others standing. Duplicates are found after
    // normalizing, so the first and third entries become one.
    EXPECT_EQ(parse_url_hosts("Docs.Example.ORG., ,docs.example.org,10.0.0.1,intranet,-a.example.org"),
              std::vector<std::string>{"docs.example.org"});
    // The result is sorted and does not keep the order of the variable.
    EXPECT_EQ(parse_url_hosts("b.example.org,a.example.org,,B.example.org"),
              (std::vector<std::string>{"a.example.org", "b.example.org"}));
    EXPECT_TRUE(parse_url_hosts(std::nullopt).empty());
    EXPECT_TRUE(parse_url_hosts("").empty());
    EXPECT_TRUE(parse_url_hosts(",,").empty());
}

TEST(LocalActionsConfig, HostMatchesDomainOnLabelBoundaries) {
    EXPECT_TRUE(host_matches_domain("example.org", "example.org"));
    EXPECT_TRUE(host_matches_domain("sub.example.org", "example.org"));
    EXPECT_TRUE(host_matches_domain("a.b.example.org", "example.org"));
    // A matching ending is not enough: the character before it must be a dot, and here it is "d".
    EXPECT_FALSE(host_matches_domain("badexample.org", "example.org"));
    EXPECT_FALSE(host_matches_domain("example.org", "sub.example.org"));
    EXPECT_FALSE(host_matches_domain("example.org.evil", "example.org"));
}

TEST(LocalActionsConfig, DialogLanguage) {
    // Only the part before "-" or "_" counts and it must be exactly "en", so "en-" passes while
    // "eng" does not.
    for (const char* en : {"EN", " en-GB ", "en_us", "en", "en-"}) EXPECT_TRUE(is_english(std::string(en))) << en;
    for (const char* de : {"english", "de-DE", "eng", "", "de", "fr", "e"}) EXPECT_FALSE(is_english(std::string(de))) << de;
    EXPECT_FALSE(is_english(std::nullopt));
}

TEST(LocalActionsConfig, TruncateWithEllipsisCountsCharacters) {
    EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
    // The ellipsis comes on top of the limit: 3 characters kept plus one makes 4.
    EXPECT_EQ(truncate_with_ellipsis("abcd", 3), "abc\u2026");
    // Three characters but six bytes in UTF-8; a limit counted in bytes would cut this text.
    EXPECT_EQ(truncate_with_ellipsis("\u00e4\u00f6\u00fc", 3), "\u00e4\u00f6\u00fc");
    EXPECT_EQ(truncate_with_ellipsis("\u00e4\u00f6\u00fc\u00df", 2), "\u00e4\u00f6\u2026");
    EXPECT_EQ(truncate_with_ellipsis("", 0), "");
}

TEST(LocalActionsConfig, StateAndStatusFromTheEnvironment) {
    ::setenv("HALVRIN_DORV_LOCAL_ACTIONS", " YES ", 1);
    ::setenv("HALVRIN_DORV_LOCAL_ACTIONS_URL_HOSTS", "Docs.Example.ORG., ,docs.example.org,10.0.0.1", 1);
    // Must exist before the first setup call to catch its line, and stays in place over all three
    // calls so that the last check can count them together.
    testing::AuditLines log;
    auto on = local_actions_setup();
    EXPECT_TRUE(on->enabled);
    EXPECT_EQ(on->url_hosts, std::vector<std::string>{"docs.example.org"});
    EXPECT_FALSE(on->busy.load());
    EXPECT_FALSE(on->current_base_domain().has_value());
    EXPECT_TRUE(on->portal_origins.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local-actions: eingeschaltet"});
    // Compared as text, so the order of the keys and of the tools is fixed too.
    EXPECT_EQ(to_json(local_actions_status(*on)).dump(),
              R"({"enabled":true,"tools":["local_open_url","local_save_file","local_open_file","local_show_download"]})");

    // Not valid UTF-8: counts as unset.
    ::setenv("HALVRIN_DORV_LOCAL_ACTIONS", "yes\xff", 1);
    // Setup reads the environment anew on each call. The host list is still set here, yet the
    // switch alone decides and the status offers no tools.
    auto off = local_actions_setup();
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(to_json(local_actions_status(*off)).dump(), R"({"enabled":false,"tools":[]})");
    ::unsetenv("HALVRIN_DORV_LOCAL_ACTIONS");
    ::unsetenv("HALVRIN_DORV_LOCAL_ACTIONS_URL_HOSTS");
    auto unset = local_actions_setup();
    EXPECT_FALSE(unset->enabled);
    EXPECT_TRUE(unset->url_hosts.empty());
    // Nothing is logged while the executor is off.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(LocalActionsPolicy, NamesInTableOrder) {
    std::vector<std::string> tools, commands, permissions;
    for (Action a : kActions) {
        tools.emplace_back(names_of(a).tool);
        commands.emplace_back(names_of(a).command);
        permissions.emplace_back(names_of(a).permission);
        // The permission follows from the command, with underscores turned into hyphens:
        // "open_url" gives "local-actions:allow-open-url". The next check makes sure that each
        // command leads back to its own action.
        EXPECT_EQ(names_of(a).permission, allow_permission(names_of(a).command));
        EXPECT_EQ(action_for_command(names_of(a).command), a);
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"local_open_url", "local_save_file", "local_open_file",
                                               "local_show_download"}));
    EXPECT_EQ(commands, (std::vector<std::string>{"open_url", "save_text_file", "open_file", "reveal_download"}));
    // Five permissions for four actions: the status command has one as well, though it is no
    // action, as the lookup below confirms.
    EXPECT_EQ(portal_permissions(),
              (std::vector<std::string>{"local-actions:allow-status", "local-actions:allow-open-url",
                                        "local-actions:allow-save-text-file", "local-actions:allow-open-file",
                                        "local-actions:allow-reveal-download"}));
    EXPECT_FALSE(action_for_command("status").has_value());
    // Command names match by exact case, unlike switch values and host names.
    EXPECT_FALSE(action_for_command("OPEN_URL").has_value());
}

}  // namespace
}  // namespace halvrin::local_actions
