// Every page in its tallest states fits the window: drawn by the frame loop as the program
// wires it (logo or banner above the page), with the program's fonts at UI scales 1 and 1.25,
// in English and Japanese, each item's rectangle and the page's last row lie inside the window;
// and every banner's text fits its band.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "tests/support/fake_texture_uploader.h"
#include "tests/support/program_pages.h"
#include "tests/support/temp_dir.h"
#include "ui/texture_cache.h"
#include "ui/ui.h"
#include "ui/widgets.h"

namespace {

namespace fs = std::filesystem;

// A state of the program that makes a page tall; applied before the page is drawn. The
// footer: the labels of the page's last row, in the current language.
struct PageState {
    const char* name;
    // This value is stored into the run state's page before the restart. The bootloader, camera
    // DFU and fault states all use 0 and differ by mode instead.
    std::int32_t page;
    DeviceMode mode;
    // This flag is copied into app_version_mismatch, which is how a state puts the banner above
    // its page.
    bool banner;
    // This runs under the guard after Reset and the common setup, so it can override any field the
    // loop has set.
    void (*apply)(UI_Run_State&);
    // This is called after SetLanguage, so the labels it builds come from the language being
    // drawn.
    std::vector<std::string> (*footer)();
};

// This turns on the tallest optional parts of the main page: a second-generation eye-tracking
// model, newer firmware, and overdrive at a brightness of 125.
void FullMainPage(UI_Run_State& s) {
    s.model_is_gen2 = s.model_is_et = true;
    s.firmware_version = "9.0.0";  // newer than the headset's: its update button shows
    // This is a higher number than the camera revision "119" that SetUp gives the headset.
    s.camera_firmware_version = "999";
    s.overdrive = true;
    s.effective_brightness = s.overdrive_brightness = 125;
}

// The main page's last row is found by these ImGui IDs, whose "##" prefix hides the label, so the
// lookup does not depend on the language.
std::vector<std::string> MainFooter() { return {"##version", "##localebtn"}; }
// The back button's label is text 57 as shown_text gives it, while Button returns the raw text.
std::vector<std::string> BackButton() { return {shown_text(GetText(57))}; }
std::vector<std::string> Button(TextId id) { return {GetText(id)}; }

// Each state is drawn in both languages at both scales: 11 states make 44 draws.
const PageState kStates[] = {
    // Seen cut off: a headset of the eye-tracking edition, no banner, an invalid folder.
    {"main, invalid folder, driver missing", 0, DeviceMode::Normal, false,
     [](UI_Run_State& s) {
         FullMainPage(s);
         // This overrides the true that the loop sets before apply runs.
         s.steamvr_folder_valid = false;
         s.eyetracking_driver_registered = false;
     },
     MainFooter},
    {"main, valid folder, driver registered", 0, DeviceMode::Normal, false,
     [](UI_Run_State& s) {
         FullMainPage(s);
         s.eyetracking_driver_registered = true;
     },
     MainFooter},
    {"main, banner", 0, DeviceMode::Normal, true, [](UI_Run_State& s) { FullMainPage(s); }, MainFooter},
    {"main, saving", 0, DeviceMode::Normal, false,
     [](UI_Run_State& s) {
         FullMainPage(s);
         // This flag sits in ui_shared, which Reset leaves alone, so the loop clears it after
         // every draw.
         ui_shared.saving_to_headset = true;
     },
     MainFooter},
    {"advanced, eye-tracking edition", 1, DeviceMode::Normal, false, [](UI_Run_State& s) { FullMainPage(s); },
     BackButton},
    {"SteamVR warnings, all of them", 2, DeviceMode::Normal, false,
     [](UI_Run_State& s) { s.active_warnings = {0, 1, 2, 3, 5, 6}; }, BackButton},
    {"eye tracking, banner", 3, DeviceMode::Normal, true, [](UI_Run_State& s) { FullMainPage(s); },
     [] { return Button(57); }},
    {"foveated rendering", 4, DeviceMode::Normal, false, [](UI_Run_State& s) { FullMainPage(s); }, BackButton},
    {"bootloader", 0, DeviceMode::Bootloader, false, [](UI_Run_State&) {}, [] { return Button(61); }},
    {"camera DFU", 0, DeviceMode::CameraDfu, false, [](UI_Run_State&) {}, [] { return Button(62); }},
    // The crash data read, its memory on the way: every line of the page shows.
    {"fault, reading the crash memory", 0, DeviceMode::Fault, false,
     [](UI_Run_State& s) {
         s.fault_page_reset = false;
         s.crash_report_written = 1;
         // The crash dump lives on headset_device, outside the run state. Reset clears it through
         // crashFetchState and a fresh CrashDump.
         headset_device.crashDump.version = "1.4.12";
         headset_device.crashDump.reason = 2;
         headset_device.crashDump.taskName = "IDLE";
         headset_device.crashFetchState = CrashFetchMemory;
     },
     [] { return Button(61); }},
};

// Plain fields are copied as they are. Atomic fields are read with load(), since std::atomic has
// no copy constructor. This lets Reset use one spelling for both kinds of field.
template <class T>
T Value(const T& v) { return v; }
template <class T>
T Value(const std::atomic<T>& v) { return v.load(); }

// What the states above change, as a fresh state has it.
void Reset(UI_Run_State& s) {
    // Only the fields that the states or the loop set are copied back from a default-built state.
    // The containers are cleared instead of copied.
    const UI_Run_State fresh;
    s.settings_file = fresh.settings_file;
    s.active_locale = fresh.active_locale;
    s.page = fresh.page;
    s.steamvr_path = fresh.steamvr_path;
    s.steamvr_folder_valid = Value(fresh.steamvr_folder_valid);
    s.steamvr_checks_done = Value(fresh.steamvr_checks_done);
    s.steamvr_addon_registered = Value(fresh.steamvr_addon_registered);
    s.eyetracking_driver_registered = Value(fresh.eyetracking_driver_registered);
    s.addon_prompt_shown = Value(fresh.addon_prompt_shown);
    s.hmd_history.clear();
    s.hmd_fan_gen.clear();
    s.app_version_mismatch = Value(fresh.app_version_mismatch);
    s.model_is_gen2 = Value(fresh.model_is_gen2);
    s.model_is_et = Value(fresh.model_is_et);
    s.firmware_version = fresh.firmware_version;
    s.camera_firmware_version = fresh.camera_firmware_version;
    s.overdrive = Value(fresh.overdrive);
    s.effective_brightness = fresh.effective_brightness;
    s.overdrive_brightness = fresh.overdrive_brightness;
    s.popup_request.clear();
    s.active_warnings.clear();
    s.fault_page_reset = fresh.fault_page_reset;
    s.crash_report_written = fresh.crash_report_written;
    // These headset_device fields sit outside the run state but are set by the fault state.
    headset_device.crashFetchState = 0;
    headset_device.crashDump = CrashDump();
}

class PageFitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogFile.Open(dir.file("utility.log"));
        fs::create_directories(dir.path() / "images");
        // The images are copied under the temporary directory. in_dir makes that directory
        // current, so relative paths such as "images/logo.png" resolve to these copies.
        for (const char* image : {"logo.png", "en.png", "jp.png", "edit.png", "delete.png"})
            fs::copy_file(fs::path(ORLUNE_ASSET_DIR) / "images" / image, dir.path() / "images" / image);
        ui_shared.running = true;
        WindowHiddenToTray = false;
        // This serial matches the one the loop puts in hmd_history and hmd_fan_gen. The firmware
        // "1.4.12" is below the "9.0.0" that FullMainPage offers.
        headset_device.serial.Set("VO2E00001234");
        headset_device.firmwareVersion.Set("1.4.12");
        headset_device.cameraFirmwareRevision.Set("119");
        headset_device.lighthouseSerial.Set("LHR-1A2B3C4D");
    }
    void TearDown() override {
        ui_shared.saving_to_headset = false;
        ui_shared.save_progress = 0;
        UiScale = 1.0f;
        Reset(ui_run_state);
        headset_device.serial.Set("");
        headset_device.firmwareVersion.Set("");
        headset_device.cameraFirmwareRevision.Set("");
        headset_device.lighthouseSerial.Set("");
        // The loop ends on language 2, so the test's language 1 is restored here.
        SetLanguage(1);
        LogFile.Close();
    }

    testsupport::TempDir dir;
    // Members are built in order, so the directory exists before the chdir into it. They are
    // destroyed in reverse, so the old directory is current again before the temporary one goes.
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::ScopedFakeTextures textures;
};

TEST_F(PageFitTest, EveryPageInItsTallestStatesFitsTheWindow) {
    for (const float scale : {1.0f, 1.25f}) {
        UI test_ui;
        // The window's size in whole pixels, as the program makes it.
        const ImVec2 window(static_cast<float>(static_cast<int>(static_cast<float>(test_ui.width) * scale)),
                            static_cast<float>(static_cast<int>(static_cast<float>(test_ui.height) * scale)));
        testsupport::ProgramPages pages{test_ui, window};
        // A no-op sleep lets Settle draw frames without waiting.
        pages.services.sleep_ms = [](int) {};
        UiScale = scale;
        ImGuiIO& io = ImGui::GetIO();
        std::map<int, LocaleAssets> assets = test_ui.locale_assets;
        // The copy points the fonts at the asset tree while test_ui keeps its own relative names.
        for (auto& [key, a] : assets) a.fontFile = std::string(ORLUNE_ASSET_DIR) + "/" + a.fontFile;
        const FontBuild fonts = BuildFonts(io, assets, scale, 0);
        ASSERT_NE(fonts.normal, nullptr);
        test_ui.font_normal = fonts.normal;
        test_ui.font_large = fonts.large;
        ImGui::StyleColorsDark();
        // ScaleAllSizes multiplies the current sizes, and StyleColorsDark resets only colours. The
        // 1.25 pass therefore starts from unscaled sizes only because the 1.0 pass comes first.
        ImGui::GetStyle().ScaleAllSizes(scale);
        ASSERT_TRUE(load_texture("images/logo.png"));
        for (const auto& [locale, a] : test_ui.locale_assets) ASSERT_TRUE(load_texture(a.flagImage));

        for (const PageState& page : kStates) {
            for (const int language : {1, 2}) {
                SCOPED_TRACE(testing::Message() << page.name << ", language " << language << ", scale " << scale);
                UI_Run_State& s = ui_run_state;
                // The advanced page's worker may still read the SteamVR folder of the state before.
                std::unique_lock guard(s.guard);
                Reset(s);
                s.settings_file = dir.file("orlune_settings.json");
                s.active_locale = language;
                s.page = page.page;
                s.steamvr_path = "/home/user/.local/share/Steam/steamapps/common/SteamVR";
                s.steamvr_folder_valid = true;
                s.steamvr_checks_done = true;
                s.steamvr_addon_registered = true;
                s.addon_prompt_shown = true;
                // The headset SetUp describes is the only one in the history, with fan generation
                // 1.
                s.hmd_history = {"VO2E00001234"};
                s.hmd_fan_gen["VO2E00001234"] = 1;
                s.app_version_mismatch = page.banner;
                // apply runs last so that its values win over the common setup above.
                page.apply(s);
                // The guard is held only while the state is written, and is released before the
                // pages are drawn.
                guard.unlock();
                SetLanguage(language);
                // The language and tables are set before the restart, so the first frame is
                // already drawn in that language.
                test_ui.localize_tables();
                pages.device->SetMode(page.mode);
                pages.Restart();
                pages.Settle();

                const ImGuiWindow* host = ImGui::FindWindowByName("##nothing");
                ASSERT_NE(host, nullptr);
                // The host must be exactly as tall as the window, so the bounds below compare
                // against the real window.
                EXPECT_EQ(host->Size.y, window.y);
                // CursorMaxPos is the furthest point that the page's layout reached.
                EXPECT_LE(host->DC.CursorMaxPos.y, window.y) << "the page runs below the window";
                EXPECT_LE(host->DC.CursorMaxPos.x, window.x) << "the page runs past the window's right edge";
                for (const std::string& footer : page.footer()) {
                    const WidgetRecord* item = pages.imgui.Find(footer);
                    ASSERT_NE(item, nullptr) << footer;
                    EXPECT_LE(item->max.y, window.y) << footer;
                    // A label above the top of the window would fail just as one below it would.
                    EXPECT_GE(item->min.y, 0.0f) << footer;
                }
                ui_shared.saving_to_headset = false;
                ui_shared.save_progress = 0;
            }
        }
        // Each banner's text fits its 42-pixel band at the width the frame loop wraps it to.
        for (const int language : {1, 2}) {
            SetLanguage(language);
            test_ui.localize_tables();
            // Worked example: a 750-pixel window at scale 1.25 wraps at 735 - 125 = 610.
            const float wrap = window.x * 0.98f - 100 * scale;
            for (const auto& [kind, banner] : test_ui.banner_texts) {
                const std::string text = shown_text(banner.text);
                // The frame supplies a current font for CalcTextSize; EndFrame closes it without
                // rendering.
                ImGui::NewFrame();
                const float height = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y;
                ImGui::EndFrame();
                // The band is 42 pixels at scale 1 and 52.5 at scale 1.25.
                EXPECT_LE(height, 42 * scale) << "banner " << kind << ", language " << language << ", scale " << scale;
            }
        }
        // The textures are released so that the next scale loads them again under its own UI.
        release_textures();
    }
}

}  // namespace
