// The advanced settings page in the frame loop as the program wires it (UI::frame_services'
// pages and popups), driven by clicks on its labels: the real device thread carries its reports
// to the simulated headset, SteamVR's tools are the fake ones, and the file dialog is a provider
// that answers with files the test wrote.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utils.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "steamvr/steamvr_tools.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/firmware_file.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/popup_driver.h"
#include "tests/support/program_pages.h"
#include "tests/support/sim_dfu_camera.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/popups.h"
#include "ui/ui.h"
#include "ui/widgets.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SimIdentity;
using testsupport::WaitFor;

// The serial put in hmd_history and hmd_fan_gen during SetUp, so the headset counts as already
// seen; a test that gives the headset another serial must put that serial into hmd_history too, as
// IdentityShowsTheHeadsetsTextsAsTheyAre does.
constexpr char kSerial[] = "VO2E00001234";
// The serial of the sysfs lighthouse device added in SetUp; KnowHeadset waits for
// device.lighthouseSerial to become non-empty, and the lighthouse files the tests pick carry this
// serial in their names.
constexpr char kLighthouseSerial[] = "LHR-1A2B3C4D";

// Members are built in declaration order: dir first, then in_dir, which changes into it, then the
// fake SteamVR and the pages; sim, sysfs, device and imgui are references into pages, so they must
// stay declared after it.
class AdvancedPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);
        test_ui.localize_tables();

        // ui_run_state is one global shared by every test in the binary, so each field these tests
        // read or change is set here and reset in TearDown; otherwise one test's leftovers would
        // steer the next.
        UI_Run_State& s = ui_run_state;
        s.settings_file = dir.file("orlune_settings.json");
        s.active_locale = 1;
        s.page = 1;
        s.popup_request.clear();
        s.prox_offset = 0;
        s.sleep_enabled = false;
        // Value-initialising the gain buffers zero-fills them, so each field starts as an empty
        // string.
        s.color_gain_r = s.color_gain_g = s.color_gain_b = {};
        s.hmd_history = {kSerial};  // no first-sight flow
        s.hmd_fan_gen[kSerial] = 1;
        s.steamvr_path = steamvr.Folder().string();
        s.steamvr_folder_valid = true;
        s.steam_config_path.clear();
        s.steamvr_checks_done = true;
        s.addon_prompt_shown = true;  // the main page would ask for the add-on over our popups
        // The same instant the fixture's clock is given at the end of SetUp.
        s.last_steamvr_check = kNow;
        ui_shared.running = true;
        WindowHiddenToTray = false;
        UiScale = 1.0f;
        // SteamVR's boxes get a "steamvr: " prefix, so a test can tell them from the popups' own
        // message boxes; tests that expect no boxes at all compare messages with an empty list.
        SetSteamVRMessageBox([this](const std::string& text) { messages.push_back("steamvr: " + text); });
        test_ui.popup_services.message_box = [this](const std::string& text) { messages.push_back(text); };
        // The camera flash and the config flash are not run: each start is only recorded in
        // started, as its kind and file, for the confirmation tests to compare.
        test_ui.popup_services.start_camera_firmware_update = [this](UI_Run_State& state) {
            started.push_back("camera firmware " + state.camera_firmware_file);
        };
        test_ui.popup_services.start_config_flash_job = [this](UI_Run_State& state) {
            started.push_back("config flash " + state.lighthouse_config_file);
        };
        // Each opening of the dialog records its filters and answers with chosen; an empty chosen
        // is the answer the file-section test uses for Cancel.
        SetFileDialogProvider([this](const std::vector<FileFilter>& filters) {
            dialogs.push_back(filters);
            return chosen;
        });

        // The headset and, two hubs up from it, its lighthouse device.
        sysfs.Add(testsupport::SysfsTree::Device{.name = "1-4.1.1", .product = "0101", .product_name = "Orlune"});
        // Vendor 28de and product 2300, with the lighthouse serial;
        // LighthouseFileWithoutALighthouseSerialSaysSoInsteadOfAsking deletes this device's folder
        // so that no lighthouse serial is found.
        sysfs.Add(testsupport::SysfsTree::Device{
            .name = "1-4.2", .vendor = "28de", .product = "2300", .serial = kLighthouseSerial});
        // Plugged before the device thread starts, so the thread finds the headset from its first
        // pass.
        sim.Plug(SimIdentity::Normal);
        device.StartDeviceThread();

        // What each page drew, as ImGui's text log has it.
        pages.services.draw_page = [this, draw = pages.services.draw_page](const std::string& page) {
            // The wrapper captures the program's own draw_page by value when it is made, so it
            // calls that and not itself; the buffer is copied into drawn before LogFinish ends the
            // log, leaving drawn with the text of the last page drawn.
            ImGui::LogToBuffer();
            draw(page);
            drawn = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
        };
        pages.clock = kNow;
    }

    void TearDown() override {
        // Shutting down reverses SetUp: running cleared, device thread joined, SteamVR tool work
        // finished, and only then the message box and file dialog hooks removed, since both
        // capture this and must not outlive the fixture.
        ui_shared.running = false;
        device.JoinDeviceThread();
        SteamVRToolWorkerInstance().WaitIdle();
        SetSteamVRMessageBox(nullptr);
        SetFileDialogProvider(nullptr);
        UI_Run_State& s = ui_run_state;
        s.page = 0;
        s.popup_request.clear();
        s.prox_offset = 0;
        s.sleep_enabled = false;
        s.color_gain_r = s.color_gain_g = s.color_gain_b = {};
        s.hmd_history.clear();
        s.hmd_fan_gen.clear();
        s.steamvr_path.clear();
        s.steamvr_folder_valid = false;
        s.steam_config_path.clear();
        s.lighthouse_config_file.clear();
        s.memory_config_file.clear();
        // Put back to a default UI_Run_State's values rather than cleared, as settings_file is
        // below.
        s.camera_firmware_file = UI_Run_State().camera_firmware_file;
        s.firmware_update_requested = s.restarting_to_bootloader = false;
        s.settings_file = UI_Run_State().settings_file;
        ui_shared.saving_to_headset = false;
        ui_shared.restart_cameras_after_save = false;
        SetLanguage(1);
        LogFile.Close();
        // Every test ends by checking that the simulated headset recorded no violations.
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }

    void Pass() { pages.Pass(); }
    void Settle() { pages.Settle(); }
    bool Click(const std::string& label) { return pages.Click(label); }
    // Passes until the condition holds (the device thread answers between them).
    bool PassUntil(const std::function<bool()>& done) {
        // WaitFor polls once a millisecond and here each poll runs one frame pass first, so done
        // is checked after every pass until kWaitLimit (30 s) has passed.
        return WaitFor([&] {
            Pass();
            return done();
        });
    }
    // The headset as the frame loop learns it: firmware version, then serial, then (from
    // sysfs) the lighthouse serial.
    void KnowHeadset() {
        // The lighthouse serial is the last of the three to be learnt, so waiting on it covers the
        // other two; Settle then lets the page draw with all of them.
        ASSERT_TRUE(PassUntil([&] { return !device.lighthouseSerial.Get().empty(); }));
        Settle();
    }
    static bool NoPopupOpen() {
        // A requested popup opens only on a later pass, so a pending request counts as open.
        return testsupport::PopupDriver::OpenPopups().empty() && ui_run_state.popup_request.empty();
    }
    static void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
        testsupport::WriteText(path, std::string(bytes.begin(), bytes.end()));
    }
    // True only when the popup was drawn in the last pass.
    static bool Open(const char* name) { return testsupport::PopupDriver::Drawn(name) != nullptr; }
    static void CloseAllPopups() { testsupport::ProgramPages::CloseAllPopups(); }
    // When the label was not drawn the failure is recorded with the label, and a static empty
    // record is returned so that callers can still read its fields.
    const WidgetRecord& Item(const std::string& label) const {
        const WidgetRecord* r = imgui.Find(label);
        EXPECT_NE(r, nullptr) << label;
        static const WidgetRecord none;
        return r ? *r : none;
    }
    // The tooltip shown while the mouse rests on an item; empty when none.
    std::string TooltipOver(const std::string& label) {
        // Two passes with the mouse resting on the item's centre before the tooltip is read; then
        // the mouse leaves the window and one more pass runs, so the next check starts with
        // nothing hovered.
        imgui.MoveMouse(testsupport::ImGuiHarness::Centre(Item(label)));
        Pass();
        Pass();
        const WidgetRecord* tip = imgui.Find("##tooltip");
        std::string text = tip ? tip->text : "";
        imgui.MoveMouse(ImVec2(-1, -1));
        Pass();
        return text;
    }
    std::vector<std::int16_t> ProximityReports() const {
        std::vector<std::int16_t> values;
        // Each 't' report is four bytes, 0x00, 't' and the offset as a little-endian int16: {0x00,
        // 't', 0xFE, 0xFF} gives 0xFE | 0xFF << 8 = 0xFFFE, which reads as -2.
        for (const auto& r : sim.SentWithLetter('t')) {
            EXPECT_EQ(r.size(), 4u);
            values.push_back(static_cast<std::int16_t>(r[2] | (r[3] << 8)));
        }
        return values;
    }
    std::vector<std::pair<std::string, std::string>> VrcmdCalls() {
        // Waiting for the tool worker first makes every queued vrcmd run finish before its calls
        // are read.
        SteamVRToolWorkerInstance().WaitIdle();
        std::vector<std::pair<std::string, std::string>> calls;
        for (const auto& call : steamvr.Calls("vrcmd")) {
            EXPECT_EQ(call.args.size(), 3u);
            EXPECT_EQ(call.args.at(0), "--set-settings-float");
            calls.emplace_back(call.args.at(1), call.args.at(2));
        }
        return calls;
    }
    static std::unique_ptr<UI_Run_State> Saved() { return testsupport::ProgramPages::Saved(); }
    // Waits until the simulated headset's stored config holds exactly this tag and value pair; the
    // tests look for tag 14 with the proximity offset's bytes and tag 15 with {1} for idle sleep.
    bool HeadsetHolds(std::uint8_t tag, std::vector<std::uint8_t> value) {
        const auto entry = std::make_pair(tag, std::move(value));
        return WaitFor([&] {
            const auto entries = sim.Data().config.entries();
            return std::find(entries.begin(), entries.end(), entry) != entries.end();
        });
    }

    // Fed to the fixture's clock and to last_steamvr_check alike.
    static constexpr std::uint64_t kNow = 1'000'000;
    testsupport::TempDir dir;
    // After dir and before everything else, so relative paths (utility.log aside, the images and
    // settings the page uses) resolve inside the temporary folder.
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::FakeSteamVR steamvr{dir.path() / "SteamVR", dir.path() / "steam-config"};
    UI test_ui;
    // The page is laid out in a 600 by 690 window; the proximity drag test widens it for itself.
    testsupport::ProgramPages pages{test_ui, ImVec2(600, 690)};
    testsupport::SimHeadset& sim = pages.sim;
    testsupport::SysfsTree& sysfs = pages.sysfs;
    HeadsetDevice& device = *pages.device;
    testsupport::ImGuiHarness& imgui = pages.imgui;
    // The text of the last page drawn, as ImGui's log captured it in the wrapped draw_page.
    std::string drawn;
    std::string chosen;  // what the file dialog answers
    std::vector<std::vector<FileFilter>> dialogs;
    std::vector<std::string> messages;
    std::vector<std::string> started;
};

TEST_F(AdvancedPageTest, FirmwareVersionGatesProximityAndIdleSleepNumberByNumber) {
    struct Case {
        const char* version;
        bool proximity, idle_sleep;
    };
    // By these cases 0.3.14 takes neither control, 0.3.15 takes proximity only, 0.3.18 and 0.2.20
    // take both, and an empty version takes neither.
    const Case cases[] = {
        {"0.3.14", false, false}, {"0.3.15", true, false}, {"0.3.18", true, true},
        {"", false, false},       {"0.2.20", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        sim.Update([&](testsupport::SimHeadsetData& d) { d.version = c.version; });
        // A version reply the headset gave before the change may still be waiting, and would
        // land after the clear below (an empty version could not tell it apart): the device
        // thread reads them all before it next finds nothing waiting.
        const int idle = sim.IdleReads();
        ASSERT_TRUE(PassUntil([&] { return sim.IdleReads() > idle; }));
        // Cleared so that the wait below can only end on the new version's reply.
        device.firmwareVersion.Set({});
        ASSERT_TRUE(PassUntil([&] { return device.firmwareVersion.Get() == c.version; }));
        Settle();
        // An empty version shows as the main page shows it.
        const std::string shown = std::string(c.version).empty() ? "loading..." : "v" + std::string(c.version);
        EXPECT_NE(drawn.find("Orlune firmware: " + shown + " |"), std::string::npos) << drawn;
        // A control the version does not allow is drawn disabled, with text 74 or 75 shown in its
        // tooltip and no tooltip when it is enabled.
        EXPECT_EQ(Item("##proxoff").disabled, !c.proximity);
        EXPECT_EQ(Item("##VXRToggle").disabled, !c.idle_sleep);
        EXPECT_EQ(TooltipOver("##proxoff"), c.proximity ? "" : GetText(74));
        EXPECT_EQ(TooltipOver("##VXRToggle"), c.idle_sleep ? "" : GetText(75));

        // A disabled control takes no click: nothing sent, nothing asked.
        sim.ClearRecords();
        // Click succeeds on a disabled item as well, since it is found; only an enabled toggle
        // flips sleep_enabled and asks for the confirmation.
        ASSERT_TRUE(Click("##VXRToggle"));
        Settle();
        EXPECT_EQ(Open(PopupName::IdleSleepConfirm), c.idle_sleep);
        EXPECT_EQ(ui_run_state.sleep_enabled, c.idle_sleep);
        CloseAllPopups();
        // Back to off, so the next case's click starts from the same state.
        ui_run_state.sleep_enabled = false;
    }
}

TEST_F(AdvancedPageTest, IdentityShowsTheHeadsetsTextsAsTheyAre) {
    // Texts from the headset and from sysfs are never a format.
    sim.Update([](testsupport::SimHeadsetData& d) {
        d.serial = "VO2E%s%n%d";
        d.version = "1.4.%s";
    });
    // The odd serial goes into the history too, so it is treated as a known headset and no
    // first-sight flow starts.
    ui_run_state.hmd_history = {"VO2E%s%n%d"};
    KnowHeadset();
    // The percent signs must come out literally in the drawn text, and the eyetracking firmware
    // reads v00 until a camera revision is known.
    EXPECT_NE(drawn.find("Headset serial: VO2E%s%n%d | Lighthouse serial: LHR-1A2B3C4D | Orlune firmware: v1.4.%s | "
                         "Eyetracking firmware: v00"),
              std::string::npos)
        << drawn;
    device.cameraFirmwareRevision.Set("0120");
    Pass();
    EXPECT_NE(drawn.find("Eyetracking firmware: v0120"), std::string::npos) << drawn;
}

TEST_F(AdvancedPageTest, DraggingTheProximitySliderSendsEachValueLiveAndReleaseAsksToSave) {
    // Wide enough that the mouse can reach every value of -500..500 one by one.
    test_ui.width = 1400;
    ImGui::GetIO().DisplaySize = ImVec2(1400, 690);
    KnowHeadset();
    const WidgetRecord slider = Item("##proxoff");
    ASSERT_FALSE(slider.disabled);
    // The mouse moves one pixel at a time; on a 1400-wide window each pixel is narrow enough for
    // one step of the slider.
    float x = testsupport::ImGuiHarness::Centre(slider).x;
    const float y = testsupport::ImGuiHarness::Centre(slider).y;
    imgui.MoveMouse(ImVec2(x, y));
    Pass();
    imgui.SetMouseDown(true);
    Pass();
    // The press lands on the value under the mouse; find 0 from there.
    for (int i = 0; i < 5 && ui_run_state.prox_offset != 0; ++i) {
        x += ui_run_state.prox_offset > 0 ? -1.0f : 1.0f;
        imgui.MoveMouse(ImVec2(x, y));
        Pass();
    }
    ASSERT_EQ(ui_run_state.prox_offset, 0);
    sim.ClearRecords();

    // Right to 3, a frame without a move, then left to -2; a value sent once per change.
    std::vector<std::int16_t> seen;
    auto drag_to = [&](int target) {
        const float step = target > ui_run_state.prox_offset ? 1.0f : -1.0f;
        for (int i = 0; i < 40 && ui_run_state.prox_offset != target; ++i) {
            x += step;
            imgui.MoveMouse(ImVec2(x, y));
            Pass();
            // Only a change is appended, so a pass that leaves the value as it was adds nothing to
            // seen.
            if (seen.empty() || seen.back() != ui_run_state.prox_offset)
                seen.push_back(static_cast<std::int16_t>(ui_run_state.prox_offset));
        }
    };
    drag_to(3);
    // The pass without a move must add no value and send no report.
    Pass();
    drag_to(-2);
    EXPECT_EQ(seen, (std::vector<std::int16_t>{1, 2, 3, 2, 1, 0, -1, -2}));
    // Reports go out from the device thread, so their count is awaited; one report per change
    // means the count ends equal to seen's eight values.
    ASSERT_TRUE(WaitFor([&] { return ProximityReports().size() == seen.size(); }));
    EXPECT_EQ(ProximityReports(), seen);
    // -2 is 0xFFFE, so its low byte 0xFE comes first.
    EXPECT_EQ(sim.SentWithLetter('t').back(), (std::vector<std::uint8_t>{0x00, 't', 0xFE, 0xFF}));
    EXPECT_EQ(sim.Data().proximityOffset, -2);
    EXPECT_TRUE(ui_run_state.popup_request.empty()) << "nothing asked while dragging";

    // Releasing the button is what requests the save popup; nothing was requested while dragging.
    imgui.SetMouseDown(false);
    Pass();
    EXPECT_EQ(ui_run_state.popup_request, PopupName::ProximityChange);
    Settle();
    ASSERT_TRUE(Open(PopupName::ProximityChange));
    EXPECT_NE(imgui.Find("Save the proximity offset -2 to your headset?"), nullptr);
    // Text 55 is the confirming button in each confirmation these tests answer.
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_TRUE(HeadsetHolds(14, {0xFE, 0xFF}));
    const auto saved = Saved();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->prox_offset, -2);
    // After the save the program is back on the main page.
    EXPECT_EQ(ui_run_state.page, 0u);
}

TEST_F(AdvancedPageTest, TypedProximityValuesAreClampedBeforeTheyReachTheHeadset) {
    // Typing into the slider's text field needs keyboard input enabled.
    imgui.EnableKeyboardNavigation();
    KnowHeadset();
    sim.ClearRecords();
    ImGui::GetIO().KeyCtrl = true;  // Ctrl+click: the slider turns into a text field
    ASSERT_TRUE(Click("##proxoff"));
    ImGui::GetIO().KeyCtrl = false;
    // The keys type 40000, and the value already reads 500 before Enter: every value that reaches
    // the headset stays within -500..500.
    for (const char* key : {"4", "0", "0", "0", "0"}) {
        imgui.Type(key);
        Pass();
    }
    EXPECT_EQ(ui_run_state.prox_offset, 500);
    // Enter is pressed for one pass and released on the next, as a real key would be.
    ImGui::GetIO().KeysDown[ImGuiKey_Enter] = true;
    Pass();
    ImGui::GetIO().KeysDown[ImGuiKey_Enter] = false;
    Pass();
    ASSERT_TRUE(WaitFor([&] { return !ProximityReports().empty() && ProximityReports().back() == 500; }));
    for (const std::int16_t value : ProximityReports()) {
        EXPECT_GE(value, -500);
        EXPECT_LE(value, 500);
    }
    // 500 is 0x01F4, sent low byte first as F4 01.
    EXPECT_EQ(sim.SentWithLetter('t').back(), (std::vector<std::uint8_t>{0x00, 't', 0xF4, 0x01}));
    Settle();
    EXPECT_TRUE(Open(PopupName::ProximityChange));
}

// One file section of the page: the id of its select button, the heading text it shows, the single
// filter its dialog must offer, and the confirmation popup a good pick opens.
struct FileCase {
    const char* section;   // the button's id
    TextId heading;
    std::string description, pattern;
    const char* popup;
};

TEST_F(AdvancedPageTest, EachFileSectionChecksThePickedFileAndAsksForItsConfirmation) {
    KnowHeadset();
    const FileCase cases[] = {
        {"device_select", 123, "Orlune Firmware (*.orlunefw)", "*.orlunefw", PopupName::OrluneFirmware},
        {"eyetracking_select", 124, "Eyetracking Firmware (*.dfu)", "*.dfu", PopupName::EyetrackingFirmware},
        {"lighthouse_select", 125, "Lighthouse Config (*.json)", "*LHR*.json", PopupName::LighthouseUpdate},
        {"memory_select", 126, "Memory Config (*.json)", "*memory*.json", PopupName::MemoryUpdate},
    };
    const std::string firmware = dir.file("new.orlunefw");
    // An image that loads with version 1.5.2 and a 1024-byte payload, the two values the device
    // case checks after the pick.
    const auto image = testsupport::FirmwareFile("1.5.2", 0x404000, testsupport::FirmwarePayload(1024));
    WriteBytes(firmware, image);
    const std::string dfu = dir.file("cams.dfu");
    // The 0x0135 given here is the value the page later shows as camera_firmware_version "135".
    WriteBytes(dfu, testsupport::MakeDfuFile(testsupport::PatternImage(64), 0x0135));
    // The lighthouse and memory files are never written: the page does not read them, and only
    // their paths are expected to be kept.
    const std::string lighthouse = dir.file("LHR-1A2B3C4D.json");
    const std::string memory = dir.file("headset_memory_backup.json");
    // Five bytes of text, which neither firmware reader accepts.
    const std::string bad = dir.file("bad");
    testsupport::WriteText(bad, "short");

    // What a pick may change.
    auto Picked = [] {
        const UI_Run_State& s = ui_run_state;
        return std::vector<std::string>{s.firmware_version,       s.camera_firmware_file,
                                        s.camera_firmware_version, s.lighthouse_config_file,
                                        s.memory_config_file,      std::to_string(s.firmware_payload.size())};
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.section);
        const std::string id = c.section;
        const std::string good = id == "device_select"        ? firmware
                                 : id == "eyetracking_select" ? dfu
                                 : id == "lighthouse_select"  ? lighthouse
                                                              : memory;
        EXPECT_NE(imgui.Find(GetText(c.heading)), nullptr);
        // Cancel, then (for the files the page reads) a file that does not load: nothing changes.
        for (const std::string& answer : {std::string(), bad}) {
            const bool checked = id == "device_select" || id == "eyetracking_select";
            // Files the page does not read cannot fail to load, so only the cancel answer is tried
            // for the lighthouse and memory sections.
            if (!answer.empty() && !checked) continue;
            dialogs.clear();
            chosen = answer;
            const auto before = Picked();
            ASSERT_TRUE(Click(c.section));
            Settle();
            // Each click opens the dialog once, with exactly one filter.
            ASSERT_EQ(dialogs.size(), 1u);
            ASSERT_EQ(dialogs[0].size(), 1u);
            EXPECT_EQ(dialogs[0][0].description, c.description);
            EXPECT_EQ(dialogs[0][0].patterns, c.pattern);
            EXPECT_EQ(ui_run_state.page, 1u);
            EXPECT_TRUE(NoPopupOpen());
            EXPECT_EQ(Picked(), before);
        }

        chosen = good;
        ASSERT_TRUE(Click(c.section));
        Settle();
        EXPECT_EQ(ui_run_state.page, 0u) << "the confirmation shows over the main page";
        ASSERT_TRUE(Open(c.popup));
        if (id == "device_select") {
            EXPECT_EQ(ui_run_state.firmware_version, "1.5.2");
            EXPECT_EQ(ui_run_state.firmware_payload, testsupport::FirmwarePayload(1024));
        } else if (id == "eyetracking_select") {
            EXPECT_EQ(ui_run_state.camera_firmware_file, dfu);
            EXPECT_EQ(ui_run_state.camera_firmware_version, "135");
        } else if (id == "lighthouse_select") {
            EXPECT_EQ(ui_run_state.lighthouse_config_file, lighthouse);
        } else {
            EXPECT_EQ(ui_run_state.memory_config_file, memory);
        }
        CloseAllPopups();
        // Back to the advanced page so the next section's button is drawn.
        ui_run_state.page = 1;
        Settle();
    }
    // No pick, good or bad, showed a message box.
    EXPECT_EQ(messages, std::vector<std::string>{});
}

TEST_F(AdvancedPageTest, ConfirmationsOfThePickedFilesStartTheirJobs) {
    KnowHeadset();
    const std::string firmware = dir.file("new.orlunefw");
    WriteBytes(firmware,
                            testsupport::FirmwareFile("1.5.2", 0x404000, testsupport::FirmwarePayload(1024)));
    const std::string lighthouse = dir.file("LHR-1A2B3C4D.json");
    chosen = lighthouse;
    ASSERT_TRUE(Click("lighthouse_select"));
    Settle();
    ASSERT_TRUE(Open(PopupName::LighthouseUpdate));
    ASSERT_TRUE(Click(GetText(55)));
    // Only the config flash was started: the lighthouse confirmation alone ran.
    EXPECT_EQ(started, std::vector<std::string>{"config flash " + lighthouse});

    // The headset restarts into its bootloader, where the chosen image is flashed.
    sim.SetAutoRestart(false);
    ui_run_state.page = 1;
    Settle();
    chosen = firmware;
    ASSERT_TRUE(Click("device_select"));
    Settle();
    ASSERT_TRUE(Open(PopupName::OrluneFirmware));
    ASSERT_TRUE(Click(GetText(55)));
    // The device thread sends the 'B' report after the confirmation, so it is awaited.
    EXPECT_TRUE(WaitFor([&] { return !sim.SentWithLetter('B').empty(); }));
    EXPECT_TRUE(ui_run_state.firmware_update_requested);
}

TEST_F(AdvancedPageTest, LighthouseFileWithoutALighthouseSerialSaysSoInsteadOfAsking) {
    // With the lighthouse device gone the serial cannot be found, so the wait is for the headset
    // serial instead of the lighthouse serial as KnowHeadset would.
    fs::remove_all(sysfs.Devices() / "1-4.2");
    ASSERT_TRUE(PassUntil([&] { return !device.serial.Get().empty(); }));
    Settle();
    ASSERT_EQ(device.lighthouseSerial.Get(), "");
    chosen = dir.file("LHR-1A2B3C4D.json");
    ASSERT_TRUE(Click("lighthouse_select"));
    Settle();
    // Text 22 is shown instead of a dialog, and the page stays as it was.
    EXPECT_EQ(messages, std::vector<std::string>{GetText(22)});
    EXPECT_TRUE(dialogs.empty()) << "no dialog opened";
    EXPECT_EQ(ui_run_state.page, 1u);
    EXPECT_EQ(ui_run_state.lighthouse_config_file, "");
    EXPECT_FALSE(Open(PopupName::LighthouseUpdate));
}

TEST_F(AdvancedPageTest, TintHintsFollowSteamVRsSettingsFile) {
    KnowHeadset();
    auto hints = [&] {
        std::vector<std::string> out;
        for (const char* field : {"R", "G", "B"}) {
            const WidgetRecord& r = Item(field);
            // Each hint is the field's text up to the '|', with " disabled" added when the field
            // is disabled.
            out.push_back(r.text.substr(0, r.text.find('|')) + (r.disabled ? " disabled" : ""));
        }
        return out;
    };
    using Hints = std::vector<std::string>;
    // The file is read off the UI thread: its hints come within some frames.
    const auto shows = [&](const Hints& expected) { return PassUntil([&] { return hints() == expected; }); };
    testsupport::WriteText(steamvr.SettingsFile(),
                           R"({"steamvr": {"hmdDisplayColorGainR": 0.8, "hmdDisplayColorGainB": 1.3, "x": 1}})");
    // Unknown keys such as "x" change nothing.
    EXPECT_TRUE(shows({"0.8", "1.0", "1.3"})) << "a missing gain reads 1.0";
    EXPECT_EQ(ui_run_state.steam_config_path, steamvr.Config().string()) << "learnt from vrpathreg show";
    EXPECT_EQ(TooltipOver("R"), "");

    // The hints follow the file as it changes.
    testsupport::WriteText(
        steamvr.SettingsFile(),
        R"({"steamvr": {"hmdDisplayColorGainG": 0.55, "hmdDisplayColorGainR": null, "hmdDisplayColorGainB": "0.7"}})");
    // 0.55 shows with one decimal as 0.6, while a null R and a string "0.7" for B are not numbers,
    // so both show the missing-gain 1.0.
    EXPECT_TRUE(shows({"1.0", "0.6", "1.0"}));

    // Unreadable in each way: the row is disabled with 1.0 hints, and says why on hover.
    struct Unreadable {
        const char* name;
        std::function<void()> make;
    };
    const Unreadable cases[] = {
        {"no steamvr object", [&] { testsupport::WriteText(steamvr.SettingsFile(), R"({"other": {}})"); }},
        {"not JSON", [&] { testsupport::WriteText(steamvr.SettingsFile(), "{\"steamvr\": "); }},
        {"a folder in its place",
         [&] {
             fs::remove(steamvr.SettingsFile());
             fs::create_directory(steamvr.SettingsFile());
         }},
        {"no valid SteamVR folder",
         [&] {
             ui_run_state.steamvr_folder_valid = false;
             ui_run_state.steam_config_path.clear();
         }},
    };
    for (const Unreadable& c : cases) {
        SCOPED_TRACE(c.name);
        // Readable first, so that the row is seen to change.
        fs::remove_all(steamvr.SettingsFile());
        testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"hmdDisplayColorGainR": 0.8}})");
        ASSERT_TRUE(shows({"0.8", "1.0", "1.0"}));
        c.make();
        EXPECT_TRUE(shows({"1.0 disabled", "1.0 disabled", "1.0 disabled"}));
        EXPECT_TRUE(Item(shown_text(GetText(58))).disabled);
        EXPECT_EQ(TooltipOver("G"), GetText(76));
        EXPECT_EQ(TooltipOver(shown_text(GetText(58))), GetText(76));
    }
    // Reading the settings file never runs vrcmd.
    EXPECT_TRUE(VrcmdCalls().empty());
}

// SteamVR's configuration folder is learnt off the UI thread: while vrpathreg runs, the page
// goes on drawing what it has, and takes the hints at a later frame.
TEST_F(AdvancedPageTest, AVrpathregThatTakesItsTimeNeverHoldsUpAFrame) {
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"hmdDisplayColorGainR": 0.7}})");
    // Held, vrpathreg keeps running until Release, so the frames are shown to go on without its
    // answer.
    steamvr.SetMode("vrpathreg", "hold");
    ASSERT_TRUE(PassUntil([&] { return steamvr.Holding("vrpathreg"); }));
    Settle();
    EXPECT_TRUE(steamvr.Holding("vrpathreg")) << "the frames went on while vrpathreg ran";
    EXPECT_TRUE(Item("R").disabled) << "no hints yet";
    steamvr.Release("vrpathreg");
    ASSERT_TRUE(PassUntil([&] { return !Item("R").disabled; }));
    EXPECT_EQ(Item("R").text, "0.7|");
    EXPECT_EQ(ui_run_state.steam_config_path, steamvr.Config().string());
    // The held look-up ran exactly once.
    EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 1u);
}

// A look-up that could not name the folder is not repeated before its period, counted from
// its end (a tool that hangs until its bound must not be asked again at once); once vrpathreg
// can name it, the hints come at the next look-up.
TEST_F(AdvancedPageTest, AFailedLookUpIsNotRepeatedBeforeItsPeriod) {
    // Sets a 300 ms bound on SteamVR tools and puts the default back on destruction, even when an
    // ASSERT leaves the test early.
    struct ShortToolBound {
        ShortToolBound() { SetSteamVRToolTimeout(std::chrono::milliseconds(300)); }
        ~ShortToolBound() { SetSteamVRToolTimeout(kSteamVRToolTimeout); }
    } bound;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no config path line",
         [&] { steamvr.SetShow("Runtime path = " + steamvr.Folder().string() + "\n"); }},
        {"stopped at its time bound", [&] { steamvr.SetMode("vrpathreg", "hang"); }},
        {"ends with an error", [&] { steamvr.SetMode("vrpathreg", "stdout"); }},
    };
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"hmdDisplayColorGainR": 0.7}})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Cleared so that each case counts only its own look-ups.
        steamvr.ClearCalls();
        ASSERT_TRUE(PassUntil([&] { return !steamvr.Calls("vrpathreg").empty(); }));
        SteamVRToolWorkerInstance().WaitIdle();
        Pass();  // takes the look-up's end
        // ImGui::GetTime is the clock the period is measured on; the passes run until half a
        // second before the period ends after the failed look-up, and no second look-up may come
        // by then.
        const double ended = ImGui::GetTime();
        while (ImGui::GetTime() - ended < SteamVRSettingsView::kLookupPeriod - 0.5) Pass();
        EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 1u);
        EXPECT_TRUE(Item("R").disabled);
        // Normal again before the next case arranges its own failure; the "show" output without a
        // config path stays until it is replaced below.
        steamvr.SetMode("vrpathreg", "ok");
    }

    // Once "show" names the config folder, the next look-up succeeds and the hints appear.
    steamvr.SetShow("Config path = " + steamvr.Config().string() + "\n");
    ASSERT_TRUE(PassUntil([&] { return !Item("R").disabled; }));
    EXPECT_EQ(Item("R").text, "0.7|");
}

TEST_F(AdvancedPageTest, TypedGainsAndResetReachVrcmdThroughTheOneTintWorker) {
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"hmdDisplayColorGainR": 0.8}})");
    KnowHeadset();
    ASSERT_TRUE(PassUntil([&] { return !Item("R").disabled; })) << "the settings read off the UI thread";
    // Each keystroke is an edit; while the first run is slow the later ones wait, newest only.
    steamvr.SetMode("vrcmd", "slow:800");
    ASSERT_TRUE(Click("R"));
    for (const char* key : {"1", ".", "5"}) {
        imgui.Type(key);
        Pass();
    }
    EXPECT_EQ(std::string(ui_run_state.color_gain_r.data()), "1.5");
    auto calls = VrcmdCalls();
    ASSERT_FALSE(calls.empty());
    // The value is passed with six decimals: "1.5" goes out as "1.500000".
    EXPECT_EQ(calls.back(), std::make_pair(std::string(kColorGainSettings[0]), std::string("1.500000")));
    // Only the newest waiting value runs; one that was replaced before its turn is never run.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), calls.back()), 1) << "a replaced value never runs";
    EXPECT_LT(calls.size(), 3u) << "not one run per keystroke";

    // A field takes four characters at most.
    imgui.Type("2345");
    Pass();
    // "1.5" plus "2345" fills the four characters with "1.52", and the rest is dropped.
    EXPECT_EQ(std::string(ui_run_state.color_gain_r.data()), "1.52");

    steamvr.SetMode("vrcmd", "ok");
    steamvr.ClearCalls();
    // Text 58 is the reset button; it sets all three fields to 1.0 and sends each gain.
    ASSERT_TRUE(Click(shown_text(GetText(58))));
    for (auto* buffer : {&ui_run_state.color_gain_r, &ui_run_state.color_gain_g, &ui_run_state.color_gain_b})
        EXPECT_EQ(std::string(buffer->data()), "1.0");
    std::map<std::string, std::string> last;
    // The last value sent for each setting, whatever ran before it.
    for (const auto& [name, value] : VrcmdCalls()) last[name] = value;
    EXPECT_EQ(last, (std::map<std::string, std::string>{{kColorGainSettings[0], "1.000000"},
                                                        {kColorGainSettings[1], "1.000000"},
                                                        {kColorGainSettings[2], "1.000000"}}));
    EXPECT_EQ(messages, std::vector<std::string>{});
}

// The tint row's fields and its button stand on one line, however many follow each other.
TEST_F(AdvancedPageTest, TheTintRowsFieldsAndButtonShareOneLine) {
    KnowHeadset();
    const WidgetRecord first = Item("R");
    for (const std::string& label : {std::string("G"), std::string("B"), shown_text(GetText(58))}) {
        SCOPED_TRACE(label);
        const WidgetRecord& item = Item(label);
        EXPECT_FLOAT_EQ(item.min.y, first.min.y);
        EXPECT_FLOAT_EQ(item.max.y, first.max.y);
        // Each item stands to the right of the R field's right edge, on the same rows.
        EXPECT_GT(item.min.x, first.max.x);
    }
}

TEST_F(AdvancedPageTest, IdleSleepAsksToConfirmAndCancelPutsItBack) {
    KnowHeadset();
    ASSERT_TRUE(Click("##VXRToggle"));
    // The toggle flips as soon as it is clicked; cancelling in the popup is what puts it back.
    EXPECT_TRUE(ui_run_state.sleep_enabled);
    Settle();
    ASSERT_TRUE(Open(PopupName::IdleSleepConfirm));
    EXPECT_NE(imgui.Find(GetText(115)), nullptr);
    // Text 56 is the cancelling button.
    ASSERT_TRUE(Click(GetText(56)));
    Settle();
    EXPECT_FALSE(ui_run_state.sleep_enabled);
    EXPECT_FALSE(Open(PopupName::IdleSleepConfirm));
    // After cancelling, nothing was committed to the headset's config.
    EXPECT_EQ(sim.Data().config.commits(), 0);

    ASSERT_TRUE(Click("##VXRToggle"));
    Settle();
    ASSERT_TRUE(Click(GetText(55)));
    // Confirming stores tag 15 as {1} on the headset and saves sleep_enabled to the settings file.
    EXPECT_TRUE(HeadsetHolds(15, {1}));
    const auto saved = Saved();
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->sleep_enabled);
}

TEST_F(AdvancedPageTest, TheFootersVersionLeadsHereAndBackLeadsToTheMainPage) {
    // Starts from the main page, whose footer carries the version button.
    ui_run_state.page = 0;
    KnowHeadset();
    ASSERT_TRUE(Click("##version"));
    Settle();
    EXPECT_EQ(ui_run_state.page, 1u);
    EXPECT_NE(drawn.find(GetText(127)), std::string::npos) << "the advanced page, not a stand-in";
    // The drawn page text must not contain "[advanced]".
    EXPECT_EQ(drawn.find("[advanced]"), std::string::npos);
    ASSERT_TRUE(Click(shown_text(GetText(57))));
    EXPECT_EQ(ui_run_state.page, 0u);
}

}  // namespace
