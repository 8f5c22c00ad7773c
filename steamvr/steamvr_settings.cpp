/*
 * Checks SteamVR's settings file against a map of rules, rewrites one setting on request, and runs
 * the periodic checks on SteamVRCheckThread. StartSteamVRChecks starts that thread. Each round on
 * it runs CheckSteamVRSettings, then the eyetracking-driver and add-on registration checks. A
 * request that arrives during a round is parked in round_again and next_rows under round_mutex,
 * and the same thread then loops once more with the newest rows. CheckSteamVRSettings records the
 * file it found in state.steamvr_settings_path, and ApplySteamVRSetting reads that path, so a
 * resolve depends on an earlier check having found the file.
 */
#include "steamvr/steamvr_settings.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/entry.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "core/utils.h"
#include "steamvr/steamvr_tools.h"

namespace {

// Set by the starter under round_mutex, and cleared by the thread under the same mutex only when
// no further round is asked for. A request therefore either queues behind a running round or finds
// the thread already committed to ending.
std::atomic<bool> checks_running{false};
// A round asked for while one runs, with the rules of that request.
std::mutex round_mutex;
// Only the latest request's rows are kept, so several requests during one round give a single
// follow-up round.
bool round_again = false;
std::map<int, SteamVrWarningRow> next_rows;

bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// settings[section][key]; null when the section is no object or the key is absent.
const Json& Lookup(const Json& settings, const std::string& section, const std::string& key) {
    return settings[section][key];
}

}  // namespace

// A null value means the key is absent, and warnIfAbsent decides before the rule's text is parsed.
// Bool rules fire on equality, number rules fire strictly beyond the threshold, and string rules
// fire on equality. Mismatched types or an unparsable rule never fire. Example: value "0.5" with
// warnIfAbove false and a setting of 0.3 gives 0.3 < 0.5, so the rule fires.
bool SteamVRRuleFires(const SteamVrWarningRow& row, const Json& settings) {
    const Json& v = Lookup(settings, row.section, row.key);
    if (v.is_null()) return row.warnIfAbsent;
    std::string error;
    const Json r = Json::parse(row.value, error);
    if (!error.empty()) return false;
    if (r.is_bool() && v.is_bool()) return v.bool_value() == r.bool_value();
    if (r.is_number() && v.is_number())
        return row.warnIfAbove ? v.number_value() > r.number_value() : v.number_value() < r.number_value();
    if (r.is_string() && v.is_string()) return v.string_value() == r.string_value();
    return false;
}

void CheckSteamVRSettings(UI_Run_State& state, const std::map<int, SteamVrWarningRow>& rows) {
    {
        std::lock_guard lock(state.guard);
        // Cleared before any early return, so a failed check leaves ApplySteamVRSetting no stale
        // path while active_warnings keeps its previous list.
        state.steamvr_settings_path.clear();
    }
    if (!state.steamvr_folder_valid) return;
    const std::string config = GetSteamConfigPath(state);
    if (config.empty()) return;
    const std::string path = (std::filesystem::path(config) / "steamvr.vrsettings").string();
    if (!IsRegularFile(path)) return;
    std::vector<std::int32_t> ignored;
    {
        std::lock_guard lock(state.guard);
        state.steamvr_settings_path = path;
        // The ignored ids are copied under the guard so the loop below runs without holding it.
        ignored = state.ignored_warnings;
    }
    const Json settings = ReadJsonFile(path, 3);
    if (settings.is_null()) return;
    std::vector<std::int32_t> fired;
    // A std::map iterates by ascending id, which keeps the published list in ascending order.
    for (const auto& [id, row] : rows) {
        if (std::find(ignored.begin(), ignored.end(), id) != ignored.end()) continue;
        if (SteamVRRuleFires(row, settings) && std::find(fired.begin(), fired.end(), id) == fired.end())
            fired.push_back(id);
    }
    // The page and the banner read the list every frame: never let them see it half built.
    std::lock_guard lock(state.guard);
    state.active_warnings = std::move(fired);
}

// Works on the path found by the last check, not a fresh lookup; a file that has since vanished
// gives text 19.
bool ApplySteamVRSetting(UI_Run_State& state, SteamVrWarningRow row) {
    std::string path;
    {
        std::lock_guard lock(state.guard);
        path = state.steamvr_settings_path;
    }
    if (!IsRegularFile(path)) {
        ShowSteamVRMessage(GetText(19));
        return false;
    }
    std::string why = "its top level is no object";
    const Json settings = ReadJsonFile(path, 1, &why);
    // A file whose top level is no object would be replaced by the one section: treat it as unreadable.
    if (!settings.is_object()) {
        Log() << "SteamVR settings left unchanged: cannot read " << path << " (" << why << ")" << std::endl;
        ShowSteamVRMessage(GetText(18));
        return false;
    }
    std::string error;
    const Json r = Json::parse(row.value, error);
    if (!error.empty()) {
        ShowSteamVRMessage(GetText(18));
        return false;
    }
    Json::object members = settings.object_items();
    const Json& old_section = settings[row.section];
    // A section that is missing or is not an object starts empty and replaces whatever was there.
    Json::object section = old_section.is_object() ? old_section.object_items() : Json::object{};
    // A bool rule fires on equality, so its negation is written. A number is written as the
    // threshold itself because the comparison is strict. Example: warnIfAbove with 90 writes 90,
    // and 90 > 90 is false.
    if (r.is_bool())
        section[row.key] = Json(!r.bool_value());
    else if (r.is_number() || r.is_string())
        section[row.key] = r;
    // Every other section of the copied top level is kept as read.
    members[row.section] = Json(std::move(section));
    return WriteJsonFile(path, Json(std::move(members)));
}

bool StartSteamVRChecks(UI_Run_State& state, std::map<int, SteamVrWarningRow> rows) {
    {
        std::lock_guard lock(round_mutex);
        if (checks_running) {
            // Asked for while a slow round still runs (a resolve or an ignore): one more follows it.
            round_again = true;
            next_rows = std::move(rows);
            return false;
        }
        checks_running = true;
    }
    // checks_running was false, so any earlier thread has left its loop; joining frees the slot
    // for reassignment.
    if (SteamVRCheckThread.joinable()) SteamVRCheckThread.join();
    // state is captured by reference, so it must outlive the thread; JoinSteamVRChecks is the way
    // to wait for it.
    SteamVRCheckThread = std::thread([&state, rows = std::move(rows)]() mutable {
        for (;;) {
            CheckSteamVRSettings(state, rows);
            CheckEyetrackingDriver(state);
            CheckSteamVRAddon(state);
            // Held while round_again is tested and checks_running cleared, matching the starter's
            // lock so that no request is lost between them.
            std::lock_guard lock(round_mutex);
            if (!round_again) {
                checks_running = false;
                return;
            }
            round_again = false;
            rows = std::move(next_rows);
        }
    });
    return true;
}

bool SteamVRChecksRunning() { return checks_running; }

void JoinSteamVRChecks() {
    if (SteamVRCheckThread.joinable()) SteamVRCheckThread.join();
}
