#pragma once
// "orlune_settings.json": the JSON image of the persisted fields of UI_Run_State.
#include "core/json.h"
#include "core/run_state.h"

// Reads settings_file into the state. False when the file does not open or is not valid
// JSON; then no field changes and the file is kept aside (".bad") so that the next save
// cannot destroy what the user had.
bool LoadSettings(UI_Run_State& state);

// Writes the whole file from the state (mode 0600: it holds the user's token). False when
// the file could not be written; the old file is then untouched.
bool SaveSettings(UI_Run_State& state);

// The JSON object that SaveSettings writes.
Json SettingsImage(const UI_Run_State& state);

// Carries the older eye-tracking client's settings over once; LoadSettings runs it while
// et_backported_settings is still false.
void PortOldEyetrackingSettings(UI_Run_State& state);
