#pragma once
// The user's desktop session: the URL-scheme handler and autostart entries, elevation and
// the debugger query.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// $XDG_DATA_HOME or ~/.local/share; $XDG_CONFIG_HOME or ~/.config; $XDG_STATE_HOME or
// ~/.local/state; $XDG_CACHE_HOME or ~/.cache; empty when neither the variable nor HOME is set.
std::filesystem::path DataHome();
std::filesystem::path ConfigHome();
std::filesystem::path StateHome();
std::filesystem::path CacheHome();
// The first absolute folder of $XDG_CONFIG_DIRS, else /etc/xdg: where this process writes
// the autostart entry of all users.
std::filesystem::path SystemConfigDir();

// A value for a desktop entry's Exec key: the program quoted as one argument, then args
// (already valid Exec text, e.g. "%u" or "-startupLaunch"), escaped as a string value.
std::string DesktopExecLine(const std::filesystem::path& program, const std::string& args);

// The handler entry of a URL scheme: <data home>/applications/orlune-<scheme>.desktop.
std::filesystem::path UrlSchemeEntryPath(const std::string& scheme);

// The stored command (the Exec value, at most 2048 bytes) of the scheme's handler entry;
// false when the entry is missing, has no Exec key or a longer one.
bool ReadUrlSchemeCommand(const std::string& scheme, std::string& command);

// Writes the handler entry and makes it the default for x-scheme-handler/<scheme> in
// <config home>/mimeapps.list, unless the stored command is already exactly this one.
// Returns true when it wrote; failures are silent (false).
bool RegisterUrlScheme(const std::string& scheme, const std::filesystem::path& executable);

// The all-users autostart entry of the program and the text it holds.
std::filesystem::path AutostartEntryPath();
std::string AutostartEntryText(const std::filesystem::path& executable);
// Creates the entry (needs the rights to write the system folder): the folder readable by
// all, the entry a new file 0644 of this process's user. False on any failure.
bool CreateAutostartEntry(const std::filesystem::path& executable);
// The folders that a desktop starts entries from for all users; the entry counts in any.
std::vector<std::filesystem::path> AutostartEntryFolders();
bool AutostartEntryExists();

// The application's own entry in the menu, which notifications name as their sender:
// <data home>/applications/<id>.desktop carrying the application id. 2 created, 1 repaired
// (another application id was stored), 0 found unchanged, -1 name or id empty, -4 failed.
int EnsureApplicationEntry(const std::string& entry_id, const std::string& app_name, const std::string& app_id,
                           const std::filesystem::path& executable);

bool IsProcessElevated();
bool IsDebuggerAttached();

}  // namespace platform
