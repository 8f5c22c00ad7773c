#include "platform/desktop.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace platform {
namespace {

struct Completion {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool ran = false;
};

struct Job {
    std::function<void()> work;
    std::shared_ptr<Completion> completion;  // null for posted jobs nobody waits for
};

// Everything below is touched on the desktop thread only, except the job queue (mutex)
// and the atomics.
struct Desktop {
    std::mutex jobs_mutex;
    std::deque<Job> jobs;
    bool accepting = false;
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
    std::atomic<bool> running{false};
    std::atomic<bool> has_display{false};
    std::atomic<std::uint64_t> owner{0};

    GMainLoop* loop = nullptr;
    AppIndicator* indicator = nullptr;
    std::string tray_id, tray_icon, tray_folder, tray_title;  // to make the indicator again
    bool remake_queued = false;
    GtkWidget* menu = nullptr;
    std::map<int, GtkWidget*> menu_items;
    std::function<void(int)> on_command;
    std::set<GtkWidget*> open_dialogs;
    std::set<NotifyNotification*> live_notifications;
};

Desktop desktop;
std::mutex lifecycle_mutex;

// EndDialogs may run in a signal handler: it only stores a lock-free flag and writes the
// eventfd, which the desktop thread's loop (a dialog's own nested loop included) watches.
std::atomic<bool> dialogs_ended{false};
static_assert(std::atomic<bool>::is_always_lock_free);
const int dialogs_ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
// The same news for waits elsewhere (DialogsEndedFd): the desktop thread drains the first one
// as it handles it, while this one stays readable until ResumeDialogs.
const int ended_for_others_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

void Drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}
void DrainEndedFd() { Drain(dialogs_ended_fd); }

std::mutex ended_handler_mutex;
std::function<void()> ended_handler;

void Finish(Job& job, bool ran) {
    if (!job.completion) return;
    std::lock_guard lock(job.completion->mutex);
    job.completion->done = true;
    job.completion->ran = ran;
    job.completion->done_cv.notify_all();
}

gboolean DrainJobs(gpointer) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(desktop.jobs_mutex);
            if (desktop.jobs.empty()) return G_SOURCE_REMOVE;
            job = std::move(desktop.jobs.front());
            desktop.jobs.pop_front();
        }
        job.work();
        Finish(job, true);
    }
}

bool Enqueue(Job job) {
    {
        std::lock_guard lock(desktop.jobs_mutex);
        if (!desktop.accepting) return false;
        desktop.jobs.push_back(std::move(job));
    }
    g_idle_add(DrainJobs, nullptr);
    return true;
}

bool OnDesktopThread() { return desktop.thread_id.load() == std::this_thread::get_id(); }

// Dialogs are transient for the main window, so the window manager keeps them above it.
void AttachOwner(GtkWidget* dialog) {
    const std::uint64_t owner = desktop.owner.load();
    GdkDisplay* display = gdk_display_get_default();
    if (owner == 0 || !display || !GDK_IS_X11_DISPLAY(display)) return;
    gtk_widget_realize(dialog);
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(owner));
    if (!foreign) return;
    gdk_window_set_transient_for(gtk_widget_get_window(dialog), foreign);
    g_object_unref(foreign);
}

// A dialog asked for after EndDialogs is never shown. One ended between the check and the run
// is listed open by then: the eventfd's callback answers it from inside the dialog's own loop.
gint RunDialog(GtkWidget* dialog) {
    if (dialogs_ended) return GTK_RESPONSE_CANCEL;
    AttachOwner(dialog);
    desktop.open_dialogs.insert(dialog);
    const gint response = dialogs_ended ? GTK_RESPONSE_CANCEL : gtk_dialog_run(GTK_DIALOG(dialog));
    desktop.open_dialogs.erase(dialog);
    return response;
}

void MenuActivated(GtkMenuItem*, gpointer data) {
    if (desktop.on_command) desktop.on_command(GPOINTER_TO_INT(data));
}

void ReleaseClick(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void NotificationClicked(NotifyNotification*, char*, gpointer data) {
    auto* click = static_cast<std::function<void()>*>(data);
    if (*click) (*click)();
}

void NotificationClosed(NotifyNotification* n, gpointer) {
    if (desktop.live_notifications.erase(n)) g_object_unref(n);
}

void CancelOpenDialogs() {
    for (GtkWidget* dialog : std::set<GtkWidget*>(desktop.open_dialogs))
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

gboolean DialogsEnded(gint, GIOCondition, gpointer) {
    DrainEndedFd();
    if (!dialogs_ended) return G_SOURCE_CONTINUE;  // resumed in the meantime
    CancelOpenDialogs();
    std::function<void()> handler;
    {
        std::lock_guard lock(ended_handler_mutex);
        handler = ended_handler;
    }
    if (handler) handler();
    return G_SOURCE_CONTINUE;
}

// GDK asks GLX about visuals when it opens the display, and that loads the whole GL driver
// (with LLVM, tens of megabytes) into a program whose dialogs and tray menu never draw with
// GL; the window's own GL comes from GLFW. GDK reads GDK_GL only while it starts, so the
// setting is taken away again at once and child processes never inherit it. A user's own
// GDK_GL is left as it is.
bool InitGtkWithoutGl() {
    const bool set_here = std::getenv("GDK_GL") == nullptr && ::setenv("GDK_GL", "disable", 0) == 0;
    const bool has_display = gtk_init_check(nullptr, nullptr);
    if (set_here) ::unsetenv("GDK_GL");
    return has_display;
}

void IndicatorMissedTheHost(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data);

void DesktopMain() {
    desktop.thread_id = std::this_thread::get_id();
    desktop.has_display = InitGtkWithoutGl();
    desktop.loop = g_main_loop_new(nullptr, FALSE);
    // Readable already when the dialogs ended before this thread started.
    const guint ended_source = g_unix_fd_add(dialogs_ended_fd, G_IO_IN, DialogsEnded, nullptr);
    const guint gio_criticals = g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, IndicatorMissedTheHost, nullptr);
    g_main_loop_run(desktop.loop);
    g_source_remove(ended_source);

    // Shutting down: nothing new is accepted; jobs that did not run release their waiters.
    std::deque<Job> left;
    {
        std::lock_guard lock(desktop.jobs_mutex);
        left.swap(desktop.jobs);
    }
    for (Job& job : left) Finish(job, false);
    for (NotifyNotification* n : desktop.live_notifications) {
        notify_notification_close(n, nullptr);
        g_object_unref(n);
    }
    desktop.live_notifications.clear();
    if (notify_is_initted()) notify_uninit();
    if (desktop.indicator) {
        app_indicator_set_status(desktop.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(desktop.indicator);  // holds the only reference to the menu
        desktop.indicator = nullptr;
    }
    desktop.menu = nullptr;
    desktop.menu_items.clear();
    desktop.on_command = nullptr;
    // Let GTK finish what the destroys queued.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_log_remove_handler("GLib-GIO", gio_criticals);
    g_main_loop_unref(desktop.loop);
    desktop.loop = nullptr;
}

}  // namespace

void StartDesktop() {
    std::lock_guard lock(lifecycle_mutex);
    if (desktop.running) return;
    // The program parses and prints numbers in the C locale; GTK would switch to the user's.
    static std::once_flag locale_kept;
    std::call_once(locale_kept, [] { gtk_disable_setlocale(); });
    {
        std::lock_guard jobs_lock(desktop.jobs_mutex);
        desktop.accepting = true;
    }
    desktop.running = true;
    std::promise<void> started;
    auto ready = started.get_future();
    desktop.thread = std::thread([&started] {
        // Signal only once GTK is set up, so callers can ask about the display at once.
        g_idle_add(
            [](gpointer p) -> gboolean {
                static_cast<std::promise<void>*>(p)->set_value();
                return G_SOURCE_REMOVE;
            },
            &started);
        DesktopMain();
    });
    ready.wait();
}

void StopDesktop() {
    std::lock_guard lock(lifecycle_mutex);
    if (!desktop.running) return;
    Job quit{[] {
                 // Modal dialogs run nested loops: end them first so the outer loop can stop.
                 CancelOpenDialogs();
                 g_main_loop_quit(desktop.loop);
             },
             nullptr};
    {
        std::lock_guard jobs_lock(desktop.jobs_mutex);
        desktop.jobs.push_back(std::move(quit));
        desktop.accepting = false;
    }
    g_idle_add(DrainJobs, nullptr);
    desktop.thread.join();
    desktop.thread_id = std::thread::id();
    desktop.running = false;
    desktop.has_display = false;
}

void EndDialogs() {
    const int saved_errno = errno;
    dialogs_ended = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(dialogs_ended_fd, &one, sizeof one);
    written = ::write(ended_for_others_fd, &one, sizeof one);
    errno = saved_errno;
}

void ResumeDialogs() {
    dialogs_ended = false;
    DrainEndedFd();
    Drain(ended_for_others_fd);
}

int DialogsEndedFd() { return ended_for_others_fd; }

void SetDialogsEndedHandler(std::function<void()> handler) {
    std::lock_guard lock(ended_handler_mutex);
    ended_handler = std::move(handler);
}

bool DesktopRunning() { return desktop.running; }
bool DesktopHasDisplay() { return desktop.has_display; }

bool RunOnDesktop(const std::function<void()>& work) {
    if (OnDesktopThread()) {
        work();
        return true;
    }
    auto completion = std::make_shared<Completion>();
    if (!Enqueue(Job{work, completion})) return false;
    std::unique_lock lock(completion->mutex);
    completion->done_cv.wait(lock, [&] { return completion->done; });
    return completion->ran;
}

void SetDialogOwner(std::uint64_t native_window) { desktop.owner = native_window; }

void ShowMessageBox(const std::string& text, const std::string& caption) {
    bool shown = false;
    RunOnDesktop([&] {
        if (!desktop.has_display || dialogs_ended) return;  // the text still goes to standard error
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        RunDialog(dialog);
        gtk_widget_destroy(dialog);
        shown = true;
    });
    if (!shown) std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

namespace {

std::string RunChooser(GtkFileChooserAction action, const char* title, const std::vector<DialogFilter>& filters) {
    std::string chosen;
    RunOnDesktop([&] {
        if (!desktop.has_display) return;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        for (const DialogFilter& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.description.c_str());
            for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        if (RunDialog(dialog) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = name;
                g_free(name);
            }
        }
        gtk_widget_destroy(dialog);
    });
    return chosen;
}

}  // namespace

std::string ChooseFile(const std::vector<DialogFilter>& filters) {
    std::string path = RunChooser(GTK_FILE_CHOOSER_ACTION_OPEN, "Open", filters);
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? path : std::string();
}

std::string ChooseFolder(const std::string& title) { return RunChooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title.c_str(), {}); }

namespace {

// Where no tray host listens, the indicator shows a GTK status icon of its own and, on each of
// its changes, looks for its icon folder in GTK's icon search path. Unless it meets the folder,
// that search reads on past the end of the list for as long as zeros follow, and can run off
// the mapped memory. With the folder in the path beforehand, it always meets it.
void AddToIconSearchPath(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = folder == path[i];
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

AppIndicator* MakeIndicator() {
    AppIndicator* indicator = app_indicator_new(desktop.tray_id.c_str(), desktop.tray_icon.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    AddToIconSearchPath(desktop.tray_folder);
    app_indicator_set_icon_theme_path(indicator, desktop.tray_folder.c_str());
    app_indicator_set_title(indicator, desktop.tray_title.c_str());
    return indicator;
}

// The indicator asks for its bus connection and starts watching for the tray host at once.
// When the host's answer comes first, as it may where the host is already there and the
// machine is busy, the indicator skips its registration for good (it tries only when a host
// appears), and its only trace is GIO's complaint about the missing connection. On that
// complaint, and only then, the indicator is made anew; the one that missed never registered,
// so the item registers once.
gboolean RemakeIndicator(gpointer) {
    desktop.remake_queued = false;
    if (!desktop.indicator) return G_SOURCE_REMOVE;  // the desktop thread is ending
    // The indicator that missed holds a reference to itself for an answer that never comes.
    // Taken apart, it frees its item's object paths and lets go of the menu; it is left to
    // that reference, as its finalization after being taken apart would release some of its
    // parts a second time.
    g_object_ref(desktop.menu);
    g_object_run_dispose(G_OBJECT(desktop.indicator));
    desktop.indicator = MakeIndicator();
    app_indicator_set_menu(desktop.indicator, GTK_MENU(desktop.menu));
    g_object_unref(desktop.menu);
    app_indicator_set_status(desktop.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return G_SOURCE_REMOVE;
}

void IndicatorMissedTheHost(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    g_log_default_handler(domain, level, message, data);
    // Called inside the indicator's handler of the host's appearance, on the desktop thread.
    if (!OnDesktopThread() || !desktop.indicator || desktop.remake_queued || !message ||
        !g_str_has_prefix(message, "g_dbus_proxy_new: ") || !std::strstr(message, "G_IS_DBUS_CONNECTION"))
        return;
    gboolean connected = FALSE;
    g_object_get(desktop.indicator, "connected", &connected, nullptr);
    if (connected) return;
    desktop.remake_queued = true;
    g_idle_add(RemakeIndicator, nullptr);
}

}  // namespace

void ShowTray(TrayOptions options) {
    RunOnDesktop([&] {
        if (!desktop.has_display || desktop.indicator) return;
        // The tray host loads the picture itself: it needs a full path.
        std::error_code ec;
        const std::filesystem::path icon = std::filesystem::absolute(options.icon_path, ec);
        desktop.tray_id = options.id;
        desktop.tray_icon = icon.stem().string();
        desktop.tray_folder = icon.parent_path().string();
        desktop.tray_title = options.title;
        desktop.indicator = MakeIndicator();
        desktop.menu = gtk_menu_new();
        for (const TrayEntry& entry : options.entries) {
            GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
            g_signal_connect(item, "activate", G_CALLBACK(MenuActivated), GINT_TO_POINTER(entry.command));
            gtk_menu_shell_append(GTK_MENU_SHELL(desktop.menu), item);
            gtk_widget_show(item);
            desktop.menu_items[entry.command] = item;
        }
        desktop.on_command = std::move(options.on_command);
        app_indicator_set_menu(desktop.indicator, GTK_MENU(desktop.menu));
        app_indicator_set_status(desktop.indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
}

void SetTrayLabel(int command, const std::string& label) {
    Enqueue(Job{[command, label] {
                    auto it = desktop.menu_items.find(command);
                    if (it != desktop.menu_items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
                },
                nullptr});
}

bool InitNotifications(const std::string& app_name) {
    bool ok = false;
    RunOnDesktop([&] { ok = notify_is_initted() || notify_init(app_name.c_str()); });
    return ok;
}

void PostNotification(Notification notification) {
    auto shared = std::make_shared<Notification>(std::move(notification));
    Enqueue(Job{[shared] {
                    if (!notify_is_initted()) return;
                    NotifyNotification* n =
                        notify_notification_new(shared->title.c_str(), shared->body.c_str(), nullptr);
                    if (!shared->desktop_entry.empty())
                        notify_notification_set_hint(n, "desktop-entry",
                                                     g_variant_new_string(shared->desktop_entry.c_str()));
                    notify_notification_set_timeout(n, 25000);  // a "long" toast
                    notify_notification_add_action(n, "default", "Open", NotificationClicked,
                                                   new std::function<void()>(std::move(shared->on_click)),
                                                   ReleaseClick);
                    g_signal_connect(n, "closed", G_CALLBACK(NotificationClosed), nullptr);
                    if (notify_notification_show(n, nullptr)) {
                        desktop.live_notifications.insert(n);
                    } else {
                        g_object_unref(n);  // releases the click action
                    }
                },
                nullptr});
}

}  // namespace platform
