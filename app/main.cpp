// The program entry: start-up and shutdown in their fixed order. Built as the executable,
// above every layer; main runs the named steps in the order in which things must happen.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/entry.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "core/ui_shared.h"
#include "device/camera_dfu.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "eyetracking/enrollment.h"
#include "eyetracking/inference.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "steamvr/lighthouse_jobs.h"
#include "steamvr/running_apps.h"
#include "steamvr/steamvr_tools.h"
#include "platform/desktop.h"
#include "platform/dynamic_library.h"
#include "platform/instance.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/privileged.h"
#include "platform/process.h"
#include "platform/root_environment.h"
#include "platform/session.h"
#include "ui/ui.h"

namespace {

// Lock-free atomic stores and an eventfd write: safe in a signal handler. The request also
// holds during start-up, before the running flag is first set, and ends every box, dialog and
// folder picker, open or still to come. What needs locks (the wakes) the desktop thread does.
std::atomic<bool> exit_requested{false};
void RequestExit(int) {
    exit_requested = true;
    ui_shared.running = false;
    platform::EndDialogs();
}

// Each step of the start-up asks this before it begins: a stop that came during the start-up
// leaves the rest of it undone (the window, its GL context and the driver's threads above all),
// and the log names the first step left undone.
bool GoOn(const char* step) {
    if (!exit_requested) return true;
    static std::once_flag said;
    std::call_once(
        said, [step] { Log() << "Stopped during the start-up, before " << step << ": the rest is skipped"; });
    return false;
}

// A later start that reaches this instance during its start-up is answered once the start-up
// is through (or given up), as if the socket had only then appeared.
struct StartGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
};
StartGate start_gate;

// For what the user must learn even when the log is not where they look.
void TellUser(const std::string& text) {
    Log() << text;
    std::fprintf(stderr, "%s\n", text.c_str());
}

void JoinSlot(std::thread& slot) {
    if (slot.joinable()) slot.join();
}

// Desktop and instance services this process set up; released on every way out.
struct Services {
    platform::InstanceLock lock;
    platform::InstanceServer server;
    Services() : lock({}) {}
    ~Services() {
        server.Stop();
        platform::StopDesktop();
        lock.Release();
        LogFile.Close();
    }
};

// Run as root with a user's environment (su, su -m, sudo -E), the program starts again on root's
// short list before any library's initialiser reads a variable: the executable's
// pre-initialisation runs before them all. So does the privileged helper mode, which root may
// start by hand as well as through pkexec; its list keeps whom pkexec ran it for.
void StartAgainOnRootsList(int argc, char** argv, char** envp) {
    const bool helper = argc >= 2 && std::strcmp(argv[1], platform::kPrivilegedMode) == 0;
    platform::StartAgainOnRootsList(argv, envp,
                                    helper ? platform::RootsList::kHelper : platform::RootsList::kProgram);
}
[[gnu::used, gnu::section(".preinit_array")]] void (*start_again_on_roots_list)(int, char**, char**) =
    StartAgainOnRootsList;

// What the start-up learns of this start before it takes the instance.
struct Start {
    std::filesystem::path program_file;  // the file it runs from
    std::filesystem::path executable;    // the program's name in its folder, which entries name
    platform::FileHomes homes;
    std::vector<platform::HomeProblem> home_problems;
    CommandLine line;
};

// What comes before everything else: the signals, the log's held lines and the notices.
void SetUpTheProcess(const std::vector<std::string>& environment_reset) {
    // Before any thread of ours or of a library starts.
    eyetracking::SwitchOffOrtTelemetry();

    std::signal(SIGPIPE, SIG_IGN);
    // Ending the session, a closed terminal or Ctrl+C ends the program like the tray's "Exit...".
    std::signal(SIGTERM, RequestExit);
    std::signal(SIGINT, RequestExit);
    // A start under nohup keeps running when its terminal closes.
    if (std::signal(SIGHUP, RequestExit) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
    // Whatever waits for the start-up's first steps or the frame loop wakes to see the stop.
    platform::SetDialogsEndedHandler([] {
        ui_shared.Wake();
        headset_device.WakeDeviceThread();
    });
    // The log opens only once this process goes on with its window (StartTheShell), so that a
    // second start or a start without a display never empties the previous log; the lines until
    // then are held from here.
    LogFile.Hold();
    for (const std::string& change : environment_reset) Log() << "Run as root: " << change;
    platform::SetFileNoticeHandler([](const std::string& notice) { Log() << notice; });
    // Root starts nothing that another user could have written, whatever path names it.
    platform::StartOnlyRootsProgramsAsRoot([](const std::string& notice) { Log() << notice; });
}

// The executable's folder (the program always names itself OrluneHID there), where its files go,
// its texts and its command line. The file it runs from is kept: an update may put another file
// at its path while it runs.
Start ReadTheStart(int argc, char** argv) {
    Start start;
    start.program_file = platform::ExecutablePath();
    const std::filesystem::path folder = start.program_file.parent_path();
    start.executable = folder / kExecutableName;
    // Once an update replaces that file, the folder's libraries are the new version's.
    platform::GuardProgramFolder(start.program_file);

    // Every relative path of the program resolves against the executable's folder. What it
    // writes goes there too, unless its user cannot write that folder (an installed copy):
    // then each kind of file goes to that user's XDG folder for it.
    std::error_code ec;
    if (!folder.empty()) std::filesystem::current_path(folder, ec);
    start.homes = platform::DecideFileHomes(folder, &start.home_problems);
    platform::SetProgramFileHomes(start.homes);
    ui_run_state.settings_file = (start.homes.config / ui_run_state.settings_file).string();
    ui_run_state.memory_backup_prefix = (start.homes.data / ui_run_state.memory_backup_prefix).string();
    ui_run_state.steamvr_path = DefaultSteamVrPath();  // HOME is now the homes' own
    eyetracking::model_store.models_folder =
        (start.homes.data / eyetracking::model_store.models_folder).string();

    // English texts; the localize hook (UI::localize_tables) rebuilds the row tables.
    SetLocalizeTablesHook([] { ui.localize_tables(); });
    SetLanguage(0);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    start.line = ParseCommandLine(args, platform::IsProcessElevated());
    if (start.line.token_parsed) ui_run_state.et_user_token = start.line.token;
    if (start.line.uninstall_camera_request) headset_device.uninstallCameraRequest = 1;
    return start;
}

// The instance lock, taken when free, in the runtime folder (one that is the user's own, 0700,
// and that nobody else could change; the start says why a named one is not) or else the per-user
// one, never at a relative path. A lock file that cannot be opened is no other instance: the next
// folder is tried, and without one this instance runs unchecked rather than claim that another
// one does. Returns the lock's folder, empty without one; held: another instance holds the lock.
std::filesystem::path LockTheInstance(Services& services, bool& held) {
    std::string lock_error;
    for (const bool fallback : {false, true}) {
        std::string refusal;
        const std::filesystem::path folder =
            fallback ? platform::FallbackRuntimeDirectory({}, &lock_error) : platform::GivenRuntimeDirectory(&refusal);
        if (!refusal.empty()) TellUser("The runtime folder " + refusal + "; using the per-user folder");
        if (folder.empty()) continue;
        services.lock.Reset(folder / (std::string(kInstanceName) + ".lock"));
        const platform::LockState lock_state = services.lock.Acquire(&lock_error);
        if (lock_state != platform::LockState::kCannotOpen) {
            held = lock_state == platform::LockState::kHeld;
            return folder;
        }
        TellUser("The instance lock " + services.lock.path().string() + " cannot be opened (" + lock_error +
                 (fallback ? ")" : "); using the per-user folder"));
    }
    TellUser("No folder for the instance lock (" + lock_error + "); not checking for another instance");
    held = false;
    return {};
}

// The lock, the single-instance check and the socket that a later start finds this instance by.
// False when this start ends here: the running instance was brought forward, or took the link.
bool TakeTheInstance(Services& services, const CommandLine& line) {
    bool existed = false;
    const std::filesystem::path runtime = LockTheInstance(services, existed);
    const std::filesystem::path socket_path =
        runtime.empty() ? runtime : runtime / (std::string(kInstanceName) + ".sock");

    // An instance started a moment ago may not listen yet: it gets two seconds to listen before
    // this start decides. One that listens answers once its own start-up is through, which on a
    // loaded machine takes a while.
    if (!line.skip_instance_check) {
        const InstanceOutcome outcome = SingleInstanceCheck(existed, line.replace_running, [&](const char* command) {
            return platform::SendInstanceCommand(socket_path, command, std::chrono::seconds(60),
                                                 std::chrono::seconds(2));
        });
        if (outcome == InstanceOutcome::Quit) return false;
        if (outcome == InstanceOutcome::QuitWithMessage) {
            // No window of ours is needed to own the box: the running instance's is elsewhere.
            platform::StartDesktop();
            platform::ShowMessageBox(GetText(8), GetText(87));
            return false;
        }
    }

    if (line.token_parsed) Log() << "Command line arguments parsed token!";

    // The running instance answers a later start (the socket is its "window"). The socket is
    // there from now on, so that a start a moment later finds this instance; the answer waits
    // for the start-up to be through.
    std::string socket_error;
    if (!runtime.empty() && !services.server.Start(socket_path, [](const std::string& command) {
        start_gate.Wait();
        if (command == platform::kInstanceExit) {
            RequestExit(0);
            ui_shared.Wake();
        } else if (command == platform::kInstanceToggle) {
            ui.commands.Post([] { ui.handle_command(kCommandToggle); });
        } else if (command == platform::kInstanceShow) {
            ui.commands.Post([] { ui.show_window(); });
        }
    }, &services.lock, &socket_error))
        TellUser("The instance socket cannot be served (" + socket_error + "); a later start will not find this one");
    return true;
}

// A rewrite killed between its temporary file and the rename left the temporary behind: the
// settings, the font atlas cache, backups, the lighthouse copy, the models.
void SweepStaleTemporaries(const platform::FileHomes& homes) {
    // The settings file alone is followed where a link leads: other programs' folders are not
    // ours to sweep.
    const std::filesystem::path settings = ui_run_state.settings_file;
    // Each home is swept for the temporaries of the files the program writes there.
    const auto here = [](const std::filesystem::path& home) {
        return home.empty() ? std::filesystem::path(".") : home;
    };
    const std::filesystem::path backups = ui_run_state.memory_backup_prefix;
    const int stale =
        platform::RemoveStaleTemporaries(settings) +
        platform::RemoveStaleTemporariesIn(here(settings.parent_path()), {settings.filename().string()}) +
        platform::RemoveStaleTemporariesIn(here(homes.cache), {kFontAtlasCache}) +
        platform::RemoveStaleTemporariesIn(
            here(homes.data), {backups.filename().string() + "_*.json", kLighthouseWorkingCopy}) +
        eyetracking::model_store.RemoveStaleDownloads();
    if (stale) Log() << "Removed " << stale << " stale temporary file(s)";
}

// Each entry taken back is said once: the next start finds it gone.
void TakeBackRefusedEntries(const std::filesystem::path& executable) {
    const std::filesystem::path handler = platform::UrlSchemeEntryPath(kUrlScheme);
    for (const platform::TakenBackEntry& taken :
         platform::TakeBackRefusedEntries(kUrlScheme, platform::kApplicationEntryId)) {
        const std::string entry =
            taken.entry == platform::UserAutostartEntryPath() ? "the autostart entry of this user"
            : taken.entry == handler ? std::string("the handler of ") + kUrlScheme + ": links"
                                     : std::string("the notifications' application entry");
        const std::string named =
            std::string(taken.program == executable ? "this copy" : "another copy of the program") + ", " +
            taken.program.string() + ", which no desktop entry may name: " + taken.refusal;
        if (taken.error.empty())
            Log() << "Removed " << entry << ", " << taken.entry.string() << ", which named " << named;
        else
            Log() << "Cannot remove " << entry << ", " << taken.entry.string() << " (" << taken.error
                  << "), which names " << named;
    }
}

struct Shell {
    bool ready = false;
    bool failed = false;     // a stop before the shell stood is no failure of it
    std::string homes_lost;  // what the user's box says of the folders whose files are not kept
};

// The window shell; the desktop thread first (GTK must not change the locale). Before anything
// writes an entry (the notifications' is written with the shell), entries of ours that name a
// copy no entry may name (one that another user could change or take the path of) are taken
// back: this copy writes its own after, where it may. The log opens here.
Shell StartTheShell(const Start& start) {
    if (GoOn("the window shell")) {
        TakeBackRefusedEntries(start.executable);
        platform::StartDesktop();
        ui.init(start.line.start_hidden, GoOn);
    }
    Shell shell;
    shell.ready = ui.shell_ready();
    shell.failed = !shell.ready && !ui.init_error.empty();
    LogFile.Open(start.homes.state / "utility.log", /*keep=*/shell.failed);
    if (shell.failed) TellUser("The window could not be created (" + ui.init_error + "); the utility ends");
    // What goes into a home that cannot be made or written is lost: the user hears of it.
    for (const platform::HomeProblem& problem : start.home_problems) {
        const std::string line = "The folder " + problem.folder.string() + " for the " + problem.holds +
                                 " cannot be made or written (" + problem.reason + "); the " + problem.holds +
                                 " will not be kept";
        TellUser(line);
        shell.homes_lost += line + ".\n";
    }
    if (shell.ready && GoOn("the sweep of stale temporaries")) SweepStaleTemporaries(start.homes);
    return shell;
}

// The voet URL scheme, registered once the window shell stands, so that a start that cannot show
// itself leaves nothing in the user's folders. A copy that no desktop entry may name (its path,
// or a copy that another user could change) is said once, in the log, and so is a registration
// that fails. Returns why no entry may name this copy, or empty.
std::string SettleDesktopEntries(const std::filesystem::path& executable) {
    const std::string entries_refusal = platform::DesktopEntryRefusal(executable);
    if (GoOn("the link handler")) {
        if (!entries_refusal.empty()) {
            Log() << "No desktop entry names this program (URL scheme, notifications, autostart): "
                  << entries_refusal;
        } else if (std::string error;
                   !platform::RegisterUrlScheme(kUrlScheme, executable, &error) && !error.empty()) {
            Log() << "The handler of " << kUrlScheme << ": links is not registered: " << error;
        }
    }
    return entries_refusal;
}

// What the start-up tells in a box: the folders whose files will not be kept, and that a camera
// restart needs root.
void ShowTheStartUpsBoxes(const CommandLine& line, const std::string& homes_lost) {
    if (!homes_lost.empty() && GoOn("the box about the folders"))
        platform::ShowMessageBox(homes_lost, GetText(87));
    if (line.camera_restart && !platform::IsProcessElevated() && GoOn("the box about the camera restart"))
        platform::ShowMessageBox(GetText(7), GetText(87));
}

// What DecideStartupShortcut decided for the autostart entry, done. refusal: the helper's, when
// the decision asked for it. Returns the thread that asks the helper, when one does.
std::thread WriteTheAutostartEntry(ShortcutAction action, const std::filesystem::path& executable,
                                   platform::UserAutostart user_entry, const std::string& refusal) {
    if (action == ShortcutAction::Nothing && !refusal.empty() &&
        user_entry == platform::UserAutostart::kNone) {
        Log() << "Autostart entry not created: " << refusal;
    } else if (action == ShortcutAction::CreateForUser) {
        // Nobody is asked for a password in vain: only this user's login starts this copy.
        std::string error;
        const char* done = user_entry == platform::UserAutostart::kNone          ? "Created"
                           : user_entry == platform::UserAutostart::kRemovedCopy ? "Replaced"
                                                                                 : "Rewrote";
        if (platform::CreateUserAutostartEntry(executable, &error))
            Log() << done << " the autostart entry of this user, "
                  << platform::UserAutostartEntryPath().string()
                  << (refusal.empty() ? "" : " (not for all users: " + refusal + ")");
        else
            Log() << "Autostart entry not created: " << error;
    } else if (action == ShortcutAction::Create) {
        std::string report;
        if (platform::WriteAllUsersAutostart(executable, report) == platform::kPrivilegedDone)
            Log() << "Created the autostart entry for all users" << (report.empty() ? "" : "; " + report);
        else
            Log() << "Autostart entry not created: " << report;
    } else if (action == ShortcutAction::CreateThroughHelper) {
        // The helper asks for the rights while this instance starts as the user; a refusal leaves
        // the entry missing, and the next start asks again.
        return std::thread([] {
            const auto outcome = platform::RunPrivileged({platform::kPrivilegedAutostart});
            if (outcome.result == platform::PrivilegedResult::kDone)
                Log() << "Created the autostart entry for all users"
                      << (outcome.output.empty() ? "" : "; " + LogExcerpt(outcome.output));
            else
                Log() << "Autostart entry not created, " << platform::Describe(outcome.result) << ": "
                      << LogExcerpt(outcome.output);
        });
    }
    return {};
}

// The autostart entry: what stands (the user's own entry, the one for all users, the package's
// answer), DecideStartupShortcut's decision on it, and that decision done. An instance told to
// end while its box was open asks for nothing more. Returns the thread that asks the helper.
std::thread SettleAutostart(const std::filesystem::path& executable, bool entries_refused) {
    std::string unread;
    const platform::UserAutostart user_entry = platform::ReadUserAutostart(executable, &unread);
    if (!unread.empty()) Log() << "The autostart entry of this user is left as it is: " << unread;
    // dpkg is asked only where the entry for all users is missing.
    const bool all_users_entry = platform::AllUsersAutostartEntryExists();
    const bool packaged = !all_users_entry && GoOn("the autostart entry") &&
                          platform::InstalledByPackage(executable, &exit_requested);
    if (packaged) Log() << "No autostart entry for all users: the package's was removed, and stays so";
    if (!GoOn("the autostart entry")) return {};
    std::string refusal;
    const ShortcutDecision decision = DecideStartupShortcut(
        platform::IsDebuggerAttached(), entries_refused, user_entry, all_users_entry, packaged,
        [&] { return !(refusal = platform::AutostartProgramRefusal(executable)).empty(); },
        platform::IsProcessElevated());
    if (decision.remove_user_entry) {
        std::string error;
        if (platform::RemoveUserAutostartEntry(&error))
            Log() << "Removed the autostart entry of this user, "
                  << platform::UserAutostartEntryPath().string() << ", which named "
                  << (user_entry == platform::UserAutostart::kRemovedCopy ? "a removed" : "another")
                  << " copy of the program: the entry for all users applies";
        else
            Log() << "The autostart entry of this user names another copy of the program: " << error;
    }
    return WriteTheAutostartEntry(decision.action, executable, user_entry, refusal);
}

// Running from here on: the device thread, the set-up hint watcher and the frame loop, until the
// running flag clears. A stop during the start-up leaves the rest undone: the frame loop above all.
void Run(const std::filesystem::path& program_file) {
    ui_shared.version_text = kVersionText;
    ui.program_file = program_file;
    // Checked after the store: a stop that came before it would be undone.
    ui_shared.running = true;
    if (exit_requested) ui_shared.running = false;
    headset_device.threadStarted = 0;
    start_gate.Open();

    if (GoOn("the device thread")) headset_device.StartDeviceThread();
    if (GoOn("the set-up hint watcher")) {
        SeedSetupHintAppStates();
        StartSetupHintWatcher();
    }
    // The first attempt to open the headset comes before the first frame (the device thread
    // always marks it done, a failed attempt included), unless the stop comes first.
    if (GoOn("the first frame")) headset_device.WaitUntilStarted();
    if (GoOn("the frame loop")) ui.run();
}

// Shutdown, in its fixed order. A later start waiting for an answer gets it now. The services
// (desktop thread, lock, log) end after it, with `services`.
void ShutDown(Services& services, std::thread& autostart_helper) {
    start_gate.Open();
    // Nothing from here on waits for the user. A privileged call's pkexec (its authentication
    // dialog) ends now, and the desktop thread closes every open box, dialog and folder browser
    // and shows no more: each thread below that showed one is then free to be joined.
    ui_shared.running = false;
    platform::StopPrivileged();
    platform::StopDesktop();
    // 1. The device thread (it leaves once the running flag is clear). A lighthouse job ends
    //    its tool and its waits now.
    lighthouse_jobs.Stop();
    StopCameraDfuUpdate(ui_run_state);  // a camera's long poll wait ends now, not at its bound
    headset_device.JoinDeviceThread();
    // 2. The renderer, then the platform backend.
    ui.shutdown_backends();
    // 3. The eye-tracking runtime, ended and joined here so that it is gone before the globals.
    eyetracking::StopAndJoinRuntime(eyetracking::runtime_control);
    // 4.
    ui.destroy_context();
    // 5. The window, and with it what finds this instance.
    services.server.Stop();
    ui.destroy_window();
    // 6. The job slots (their jobs end on their own); the set-up hint watcher joins here.
    //    Model transfers are cancelled first, so a long download does not hold the exit.
    eyetracking::model_service_client.Shutdown();
    eyetracking::model_store.Shutdown();
    StopSteamVRTools();  // a SteamVR tool still running ends now, not at its time bound
    SteamVRToolWorkerInstance().Stop();
    JoinSlot(SteamVRCheckThread);
    JoinSlot(FanTestThread);
    JoinSlot(ui_run_state.flash_thread);
    JoinSlot(ui_run_state.dfu_thread);
    JoinSetupHintWatcher();
    JoinEnrollmentWaiters();  // enrollment tools still running are left running
    JoinSlot(autostart_helper);
    ui.join_folder_picker();
    lighthouse_jobs.Join();
}

}  // namespace

int main(int argc, char** argv) {
    // The privileged helper mode (run as root through pkexec) does its one action and ends:
    // it touches none of the user's files, log, lock or socket.
    if (argc >= 2 && std::string(argv[1]) == platform::kPrivilegedMode)
        return platform::RunPrivilegedAction(std::vector<std::string>(argv + 2, argv + argc));
    // Run as root, the process was started on root's short list (above): the lines that say what
    // the first start dropped come from there, and the list holds for every program started.
    SetUpTheProcess(platform::ResetEnvironmentForRoot());
    const Start start = ReadTheStart(argc, argv);
    if (!GoOn("the instance check")) return 0;
    Services services;
    if (!TakeTheInstance(services, start.line)) return 0;
    const Shell shell = StartTheShell(start);
    platform::SetPrivilegedHelper(start.executable);
    std::thread autostart_helper;
    if (shell.ready) {
        const std::string entries_refusal = SettleDesktopEntries(start.executable);
        ShowTheStartUpsBoxes(start.line, shell.homes_lost);
        autostart_helper = SettleAutostart(start.executable, !entries_refusal.empty());
        Run(start.program_file);
    }
    ShutDown(services, autostart_helper);
    return shell.failed ? 1 : 0;
}
