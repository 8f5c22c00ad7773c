#pragma once
// Bodies of the eye-tracking popups: enrollment, the alignment helper, the eye viewer, the
// accuracy tips, renaming and removing models. UI::popups draws them in their places. UI
// thread, inside the open popup.
#include <functional>
#include <string>

class UI;
struct PopupServices;
struct UI_Run_State;

// What an enrollment disrupts, the consent link, and Start (through "OpenXR Layers" when
// layers are installed) or Cancel.
void EnrollConfirmPopup(UI_Run_State& state, PopupServices& services);
// Yes switches the helper on and saves; the guide shows the first time only.
void EnableAlignmentHelperPopup(UI_Run_State& state);
// OK leads to the foveated-rendering page.
void AlignmentHelperRequirementsPopup(UI_Run_State& state);
// A warning that does not stop the enrollment: OK starts it.
void OpenXRLayersPopup(UI_Run_State& state);
// OK opens the viewer.
void EyeViewerWarningPopup(UI_Run_State& state);
void AccuracyTipsPopup(const UI& ui);
// The label of the selected model, typed into model_name_input.
void LabelModelPopup(UI_Run_State& state);
// Removes the selected model from the list, deselects it and switches eye tracking off. The
// list is rebuilt in the page's store from its client's last cloud list.
void RemoveModelPopup(UI_Run_State& state);

// text when its width, rounded up, is at most limit; otherwise the longest prefix of whole
// UTF-8 characters that fits with "..." appended; text itself when no prefix fits.
std::string ShortenToWidth(const std::string& text, int limit, const std::function<float(const std::string&)>& width_of);
