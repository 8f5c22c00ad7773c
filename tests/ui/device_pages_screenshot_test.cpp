// The device-mode pages drawn by ImGui's real GLFW and OpenGL 3 back ends with the real fonts
// on a private Xvfb display, one picture per state worth seeing, kept in the build folder for a
// person to look at.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/texts.h"
#include "device/camera_dfu.h"
#include "device/headset_device.h"
#include "tests/support/gl_window.h"
#include "tests/support/screenshot.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/screenshot_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/device_pages.h"
#include "ui/ui.h"

namespace {

struct Scene {
    const char* name;
    // Member-function pointer to the page to draw; each scene calls it on the shared UI object
    // after `arrange` has set up a fresh run state and device.
    void (UI::*page)(UI_Run_State&, HeadsetDevice&);
    // Starts from a default-constructed UI_Run_State and a new HeadsetDevice on every iteration,
    // so no scene sees another's settings.
    std::function<void(UI_Run_State&, HeadsetDevice&)> arrange;
};

TEST(DevicePagesScreenshot, EachPageInItsStates) {
    testsupport::ScreenshotSession session;
    ASSERT_TRUE(session.ok());
    SetLanguage(1);
    // A fixed version text, set back to "0.0.0" at the end, keeps that text the same in every
    // picture.
    ui_shared.version_text = "1.2.0";
    // device_page_services is global: it is copied here and restored after the loop so later tests
    // see the originals. Until then a flash start does nothing and the clock reads 0.
    const DevicePageServices saved = device_page_services;
    device_page_services.start_firmware_flash = [](UI_Run_State&, HeadsetDevice&) {};
    device_page_services.now_seconds = [] { return std::uint64_t{0}; };

    // One sysfs entry and the simulated headset make up the device config. No device thread is
    // started, so whatever a page sends only sits in the device's queue.
    testsupport::SysfsTree sysfs;
    sysfs.Add(testsupport::SysfsTree::Device{.name = "1-4.3", .product = "0282"});
    testsupport::SimHeadset sim;
    DeviceThreadConfig config;
    config.hid = &sim;
    config.sysfs_root = sysfs.root();

    const Scene scenes[] = {
        {"bootloader", &UI::bootloader_page, [](UI_Run_State&, HeadsetDevice& d) { d.bootloaderVersion.Set("BL 2.1"); }},
        {"bootloader_flashing", &UI::bootloader_page,
         [](UI_Run_State& s, HeadsetDevice&) {
             s.firmware_update_requested = true;
             // With bootloader_page_reset cleared, the page's first frame keeps the flash state
             // and progress set here instead of resetting them, as
             // DevicePagesTest.BootloaderFlashesToDoneAndBackToNormal shows for a fresh page.
             s.bootloader_page_reset = false;
             s.flash_state = 1;
             s.flash_progress = 0.42;
         }},
        {"bootloader_failed", &UI::bootloader_page,
         [](UI_Run_State& s, HeadsetDevice& d) {
             d.bootloaderVersion.Set("BL 2.1");
             s.bootloader_page_reset = false;
             s.flash_state = -2;
         }},
        {"dfu", &UI::dfu_page, [](UI_Run_State&, HeadsetDevice&) {}},
        {"dfu_running", &UI::dfu_page,
         [](UI_Run_State& s, HeadsetDevice&) {
             s.dfu_state = DfuRunning;
             s.dfu_progress = 0.6f;
         }},
        {"dfu_done", &UI::dfu_page, [](UI_Run_State& s, HeadsetDevice&) { s.dfu_state = DfuDone; }},
        {"dfu_verifying", &UI::dfu_page,
         [](UI_Run_State& s, HeadsetDevice&) {
             s.dfu_state = DfuVerifying;
             s.camera_revision_poll_time = 0;
         }},
        {"dfu_failed", &UI::dfu_page, [](UI_Run_State& s, HeadsetDevice&) { s.dfu_state = DfuFailed; }},
        {"dfu_file_invalid", &UI::dfu_page, [](UI_Run_State& s, HeadsetDevice&) { s.dfu_state = DfuFileInvalid; }},
        {"fault", &UI::device_error_page,
         [](UI_Run_State& s, HeadsetDevice& d) {
             // Cleared for the same reason as bootloader_page_reset: the fault fields set below
             // must survive the first frame.
             s.fault_page_reset = false;
             CrashDump& dump = d.crashDump;
             dump.version = "F1.0.7";
             dump.reason = 2;
             // The task name carries printf-style sequences; StackOverflowText puts it in as plain
             // text, so the picture shows it literally.
             dump.taskName = "eye_%s%n";
             dump.regions = {CrashRegion{0x20000100, 0x20000000, "stack"}};
             // A 0x100-byte buffer with crashBytesRead at 0x60 (96 of 256 bytes) shows the fetch
             // part way through its memory stage.
             dump.buffers = {std::vector<std::uint8_t>(0x100)};
             d.crashBytesRead = 0x60;
             d.crashFetchState = CrashFetchMemory;
         }},
    };

    int max_texture = 0;
    // 600x690 is the same window size the headless harness uses in device_pages_test.cpp.
    // max_texture is filled here and passed on to the ImGui init.
    GLFWwindow* window = testsupport::CreateHiddenGlWindow(600, 690, "device pages", &max_texture);
    ASSERT_NE(window, nullptr);
    UI pages_ui;
    ASSERT_TRUE(testsupport::InitRealImGui(window, pages_ui, max_texture));

    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        UI_Run_State state;
        HeadsetDevice device(config);  // no thread: the pages only queue
        device.SetMode(DeviceMode::CameraDfu);
        scene.arrange(state, device);
        int fb_w = 0, fb_h = 0;
        float overflow = 0;
        // fb_w, fb_h and overflow keep the values of the last of the three frames, which is the
        // frame that is checked and saved.
        for (int frame = 0; frame < 3; ++frame) {  // the first frames settle the layout
            testsupport::RenderHostFrame(
                window,
                [&] {
                    (pages_ui.*scene.page)(state, device);
                    // Read inside the page's frame: any value above zero means the page's content
                    // needs scrolling.
                    overflow = ImGui::GetScrollMaxY();
                },
                fb_w, fb_h);
        }
        EXPECT_EQ(overflow, 0.0f) << "the page is taller than its window";
        const std::filesystem::path shot =
            std::filesystem::path(ORLUNE_ARTIFACT_DIR) / ("device_page_" + std::string(scene.name) + ".png");
        EXPECT_TRUE(testsupport::SaveFramebufferPng(shot, fb_w, fb_h));
    }
    // Back ends are shut down in reverse order of their init, and the context goes before the
    // window it drew into.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    device_page_services = saved;
    ui_shared.version_text = "0.0.0";
}

}  // namespace
