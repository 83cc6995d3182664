// Files the desktop plug-ins write and read: store, autostart entry, scheme
// handler entry, and the links the deep-link plug-in takes from a start.
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/deep_link.hpp"
#include "platform/files.hpp"
#include "framework/plugins/shell_open.hpp"
#include "framework/plugins/store.hpp"
#include "framework/plugins/window_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace halvrin::fw::plugins {
namespace {

// Returns the file's text unchanged. A file that cannot be opened reads as an empty string, so
// compare with a text that is not empty.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs one command of a plug-in: (ok, value) of its answer.
std::pair<bool, nlohmann::json> run(const Plugin& plugin, std::string_view command, nlohmann::json args) {
    // Stays (false, null) if no answer comes. The responder writes to this local by reference, so
    // only commands that answer before invoke returns can be run this way.
    std::pair<bool, nlohmann::json> out;
    Responder r([&](bool ok, JsonText v) { out = {ok, v.value()}; });
    InvokeRequest req{std::string(command), std::move(args), {}, std::nullopt};
    EXPECT_TRUE(plugin.commands.invoke(command, req, r));
    return out;
}

// Each test gets a new fixture object and with it a folder of its own. The variables point the
// code under test there, away from the real home.
struct Files : ::testing::Test {
    test::TempDir home{"halvrin-plugins"};
    void SetUp() override {
        // The variables belong to the whole process and outlast a test. Setting them again before
        // each one also undoes what a test changed, such as the XDG_DATA_DIRS list in
        // InstalledEntryIsFoundWhereTheDesktopLooks.
        setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        // The system's data folders stay out of the tests.
        setenv("XDG_DATA_DIRS", (home.path() / "system").c_str(), 1);
    }
};

TEST_F(Files, StoreKeepsValuesAndRefusesWhatItCannotRead) {
    auto dir = platform::app_data_dir("org.example.dorv");
    ASSERT_TRUE(dir.ok());
    const auto path = *dir + "/settings.json";
    EXPECT_FALSE(read_store_value(path, "minimize_to_tray").has_value());
    // The file does not exist yet, and opening it still succeeds with a store that can be filled.
    // Only a file that is there but cannot be read is an error.
    auto store = Store::open(path);
    ASSERT_TRUE(store.ok()) << store.error();
    store->set("minimize_to_tray", false);
    store->set("theme", "dark");
    ASSERT_TRUE(store->save().ok());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits of st_mode. Only the owner may read and write the
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A stored false must come back as a value, distinct from the empty optional that a missing
    // file gives above.
    EXPECT_EQ(read_store_value(path, "minimize_to_tray"), nlohmann::json(false));

    // A damaged file is an error, and stays as it is for the person to see.
    std::ofstream(path) << "{\"minimize_to_tray\": fal";
    EXPECT_FALSE(Store::open(path).ok());
    EXPECT_FALSE(read_store_value(path, "minimize_to_tray").has_value());
    EXPECT_EQ(slurp(path), "{\"minimize_to_tray\": fal");
    // This is valid JSON, but a store has to be an object.
    std::ofstream(path) << "[1]";
    EXPECT_FALSE(Store::open(path).ok());
}

TEST_F(Files, StoreCommandsStayInsideTheDataFolder) {
    auto dir = platform::app_data_dir("org.example.dorv");
    ASSERT_TRUE(dir.ok());
    auto plugin = store_plugin(*dir);
    auto call = [&](std::string_view command, nlohmann::json args) { return run(plugin, command, std::move(args)); };
    EXPECT_EQ(call("set", {{"path", "settings.json"}, {"key", "minimize_to_tray"}, {"value", false}}).first, true);
    // No save command was sent: set itself writes the file before it answers, and this reads it
    // from disk.
    EXPECT_EQ(read_store_value(*dir + "/settings.json", "minimize_to_tray"), nlohmann::json(false));
    EXPECT_EQ(call("get", {{"path", "settings.json"}, {"key", "minimize_to_tray"}}).second, false);
    // An unknown key answers null, so through get alone it looks the same as a stored null. The
    // has command tells whether a key is there.
    EXPECT_EQ(call("get", {{"path", "settings.json"}, {"key", "nope"}}).second, nullptr);
    // Only a plain file name is accepted. "a/b.json" would stay inside the data folder and is
    // refused all the same.
    for (const char* bad : {"../escape.json", "/etc/passwd", "a/b.json", "..", ""}) {
        auto r = call("set", {{"path", bad}, {"key", "k"}, {"value", 1}});
        EXPECT_FALSE(r.first) << bad;
    }
    // The place "../escape.json" would lead to from an application folder directly under data.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "escape.json"));
}

TEST_F(Files, StoreNamesLeaveRoomToSaveAndAFailedSaveUndoesTheChange) {
    auto dir = platform::app_data_dir("org.example.dorv");
    ASSERT_TRUE(dir.ok());
    auto plugin = store_plugin(*dir);
    auto call = [&](std::string_view command, nlohmann::json args) { return run(plugin, command, std::move(args)); };
    // The temporary file's name is the store's name and ".tmp-<pid>".
    const std::size_t longest = 255 - platform::kAtomicWriteSuffixMax;
    EXPECT_EQ(call("set", {{"path", std::string(longest, 'n')}, {"key", "k"}, {"value", 1}}).first, true);
    EXPECT_EQ(read_store_value(*dir + "/" + std::string(longest, 'n'), "k"), nlohmann::json(1));
    // 250 and 255 would do as file names by themselves. With ".tmp-" and at least one digit, 250
    // already comes to 256, so such a name is refused at once and not when the save fails.
    for (std::size_t n : {longest + 1, std::size_t{250}, std::size_t{255}}) {
        auto r = call("set", {{"path", std::string(n, 'n')}, {"key", "k"}, {"value", 1}});
        EXPECT_EQ(r, std::make_pair(false, nlohmann::json("invalid store path"))) << n;
    }

    // A directory where the file should be makes every save fail; each
    // failed change leaves the store as its file was.
    const std::string name = "blocked.json";
    ASSERT_EQ(call("set", {{"path", name}, {"key", "k"}, {"value", "first"}}).first, true);
    // The plug-in already holds the store in memory, so get can still answer "first" although the
    // file is gone. Only saving touches the path again.
    std::filesystem::remove(*dir + "/" + name);
    std::filesystem::create_directories(*dir + "/" + name + "/inside");
    auto get = [&] { return call("get", {{"path", name}, {"key", "k"}}).second; };
    EXPECT_FALSE(call("set", {{"path", name}, {"key", "k"}, {"value", "second"}}).first);
    EXPECT_EQ(get(), "first");
    // Undoing a new key means taking it out again, not setting it to null; has would otherwise
    // find it.
    EXPECT_FALSE(call("set", {{"path", name}, {"key", "other"}, {"value", 2}}).first);
    EXPECT_EQ(call("has", {{"path", name}, {"key", "other"}}).second, false);
    EXPECT_FALSE(call("delete", {{"path", name}, {"key", "k"}}).first);
    EXPECT_EQ(get(), "first");
    // The undo has to bring back all entries here, not just one key.
    EXPECT_FALSE(call("clear", {{"path", name}}).first);
    EXPECT_EQ(get(), "first");
    EXPECT_EQ(call("keys", {{"path", name}}).second, nlohmann::json::array({"k"}));
}

TEST_F(Files, StoreAndWindowStateFilesNestedTooDeepAreNotRead) {
    auto dir = platform::app_data_dir("org.example.dorv");
    ASSERT_TRUE(dir.ok());
    // The test writes straight into this folder without creating it, so app_data_dir must return
    // one that exists.
    const auto path = *dir + "/deep.json";
    std::ofstream(path) << "{\"k\":" << std::string(100000, '[') << std::string(100000, ']') << "}";
    auto store = Store::open(path);
    ASSERT_FALSE(store.ok());
    // The text before the first bracket takes 5 columns, so column 132 is the 127th bracket. With
    // the object around them that is the 128th level of nesting, where reading stops, long before
    // 100000 levels could use up the stack.
    EXPECT_EQ(store.error(), path + ": recursion limit exceeded at line 1 column 132");
    // The window-state reader has no error to return; it treats the same file as holding no
    // states.
    EXPECT_TRUE(load_window_states(path).empty());
}

// Only white space may follow the value in a store or window-state file; a
// NUL does not end the text.
TEST_F(Files, StoreAndWindowStateFilesWithMoreAfterTheValueAreNotRead) {
    auto dir = platform::app_data_dir("org.example.dorv");
    ASSERT_TRUE(dir.ok());
    const auto path = *dir + "/settings.json";
    // One text serves both readers: a store with the key minimize_to_tray, and window states in
    // which only "main" counts. It is 74 characters long, so whatever follows it starts at column
    // 75.
    const std::string value = R"({"minimize_to_tray":false,"main":{"width":900,"height":640,"x":30,"y":40}})";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"NUL and junk", value + std::string("\0garbage{", 9), "trailing characters at line 1 column 75"},
        {"NUL alone", value + std::string(1, '\0'), "trailing characters at line 1 column 75"},
        {"white space, then NUL", value + std::string(" \n\t\0", 4), "trailing characters at line 2 column 2"},
        {"a second value", value + " {}", "trailing characters at line 1 column 76"},
        {"white space only", value + " \r\n\t ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block closes the stream, so the text is on disk before the readers open
            // the file. Binary mode keeps the bytes as given.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        auto store = Store::open(path);
        const auto kept = read_store_value(path, "minimize_to_tray");
        const auto states = load_window_states(path);
        if (c.error.empty()) {
            ASSERT_TRUE(store.ok()) << store.error();
            EXPECT_EQ(kept, nlohmann::json(false));
            // minimize_to_tray is no window, so only "main" is counted.
            EXPECT_EQ(states.size(), 1u);
        } else {
            ASSERT_FALSE(store.ok());
            EXPECT_EQ(store.error(), path + ": " + c.error);
            EXPECT_FALSE(kept.has_value());
            EXPECT_TRUE(states.empty());
        }
    }
}

TEST_F(Files, AutostartEntryStartsMinimized) {
    // The space in the path is deliberate: unquoted, the Exec line would be split there. The
    // program and each argument are quoted separately.
    AutostartConfig c{"org.example.dorv", "Halvrin Dorv", "/opt/Halvrin Dorv/halvrin-dorv", {"--minimized"}};
    EXPECT_EQ(autostart_entry(c),
              "[Desktop Entry]\nType=Application\nName=Halvrin Dorv\nExec=\"/opt/Halvrin Dorv/halvrin-dorv\" "
              "\"--minimized\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_FALSE(autostart_enabled(c));
    ASSERT_TRUE(enable_autostart(c).ok());
    EXPECT_TRUE(autostart_enabled(c));
    // The entry goes to the autostart folder under XDG_CONFIG_HOME, named after the identifier and
    // not the display name.
    EXPECT_EQ(slurp(home.path() / "config" / "autostart" / "org.example.dorv.desktop"), autostart_entry(c));
    ASSERT_TRUE(disable_autostart(c).ok());
    EXPECT_FALSE(autostart_enabled(c));
    // Disabling what is already disabled succeeds, so callers need not ask first.
    EXPECT_TRUE(disable_autostart(c).ok());
}

TEST_F(Files, SchemeHandlerEntryAndExecQuoting) {
    // Two rules apply in turn. Quoting puts a backslash before a double quote, backtick, dollar
    // sign or backslash; then the entry's string rule doubles each backslash. So a dollar sign
    // ends up behind two backslashes, and one backslash becomes four. A percent sign is doubled,
    // since a single one starts a field code such as %u.
    const std::pair<std::string, std::string> quotes[] = {
        {"/usr/bin/halvrin-dorv", "\"/usr/bin/halvrin-dorv\""},
        {"/a b/c", "\"/a b/c\""},
        {"/x\"y", "\"/x\\\\\"y\""},
        {"/$HOME`id`", "\"/\\\\$HOME\\\\`id\\\\`\""},
        {"/back\\slash", "\"/back\\\\\\\\slash\""},
        {"/100%", "\"/100%%\""},
    };
    for (const auto& [arg, expected] : quotes) EXPECT_EQ(desktop_exec_quote(arg), expected) << arg;
    // The line break in the name is dropped, as it would otherwise start a new line of the entry.
    // %u stays outside the quotes so that the desktop replaces it with the link.
    EXPECT_EQ(scheme_handler_entry("Halvrin\nDorv", "/usr/bin/halvrin-dorv", {"halvrindorv"}),
              "[Desktop Entry]\nType=Application\nName=HalvrinDorv\nExec=\"/usr/bin/halvrin-dorv\" %u\n"
              "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/halvrindorv;\n");
    ASSERT_TRUE(register_scheme_handler("org.example.dorv", "Halvrin Dorv", "/usr/bin/halvrin-dorv", {"halvrindorv"}).ok());
    // The suffix "-handler" keeps this file apart from the entry an installation brings, which is
    // named after the identifier alone.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "applications" / "org.example.dorv-handler.desktop"));
}

// The installed program's entry, wherever the desktop reads entries from,
// registers the scheme when its MimeType names it.
TEST_F(Files, InstalledEntryIsFoundWhereTheDesktopLooks) {
    // Stands for an installation prefix: the program is in its bin folder, and its entry is looked
    // for in the share folder beside that.
    const auto prefix = home.path() / "prefix";
    const auto system = home.path() / "system";
    // A relative folder and one that does not exist come before the real one. Neither may end the
    // search.
    setenv("XDG_DATA_DIRS", ("relative/share:" + (home.path() / "empty").string() + ":" + system.string()).c_str(), 1);
    const SchemeRegistration reg{"org.example.dorv", "Halvrin Dorv", (prefix / "bin" / "halvrin-dorv").string(),
                                 {"halvrindorv"}};
    const std::string main = "[Desktop Entry]\nType=Application\nName=Halvrin Dorv\nExec=halvrin-dorv %u\n";
    struct Case {
        std::string text;
        bool handles;
    };
    // The scheme must be a whole item of the MimeType key in the main group. Spaces around the
    // equals sign, a missing last semicolon and a carriage return do no harm. A longer scheme
    // name, a key with a language, a key that merely ends in MimeType, or the key in an action's
    // group does not count.
    const Case cases[] = {
        {main + "MimeType=x-scheme-handler/halvrindorv;\n", true},
        {main + "MimeType = text/plain;x-scheme-handler/halvrindorv\n", true},
        {main + "MimeType=x-scheme-handler/halvrindorv;\r\n", true},
        {main + "MimeType=x-scheme-handler/mailto;\n", false},
        {main + "MimeType=x-scheme-handler/halvrindorvx;\n", false},
        {main + "MimeType[de]=x-scheme-handler/halvrindorv;\n", false},
        {main + "X-MimeType=x-scheme-handler/halvrindorv;\n", false},
        {main + "[Desktop Action new]\nMimeType=x-scheme-handler/halvrindorv;\n", false},
        {main, false},
        {"", false},
    };
    // Beside the program, in the user's data folder, and in a folder listed in XDG_DATA_DIRS.
    const std::filesystem::path places[] = {prefix / "share", home.path() / "data", system};
    for (const auto& place : places) {
        for (const auto& c : cases) {
            std::filesystem::create_directories(place / "applications");
            const auto path = place / "applications" / "org.example.dorv.desktop";
            // The unnamed stream is closed at the end of this statement, so the search below sees
            // the full text.
            std::ofstream(path) << c.text;
            auto found = installed_scheme_entry(reg);
            EXPECT_EQ(found.has_value(), c.handles) << place << ": " << c.text;
            if (found) {
                EXPECT_EQ(std::filesystem::path(*found), path);
            }
            // Removed after each case, so that the entry is in only one place at a time and a find
            // can come from nowhere else.
            std::filesystem::remove(path);
        }
    }
    EXPECT_FALSE(installed_scheme_entry(reg).has_value());
}

TEST_F(Files, AnInstalledEntryLeavesNoSecondEntryBehind) {
    const SchemeRegistration reg{"org.example.dorv", "Halvrin Dorv", "/opt/build/src/halvrin-dorv", {"halvrindorv"}};
    const auto handler = home.path() / "data" / "applications" / "org.example.dorv-handler.desktop";
    auto links = std::make_shared<DeepLinks>(reg.schemes);
    // The plug-in's setup is not run here; its commands work from the registration data alone.
    auto plugin = deep_link_plugin(links, {"prog"}, reg);
    const auto proto = nlohmann::json{{"protocol", "halvrindorv"}};

    // Without an installed entry the program registers itself.
    ASSERT_TRUE(register_schemes(reg).ok());
    // Written under the "-handler" name, in the user's own data folder.
    EXPECT_EQ(slurp(handler), scheme_handler_entry(reg.name, reg.exec_path, reg.schemes));

    // Installed system-wide: the handler entry an earlier start wrote goes,
    // registering writes none, and the scheme stays registered.
    std::filesystem::create_directories(home.path() / "system" / "applications");
    std::ofstream(home.path() / "system" / "applications" / "org.example.dorv.desktop")
        << "[Desktop Entry]\nType=Application\nName=Halvrin Dorv\nExec=halvrin-dorv %u\n"
           "MimeType=x-scheme-handler/halvrindorv;\n";
    ASSERT_TRUE(register_schemes(reg).ok());
    EXPECT_FALSE(std::filesystem::exists(handler));
    // The handler file is gone, so this answer rests on the installed entry.
    EXPECT_EQ(run(plugin, "is_registered", proto).second, true);
    EXPECT_TRUE(run(plugin, "register", proto).first);
    EXPECT_FALSE(std::filesystem::exists(handler));
    // Unregistering succeeds but leaves the installed entry alone, and that is why the scheme
    // still counts as registered afterwards.
    EXPECT_TRUE(run(plugin, "unregister", proto).first);
    EXPECT_EQ(run(plugin, "is_registered", proto).second, true);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "system" / "applications" / "org.example.dorv.desktop"));
}

TEST(DeepLinks, OnlyASingleLinkOfTheSchemeBecomesCurrent) {
    using Args = std::vector<std::string>;
    // The first argument is the program's name. A link counts only if it is the one argument after
    // it, so two links give none. The scheme is put in lower case, while the rest, such as "Mail",
    // keeps its case.
    const std::pair<Args, std::vector<std::string>> cases[] = {
        {{"prog", "HALVRINDORV://Mail/x"}, {"halvrindorv://Mail/x"}},
        {{"prog", "halvrindorv://oauth/callback?code=1"}, {"halvrindorv://oauth/callback?code=1"}},
        {{"prog"}, {}},
        {{"prog", "halvrindorv://a", "halvrindorv://b"}, {}},
        {{"prog", "https://example.org/"}, {}},
        {{"prog", "--minimized"}, {}},
    };
    for (const auto& [args, expected] : cases) {
        DeepLinks links({"halvrindorv"});
        std::vector<nlohmann::json> heard;
        // The listener is called within take_args, once for an accepted link and with the whole
        // list; a refused start is not announced.
        links.listen([&](const nlohmann::json& urls) { heard.push_back(urls); });
        EXPECT_EQ(links.take_args(args), !expected.empty()) << args.back();
        EXPECT_EQ(links.current(), expected) << args.back();
        EXPECT_EQ(heard.size(), expected.empty() ? 0u : 1u);
        if (!heard.empty()) {
            EXPECT_EQ(heard[0], nlohmann::json(expected));
        }
    }
}

TEST_F(Files, DeepLinkCommands) {
    auto links = std::make_shared<DeepLinks>(std::vector<std::string>{"halvrindorv"});
    // The start arguments are handed over here but are not looked at before setup runs, so
    // get_current first answers null.
    auto plugin = deep_link_plugin(links, {"prog", "halvrindorv://mail"},
                                   SchemeRegistration{"org.example.dorv", "Halvrin Dorv", "/usr/bin/halvrin-dorv", {"halvrindorv"}});
    auto call = [&](std::string_view command, nlohmann::json args) { return run(plugin, command, std::move(args)); };
    EXPECT_EQ(call("get_current", {}).second, nullptr);
    const auto proto = nlohmann::json{{"protocol", "halvrindorv"}};
    EXPECT_EQ(call("is_registered", proto).second, false);
    // An application without windows or a tray, just enough for setup to run. Calls with nothing
    // to do report success, while those that would have to return a URL or a tray icon fail.
    struct NoApp : AppHandle {
        void emit(std::string_view, JsonText) override {}
        void emit_to(std::string_view, std::string_view, JsonText) override {}
        Status create_window(const WindowSpec&) override { return {}; }
        bool has_window(std::string_view) const override { return false; }
        Status show_window(std::string_view) override { return {}; }
        Status hide_window(std::string_view) override { return {}; }
        Status focus_window(std::string_view) override { return {}; }
        Status close_window(std::string_view) override { return {}; }
        Status unminimize_window(std::string_view) override { return {}; }
        Status navigate_window(std::string_view, std::string_view) override { return {}; }
        Result<std::string> window_url(std::string_view) override { return fail("no windows"); }
        std::vector<std::string> window_labels() const override { return {}; }
        Result<std::shared_ptr<TrayIcon>> create_tray(const TraySpec&, TrayMenuHandler) override {
            return fail("no tray");
        }
        StateStore& state() override { return store; }
        void exit(int) override {}
        StateStore store;
    } app;
    ASSERT_TRUE(plugin.setup(app).ok());  // registers and takes the start link
    EXPECT_EQ(call("get_current", {}).second, nlohmann::json::array({"halvrindorv://mail"}));
    EXPECT_EQ(call("is_registered", proto).second, true);
    // No entry is installed in this test, so unregistering does end the registration, unlike in
    // AnInstalledEntryLeavesNoSecondEntryBehind.
    EXPECT_TRUE(call("unregister", proto).first);
    EXPECT_EQ(call("is_registered", proto).second, false);
    EXPECT_TRUE(call("register", proto).first);
    EXPECT_EQ(call("is_registered", proto).second, true);
    // Only schemes named in the registration can be registered, so a page cannot claim https for
    // the program. The call after it fails because it names no protocol.
    EXPECT_FALSE(call("register", {{"protocol", "https"}}).first);
    EXPECT_FALSE(call("register", {}).first);
}

TEST(ShellOpen, OnlyWebMailAndPhoneLinksByArgumentVector) {
    // An expected "!" means refused. Web links come back normalised: lower-case scheme, a slash
    // for an empty path, %20 for a space. Mail fields are split at a plain & before decoding, so
    // %26attach%3D inside a subject stays. Names are decoded until nothing changes: %2561ttach
    // becomes %61ttach, then attach. White space around a name is ignored, but it must match as a
    // whole, so "attachments" stays. The question mark goes with the last removed field, yet stays
    // if nothing was removed.
    const std::pair<std::string, std::string> cases[] = {
        {"https://example.org/a b", "https://example.org/a%20b"},
        {"HTTP://example.org", "http://example.org/"},
        {"mailto:a@example.org", "mailto:a@example.org"},
        {"tel:+49123", "tel:+49123"},
        {"file:///etc/passwd", "!"},
        {"javascript:alert(1)", "!"},
        {"smb://host/share", "!"},
        {"/usr/bin/xterm", "!"},
        {"-e x", "!"},
        // A mail program attaches the files that attach fields name: those
        // fields go, in any case or encoding; every other field stays as written.
        {"mailto:a@example.org?attach=/etc/passwd", "mailto:a@example.org"},
        {"mailto:a@example.org?subject=Hi&attach=/etc/passwd&body=x", "mailto:a@example.org?subject=Hi&body=x"},
        {"mailto:a@example.org?ATTACHMENT=file:///home/u/.ssh/id_rsa&Attach=/a&aTTaCh=/b", "mailto:a@example.org"},
        {"mailto:a@example.org?%61ttach=/x&att%61chment=/y&%41TTACH=/z", "mailto:a@example.org"},
        {"mailto:a@example.org?%2561ttach=/x&%252561ttach=/y", "mailto:a@example.org"},
        {"mailto:a@example.org?attach&body=b", "mailto:a@example.org?body=b"},
        {"mailto:a@example.org?%20attach%09=/x&body=b", "mailto:a@example.org?body=b"},
        {"mailto:a@example.org?attach =/x", "mailto:a@example.org"},
        {"mailto:?attach=/x&to=a@example.org#frag", "mailto:?to=a@example.org#frag"},
        {"mailto:a@example.org?attachments=x&attach_=y&xattach=z&body=attach%3D/etc/passwd",
         "mailto:a@example.org?attachments=x&attach_=y&xattach=z&body=attach%3D/etc/passwd"},
        {"mailto:a@example.org?subject=a%26attach%3D/x&&cc=b@example.org",
         "mailto:a@example.org?subject=a%26attach%3D/x&&cc=b@example.org"},
        {"mailto:a@example.org?", "mailto:a@example.org?"},
        {"https://example.org/?attach=x", "https://example.org/?attach=x"},
    };
    for (const auto& [link, expected] : cases) {
        auto argv = open_command(link);
        if (expected == "!") {
            EXPECT_FALSE(argv.ok()) << link;
        } else {
            ASSERT_TRUE(argv.ok()) << link << ": " << argv.error();
            // The link is a single element of the argument list, so no shell splits or expands it.
            // Each accepted link begins with its scheme, so xdg-open cannot take it for an option;
            // "-e x" is refused above.
            EXPECT_EQ(*argv, (std::vector<std::string>{"xdg-open", expected}));
        }
    }
}

}  // namespace
}  // namespace halvrin::fw::plugins
