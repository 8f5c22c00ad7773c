#pragma once
// The user's desktop session: the URL-scheme handler and autostart entries, elevation and
// the debugger query.
#include <atomic>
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
// Why no desktop entry may name path, or empty when one may: GLib refuses an entry whose
// program path holds a '%' (it looks the program up before it reads "%%") or is not UTF-8.
std::string DesktopEntryPathRefusal(const std::filesystem::path& path);
// Why none of this user's desktop entries (the URL-scheme handler, the notifications' application
// entry, the autostart entry) may name executable, or empty: DesktopEntryPathRefusal's reasons,
// and a copy at whose path someone other than this user and root could ever put a file
// (OthersCouldEverPutAFileAt, path_trust.h), which the desktop would then run for this user.
std::string DesktopEntryRefusal(const std::filesystem::path& executable);

// A value for a desktop entry's Exec key: the program as one argument, quoted only when it holds
// a character that the Desktop Entry format reserves (some launchers, such as xdg-open with no
// desktop detected, cannot read a quoted program), then args (already valid Exec text, e.g. "%u"
// or "-startupLaunch"), escaped as a string value.
std::string DesktopExecLine(const std::filesystem::path& program, const std::string& args);

// The key that marks an entry as written by this program: only such an entry is ever rewritten
// or removed to follow the copy in use; an entry of the user's own making is left as it is.
inline constexpr const char* kOwnEntryKey = "X-OrluneHID-Own";

// The handler entry of a URL scheme: <data home>/applications/orlune-<scheme>.desktop.
std::filesystem::path UrlSchemeEntryPath(const std::string& scheme);

// The stored command (the Exec value as written, at most 2048 bytes) of the scheme's handler entry;
// false when the entry is missing or cannot be read, has no Exec key or a longer one.
bool ReadUrlSchemeCommand(const std::string& scheme, std::string& command);

// Writes the handler entry and makes it the default for x-scheme-handler/<scheme> in
// <config home>/mimeapps.list, unless the stored command is already exactly this one; an entry
// left without any default (a write of mimeapps.list that failed) gets it then. Both files are read
// as GLib reads them, and mimeapps.list is written as GLib writes it. Returns true when it wrote; a
// failure (a path that DesktopEntryPathRefusal names included, and either file there but
// unreadable, when nothing is written) returns false with error saying why.
bool RegisterUrlScheme(const std::string& scheme, const std::filesystem::path& executable,
                       std::string* error = nullptr);

// The Debian package that installs the program.
inline constexpr const char* kPackageName = "orlune-hid";
// Whether that package installed executable, as dpkg says (`dpkg-query -S`; false when it
// cannot tell, or once cancel reads true). That copy's all-users autostart entry is the
// package's conffile, whose absence is the administrator's choice.
bool InstalledByPackage(const std::filesystem::path& executable, const std::atomic<bool>* cancel = nullptr);

// The all-users autostart entry of the program and the text it holds. Written (by root, through
// WriteAllUsersAutostart in platform/privileged.h, or installed by the package) only in
// /etc/xdg/autostart, whatever XDG_CONFIG_DIRS says: the folder that every desktop reads.
inline constexpr const char* kAllUsersAutostartFolder = "/etc/xdg/autostart";
std::filesystem::path AutostartEntryPath();
std::string AutostartEntryText(const std::filesystem::path& executable);
// Writes a file that every user's session reads (an entry, an icon): the missing folders 0755,
// a folder of this process's user opened to all, the file a new one 0644 of this process's user
// (one of another user is replaced, not rewritten). False on any failure, with error saying why;
// note tells of a folder that was opened to all.
bool WriteFileForAllUsers(const std::filesystem::path& file, const std::string& data, std::string* error = nullptr,
                          std::string* note = nullptr);

// The program's one desktop-file id: the applications-menu entry of an installed program
// (the package installs <id>.desktop in /usr/share/applications, with the icon that it names by
// IconName in the hicolor theme), and the entry that notifications name as their sender.
inline constexpr const char* kApplicationEntryId = "com.vantorell.OrluneUtility";
inline constexpr const char* kMenuIconName = "orlune-hid";
std::string MenuEntryText(const std::filesystem::path& executable);

// The user's own autostart entry, <config home>/autostart/OrluneHID.desktop, which only this
// user's login starts: for a copy of the program that the user alone controls. Its text is
// the all-users one (AutostartEntryText). Like every entry the program writes, it names the
// program in TryExec too, so that a desktop skips it quietly once the program is gone.
std::filesystem::path UserAutostartEntryPath();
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
// The entry in a folder of all users (any but the user's own).
bool AllUsersAutostartEntryExists();

// What the user's own autostart entry is to the copy of the program that runs as executable.
enum class UserAutostart {
    kNone,          // no entry
    kUsers,         // the user's own making, or turned off by the user (Hidden=true): never touched
    kThisCopy,      // ours, naming this copy, as this version writes it
    kThisCopyOld,   // ours, naming this copy, as an older version wrote it
    kOtherCopy,     // ours, naming another copy that is there
    kRemovedCopy,   // ours, naming a program that is no longer there
};
// Ours is an entry with kOwnEntryKey, or one exactly as older versions wrote it (which had no
// such key). A user who changed anything in an older entry made it theirs. The entry is read as
// GLib reads it; one that cannot be read is kUsers, with error saying why.
UserAutostart ReadUserAutostart(const std::filesystem::path& executable, std::string* error = nullptr);
// Removes the user's own entry (only ever one that ReadUserAutostart called ours); false with
// error on a failure.
bool RemoveUserAutostartEntry(std::string* error = nullptr);

// The application's own entry in the menu, which notifications name as their sender:
// <data home>/applications/<id>.desktop carrying the application id and naming this copy.
// 2 created, 1 repaired (it named another copy or held another id), 0 found unchanged, -1 name
// or id empty, -4 failed (DesktopEntryPathRefusal's paths included, and an entry there that cannot
// be read, which is left as it is), with error saying why. When the system's data folders hold
// <id>.desktop starting this copy (the install's menu entry), that one serves: none is written,
// and one that this program wrote earlier is removed (1); the user's own stays (0).
int EnsureApplicationEntry(const std::string& entry_id, const std::string& app_name, const std::string& app_id,
                           const std::filesystem::path& executable, std::string* error = nullptr);

// One of this user's entries of ours that named a program that no desktop entry may name.
struct TakenBackEntry {
    std::filesystem::path entry;
    std::filesystem::path program;
    std::string refusal;  // DesktopEntryRefusal's reason for program
    std::string error;    // why the entry is still there; empty once it is removed
};
// Removes each of this user's entries of ours (the autostart entry, the handler entry of scheme
// with its default in mimeapps.list, the application entry entry_id) that names a program that
// DesktopEntryRefusal refuses: the login, a link or a notification would otherwise run whatever
// another user put there. An entry is ours as ReadUserAutostart tells (kOwnEntryKey, or exactly
// as an older version wrote it); one the user made or turned off stays. A copy that may have
// entries writes its own afterwards.
std::vector<TakenBackEntry> TakeBackRefusedEntries(const std::string& scheme, const std::string& entry_id);

bool IsProcessElevated();
bool IsDebuggerAttached();

}  // namespace platform
