// The display-free parts of the pages' framework API: the "app" and "path"
// areas, the window options a page may ask for, the listener bound, and the
// store commands beyond get and set.
#include "framework/plugins/app_info.hpp"
#include "framework/plugins/listeners.hpp"
#include "framework/plugins/path.hpp"
#include "framework/plugins/store.hpp"
#include "framework/plugins/window_options.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace halvrin::fw::plugins {
namespace {

using Json = nlohmann::json;

// Runs one command of a plug-in from a caller: (ok, value) of its answer.
std::pair<bool, Json> run(const Plugin& plugin, std::string_view command, Json args, Caller caller = {}) {
    // The preset value shows up in the failed comparison if a command does not answer. The
    // responder writes to this local, so run() suits commands that answer before invoke returns.
    std::pair<bool, Json> out{false, "no answer"};
    Responder r([&](bool ok, JsonText v) { out = {ok, v.value()}; });
    InvokeRequest req{std::string(command), std::move(args), std::move(caller), std::nullopt};
    EXPECT_TRUE(plugin.commands.invoke(command, req, r)) << command;
    return out;
}

// ok() and refused() build the expected pair in the form run() returns, so a test compares flag
// and value in one step.
std::pair<bool, Json> ok(Json v) { return {true, std::move(v)}; }
std::pair<bool, Json> refused(std::string text) { return {false, Json(std::move(text))}; }

TEST(AppArea, AnswersWhatTheProgramIs) {
    // The plug-in is given name, version, identifier and bundle type in that order; the framework
    // version comes from a constant instead.
    auto p = app_plugin({"Halvrin Dorv", "1.6.15", "org.example.dorv", "msi"});
    EXPECT_EQ(run(p, "version", Json::object()), ok("1.6.15"));
    EXPECT_EQ(run(p, "name", Json::object()), ok("Halvrin Dorv"));
    EXPECT_EQ(run(p, "identifier", Json::object()), ok("org.example.dorv"));
    EXPECT_EQ(run(p, "bundle_type", Json::object()), ok("msi"));
    EXPECT_EQ(run(p, "framework_version", Json::object()), ok(std::string(kFrameworkVersion)));
    EXPECT_EQ(run(p, "supports_multiple_windows", Json::object()), ok(true));
}

// Fills the set to its limit with handlers 0 to kMax - 1 and then checks what still gets in. All
// calls come from the same caller.
TEST(Listeners, ABoundedNumberIsKeptPerPlugin) {
    auto p = app_plugin({});
    Caller main{"main", "main", "halvrin://localhost/", true, true};
    for (std::uint64_t i = 0; i < ListenerSet::kMax; ++i) {
        ASSERT_EQ(run(p, "register_listener", {{"event", "back-button"}, {"handler", i}}, main), ok(nullptr)) << i;
    }
    // The same one again is no new one; a further one is refused.
    EXPECT_EQ(run(p, "register_listener", {{"event", "back-button"}, {"handler", 0}}, main), ok(nullptr));
    EXPECT_EQ(run(p, "register_listener", {{"event", "back-button"}, {"handler", 9999}}, main),
              refused("too many listeners"));
    // Removing handler 3 frees one place, so handler 9999, refused a moment ago, is now accepted.
    EXPECT_EQ(run(p, "remove_listener", {{"event", "back-button"}, {"handler", 3}}, main), ok(nullptr));
    EXPECT_EQ(run(p, "register_listener", {{"event", "back-button"}, {"handler", 9999}}, main), ok(nullptr));
    // Names are event names.
    auto bad = run(p, "register_listener", {{"event", "a b"}, {"handler", 1}}, main);
    EXPECT_FALSE(bad.first);
    EXPECT_NE(bad.second.get<std::string>().find("Event name must include only"), std::string::npos) << bad.second;
}

// Each row holds one input and the result of four functions. normalize_path resolves "." and "..",
// while path_dirname just cuts off the last part: "/a/b/../c/./d.txt" becomes "/a/c/d.txt" in the
// first and "/a/b/../c/." in the second.
TEST(PathArea, LexicalOperations) {
    struct Case {
        std::string in, normalized, dirname, basename, extname;
    };
    // Edge cases: leading ".." stays in a relative path but is dropped at the root, a trailing
    // slash is ignored, empty input gives ".", a leading dot starts no extension, and of
    // "archive.tar.gz" just ".gz" counts.
    const Case cases[] = {
        {"/a/b/../c/./d.txt", "/a/c/d.txt", "/a/b/../c/.", "d.txt", ".txt"},
        {"a//b/", "a/b", "a", "b", ""},
        {"../../x", "../../x", "../..", "x", ""},
        {"/../..", "/", "/..", "..", ""},
        {"", ".", ".", "", ""},
        {"/", "/", "/", "", ""},
        {".bashrc", ".bashrc", ".", ".bashrc", ""},
        {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar.gz", ".gz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path(c.in), c.normalized) << c.in;
        EXPECT_EQ(path_dirname(c.in), c.dirname) << c.in;
        EXPECT_EQ(path_basename(c.in), c.basename) << c.in;
        EXPECT_EQ(path_extname(c.in), c.extname) << c.in;
    }
    // The given ending is stripped from the last part.
    EXPECT_EQ(path_basename("/x/report.pdf", ".pdf"), "report");
    // ".." cancels "/srv" and the empty part is skipped, which leaves "/etc/passwd".
    EXPECT_EQ(join_paths({"/srv", "..", "etc", "", "passwd"}), "/etc/passwd");
    EXPECT_EQ(join_paths({}), ".");
    // An absolute part discards everything before it, so "/cwd" and "a" are lost at "/b"; "c/../d"
    // then shrinks to "d". Without an absolute part the working directory stays in front, as in
    // the next case.
    EXPECT_EQ(resolve_paths({"a", "/b", "c/../d"}, "/cwd"), "/b/d");
    EXPECT_EQ(resolve_paths({"a"}, "/cwd"), "/cwd/a");
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_FALSE(path_is_absolute("x/"));
}

// Points the home and XDG variables at a temporary folder. The plug-in is a member and is built
// before SetUp runs, so the expected folders come out only because it reads the environment when a
// command runs. The variables belong to the whole process and are not restored.
struct PathCommands : ::testing::Test {
    test::TempDir home{"halvrin-path"};
    Plugin p = path_plugin("org.example.dorv");
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
        std::filesystem::create_directories(home.path() / "config");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a command reads it. "$HOME" is written literally and must be expanded by the reader.
        std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    }
};

// A base directory may be given by name or by number: 14 is "appData", 21 is "home" and 6 is
// "document", each giving the same folder as its name.
TEST_F(PathCommands, BaseDirectoriesFollowTheXdgFolders) {
    const std::string h = home.path();
    struct Case {
        Json directory;
        std::string folder;
    };
    const Case cases[] = {
        {"appData", h + "/data/org.example.dorv"},   {14, h + "/data/org.example.dorv"},
        {"appConfig", h + "/config/org.example.dorv"}, {"appCache", h + "/cache/org.example.dorv"},
        {"appLog", h + "/data/org.example.dorv/logs"}, {"data", h + "/data"},
        {"config", h + "/config"},                    {"cache", h + "/cache"},
        {"home", h},                                  {21, h},
        {"runtime", h + "/run"},                      {"document", h + "/Dokumente"},
        {6, h + "/Dokumente"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(p, "resolve_directory", {{"directory", c.directory}}), ok(c.folder)) << c.directory;
    }
    // "download" is a valid name, but user-dirs.dirs sets only the documents folder, so the error
    // differs from the one for an invalid directory below.
    EXPECT_EQ(run(p, "resolve_directory", {{"directory", "download"}}), refused("unknown path"));
    // Refused are numbers outside the known ones, a name in the wrong case, a fraction and a value
    // of another type.
    for (Json bad : {Json(0), Json(24), Json(-1), Json("AppData"), Json(2.5), Json::array()}) {
        EXPECT_EQ(run(p, "resolve_directory", {{"directory", bad}}),
                  refused("invalid args `directory` for command `resolve_directory`: unknown base directory"))
            << bad;
    }
}

TEST_F(PathCommands, APathBelowAFolderStaysInIt) {
    const std::string app = std::string(home.path()) + "/data/org.example.dorv";
    EXPECT_EQ(run(p, "resolve_directory", {{"directory", "appData"}, {"path", "a/./b.json"}}), ok(app + "/a/b.json"));
    // An empty path means the folder itself, with no slash added.
    EXPECT_EQ(run(p, "resolve_directory", {{"directory", "appData"}, {"path", ""}}), ok(app));
    // "a/.." would end up in the folder itself and is refused all the same: what counts is a ".."
    // part, not where the path leads.
    for (const char* escape : {"../x", "a/../../x", "a/..", ".."}) {
        EXPECT_EQ(run(p, "resolve_directory", {{"directory", "appData"}, {"path", escape}}),
                  refused("cannot traverse directory, rewrite the path without the use of `../`"))
            << escape;
    }
    // An absolute path would replace the folder when joined to it, so it gets its own refusal.
    EXPECT_EQ(run(p, "resolve_directory", {{"directory", "appData"}, {"path", "/etc/passwd"}}),
              refused("path must be relative to the folder"));
}

// Three ordinary calls first, then arguments one past a limit, of the wrong type or missing. One
// bad entry refuses the whole call, and the error names the argument and the command.
TEST_F(PathCommands, HostileArgumentsAreRefusedWhole) {
    EXPECT_EQ(run(p, "join", {{"paths", {"a", "b"}}}), ok("a/b"));
    EXPECT_EQ(run(p, "basename", {{"path", "/x/y.txt"}, {"ext", ".txt"}}), ok("y"));
    EXPECT_EQ(run(p, "is_absolute", {{"path", "/"}}), ok(true));
    // One byte more than a single path may have; the next case has one part more than a list may
    // have.
    EXPECT_EQ(run(p, "join", {{"paths", Json::array({std::string(kMaxPathBytes + 1, 'a')})}}),
              refused("invalid args `paths` for command `join`: path too long"));
    EXPECT_EQ(run(p, "join", {{"paths", Json(std::vector<std::string>(kMaxPathParts + 1, "a"))}}),
              refused("invalid args `paths` for command `join`: too many paths"));
    EXPECT_EQ(run(p, "normalize", {{"path", 7}}),
              refused("invalid args `path` for command `normalize`: expected a string, found integer `7`"));
    EXPECT_EQ(run(p, "resolve", {{"paths", "a"}}),
              refused("invalid args `paths` for command `resolve`: expected a list of paths, found a string"));
    EXPECT_EQ(run(p, "dirname", Json::object()), refused("command dirname missing required key path"));
}

TEST(WindowOptions, APageGetsAWindowOfItsOwnOnAnAllowedAddress) {
    // The first list holds labels reserved as they stand, the second holds prefixes: "app-dorv"
    // below is refused although it is not listed itself.
    const ReservedLabels reserved{{"main", "hub", "chat"}, {"app-", "sso-login-"}};
    auto spec = window_spec_from({{"label", "notes"}, {"url", "hub/index.html"}, {"title", "Notizen"},
                                  {"width", 400}, {"height", 300}, {"visible", false}, {"alwaysOnTop", true}},
                                 reserved);
    ASSERT_TRUE(spec.ok()) << spec.error();
    EXPECT_EQ(spec->label, "notes");
    EXPECT_EQ(spec->url, "hub/index.html");
    EXPECT_EQ(spec->width, 400);
    EXPECT_FALSE(spec->visible);
    EXPECT_TRUE(spec->always_on_top);
    // A label is enough; the address then defaults to "index.html".
    EXPECT_EQ(window_spec_from({{"label", "w"}}, reserved)->url, "index.html");
    EXPECT_TRUE(window_spec_from({{"label", "w"}, {"url", "https://example.org/x"}}, reserved).ok());

    struct Bad {
        Json options;
        std::string error;
    };
    // Each row breaks one rule, and the error names the option at fault. The label of 65
    // characters is one past the limit, 1e300 must be caught by the range check before it becomes
    // a pixel size, and the number 1 does not pass for true, nor the text "1" for a number.
    const Bad cases[] = {
        {Json::array(), "invalid window options: expected an object"},
        {{{"url", "index.html"}}, "invalid window option `label`: a text is required"},
        {{{"label", "main"}}, "invalid window option `label`: the label belongs to the program"},
        {{{"label", "chat"}}, "invalid window option `label`: the label belongs to the program"},
        {{{"label", "app-dorv"}}, "invalid window option `label`: the label belongs to the program"},
        {{{"label", "sso-login-0"}}, "invalid window option `label`: the label belongs to the program"},
        {{{"label", "a b"}}, "invalid window option `label`: 1 to 64 letters, digits, '-', '/', ':' or '_'"},
        {{{"label", std::string(65, 'x')}}, "invalid window option `label`: 1 to 64 letters, digits, '-', '/', ':' or '_'"},
        {{{"label", "w"}, {"url", "javascript:alert(1)"}}, "invalid window option `url`: scheme not allowed: javascript"},
        {{{"label", "w"}, {"url", "file:///etc/passwd"}}, "invalid window option `url`: scheme not allowed: file"},
        {{{"label", "w"}, {"url", "data:text/html,x"}}, "invalid window option `url`: scheme not allowed: data"},
        {{{"label", "w"}, {"width", 0}}, "invalid window option `width`: must lie between 1 and 16384"},
        {{{"label", "w"}, {"height", 1e300}}, "invalid window option `height`: must lie between 1 and 16384"},
        {{{"label", "w"}, {"x", "1"}}, "invalid window option `x`: expected a number"},
        {{{"label", "w"}, {"visible", 1}}, "invalid window option `visible`: expected true or false"},
        {{{"label", "w"}, {"title", std::string(kMaxTitleBytes + 1, 't')}}, "invalid window option `title`: too long"},
    };
    for (const auto& c : cases) {
        auto r = window_spec_from(c.options, reserved);
        ASSERT_FALSE(r.ok()) << c.options;
        EXPECT_EQ(r.error(), c.error) << c.options;
    }
}

// The plug-in is created in SetUp and not as an initialised member, because its folder is worked
// out from XDG_DATA_HOME, which has to be set first.
struct StoreCommands : ::testing::Test {
    test::TempDir home{"halvrin-store"};
    std::string dir;
    Plugin p;
    void SetUp() override {
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        dir = *platform::app_data_dir("org.example.dorv");
        p = store_plugin(dir);
    }
    // Calls within a test go to the same plug-in, so stores loaded by one command are there for
    // the next.
    std::pair<bool, Json> call(std::string_view command, Json args) { return run(p, command, std::move(args)); }
};

TEST_F(StoreCommands, ReadsTheWholeStoreAndReloadsTheFile) {
    const Json f = {{"path", "s.json"}};
    // Asking for a store does not load it: the answer is null until "load" has run, and the
    // store's name afterwards.
    EXPECT_EQ(call("get_store", f), ok(nullptr));
    EXPECT_EQ(call("load", f), ok(nullptr));
    EXPECT_EQ(call("get_store", f), ok("s.json"));
    ASSERT_EQ(call("set", {{"path", "s.json"}, {"key", "b"}, {"value", 2}}), ok(nullptr));
    ASSERT_EQ(call("set", {{"path", "s.json"}, {"key", "a"}, {"value", {{"x", 1}}}}), ok(nullptr));
    EXPECT_EQ(call("length", f), ok(2));
    // Keys come back sorted, not in the order they were set: "b" was stored first. Values and
    // entries follow the same order.
    EXPECT_EQ(call("keys", f), ok({"a", "b"}));
    EXPECT_EQ(call("values", f), ok(Json::array({{{"x", 1}}, 2})));
    // Json::array is spelled out because nlohmann turns a braced list of pairs that start with a
    // string into an object.
    EXPECT_EQ(call("entries", f), ok(Json::array({Json::array({"a", {{"x", 1}}}), Json::array({"b", 2})})));

    // Another writer changes the file; reload takes what the file holds.
    std::ofstream(dir + "/s.json") << R"({"c": true})";
    // The store works from memory, so the new key is unknown until reload; an unknown key answers
    // null, not an error.
    EXPECT_EQ(call("get", {{"path", "s.json"}, {"key", "c"}}), ok(nullptr));
    EXPECT_EQ(call("reload", f), ok(nullptr));
    // Reload replaces the content instead of merging it: "a" and "b" are gone.
    EXPECT_EQ(call("entries", f), ok(Json::array({Json::array({"c", true})})));
    // A damaged file is an error and the store keeps what it had.
    std::ofstream(dir + "/s.json") << "{";
    EXPECT_FALSE(call("reload", f).first);
    EXPECT_EQ(call("get", {{"path", "s.json"}, {"key", "c"}}), ok(true));

    // Reset empties the store and has also written "{}" over the damaged file by the time the file
    // is read below.
    EXPECT_EQ(call("reset", f), ok(nullptr));
    EXPECT_EQ(call("length", f), ok(0));
    EXPECT_EQ(platform::read_file(dir + "/s.json").value(), "{}");
}

TEST_F(StoreCommands, FileNamesFromAPageStayPlainAndBounded) {
    // Covers parent folders, absolute paths, both kinds of slash, the dot names, an empty name and
    // a control character. The four commands below must refuse each of them alike.
    for (const char* bad : {"../x.json", "/etc/passwd", "a/b", "a\\b", "..", ".", "", "x\n"}) {
        for (const char* command : {"load", "get_store", "reload", "values"}) {
            EXPECT_EQ(call(command, {{"path", bad}}), refused("invalid store path")) << command << " " << bad;
        }
    }
    // Fills the limit of 64 stores with "s0" to "s63". That all of them fit shows that the refused
    // names above took no place.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(call("load", {{"path", "s" + std::to_string(i)}}), ok(nullptr)) << i;
    EXPECT_EQ(call("load", {{"path", "one-more"}}), refused("too many stores"));
    // A store that is already loaded needs no new place, so loading it again works at the limit.
    EXPECT_EQ(call("load", {{"path", "s0"}}), ok(nullptr));
}

}  // namespace
}  // namespace halvrin::fw::plugins
