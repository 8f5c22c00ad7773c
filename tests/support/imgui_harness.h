#pragma once
// Headless ImGui for UI tests: a context without a renderer (display size set, font atlas
// built, draw data examined instead of drawn), mouse input set through io.MousePos and
// io.MouseDown, and a probe that records the items of the widget helpers by label.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/widget_probe.h"

namespace testsupport {

class ImGuiHarness : public WidgetProbe {
  public:
    explicit ImGuiHarness(ImVec2 display = ImVec2(800, 600)) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = display;
        io.IniFilename = nullptr;  // tests never write imgui.ini
        io.LogFilename = nullptr;
        io.Fonts->AddFontDefault();
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
        SetWidgetProbe(this);
    }
    ~ImGuiHarness() override {
        SetWidgetProbe(nullptr);
        ImGui::DestroyContext(context_);
    }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    // One frame: draw runs inside a window that covers the display ("Harness"), unless
    // own_window is set, in which case draw makes its own windows.
    void Frame(const std::function<void()>& draw, bool own_window = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = delta_time;
        records_.clear();
        ImGui::NewFrame();
        if (own_window) {
            draw();
        } else {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(io.DisplaySize);
            ImGui::Begin(
                "Harness", nullptr,
                ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
            draw();
            ImGui::End();
        }
        ImGui::Render();
    }

    // Keyboard navigation: arrows and Space (activate) are mapped to key numbers of their own.
    void EnableKeyboardNavigation() {
        ImGuiIO& io = ImGui::GetIO();
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        for (ImGuiKey key : {ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_DownArrow,
                             ImGuiKey_Space, ImGuiKey_Enter, ImGuiKey_Escape, ImGuiKey_Tab})
            io.KeyMap[key] = key;
    }
    // One frame with the key down, one with it up.
    void PressKey(ImGuiKey key, const std::function<void()>& draw, bool own_window = false) {
        ImGui::GetIO().KeysDown[key] = true;
        Frame(draw, own_window);
        ImGui::GetIO().KeysDown[key] = false;
        Frame(draw, own_window);
    }
    void Type(const std::string& text) { ImGui::GetIO().AddInputCharactersUTF8(text.c_str()); }

    void MoveMouse(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
    void SetMouseDown(bool down) { ImGui::GetIO().MouseDown[0] = down; }

    // Clicks the centre of an item that the previous frame recorded: a frame to hover, one
    // pressed, one released. False when no such item was drawn.
    bool Click(const std::string& label, const std::function<void()>& draw, bool own_window = false) {
        const WidgetRecord* item = Find(label);
        if (!item) return false;
        MoveMouse(Centre(*item));
        Frame(draw, own_window);
        SetMouseDown(true);
        Frame(draw, own_window);
        SetMouseDown(false);
        Frame(draw, own_window);
        return true;
    }

    // The same click where pass draws a whole frame itself (the program's frame loop).
    bool ClickThrough(const std::string& label, const std::function<void()>& pass) {
        const WidgetRecord* item = Find(label);
        if (!item) return false;
        MoveMouse(Centre(*item));
        pass();
        SetMouseDown(true);
        pass();
        SetMouseDown(false);
        pass();
        return true;
    }

    // The item recorded under label in the last frame (the last one when several share it).
    const WidgetRecord* Find(const std::string& label) const {
        auto it = records_.find(label);
        return it == records_.end() ? nullptr : &it->second;
    }
    static ImVec2 Centre(const WidgetRecord& r) {
        return ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    }

    // The vertices of the last frame's draw data drawn in exactly this colour.
    std::vector<ImVec2> VerticesOfColor(const ImVec4& color) const {
        const ImU32 packed = ImGui::ColorConvertFloat4ToU32(color);
        std::vector<ImVec2> out;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; data && l < data->CmdListsCount; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
                if (v.col == packed) out.push_back(v.pos);
        return out;
    }

    void Record(const WidgetRecord& record) override { records_[record.label] = record; }

    float delta_time = 1.0f / 60.0f;

  private:
    ImGuiContext* context_;
    std::map<std::string, WidgetRecord> records_;
};

}  // namespace testsupport
