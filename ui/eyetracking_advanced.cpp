// The advanced eye-tracking options drawn from the row tables, and one application entry of
// the running-application lists.
#include <imgui.h>

#include <array>
#include <cmath>
#include <cstring>

#include "core/app_constants.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "core/utf.h"
#include "ui/popups.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace {

// Scale is read once at the top of each row function, so every pixel offset in that row uses the
// same factor. At scale 1.5 the 3 px label drop becomes 4.5 px.
float Scale() { return UiScale.load(); }

// Text-field edit buffer: 255 bytes and the terminator.
using EditBuffer = std::array<char, 256>;

// Copies text into buffer without cutting a character; false when it did not fit whole.
bool FillBuffer(EditBuffer& buffer, const std::string& text) {
    // Utf8PrefixLength caps the copy at 255 bytes without splitting a character. A 300-byte value
    // copies at most 255 bytes and returns false. Empty text copies nothing, leaves an empty
    // string and returns true.
    const std::size_t end = Utf8PrefixLength(text, buffer.size() - 1);
    std::memcpy(buffer.data(), text.data(), end);
    buffer[end] = '\0';
    return end == text.size();
}

void MutedTextWrapped(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
    localized_text_wrapped(text);
    ImGui::PopStyleColor();
}

// Draws one group's checkboxes on a single line, then its muted description. index is the group's
// row in the table, and only row 0 also gets the running-apps button at the right edge.
void CheckboxGroupRow(UI& ui, UI_Run_State& state, std::size_t index, const CheckboxGroup& group) {
    const float s = Scale();
    // The separator goes only between groups, never above the first.
    if (index > 0) {
        ImGui::Separator();
        ImGui::Spacing();
    }
    // Each label sits 3 px low; the next checkbox of the line goes back to the line's top.
    const float line_y = ImGui::GetCursorPosY();
    for (const CheckboxItem& item : group.items) {
        ImGui::SetCursorPosY(line_y);
        ImGui::PushID(item.label.c_str());
        // The checkbox edits a local copy of the getter's value, so the stored value is touched
        // only through item.set.
        bool value = item.get();
        ImGui::SetWindowFontScale(AppConstants.CheckboxFontScale);
        const int pushed = push_checkbox_colors();
        const std::string id = "##" + item.label;
        ImGui::Checkbox(id.c_str(), &value);
        // A change is found by comparing with a fresh get() rather than by Checkbox's return
        // value. The setter then runs only when the value really differs.
        const bool changed = value != item.get();
        ProbeLastItem(id.c_str(), changed);
        ImGui::PopStyleColor(pushed);
        ImGui::SetWindowFontScale(1.0f);
        ImGui::SameLine();
        // The label is pushed 3*s below the checkbox line; line_y puts the next checkbox back at
        // the line's top.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3 * s);
        localized_text(item.label);
        // The setter runs after the label is drawn. It may rebuild the tables, which is why the
        // caller draws from copies.
        if (changed) item.set(value);
        ImGui::SameLine();
        ImGui::PopID();
    }
    if (index == 0) {
        // The applications that gate the camera with SteamVR; only meaningful while that gate is on.
        const std::string& caption = GetText(342);
        const float caption_width = ImGui::CalcTextSize(caption.c_str()).x;
        // The button starts at W - caption - 20*s and is ceil(caption) + 10*s wide, so its right
        // edge ends about 10*s inside the window.
        ImGui::SetCursorPosX(ImGui::GetWindowWidth() - caption_width - 20 * s);
        const bool enabled = state.et_require_steamvr_presence;
        const int pushed = push_light_button_colors();
        if (!enabled) ImGui::BeginDisabled();
        // A click only counts while enabled; the same mask is passed to the probe and to the popup
        // branch.
        const bool clicked = ImGui::Button(caption.c_str(), ImVec2(std::ceil(caption_width) + 10 * s, 0));
        if (!enabled) ImGui::EndDisabled();
        ProbeLastItem(caption.c_str(), clicked && enabled);
        ImGui::PopStyleColor(pushed);
        if (clicked && enabled) {
            // The app list is scanned before the popup is requested, and the popup's tab is reset
            // to 0.
            ui.popup_services.scan_running_apps();
            state.apps_tab = 0;
            RequestPopup(state, PopupName::SelectRunningApps);
        }
        // Takes back the 3*s label drop before the description is laid out.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3 * s);
    }
    ImGui::Spacing();
    MutedTextWrapped(group.description);
}

void DropdownRowDrawn(const DropdownRow& row) {
    const float s = Scale();
    int current = row.get();
    // An out-of-range stored index is shown as option 0 but never written back. For example, get()
    // returning 5 with 3 options shows options[0]. With no options the preview is empty and the
    // list has no entries.
    if (current < 0 || current >= static_cast<int>(row.options.size())) current = 0;
    const std::string preview = row.options.empty() ? std::string() : row.options[current];
    localized_text(row.label);
    ImGui::Spacing();
    ImGui::PushID(row.label.c_str());
    ImGui::SetNextItemWidth(150 * s);
    const int pushed = push_combo_colors();
    // The combo's ID comes from the tooltip, scoped by the label's PushID. Two rows that share
    // both label and tooltip would share one ID.
    const std::string id = "##" + row.tooltip;
    const bool open = ImGui::BeginCombo(id.c_str(), preview.c_str());
    ProbeLastItem(id.c_str(), false, preview);
    if (open) {
        for (int k = 0; k < static_cast<int>(row.options.size()); ++k) {
            const bool chosen = ImGui::Selectable(row.options[k].c_str(), k == current);
            ProbeLastItem(row.options[k].c_str(), chosen);
            if (k == current) ImGui::SetItemDefaultFocus();
            if (chosen) row.set(k);  // also the current option: the setter decides
        }
        ImGui::EndCombo();
    }
    ImGui::PopStyleColor(pushed);
    ImGui::PopID();
    ImGui::SameLine();
    // The tooltip sits beside the combo, lifted 9*s.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 9 * s);
    MutedTextWrapped(row.tooltip);
}

void TextFieldRowDrawn(const TextFieldRow& row) {
    const float s = Scale();
    EditBuffer buffer;
    // A stored value longer than the field is shown cut, but never written back cut unasked.
    const bool whole = FillBuffer(buffer, row.get());
    ImGui::Separator();
    ImGui::Spacing();
    localized_text(row.title);
    ImGui::Spacing();
    ImGui::PushID(row.title.c_str());
    ImGui::SetNextItemWidth(static_cast<float>(row.width) * s);
    const int pushed = push_input_colors();
    // InputText edits the buffer in place and holds at most 255 bytes plus the terminator.
    const bool edited = ImGui::InputText("", buffer.data(), buffer.size());
    ProbeLastItem(("##field " + row.title).c_str(), edited, buffer.data());
    ImGui::PopStyleColor(pushed);
    // When the stored value did not fit (whole is false) and the user did not type, the final
    // re-set below is skipped. A 300-byte value is shown cut to 255 bytes but is never saved cut.
    if (edited) row.set(buffer.data());
    ImGui::SameLine();
    MutedTextWrapped(row.description);
    ImGui::PopID();
    // An entry the setter refused or clamped is offered again each frame; the setter keeps it.
    if ((whole || edited) && row.get() != buffer.data()) row.set(buffer.data());
}

// A one-column table as wide as the popup, rows drawn by draw(row).
template <class Row, class Draw>
void SingleColumnTable(const char* table, const char* column, const std::vector<Row>& rows, Draw draw) {
    // When BeginTable returns false nothing is drawn, and EndTable must not be called.
    if (!ImGui::BeginTable(table, 1)) return;
    // One fixed column as wide as the window makes every row span the popup.
    ImGui::TableSetupColumn(column, ImGuiTableColumnFlags_WidthFixed, ImGui::GetWindowWidth());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // The row index is passed on so the checkbox drawer can single out group 0.
        draw(i, rows[i]);
    }
    ImGui::EndTable();
}

}  // namespace

void UI::eyetracking_advanced_settings(UI_Run_State& state) {
    // Copies: a setter may rebuild the tables (a language switch) while we draw.
    const std::vector<CheckboxGroup> groups = checkbox_groups;
    const std::vector<DropdownRow> dropdowns = dropdown_rows;
    const std::vector<TextFieldRow> fields = et_text_fields;

    SingleColumnTable("TogglesTable", "TogglesCol", groups, [&](std::size_t i, const CheckboxGroup& g) {
        CheckboxGroupRow(*this, state, i, g);
    });
    // The dropdown table and its separator appear only when there are dropdowns. The checkbox and
    // text-field tables are begun even when empty.
    if (!dropdowns.empty()) {
        ImGui::Separator();
        ImGui::Spacing();
        SingleColumnTable("DropdownsTable", "DropdownCol", dropdowns,
                          [](std::size_t, const DropdownRow& row) { DropdownRowDrawn(row); });
    }
    SingleColumnTable("InputsTable", "InputCol", fields,
                      [](std::size_t, const TextFieldRow& row) { TextFieldRowDrawn(row); });

    ImGui::Spacing();
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();
    // The closing note is centered and wrapped below a doubled separator.
    centered_text_wrapped(GetText(333));
}

// Returns true only on the frame the row's button is clicked. index scopes the IDs and tags the
// probe labels, so entries with equal titles or equal button labels stay distinct.
bool UI::running_apps_rows(int index, const AppEntry& app, const char* button_label, float button_width) {
    const float s = Scale();
    // Titles and names come from other programs: shown as they are, never as a format.
    const std::string title = app.windowTitle.empty() ? "Untitled" : app.windowTitle;
    const std::string tag = std::to_string(index);
    bool clicked = false;
    // PushID(index) lets every entry reuse the table ID "app_entry".
    ImGui::PushID(index);
    if (ImGui::BeginTable("app_entry", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("info", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("action", ImGuiTableColumnFlags_WidthFixed, button_width);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(title.c_str());
        ProbeLastItem(("##app-title " + tag).c_str(), false, title);
        ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
        ImGui::TextUnformatted(app.processName.c_str());
        ProbeLastItem(("##app-name " + tag).c_str(), false, app.processName);
        ImGui::PopStyleColor();
        ImGui::TableNextColumn();
        const int pushed = push_light_button_colors();
        // Shifts the button 7*s right inside its fixed-width column.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 7 * s);
        clicked = ImGui::Button(button_label, ImVec2(button_width, 0));
        ProbeLastItem((std::string(button_label) + "##" + tag).c_str(), clicked);
        ImGui::PopStyleColor(pushed);
        ImGui::EndTable();
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    // PopID comes after the trailing separator, matching the PushID even when BeginTable fails.
    ImGui::PopID();
    return clicked;
}
