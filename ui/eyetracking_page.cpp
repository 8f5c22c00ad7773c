// The eye-tracking page: the outputs, enrollment, the user token and what the model service
// says of it, the models section, the runtime's status and the way to the advanced options.
#include "ui/eyetracking_page.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utf.h"
#include "eyetracking/config.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "ui/model_list.h"
#include "ui/popup_rows.h"
#include "ui/popups.h"
#include "ui/texture_cache.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

// Defaults point at the global model service client and model store. The clipboard reader turns a
// null GLFW clipboard string into an empty string.
EyetrackingPageServices::EyetrackingPageServices()
    : client(&eyetracking::model_service_client),
      store(&eyetracking::model_store),
      read_clipboard([](GLFWwindow* window) {
          const char* text = glfwGetClipboardString(window);
          return text ? std::string(text) : std::string();
      }) {}

// The page reads client and store through these pointers every frame, so replacing a member takes
// effect on the next frame.
EyetrackingPageServices eyetracking_page_services;

namespace {

using eyetracking::ModelDisplayName;
using eyetracking::ModelServiceClient;

// Every pixel offset on the page is multiplied by this UI scale.
float Scale() { return UiScale.load(); }

// With no large font nothing is drawn, so headings vanish rather than falling back to the normal
// font.
void Heading(ImFont* large, const std::string& text, bool centered = false) {
    if (!large) return;  // the headings belong to the large font only
    push_font(large);
    centered ? centered_text(text) : localized_text(text);
    ImGui::PopFont();
}

void Separators(int count) {
    for (int i = 0; i < count; ++i) ImGui::Separator();
}

// The gap between two blocks of the page.
void BlockGap() {
    // Two spacings, two separators and two spacings make up each gap between page blocks.
    spacings(2);
    Separators(2);
    spacings(2);
}

void ColoredTextWrapped(int palette_index, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(palette_index));
    localized_text_wrapped(text);
    ImGui::PopStyleColor();
}

// Dynamic text (user ids, service errors) is never a format.
void PlainText(const std::string& text, const char* probe_label) {
    ImGui::TextUnformatted(text.c_str());
    ProbeLastItem(probe_label, false, text);
}

// A disabled button is still drawn, but its click is masked by enabled. The probe records the
// masked value, so a disabled click reads as false.
bool LightButton(const std::string& label, ImVec2 size, bool enabled = true) {
    const int pushed = push_light_button_colors();
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(label.c_str(), size) && enabled;
    if (!enabled) ImGui::EndDisabled();
    ProbeLastItem(label.c_str(), clicked);
    ImGui::PopStyleColor(pushed);
    return clicked;
}

// Draws one of two row kinds. A normal row is a checkbox bound to the getter and setter. A
// setterOnly row is a square ">" button that calls set(false) when clicked. Both are followed by a
// "(?)" marker that shows the row's description on hover.
void ToggleRowDrawn(const ToggleRow& row, ImFont* large) {
    const float s = Scale();
    ImGui::PushID(row.id.c_str());
    if (!row.setterOnly) {
        bool value = row.get();
        large_checkbox(row.id.c_str(), &value);
        checkbox_label(row.title);
        // The setter is called only when the value actually changed.
        if (value != row.get()) row.set(value);
    } else {
        const int pushed = push_accent_button_colors();
        push_font(large);
        const bool clicked = ImGui::Button(row.id.c_str(), ImVec2(27 * s, 27 * s));
        ProbeLastItem(row.id.c_str(), clicked);
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        const ImVec2 arrow = ImGui::CalcTextSize(">");
        // The ">" is centered by hand over the button. For a button from x=100 to 127 with a 9 px
        // arrow, x = (100+127-9)/2 = 109.
        ImGui::GetWindowDrawList()->AddText(ImVec2((min.x + max.x - arrow.x) / 2, (min.y + max.y - arrow.y) / 2),
                                            ImGui::GetColorU32(ImGuiCol_Text), ">");
        ImGui::PopFont();
        ImGui::PopStyleColor(pushed);
        ImGui::SameLine();
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 8 * s);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6 * s);
        localized_text(row.title);
        // Action rows have no value to keep, so the click always passes false.
        if (clicked) row.set(false);
    }
    ImGui::SameLine();
    // The help marker is pulled 4*s left and 2*s up to line up with the row's text.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() - 4 * s);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2 * s);
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
    ImGui::TextUnformatted("(?)");
    ImGui::PopStyleColor();
    ProbeLastItem(("(?)" + row.id).c_str(), false);
    // AllowWhenDisabled keeps the tooltip working inside disabled blocks.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(row.description);
    ImGui::PopID();
}

// Commits a new token the way every path does: the client resets and fetches for it.
void HandOverToken(ModelServiceClient& client, const std::string& token, const char* log_line) {
    client.SetTestingToken(token);
    Log() << log_line << std::endl;
}

// Shows the support address without its "mailto:" prefix. Clicking the text opens the full link
// through popup_services.
void ContactLine(const UI_Run_State& state, PopupServices& popup_services) {
    localized_text_wrapped(GetText(217));
    // For every locale except 2, the address continues on the same line as the lead text.
    if (state.active_locale != 2) ImGui::SameLine();
    std::string address = AppConstants.SupportLink;
    // rfind at position 0 is a starts-with test, and 7 is the length of "mailto:". So "mailto:a@b"
    // is shown as "a@b", and an address without the prefix is left as it is.
    if (address.rfind("mailto:", 0) == 0) address.erase(0, 7);
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(35));
    PlainText(address, "##support");
    ImGui::PopStyleColor();
    // Plain text is not a button, so a click is detected as hover plus a left-mouse press.
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left))
        popup_services.open_url(AppConstants.SupportLink);
    ImGui::SameLine();
    localized_text(GetText(218));
}

// When the status is Done, only the user ID is shown ("N/A" if empty), returning before the
// spacing. Every other status gets a spaced message, and expired or refused states add the support
// contact line.
void StatusBlock(const UI_Run_State& state, ModelServiceClient& client, PopupServices& popup_services) {
    const float s = Scale();
    // Status is copied once, so the whole block reacts to a single value.
    const std::int32_t status = client.status;
    if (status == eyetracking::ModelServiceDone) {
        localized_text(GetText(212));
        ImGui::SameLine();
        const std::string id = client.user_id();
        PlainText(id.empty() ? "N/A" : id, "##userid");
        return;
    }
    ImGui::Spacing();
    switch (status) {
        case eyetracking::ModelServiceFetching:
            localized_text_wrapped(GetText(204) + progress_dots(ImGui::GetTime()));
            ProbeLastItem("##fetching", false, shown_text(GetText(204)) + progress_dots(ImGui::GetTime()));
            break;
        case eyetracking::ModelServiceTransportError: {
            // The message goes in a fixed 42*s-high child, 130*s narrower than the window to leave
            // room for the retry button. The child takes no mouse or navigation input.
            ImGui::BeginChild("timeout", ImVec2(ImGui::GetWindowWidth() - 130 * s, 42 * s), false,
                              ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs |
                                  ImGuiWindowFlags_NoNavFocus);
            ColoredTextWrapped(36, GetText(216));
            ImGui::EndChild();
            ImGui::SameLine();
            // (42-20)/2 = 11, so the 20*s-high button is pushed 11*s down and centered against the
            // 42*s child.
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (42 - 20) / 2 * s);
            // A retry needs a non-empty token. The status is set to Fetching first, so the next
            // frame already shows the fetching text while both fetches run.
            if (LightButton(GetText(72), ImVec2(0, 20 * s)) && !client.token().empty()) {
                Log() << "Fetching user information." << std::endl;
                client.status = eyetracking::ModelServiceFetching;
                client.StartFetchUserId();
                client.StartFetchUserFiles();
            }
            break;
        }
        case eyetracking::ModelServiceExpired:
            localized_text_wrapped(GetText(214));
            ContactLine(state, popup_services);
            break;
        default:  // none yet, or the service refused
            localized_text_wrapped(GetText(215));
            ContactLine(state, popup_services);
            break;
    }
}

// An icon button of the selected model; the id keeps the two apart when both textures are missing.
bool ModelIcon(const char* id, const char* image) {
    const float s = Scale();
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() - 3 * s);
    // The cached texture's integer handle is widened to a pointer-sized ImTextureID. Frame padding
    // -1 uses the style's default, with a clear background and an untinted image.
    const std::uint32_t texture = find_texture(image).texture;
    ImGui::PushID(id);
    const bool clicked = ImGui::ImageButton(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)),
                                            ImVec2(19 * s, 21 * s), ImVec2(0, 0), ImVec2(1, 1), -1,
                                            ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, 1));
    ImGui::PopID();
    ProbeLastItem(id, clicked);
    return clicked;
}

// Any value not listed, None included, maps to the no-file phrase. The caller only asks when the
// refusal is not None.
Phrase RefusalPhrase(eyetracking::ModelKeyRefusal refusal) {
    switch (refusal) {
        case eyetracking::ModelKeyRefusal::HoldsNul: return Phrase::ModelKeyHoldsNul;
        case eyetracking::ModelKeyRefusal::TooLong: return Phrase::ModelKeyTooLong;
        default: return Phrase::ModelKeyNamesNoFile;
    }
}

}  // namespace

void UI::eyetracking_page(UI_Run_State& state) {
    const float s = Scale();
    ModelServiceClient& client = *eyetracking_page_services.client;

    Heading(font_large, GetText(198), true);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    Heading(font_large, GetText(209));
    spacings(2);

    // A copy: a setter may switch the language, which rebuilds the table.
    const std::vector<ToggleRow> rows = toggle_rows;
    // Two rows share each table row, with a new row begun on even indices. For example, 5 rows
    // take 3 table rows, and the last has only its left cell filled.
    if (ImGui::BeginTable("TogglesTable", 2, ImGuiTableFlags_None)) {
        ImGui::TableSetupColumn("Col1", ImGuiTableColumnFlags_WidthFixed, 165 * s);
        ImGui::TableSetupColumn("Col1", ImGuiTableColumnFlags_WidthFixed, 165 * s);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i % 2 == 0) ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ToggleRowDrawn(rows[i], font_large);
        }
        ImGui::EndTable();
    }

    BlockGap();
    Heading(font_large, GetText(210));
    spacings(2);
    // Enrolling is offered only after the service reports Done. While it is disabled, hovering the
    // button shows text 328.
    const bool can_enroll = client.status == eyetracking::ModelServiceDone;
    // The button label depends on whether the stored model list is empty (329) or not (330).
    const std::string enroll = GetText(copy_model_list(*eyetracking_page_services.store).empty() ? 329 : 330);
    if (LightButton(enroll, ImVec2(0, 0), can_enroll)) RequestPopup(state, PopupName::EnrollConfirm);
    if (!can_enroll && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(GetText(328));
    ImGui::Spacing();

    ImGui::BeginGroup();
    localized_text(GetText(211));
    ImGui::SameLine();
    // Raised once for the row: SameLine starts the button at the field's line.
    const float token_row_y = ImGui::GetCursorPosY() - 3 * s;
    ImGui::SetCursorPosY(token_row_y);
    // The ID is computed in the same ID stack as the InputText below, so comparing it with the
    // active ID tells whether the field is being edited.
    const ImGuiID field = ImGui::GetID("##TestingToken");
    // While the field is being edited it keeps what the user typed until the edit is committed.
    if (ImGui::GetActiveID() != field && !state.token_edited) {
        const std::string token = client.token();
        // The client's token is cut to kTokenMaxBytes without splitting a character. token_buffer_
        // must hold that many bytes plus the terminator.
        const std::size_t length = Utf8PrefixLength(token, kTokenMaxBytes);
        std::memcpy(token_buffer_, token.data(), length);
        token_buffer_[length] = '\0';
    }
    int pushed = push_input_colors_light_disabled();
    const bool edited =
        ImGui::InputTextWithHint("##TestingToken", GetText(334).c_str(), token_buffer_, sizeof token_buffer_);
    ProbeLastItem("##TestingToken", edited, token_buffer_);
    ImGui::PopStyleColor(pushed);
    // Typing only marks the token as pending, so no fetch starts per keystroke.
    if (edited) state.token_edited = true;
    // The pending edit is committed once the field is no longer active. Typing three characters
    // and clicking away gives one SetTestingToken with the whole text.
    if (ImGui::GetActiveID() != field && state.token_edited) {
        state.token_edited = false;
        HandOverToken(client, token_buffer_, "User token updated!");
    }
    ImGui::SameLine();
    ImGui::SetCursorPosY(token_row_y);
    // An empty clipboard is ignored, and longer text is cut like the field. The buffer is not
    // written here; it is refilled from client.token() on a later frame when the field is neither
    // active nor pending.
    if (LightButton(GetText(213), ImVec2(0, 0))) {
        const std::string text = eyetracking_page_services.read_clipboard(window);
        if (!text.empty())
            HandOverToken(client, text.substr(0, Utf8PrefixLength(text, kTokenMaxBytes)),
                          "User token pasted from clipboard.");
    }
    ImGui::EndGroup();

    StatusBlock(state, client, popup_services);

    BlockGap();
    model_section(state);

    localized_text(GetText(219));
    ImGui::SameLine();
    // The status text and its color come from the current flags and the clock, so the text can
    // change from frame to frame.
    const EyetrackingStatus status = eyetracking_status_text(current_eyetracking_status_flags(state), ImGui::GetTime());
    ImGui::PushStyleColor(ImGuiCol_Text, status.color);
    PlainText(status.text, "##etstatus");
    ImGui::PopStyleColor();

    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3 * s);
    const std::string advanced = GetText(46);
    // The button's right edge, frame included, stays 15 px inside the window's.
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - ImGui::CalcTextSize(advanced.c_str()).x -
                         2 * ImGui::GetStyle().FramePadding.x - 15 * s);
    // For example, a 600 px window, 80 px text and 4 px frame padding give x = 600-80-8-15 = 497,
    // so the button ends at 585.
    if (LightButton(advanced, ImVec2(0, 0))) RequestPopup(state, PopupName::EyetrackingAdvancedSettings);

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    pushed = push_light_button_colors();
    // The back button returns to page 0.
    if (centered_button(GetText(57), ImVec2(120 * s, 0))) state.page = 0;
    ImGui::PopStyleColor(pushed);
}

void UI::model_section(UI_Run_State& state) {
    const float s = Scale();
    ModelServiceClient& client = *eyetracking_page_services.client;
    eyetracking::ModelStore& store = *eyetracking_page_services.store;
    const std::string dots = progress_dots(ImGui::GetTime());

    // Callbacks rebuild the list on other threads: draw from copies.
    std::vector<ModelEntry> models;
    std::string selected;
    std::int32_t filter;
    bool training;
    {
        // All four values are copied under one lock, so they form a consistent snapshot of what
        // the callbacks last wrote.
        std::lock_guard lock(state.guard);
        models = state.model_list;
        selected = state.et_selected_model;
        filter = state.model_list_filter;
        training = state.model_training;
    }

    Heading(font_large,
            GetText(332) + " (" + std::to_string(models.size()) + ") " + (training ? " " + dots : std::string()));
    spacings(2);

    for (const ModelFilterOption& option : model_filter_options) {
        ImGui::SameLine(0, 0);
        const int pushed = option.filter == filter ? push_bright_accent_button_colors()
                                                   : push_dark_accent_button_colors();
        // Filter buttons sit edge to edge through SameLine(0, 0), each a third of 350*s wide, so
        // three of them span the combo below.
        const bool clicked = ImGui::Button(option.label.c_str(), ImVec2(350.0f / 3 * s, 35 * s));
        ProbeLastItem(option.label.c_str(), clicked);
        ImGui::PopStyleColor(pushed);
        // The filter is stored under the lock, then the list is rebuilt from the client's files.
        if (clicked) {
            {
                std::lock_guard lock(state.guard);
                state.model_list_filter = option.filter;
            }
            rebuild_model_list(state, store, client.files());
        }
    }

    ImGui::SetWindowFontScale(AppConstants.ModelIconFontScale);
    int pushed = push_accent_button_colors();
    const bool none_selected = selected.empty();
    // Edit and remove are disabled while no model is selected.
    if (none_selected) ImGui::BeginDisabled();
    const bool edit = ModelIcon("##modeledit", "images/edit.png");
    const bool remove = ModelIcon("##modelremove", "images/delete.png");
    if (none_selected) ImGui::EndDisabled();
    ImGui::PopStyleColor(pushed);
    ImGui::SetWindowFontScale(1);
    // Both icons put the selected model's display name into model_name_input before their popup
    // opens; edit picks the label popup, remove the removal popup.
    if (edit || remove) {
        state.model_name_input = ModelDisplayName(selected, false, state);
        RequestPopup(state, edit ? PopupName::LabelModel : PopupName::RemoveModel);
    }
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 8 * s);

    const bool downloading = client.downloading;
    // The list counts as empty while a download runs.
    const bool has_models = !models.empty() && !downloading;
    std::string preview;
    if (has_models)
        preview = selected.empty() ? shown_text(GetText(324)) : ModelDisplayName(selected, false, state);
    else
        preview = shown_text(GetText(325));
    // Later assignments win. A download replaces the preview, and a fetch with filter 0 replaces
    // even that.
    if (downloading) preview = shown_text(GetText(202)) + dots;
    if (client.status == eyetracking::ModelServiceFetching && filter == 0) preview = shown_text(GetText(203)) + dots;

    pushed = has_models ? push_combo_colors() : push_combo_colors_empty();
    push_font(font_large);
    ImGui::SetWindowFontScale(AppConstants.SmallFontScale);
    ImGui::SetNextItemWidth(350 * s);
    const bool open = ImGui::BeginCombo("##ModelSelectCombo", preview.c_str());
    ProbeLastItem("##ModelSelectCombo", false, preview);
    const bool combo_hovered = ImGui::IsItemHovered();
    if (open) {
        if (has_models) {
            static constexpr std::string_view kSuffix = ".model";
            for (std::size_t i = 0; i < models.size(); ++i) {
                const ModelEntry& entry = models[i];
                const std::string& name = entry.name;
                // Names not ending in ".model" are skipped. The size check comes first so compare
                // never starts before the string: "x" is skipped without comparing, "a.model" is
                // kept.
                if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
                    continue;
                const std::string shown = ModelDisplayName(name, false, state);
                // The index-based ID keeps entries with equal display names distinct.
                const std::string id = "##model" + std::to_string(i);
                const bool is_selected = name == selected;
                const bool clicked = ImGui::Selectable((shown + id).c_str(), is_selected);
                ProbeLastItem(id.c_str(), clicked, shown);
                if (is_selected) ImGui::SetItemDefaultFocus();
                if (!clicked) continue;
                // A model still in training opens its popup and leaves the selection unchanged.
                if (ModelInTraining(name)) {
                    RequestPopup(state, PopupName::ModelTraining);
                    continue;
                }
                {
                    // The selection is written under the lock, then saved, and only then loaded
                    // asynchronously by the store.
                    std::lock_guard lock(state.guard);
                    state.et_selected_model = name;
                }
                SaveSettings(state);
                store.SelectModelAsync(entry);
            }
        }
        ImGui::EndCombo();
    }
    ImGui::SetWindowFontScale(1);
    ImGui::PopFont();
    ImGui::PopStyleColor(pushed);
    // The empty-list tooltip uses text 327 when no user ID is known, otherwise 326.
    if (!has_models && combo_hovered && !downloading) wrapped_tooltip(GetText(client.user_id().empty() ? 327 : 326));

    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() - 3 * s);
    bool enabled = state.et_enabled;
    // Settings are saved only when the click really changed the value.
    if (large_checkbox("##0", &enabled) && enabled != state.et_enabled) {
        state.et_enabled = enabled;
        SaveSettings(state);
    }
    checkbox_label(GetText(208));

    const std::string error = client.last_download_error();
    const eyetracking::ModelKeyRefusal refusal = store.last_refusal();
    const eyetracking::EyeTrackingRuntimeControl& runtime = eyetracking::runtime_control;
    // Only one message is shown, in this order: a refused key, then a download error, then the
    // ready-runtime hints.
    if (refusal != eyetracking::ModelKeyRefusal::None) {
        // The key itself is at fault: trying again cannot help.
        const std::string shown = "! " + GetPhrase(RefusalPhrase(refusal));
        ImGui::PushStyleColor(ImGuiCol_Text, palette_color(36));
        wrapped_text(shown);
        ProbeLastItem("##downloaderror", false, shown);
        ImGui::PopStyleColor();
    } else if (!error.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, palette_color(36));
        wrapped_text("! " + error);
        ProbeLastItem("##downloaderror", false, "! " + error);
        localized_text(GetText(233));
        ImGui::PopStyleColor();
    } else if (runtime.running && runtime.model_loaded && runtime.camera_initialized) {
        spacings(2);
        localized_text(GetText(234));
        ImGui::SameLine();
        if (link_text(GetText(235))) RequestPopup(state, PopupName::AccuracyTips);
        // A selected name containing "v0.1" or "v0.2" gets the warning instead of the
        // alignment-helper row.
        if (selected.find("v0.1") != std::string::npos || selected.find("v0.2") != std::string::npos) {
            // Wrapped: the warning is longer than the window is wide.
            ColoredTextWrapped(36, GetText(236));
        } else {
            ImGui::Spacing();
            localized_text(GetText(237));
            ImGui::SameLine();
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3 * s);
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() - 3 * s);
            pushed = push_checkbox_colors();
            bool helper = state.enabled_alignment_helper;
            const bool clicked = ImGui::Checkbox("##a", &helper);
            ProbeLastItem("##a", clicked);
            ImGui::PopStyleColor(pushed);
            // Unchecking stores false under the lock and saves. Checking only opens a popup,
            // chosen by et_publish_memmap. The log prints the stored value, which the checking
            // path has not changed.
            if (clicked) {
                if (!helper) {
                    {
                        std::lock_guard lock(state.guard);
                        state.enabled_alignment_helper = false;
                    }
                    SaveSettings(state);
                } else {
                    // The popups switch it on once what it needs is there.
                    RequestPopup(state, state.et_publish_memmap ? PopupName::EnableAlignmentHelper
                                                                : PopupName::AlignmentHelperRequirements);
                }
                Log() << "Alignment helper toggled: " << (state.enabled_alignment_helper ? "true" : "false")
                      << std::endl;
            }
            if (state.enabled_alignment_helper) {
                // At the raised box's line, the text keeps the line's offset: the label's height.
                ImGui::SameLine();
                // The guide link appears only while the helper is on.
                if (link_text(GetText(238))) RequestPopup(state, PopupName::AlignmentHelperGuide);
            }
        }
    }

    spacings(2);
    Separators(2);
    ImGui::Spacing();
}
