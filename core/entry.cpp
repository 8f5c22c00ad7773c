#include "core/entry.h"

#include "platform/instance.h"

std::thread LighthouseJobThread;
std::thread SteamVRCheckThread;
std::thread FanTestThread;

CommandLine ParseCommandLine(const std::vector<std::string>& args, bool elevated) {
    CommandLine line;
    for (const std::string& arg : args) {
        if (arg == "-startupLaunch") line.start_hidden = true;
        if (arg == "-elevated") line.skip_instance_check = true;
        if (arg == "-restartCamera") {
            if (elevated) line.uninstall_camera_request = true;
            line.camera_restart = true;
            line.skip_instance_check = true;
        }
        if (arg == kAfterUpdateFlag) line.replace_running = true;
        if (arg.find("voet://") != std::string::npos) {
            line.replace_running = true;
            // The token runs to the argument's end, taken as it stands (no decoding).
            const size_t t = arg.find("t=");
            if (t != std::string::npos) {
                line.token = arg.substr(t + 2);
                line.token_parsed = true;
            }
        }
    }
    return line;
}

InstanceOutcome SingleInstanceCheck(bool existed, bool replace, const std::function<bool(const char*)>& send) {
    if (!existed) return InstanceOutcome::Continue;
    if (replace) {
        // The running instance clears its running flag before it answers; we take over.
        return send(platform::kInstanceExit) ? InstanceOutcome::Continue : InstanceOutcome::Quit;
    }
    return send(platform::kInstanceShow) ? InstanceOutcome::Quit : InstanceOutcome::QuitWithMessage;
}

ShortcutDecision DecideStartupShortcut(bool debugger_attached, bool entries_refused,
                                       platform::UserAutostart user, bool all_users_entry,
                                       bool installed_by_package,
                                       const std::function<bool()>& helper_would_refuse, bool elevated) {
    using platform::UserAutostart;
    ShortcutDecision decision;
    // Where an administrator removed the package's entry, it stays so, and nobody is asked for it.
    all_users_entry = all_users_entry || installed_by_package;
    if (debugger_attached || entries_refused || user == UserAutostart::kUsers || user == UserAutostart::kThisCopy ||
        (user == UserAutostart::kNone && all_users_entry))
        return decision;
    if (user == UserAutostart::kThisCopyOld) {
        // Rewritten as this version writes it (the program named as launchers read it best).
        if (!elevated) decision.action = ShortcutAction::CreateForUser;
        return decision;
    }
    // Root's own login would run a program that someone other than root can change.
    if (helper_would_refuse()) {
        // A user's copy keeps an entry of another copy that is there (the user's choice among
        // copies); one of a removed copy gives way to this one.
        const bool create = user == UserAutostart::kRemovedCopy || user == UserAutostart::kNone;
        if (create && !elevated) decision.action = ShortcutAction::CreateForUser;
        return decision;
    }
    decision.remove_user_entry = user == UserAutostart::kOtherCopy || user == UserAutostart::kRemovedCopy;
    if (!all_users_entry) decision.action = elevated ? ShortcutAction::Create : ShortcutAction::CreateThroughHelper;
    return decision;
}
