#pragma once
// Drives UI::popups headless as the frame loop does around the page: the request is opened,
// then the popups are drawn; clicks go to labels that the widget probe recorded.
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "tests/support/imgui_harness.h"
#include "ui/popups.h"
#include "ui/ui.h"

namespace testsupport {

class PopupDriver {
  public:
    explicit PopupDriver(UI& ui, ImVec2 display = ImVec2(600, 690)) : harness(display), ui_(ui) {}

    void Draw() {
        OpenRequestedPopup(ui_run_state);
        if (popups)
            popups();
        else
            ui_.popups();
    }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) harness.Frame([&] { Draw(); });
    }
    // Requests name and draws until it has settled (auto size needs a frame or two).
    void Show(const char* name) {
        RequestPopup(ui_run_state, name);
        Frames(3);
    }
    // Clicks, then draws settle more frames: the first is the one in which a popup it closed is
    // gone and one it requested opens; more let a popup whose height changed re-centre.
    bool Click(const std::string& label, int settle = 1) {
        const bool clicked = harness.Click(label, [&] { Draw(); });
        Frames(settle);
        return clicked;
    }

    static ImGuiWindow* Drawn(const char* name) {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active ? w : nullptr;
    }
    static std::vector<std::string> OpenPopups() {
        std::vector<std::string> open;
        for (const char* name : PopupDrawingOrder())
            if (Drawn(name)) open.push_back(name);
        return open;
    }

    ImGuiHarness harness;
    // Draws the popups in place of UI::popups (the frame services' own, for example).
    std::function<void()> popups;

  private:
    UI& ui_;
};

}  // namespace testsupport
