/*
 * Holds one installed probe in a file-local pointer. After a widget is drawn, copies ImGui's
 * last-item rectangle, hover, active and disabled state into a record and hands it to that probe.
 */
#include "ui/widget_probe.h"

#include <imgui_internal.h>

namespace {
WidgetProbe* installed_probe = nullptr;
}  // namespace

void SetWidgetProbe(WidgetProbe* probe) { installed_probe = probe; }

void ProbeLastItem(const char* label, bool pressed, const std::string& text) {
    if (!installed_probe) return;
    // Reads the context's last-item data, so a call must come right after its widget and before
    // any other item.
    const ImGuiContext& g = *GImGui;
    WidgetRecord record;
    record.label = label;
    record.min = g.LastItemData.Rect.Min;
    record.max = g.LastItemData.Rect.Max;
    record.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    record.active = ImGui::IsItemActive();
    record.disabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
    record.pressed = pressed;
    record.text = text;
    installed_probe->Record(record);
}
