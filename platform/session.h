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

// Why no desktop entry may name path, or empty when one may: GLib refuses an entry whose
// program path holds a '%' (it looks the program up before it reads "%%") or is not UTF-8.
std::string DesktopEntryPathRefusal(const std::filesystem::path& path);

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
// Returns true when it wrote; failures (a path that DesktopEntryPathRefusal names) are silent.
bool RegisterUrlScheme(const std::string& scheme, const std::filesystem::path& executable);

// The all-users autostart entry of the program and the text it holds.
std::filesystem::path AutostartEntryPath();
std::string AutostartEntryText(const std::filesystem::path& executable);
// Creates the entry (needs the rights to write the system folder): the folder readable by
// all, the entry a new file 0644 of this process's user. False on any failure, with error
// saying why; note tells of a folder that was opened to all. The write alone: every caller
// goes through WriteAllUsersAutostart (platform/privileged.h), which checks the program first.
bool CreateAutostartEntry(const std::filesystem::path& executable, std::string* error = nullptr,
                          std::string* note = nullptr);

// The user's own autostart entry, <config home>/autostart/OrluneHID.desktop, which only this
// user's login starts: for a copy of the program that the user alone controls. Its text is
// the all-users one plus TryExec, so that a login skips it quietly once the program is gone.
std::filesystem::path UserAutostartEntryPath();
std::string UserAutostartEntryText(const std::filesystem::path& executable);
// Writes it without asking anyone; false with error when the path may not stand in an
// autostart entry (AutostartPathRefusal) or the write fails.
bool CreateUserAutostartEntry(const std::filesystem::path& executable, std::string* error = nullptr);

// Why no autostart entry may name path (control characters, and DesktopEntryPathRefusal's
// reasons), or empty.
std::string AutostartPathRefusal(const std::filesystem::path& path);

// The folders that a desktop starts the entry from for this user, the user's own first; the
// entry counts in any (the user's own hides the all-users one of the same name).
std::vector<std::filesystem::path> AutostartEntryFolders();
bool AutostartEntryExists();

// The application's own entry in the menu, which notifications name as their sender:
// <data home>/applications/<id>.desktop carrying the application id. 2 created, 1 repaired
// (another application id was stored), 0 found unchanged, -1 name or id empty, -4 failed
// (DesktopEntryPathRefusal's paths included).
int EnsureApplicationEntry(const std::string& entry_id, const std::string& app_name, const std::string& app_id,
                           const std::filesystem::path& executable);

bool IsProcessElevated();
bool IsDebuggerAttached();

}  // namespace platform
