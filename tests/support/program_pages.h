#pragma once
// The frame loop drawing the pages and popups as the program wires them (UI::frame_services),
// headless, with a simulated headset in normal mode and a clock of the test's: one pass is
// one frame, and clicks go to the labels that the widget probe recorded in the last pass.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/settings_file.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "ui/frame_loop.h"
#include "ui/ui.h"

namespace testsupport {

class ProgramPages {
  public:
    explicit ProgramPages(UI& ui, ImVec2 display = ImVec2(600, 690)) : imgui(display), ui_(ui) {
        ui.popup_services.device = device.get();
        const FrameServices program = ui.frame_services();
        services = NullFrameServices();
        services.draw_page = program.draw_page;
        services.popups = program.popups;
        services.banner_labels = program.banner_labels;
        services.now_seconds = [this] { return clock; };
        services.sleep_ms = [](int) {};
        device->SetMode(DeviceMode::Normal);
    }

    FrameLoop& Loop() {
        if (!loop_) loop_ = std::make_unique<FrameLoop>(ui_, ui_run_state, *device, runtime, services);
        return *loop_;
    }
    // The next pass starts a new loop (its first-pass state afresh).
    void Restart() { loop_.reset(); }
    void Pass() {
        imgui.ClearRecords();
        Loop().pass();
    }
    // A popup opened in this pass is measured in the next ones (auto size) before it takes clicks.
    void Settle() {
        for (int i = 0; i < 3; ++i) Pass();
    }
    bool Click(const std::string& label) {
        return imgui.ClickThrough(label, [this] { Pass(); });
    }
    static bool Open(const char* name) {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active;
    }
    static void CloseAllPopups() {
        if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, false);
    }
    // The settings file as the program would read it at its next start; nothing when unwritten.
    static std::unique_ptr<UI_Run_State> Saved() {
        if (!std::filesystem::exists(ui_run_state.settings_file)) return nullptr;
        auto saved = std::make_unique<UI_Run_State>();
        saved->settings_file = ui_run_state.settings_file;
        EXPECT_TRUE(LoadSettings(*saved));
        return saved;
    }

    SysfsTree sysfs;
    SimHeadset sim;
    std::unique_ptr<HeadsetDevice> device = std::make_unique<HeadsetDevice>(SimDeviceConfig(sim, ui_shared, sysfs));
    ImGuiHarness imgui;
    eyetracking::EyeTrackingRuntimeControl runtime;
    FrameServices services;
    std::uint64_t clock = 1000000;

  private:
    UI& ui_;
    std::unique_ptr<FrameLoop> loop_;
};

}  // namespace testsupport
