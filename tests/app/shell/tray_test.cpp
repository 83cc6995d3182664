// The tray the shell builds, the status dot's pixels, what
// tray_device_status sets on the tray, and what the menu items do.
#include "app/shell/tray_dot.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace halvrin::app::shell {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
// The alpha of 40 sets an untouched pixel apart from the dot and its ring, which are both opaque.
constexpr Pixel kBase{10, 20, 30, 40};
constexpr Pixel kWhite{255, 255, 255, 255};

// Builds w x h copies of kBase as RGBA bytes, so 16 x 16 gives 1024 bytes. The loop bound is
// formed in 64 bits and does not wrap for large sides.
std::vector<std::uint8_t> icon(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px;
    for (std::uint64_t i = 0; i < std::uint64_t{w} * h; ++i) px.insert(px.end(), kBase.begin(), kBase.end());
    return px;
}

// Rows follow one another with four bytes per pixel: (11, 11) in an icon 16 wide starts at byte
// (11 * 16 + 11) * 4 = 748. Nothing checks the range, so w, x and y must fit the buffer.
Pixel at(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    auto i = (std::size_t{y} * w + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

TEST(DrawStatusDot, PixelTable) {
    const Pixel red{214, 69, 69, 255};
    const Pixel amber{224, 161, 0, 255};
    const struct {
        std::uint32_t w, h, x, y;
        // Red sits in the lowest byte: 0x4545D6 gives red 0xD6 = 214, green 0x45 = 69 and blue
        // 0x45 = 69.
        std::uint32_t colour;
        Pixel expected;
    } cases[] = {
        {512, 512, 373, 373, 0x4545D6, red},
        {512, 512, 511, 373, 0x4545D6, kWhite},
        {512, 512, 0, 0, 0x4545D6, kBase},
        {512, 512, 250, 373, 0x4545D6, kWhite},  // in the ring: 123.26 from the centre
        {512, 512, 230, 373, 0x4545D6, kBase},   // outside the outer radius 138.24
        {1, 1, 0, 0, 0x00A1E0, kWhite},
        {16, 16, 11, 11, 0x00A1E0, amber},
        {16, 16, 14, 11, 0x00A1E0, amber},
        {16, 16, 15, 11, 0x00A1E0, kWhite},
        {16, 16, 15, 15, 0x00A1E0, kBase},
        {32, 16, 31, 11, 0x00A1E0, kWhite},  // m is the smaller side
        {32, 16, 31, 15, 0x00A1E0, kBase},
        {32, 16, 0, 15, 0x00A1E0, kBase},
    };
    for (const auto& c : cases) {
        auto px = icon(c.w, c.h);
        draw_status_dot(px, c.w, c.h, c.colour);
        EXPECT_EQ(at(px, c.w, c.x, c.y), c.expected) << c.w << "x" << c.h << " (" << c.x << "," << c.y << ")";
    }
}

TEST(DrawStatusDot, ShortOrEmptyBuffersStayUnchanged) {
    auto px = icon(16, 16);
    // Leaves 1023 of the 1024 bytes that 16 x 16 needs; the call must then draw nothing at all,
    // not just skip the last pixel.
    px.pop_back();
    const auto before = px;
    draw_status_dot(px, 16, 16, 0x5B9E2E);
    EXPECT_EQ(px, before);
    // A width of 0 needs no bytes, so a check of the length alone would accept this buffer.
    draw_status_dot(px, 0, 16, 0x5B9E2E);
    EXPECT_EQ(px, before);
    // 65536 x 65536 x 4 is 0 in 32-bit arithmetic; the 4-byte buffer must not pass.
    std::vector<std::uint8_t> tiny{1, 2, 3, 4};
    draw_status_dot(tiny, 65536, 65536, 0x5B9E2E);
    EXPECT_EQ(tiny, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(BuildTray, MenuTitleIconAndItsState) {
    test::FakeApp app;
    fw::Image plain{icon(16, 16), 16, 16};
    ASSERT_TRUE(build_tray(app, "org.example.dorv", "/run/user/1/dorv", plain).ok());
    ASSERT_TRUE(app.tray);
    const auto& spec = app.tray->spec;
    EXPECT_EQ(spec.id, "org.example.dorv");
    EXPECT_EQ(spec.title, "Halvrin.Dorv");
    EXPECT_EQ(spec.icon_dir, "/run/user/1/dorv");
    EXPECT_EQ(spec.icon.rgba, plain.rgba);
    std::vector<std::pair<std::string, std::string>> menu;
    for (const auto& item : spec.menu) menu.emplace_back(item.id, item.text);
    // The vectors compare in sequence, so this fixes the order of the entries as well as their ids
    // and texts.
    EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{
                        {"device", "Gerät: …"}, {"", ""}, {"show", "Anzeigen"}, {"hide", "Minimieren"}, {"quit", "Beenden"}}));
    // A double click does what "Anzeigen" does.
    EXPECT_EQ(spec.activate_item, "show");
    // build_tray also leaves a TrayState with the app. Its plain icon is what later status dots
    // are drawn on, and its tray must be the very one the app holds.
    auto state = app.state().get<TrayState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->base.rgba, plain.rgba);
    EXPECT_EQ(state->tray, app.tray);

    // The menu's choices reach the shell.
    app.tray->on_item(app, "quit");
    EXPECT_EQ(app.exit_code, 0);

    const auto fallback = fallback_tray_icon();
    EXPECT_EQ(fallback.width * fallback.height, 16u);
    EXPECT_EQ(at(fallback.rgba, 4, 3, 3), (Pixel{59, 130, 246, 255}));
}

TEST(TrayDeviceStatus, DotTooltipAndMenuLine) {
    test::FakeApp app;
    EXPECT_EQ(tray_device_status(app, "ok", "", "").error(), "tray not ready");
    // A state that has an icon but no tray yet separates the two errors: without a state the
    // answer is "tray not ready", with this one it is "tray not found".
    auto state = std::make_shared<TrayState>();
    state->base = fw::Image{icon(16, 16), 16, 16};
    app.store.manage(state);
    EXPECT_EQ(tray_device_status(app, "ok", "", "").error(), "tray not found");
    ASSERT_TRUE(build_tray(app, "org.example.dorv", "/tmp", state->base).ok());
    state->tray = app.tray;
    auto tray = app.tray;

    // The level must match exactly: other case, a trailing space or an empty string gives no dot.
    // The three known levels come first, so "Error" follows a drawn green dot and has something to
    // clear.
    const struct {
        std::string level;
        Pixel centre;
    } levels[] = {{"error", {214, 69, 69, 255}}, {"warn", {224, 161, 0, 255}}, {"ok", {46, 158, 91, 255}},
                  {"Error", kBase},              {"ok ", kBase},               {"", kBase}};
    for (const auto& l : levels) {
        ASSERT_TRUE(tray_device_status(app, l.level, "", "").ok());
        EXPECT_EQ(at(tray->image.rgba, 16, 11, 11), l.centre) << l.level;
        // Each call starts from the plain icon: the ring of an earlier dot is gone too.
        if (l.centre == kBase) {
            EXPECT_EQ(tray->image.rgba, state->base.rgba) << l.level;
        }
    }
    EXPECT_EQ(tray->items["device"], "Gerät: …");  // an empty menu text leaves the line
    EXPECT_EQ(tray->title, "Halvrin.Dorv");

    // Tooltip and menu text are each cut to 120 characters. The "Halvrin.Dorv – " in front of the
    // tooltip does not count towards that.
    const std::string long_text(200, 'a');
    ASSERT_TRUE(tray_device_status(app, "ok", long_text, std::string(130, 'b')).ok());
    EXPECT_EQ(tray->title, "Halvrin.Dorv – " + std::string(120, 'a'));
    EXPECT_EQ(tray->items["device"], std::string(120, 'b'));
    // Control characters are dropped without a space in their place, so "VPN\r\n\taktiv" becomes
    // "VPNaktiv".
    ASSERT_TRUE(tray_device_status(app, "ok", "VPN\r\n\taktiv", "Gerät: ok\n").ok());
    EXPECT_EQ(tray->title, "Halvrin.Dorv – VPNaktiv");
    EXPECT_EQ(tray->items["device"], "Gerät: ok");
    // Nothing is left of this text once its control characters are gone, and the title then loses
    // the dash too, as for an empty tooltip.
    ASSERT_TRUE(tray_device_status(app, "ok", "\n\t\x7f", "").ok());
    EXPECT_EQ(tray->title, "Halvrin.Dorv");

    // The image is set before the title. When the title fails, the call returns that error and
    // does not put the old image back.
    tray->fail_title = "tooltip refused";
    EXPECT_EQ(tray_device_status(app, "error", "x", "y").error(), "tooltip refused");
    EXPECT_EQ(at(tray->image.rgba, 16, 11, 11), (Pixel{214, 69, 69, 255}));  // the image step stays done
}

TEST(TrayMenu, ItemsActOnMainAndThePages) {
    test::FakeApp app;
    fw::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(app.create_window(main).ok());
    handle_tray_menu_event(app, "hide");
    EXPECT_FALSE(app.windows["main"].visible);
    handle_tray_double_click(app);
    EXPECT_TRUE(app.windows["main"].visible);
    // Hidden again so that "device" has to show "main" itself, besides sending its event.
    handle_tray_menu_event(app, "hide");
    handle_tray_menu_event(app, "device");
    EXPECT_TRUE(app.windows["main"].visible);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "open-device-view");
    EXPECT_TRUE(app.events[0].second.is_null());
    handle_tray_menu_event(app, "unknown");
    EXPECT_FALSE(app.exit_code.has_value());
    handle_tray_menu_event(app, "quit");
    EXPECT_EQ(app.exit_code, 0);
}

}  // namespace
}  // namespace halvrin::app::shell
