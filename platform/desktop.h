#pragma once
// The desktop thread: one thread runs the GLib main loop and makes every GTK, tray and
// notification call. Other threads post work to it or wait for it. Its callbacks (tray
// choices, notification clicks) run on that thread: callers move them where they belong.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Starts the thread (once). GTK is used only when it can open the display; the loop, and
// with it the notifications, runs in any case. Must be called before any other thread
// could touch GTK; it keeps GTK from changing the process locale.
void StartDesktop();
// Closes the tray and open dialogs, ends the loop and joins the thread.
void StopDesktop();
// The program's stop for the dialogs, safe in a signal handler (async-signal-safe): every open
// message box, file chooser and folder picker closes as cancelled, and every one asked for
// later returns at once without showing, so that no caller blocked in one holds the exit.
// The desktop thread then runs the handler given to SetDialogsEndedHandler (once it runs, if
// it starts later).
void EndDialogs();
// Lets dialogs show again after EndDialogs (for a process that goes on, such as a test's).
void ResumeDialogs();
// Readable from EndDialogs until ResumeDialogs: the stop for the UI thread's other long waits.
int DialogsEndedFd();
// For what a signal handler may not do itself, such as waking threads that wait on locks.
void SetDialogsEndedHandler(std::function<void()> handler);
bool DesktopRunning();
bool DesktopHasDisplay();

// Runs work on the desktop thread and waits for it (runs it at once on that thread).
// False when the desktop thread does not run.
bool RunOnDesktop(const std::function<void()>& work);

// The native window (X11 id) that owns the dialogs; 0 for none.
void SetDialogOwner(std::uint64_t native_window);

// Blocks the caller until the user closes the box. Safe from any thread. Without a display
// the message goes to standard error.
void ShowMessageBox(const std::string& text, const std::string& caption);

struct DialogFilter {
    std::string description;
    std::vector<std::string> patterns;  // "*.json"
};
// Modal file and folder choosers; the chosen path, or empty on cancel or without a display.
std::string ChooseFile(const std::vector<DialogFilter>& filters);
std::string ChooseFolder(const std::string& title);

// The tray icon and its menu: entries top to bottom, each with a command id.
struct TrayEntry {
    int command;
    std::string label;
};
struct TrayOptions {
    std::string id;
    std::string title;
    std::string icon_path;  // a PNG; a missing file leaves the icon without a picture
    std::vector<TrayEntry> entries;
    std::function<void(int command)> on_command;  // runs on the desktop thread
};
// Shows the tray once its session bus connection is there (at once where it is ready); without
// a tray host the indicator shows an icon of its own.
void ShowTray(TrayOptions options);
void SetTrayLabel(int command, const std::string& label);
// Whether the user can see the tray icon to come back from a hidden window: a StatusNotifier
// host took the indicator, or a system tray took in the indicator's own icon. Any thread.
bool TrayShown();

// Desktop notifications (freedesktop). InitNotifications names the application; false
// when no notification service can be reached.
bool InitNotifications(const std::string& app_name);
struct Notification {
    std::string title;
    std::string body;
    std::string desktop_entry;        // the .desktop id, without ".desktop"
    std::function<void()> on_click;   // runs on the desktop thread; released when the toast ends
};
// Queues the notification; never blocks the caller.
void PostNotification(Notification notification);

}  // namespace platform
