#pragma once
// Program entry: the command line, the single-instance decision, the start-up shortcut
// decision and the job thread slots that main joins at shutdown.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/session.h"

inline constexpr const char* kVersionText = "0.106.4.05897e-release";
inline constexpr const char* kInstanceName = "com_vantorell_hmd_utility";
inline constexpr const char* kExecutableName = "OrluneHID";
inline constexpr const char* kUrlScheme = "voet";
// A start of the program file that replaced the running copy's (the running copy's restart after
// an upgrade): it takes the running instance's place, as a link does.
inline constexpr const char* kAfterUpdateFlag = "-afterUpdate";

struct CommandLine {
    bool start_hidden = false;
    bool skip_instance_check = false;
    bool camera_restart = false;
    bool replace_running = false;  // a link seen, or kAfterUpdateFlag: takes the running instance's place
    bool uninstall_camera_request = false;  // "-restartCamera" in an elevated process
    bool token_parsed = false;
    std::string token;
};

// The arguments after the program name; each may set several flags. elevated is the
// process's elevation, asked only for "-restartCamera".
CommandLine ParseCommandLine(const std::vector<std::string>& args, bool elevated);

enum class InstanceOutcome {
    Continue,         // no other instance, or it handed over to us
    Quit,             // the running instance was brought forward, or no one took the link
    QuitWithMessage,  // an instance holds the lock but does not answer
};

// existed: another instance holds the lock. replace: this start takes the running instance's
// place (CommandLine::replace_running). send(command) delivers a command to the running
// instance and tells whether it answered.
InstanceOutcome SingleInstanceCheck(bool existed, bool replace, const std::function<bool(const char*)>& send);

// A copy of the program that the privileged helper would refuse (the user's own, which nobody
// else could change) gets the user's own entry, unless the user is root; an installed one the
// all-users entry, written through the helper without root. This instance goes on as the user
// either way.
enum class ShortcutAction { Nothing, CreateForUser, Create, CreateThroughHelper };

struct ShortcutDecision {
    // The user's own entry is ours and names another copy: an installed copy removes it, so that
    // the all-users entry (of the same name, which it hides) decides the user's login.
    bool remove_user_entry = false;
    ShortcutAction action = ShortcutAction::Nothing;
};

// user: the user's own entry as it stands to this copy; all_users_entry: an entry in a folder of
// all users; installed_by_package: the package installed this copy, and its all-users entry (a
// conffile) counts as there even when missing, since only an administrator removes it. An entry
// of the user's making counts and is never touched; one of ours follows the copy in use.
// entries_refused: no desktop entry may name this copy (a copy that someone else could change,
// which the login would then run for this user): nothing is written. helper_would_refuse is
// asked only when the decision depends on it.
ShortcutDecision DecideStartupShortcut(bool debugger_attached, bool entries_refused,
                                       platform::UserAutostart user, bool all_users_entry,
                                       bool installed_by_package,
                                       const std::function<bool()>& helper_would_refuse, bool elevated);

// Job thread slots: a starter joins the slot's previous thread before it starts a new one.
extern std::thread LighthouseJobThread;
extern std::thread SteamVRCheckThread;
extern std::thread FanTestThread;
