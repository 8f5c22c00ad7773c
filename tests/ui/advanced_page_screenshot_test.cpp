// The advanced settings page in the frame loop, drawn by ImGui's real GLFW and OpenGL 3 back ends
// with the real fonts and logo on a private Xvfb display, in English and Japanese, with the
// popups it asks for. The pictures are kept in the build folder for a person to look at.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <filesystem>
#include <map>

#include "core/log.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "steamvr/steamvr_tools.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/gl_window.h"
#include "tests/support/png_file.h"
#include "tests/support/screenshot.h"
#include "tests/support/sim_headset.h"
#include "tests/support/screenshot_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/popups.h"
#include "ui/texture_cache.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace {

namespace fs = std::filesystem;

// The last rectangle each label was drawn at.
struct ItemRects : WidgetProbe {
    std::map<std::string, WidgetRecord> items;
    void Record(const WidgetRecord& record) override { items[record.label] = record; }
};

// Where a frame drawn around (x, near_y) begins in the picture: the first row, from 6 px above
// near_y, whose pixel differs from the page behind it; -1 when none does within 6 px below.
int FrameTop(const testsupport::RgbaPicture& picture, float x, float near_y) {
    const auto at = [&](int px, int py) {
        const std::size_t i = (static_cast<std::size_t>(py) * picture.width + static_cast<std::size_t>(px)) * 4;
        return std::array<std::uint8_t, 3>{picture.pixels[i], picture.pixels[i + 1], picture.pixels[i + 2]};
    };
    const int px = static_cast<int>(x), from = static_cast<int>(near_y) - 6;
    for (int py = from + 1; py <= from + 12; ++py)
        if (at(px, py) != at(px, from)) return py;
    return -1;
}

TEST(AdvancedPageScreenshot, PageAndItsPopupsInBothLanguages) {
    testsupport::ScreenshotSession session;
    ASSERT_TRUE(session.ok());
    const testsupport::TempDir& dir = session.dir;
    fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "images", "images");

    int max_texture = 0;
    GLFWwindow* window = testsupport::CreateHiddenGlWindow(600, 690, "advanced", &max_texture);
    ASSERT_NE(window, nullptr);
    UI page;
    ASSERT_TRUE(testsupport::InitRealImGui(window, page, max_texture));
    ASSERT_TRUE(load_texture("images/logo.png"));
    ui_shared.ui_scale = 1.0f;
    UiScale = 1.0f;
    ui_shared.running = true;

    testsupport::FakeSteamVR steamvr(dir.path() / "SteamVR", dir.path() / "steam-config");
    testsupport::WriteText(steamvr.SettingsFile(),
                           R"({"steamvr": {"hmdDisplayColorGainR": 0.9, "hmdDisplayColorGainB": 1.1}})");
    testsupport::SimHeadset sim;
    DeviceThreadConfig config;
    config.hid = &sim;
    HeadsetDevice device(config);  // no thread: the page reads its texts and queues
    device.SetMode(DeviceMode::Normal);
    device.serial.Set("VO2E00001234");
    device.lighthouseSerial.Set("LHR-1A2B3C4D");
    device.firmwareVersion.Set("1.4.12");
    page.popup_services.device = &device;

    UI_Run_State& state = ui_run_state;
    state.settings_file = dir.file("orlune_settings.json");
    state.page = 1;
    state.hmd_history = {"VO2E00001234"};
    state.hmd_fan_gen["VO2E00001234"] = 1;
    state.steamvr_path = steamvr.Folder().string();
    state.steamvr_folder_valid = true;
    state.steam_config_path.clear();
    state.steamvr_checks_done = true;
    state.last_steamvr_check = 1'000'000;
    state.prox_offset = -12;
    state.lighthouse_config_file = "LHR-1A2B3C4D.json";

    eyetracking::EyeTrackingRuntimeControl runtime;
    const FrameServices program = page.frame_services();
    FrameServices services = NullFrameServices();
    services.draw_page = program.draw_page;
    services.popups = program.popups;
    services.now_seconds = [] { return std::uint64_t{1'000'000}; };
    services.sleep_ms = [](int) {};
    services.begin_frame = testsupport::BeginRealFrame;
    int fb_w = 0, fb_h = 0;
    services.end_frame = [&](int) { testsupport::RenderToBackBuffer(window, fb_w, fb_h, 0); };
    FrameLoop loop(page, state, device, runtime, services);

    ItemRects rects;
    SetWidgetProbe(&rects);
    testsupport::RgbaPicture picture;
    auto shoot = [&](const std::string& file) {
        const fs::path shot = fs::path(ORLUNE_ARTIFACT_DIR) / file;
        EXPECT_TRUE(testsupport::SaveFramebufferPng(shot, fb_w, fb_h)) << file;
        std::cout << "screenshot: " << shot.string() << std::endl;
        ASSERT_TRUE(testsupport::DecodePngFile(shot, picture));
        EXPECT_EQ(picture.width, 600u);
        EXPECT_EQ(picture.height, 690u);
    };
    // The tint row as drawn: the frames of its fields and of its button begin on one pixel row.
    auto expect_tint_row_on_one_line = [&] {
        const std::string labels[] = {"R", "G", "B", shown_text(GetText(58))};
        ASSERT_TRUE(rects.items.count("R"));
        const WidgetRecord& first = rects.items["R"];
        const int top = FrameTop(picture, first.min.x + 6, first.min.y);
        EXPECT_GE(top, 0);
        for (const std::string& label : labels) {
            SCOPED_TRACE(label);
            ASSERT_TRUE(rects.items.count(label));
            const WidgetRecord& item = rects.items[label];
            EXPECT_FLOAT_EQ(item.min.y, first.min.y);
            EXPECT_EQ(FrameTop(picture, item.min.x + 6, first.min.y), top);
        }
    };

    for (const int language : {1, 2}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        page.localize_tables();
        state.active_locale = language;
        // The tint hints are read off the UI thread: there before the first picture.
        loop.pass();
        SteamVRToolWorkerInstance().WaitIdle();
        const std::string suffix = language == 1 ? "_en.png" : "_ja.png";
        for (const char* name : {"", PopupName::OrluneFirmware, PopupName::EyetrackingFirmware,
                                 PopupName::LighthouseUpdate, PopupName::MemoryUpdate, PopupName::ProximityChange,
                                 PopupName::IdleSleepConfirm}) {
            std::string file = *name ? std::string("popup_") + name : std::string("advanced_page");
            for (char& c : file)
                if (c == ' ' || c == '-') c = '_';
            if (*name) RequestPopup(state, name);
            for (int pass = 0; pass < 4; ++pass) loop.pass();  // the first passes settle the layout
            shoot(file + suffix);
            if (!*name) expect_tint_row_on_one_line();
            if (*name) ImGui::ClosePopupToLevel(0, false);
            EXPECT_EQ(state.page, 1u) << "drawing alone changed nothing";
        }
    }

    // A headset whose firmware takes neither proximity nor idle sleep, without SteamVR.
    SetLanguage(1);
    page.localize_tables();
    state.active_locale = 1;
    device.firmwareVersion.Set("0.3.14");
    state.steamvr_folder_valid = false;
    state.steam_config_path.clear();
    for (int pass = 0; pass < 4; ++pass) loop.pass();
    shoot("advanced_page_old_firmware_en.png");
    {
        std::lock_guard lock(device.queueMutex);
        EXPECT_TRUE(device.reportQueue.empty() ||
                    std::none_of(device.reportQueue.begin(), device.reportQueue.end(),
                                 [](const auto& r) { return r.size() > 1 && r[1] == 't'; }))
            << "drawing sent no offset";
    }

    SteamVRToolWorkerInstance().WaitIdle();
    SetWidgetProbe(nullptr);
    ui_shared.running = false;
    state.page = 0;
    state.hmd_history.clear();
    state.hmd_fan_gen.clear();
    state.steamvr_path.clear();
    state.lighthouse_config_file.clear();
    state.prox_offset = 0;
    state.settings_file = UI_Run_State().settings_file;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
}

}  // namespace
