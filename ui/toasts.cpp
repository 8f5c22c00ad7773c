#include "ui/toasts.h"

#include <atomic>
#include <thread>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "ui/ui.h"

namespace {

// The thread that ran setup_toasts with success: the only one whose toasts are shown.
std::atomic<std::thread::id> toast_thread{};

}  // namespace

void setup_toasts() {
    toast_thread = std::thread::id();
    if (!platform::DesktopRunning()) return;
    // The stand-in of the start-menu shortcut: the entry that notifications name as sender.
    const std::filesystem::path executable = platform::ExecutablePath();
    // A copy that no entry may name is said once, by main.
    if (!platform::DesktopEntryRefusal(executable).empty()) return;
    std::string error;
    if (platform::EnsureApplicationEntry(kToastEntryId, kToastAppName, kToastAppId, executable, &error) < 0) {
        Log() << "Notifications are not shown: their application entry is not written: " << error;
        return;
    }
    if (!platform::InitNotifications(kToastAppName)) return;
    toast_thread = std::this_thread::get_id();
}

void show_toast(const std::string& text, const std::string& title, std::function<void()> click) {
    if (toast_thread.load() != std::this_thread::get_id()) return;  // releases click
    platform::Notification n;
    n.title = title;
    n.body = text;
    n.desktop_entry = kToastEntryId;
    // Clicks arrive on the desktop thread; what they do touches the window.
    n.on_click = [click = std::move(click)] {
        if (click) ui.commands.Post(click);
    };
    platform::PostNotification(std::move(n));
}

void reset_toasts() { toast_thread = std::thread::id(); }
