#pragma once
// A hook through which the widget helpers report each item they draw: its label, rectangle,
// state and text. Nothing is installed in the program; headless UI tests install a recorder
// to find items by label and click them.
#include <imgui.h>

#include <string>

struct WidgetRecord {
    std::string label;
    ImVec2 min{}, max{};
    bool hovered = false;  // also while disabled
    bool active = false;
    bool disabled = false;
    bool pressed = false;  // clicked, or its value changed, in this frame
    std::string text;      // the text shown (a tooltip's text, a slider's value)
};

class WidgetProbe {
  public:
    virtual ~WidgetProbe() = default;
    virtual void Record(const WidgetRecord& record) = 0;
};

// UI thread only; null removes the probe.
void SetWidgetProbe(WidgetProbe* probe);

// Reports ImGui's last item under label to the installed probe; only a pointer test without one.
void ProbeLastItem(const char* label, bool pressed, const std::string& text = {});
