#pragma once
// SteamVR's own settings that degrade the experience with this headset: the check of
// "steamvr.vrsettings" against the rules (the SteamVR-settings banner and warnings page show
// those that fire) and the resolve that rewrites one setting so that its rule no longer fires.
#include <map>
#include <string>

#include "core/json.h"

struct UI_Run_State;

// One rule: settings[section][key] against value (JSON text). The UI's localized tables fill
// the texts; the fields keep this order.
struct SteamVrWarningRow {
    std::string title;
    std::string description;
    std::string section;
    std::string key;
    std::string value;  // JSON text
    bool warnIfAbove = false;
    bool warnIfAbsent = false;
};

// Whether the rule fires for the parsed settings file.
bool SteamVRRuleFires(const SteamVrWarningRow& row, const Json& settings);

// The check: rebuilds active_warnings (ascending ids, ignored ids skipped) from the settings
// file, published in one step under the state's guard. A missing tool, folder or file, or a
// file that does not parse, leaves the previous list.
void CheckSteamVRSettings(UI_Run_State& state, const std::map<int, SteamVrWarningRow>& rows);

// The "Resolve" of one rule: writes the setting's fixed value into the file found by the last
// check, every other section and key kept. False (after text 19 or 18 where they apply) when
// nothing was written; a failed write leaves the file as it was.
bool ApplySteamVRSetting(UI_Run_State& state, SteamVrWarningRow row);

// The frame loop's 15 s round on SteamVRCheckThread: the settings check, then both driver
// registration checks, so a slow SteamVR tool never holds up a frame. A round still running
// is left to finish and one more round follows it on the same thread; false then.
bool StartSteamVRChecks(UI_Run_State& state, std::map<int, SteamVrWarningRow> rows);
// True from the start of a round until its thread has done its last step.
bool SteamVRChecksRunning();
// Joins the round's thread (tools still running end at their time bound or on StopSteamVRTools).
void JoinSteamVRChecks();
