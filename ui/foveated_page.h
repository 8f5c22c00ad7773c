#pragma once
// Bodies of the foveated-rendering popups; UI::popups draws them in their places. The page
// itself and the contents of "Quad-View Settings" are members of UI. UI thread, inside the
// open popup. The two result popups are plain messages (MessageWithOk).

class UI;
struct UI_Run_State;

// Switching DFR off while the alignment helper needs it: Continue turns both off and saves.
void DfrDisablePopup(UI_Run_State& state);
// Whether to write the layer's settings file; asks for the result popup.
void DfrConfirmPopup(UI_Run_State& state);
// The titles known to support DFR, each with how to set it up.
void DfrAppsPopup(const UI& ui);
// The frame of "Quad-View Settings" around UI::quad_view_settings.
void QuadViewSettingsPopup(UI& ui, UI_Run_State& state);
