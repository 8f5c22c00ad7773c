#pragma once
// "orlune_settings.json": the JSON image of the persisted fields of UI_Run_State.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/run_state.h"

// Reads settings_file into the state. False when the file is missing, cannot be read or is
// not valid JSON; then no field changes. Invalid JSON is kept aside (".bad") so that the next
// save cannot destroy what the user had; a file that is there but cannot be read (no
// permission, a folder, an I/O error) stays in place and no save of this state replaces it.
// A file that others may read is narrowed to 0600 (it holds the token). A number that is not
// finite or lies outside its field's range loads as the field's bound or default.
bool LoadSettings(UI_Run_State& state);
// The load rules over the file's text; false (err says where the JSON broke) changes nothing.
bool LoadSettingsText(UI_Run_State& state, const std::string& text, std::string& err);

// Writes the whole file from the state (mode 0600: it holds the user's token). False when
// the file could not be written, or after a load found it unreadable; the old file is then
// untouched.
bool SaveSettings(UI_Run_State& state);

// The two halves of SaveSettings: the text, taken under the state's guard, and the write,
// which holds only the file's own lock. A write of an image older than the one already
// written does nothing (and succeeds).
struct SettingsImageText {
    std::string text;
    std::uint64_t sequence = 0;
};
SettingsImageText TakeSettingsImage(UI_Run_State& state);
bool WriteSettingsImage(UI_Run_State& state, const SettingsImageText& image);

// The JSON object that SaveSettings writes.
Json SettingsImage(const UI_Run_State& state);

// Carries the older eye-tracking client's settings over once; LoadSettings runs it while
// et_backported_settings is still false.
void PortOldEyetrackingSettings(UI_Run_State& state);
