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
    GCancellable* bus_wait = nullptr;  // the session bus asked for by the tray
    GDBusConnection* bus = nullptr;
    guint host_watch = 0;      // the tray host's name (the StatusNotifier watcher)
    guint host_answer = 0;     // the bound for the indicator to reach a host that appeared
    bool remade_for_host = false;
    GtkStatusIcon* fallback_icon = nullptr;
    std::atomic<bool> tray_connected{false};
    std::atomic<bool> fallback_embedded{false};
    std::vector<TrayEntry> tray_entries;    // with their labels as they are now
    std::map<int, GtkWidget*> menu_items;  // in the indicator's menu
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

void EndTray();

void DesktopMain() {
    desktop.thread_id = std::this_thread::get_id();
    desktop.has_display = InitGtkWithoutGl();
    desktop.loop = g_main_loop_new(nullptr, FALSE);
    // Readable already when the dialogs ended before this thread started.
    const guint ended_source = g_unix_fd_add(dialogs_ended_fd, G_IO_IN, DialogsEnded, nullptr);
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
    EndTray();
    // Let GTK finish what the destroys queued.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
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

// The indicator's own icon where no StatusNotifier host is: an XEmbed status icon, which shows
// only where a system tray takes it in. The subclass follows that icon, so that the program knows
// whether its tray can be seen.
struct OrluneIndicator {
    AppIndicator parent;
};
struct OrluneIndicatorClass {
    AppIndicatorClass parent_class;
};

GtkStatusIcon* (*indicator_fallback)(AppIndicator*) = nullptr;
void (*indicator_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

void FallbackEmbeddedChanged(GObject* icon, GParamSpec*, gpointer) {
    if (icon != G_OBJECT(desktop.fallback_icon)) return;
    gboolean embedded = FALSE;
    g_object_get(icon, "embedded", &embedded, nullptr);
    desktop.fallback_embedded = embedded != FALSE;
}

GtkStatusIcon* Fallback(AppIndicator* indicator) {
    GtkStatusIcon* icon = indicator_fallback(indicator);
    if (icon && indicator == desktop.indicator) {
        desktop.fallback_icon = icon;
        g_signal_connect(icon, "notify::embedded", G_CALLBACK(FallbackEmbeddedChanged), nullptr);
        FallbackEmbeddedChanged(G_OBJECT(icon), nullptr, nullptr);
    }
    return icon;
}

void Unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (icon && icon == desktop.fallback_icon) {
        g_signal_handlers_disconnect_by_func(icon, reinterpret_cast<gpointer>(FallbackEmbeddedChanged), nullptr);
        desktop.fallback_icon = nullptr;
        desktop.fallback_embedded = false;
    }
    indicator_unfallback(indicator, icon);
}

void OrluneIndicatorClassInit(gpointer klass, gpointer) {
    auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
    indicator_fallback = indicator_class->fallback;
    indicator_unfallback = indicator_class->unfallback;
    indicator_class->fallback = Fallback;
    indicator_class->unfallback = Unfallback;
}

GType OrluneIndicatorType() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "OrluneIndicator", sizeof(OrluneIndicatorClass), OrluneIndicatorClassInit,
        sizeof(OrluneIndicator), nullptr, GTypeFlags{});
    return type;
}

void ConnectionChanged(AppIndicator* indicator, gboolean, gpointer) {
    if (indicator != desktop.indicator) return;
    gboolean connected = FALSE;
    g_object_get(indicator, "connected", &connected, nullptr);
    desktop.tray_connected = connected != FALSE;
    if (connected && desktop.host_answer) {
        g_source_remove(desktop.host_answer);
        desktop.host_answer = 0;
    }
}

bool IndicatorConnected() {
    gboolean connected = FALSE;
    if (desktop.indicator) g_object_get(desktop.indicator, "connected", &connected, nullptr);
    return connected != FALSE;
}

// Each indicator gets a menu of its own: the library that publishes a menu keeps its own records
// on the menu's widgets, which an indicator taken apart would leave to the next one.
GtkWidget* MakeMenu() {
    GtkWidget* menu = gtk_menu_new();
    desktop.menu_items.clear();
    for (const TrayEntry& entry : desktop.tray_entries) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(MenuActivated), GINT_TO_POINTER(entry.command));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
        desktop.menu_items[entry.command] = item;
    }
    return menu;
}

AppIndicator* MakeIndicator() {
    auto* indicator = static_cast<AppIndicator*>(g_object_new(OrluneIndicatorType(), "id", desktop.tray_id.c_str(),
                                                              "category", "ApplicationStatus", "icon-name",
                                                              desktop.tray_icon.c_str(), nullptr));
    AddToIconSearchPath(desktop.tray_folder);
    app_indicator_set_icon_theme_path(indicator, desktop.tray_folder.c_str());
    app_indicator_set_title(indicator, desktop.tray_title.c_str());
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(ConnectionChanged), nullptr);
    app_indicator_set_menu(indicator, GTK_MENU(MakeMenu()));  // the indicator owns it
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return indicator;
}

// Taken apart, an indicator frees its item's object paths, its watch and its connection, and lets
// go of the menu, so it can never register. It is left to the references it may still hold for
// answers it waits for: its finalization after being taken apart would release some of its parts
// a second time.
void TakeApart(AppIndicator* indicator) {
    g_signal_handlers_disconnect_by_func(indicator, reinterpret_cast<gpointer>(ConnectionChanged), nullptr);
    g_object_run_dispose(G_OBJECT(indicator));
}

// The indicator watches for the tray host and asks for its bus connection at once, and registers
// only from its host watch's report. Where the report comes first (the connection late), it
// never registers with that host. The connection is therefore ready before an indicator is made,
// which leaves it only a hand-over away; and where a host that appeared still has no answer from
// the indicator after this long, the indicator is made anew, once for that appearance of the host.
// One that was merely slow has not registered either (it registers only once connected), so the
// host sees one registration whichever it was.
constexpr guint kHostAnswerMs = 2000;

gboolean HostNotAnswered(gpointer) {
    desktop.host_answer = 0;
    if (!desktop.indicator || desktop.remade_for_host || IndicatorConnected()) return G_SOURCE_REMOVE;
    desktop.remade_for_host = true;
    TakeApart(desktop.indicator);
    desktop.tray_connected = false;
    desktop.indicator = MakeIndicator();
    return G_SOURCE_REMOVE;
}

void HostAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    desktop.remade_for_host = false;
    if (desktop.host_answer || IndicatorConnected()) return;
    desktop.host_answer = g_timeout_add(kHostAnswerMs, HostNotAnswered, nullptr);
}

void HostVanished(GDBusConnection*, const gchar*, gpointer) {
    if (desktop.host_answer) g_source_remove(desktop.host_answer);
    desktop.host_answer = 0;
}

void BusReady(GObject*, GAsyncResult* result, gpointer data) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    auto* wait = static_cast<GCancellable*>(data);
    const bool ended = wait != desktop.bus_wait || g_cancellable_is_cancelled(wait);  // the tray ended first
    g_object_unref(wait);
    if (ended) {
        if (bus) g_object_unref(bus);
        return;
    }
    g_clear_object(&desktop.bus_wait);
    desktop.bus = bus;  // null without a session bus: the indicator then shows its own icon
    desktop.indicator = MakeIndicator();
    if (bus)
        desktop.host_watch = g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                            G_BUS_NAME_WATCHER_FLAGS_NONE, HostAppeared,
                                                            HostVanished, nullptr, nullptr);
}

void EndTray() {
    if (desktop.bus_wait) {
        g_cancellable_cancel(desktop.bus_wait);
        g_clear_object(&desktop.bus_wait);
    }
    if (desktop.host_answer) g_source_remove(desktop.host_answer);
    desktop.host_answer = 0;
    if (desktop.host_watch) g_bus_unwatch_name(desktop.host_watch);
    desktop.host_watch = 0;
    if (desktop.indicator) {
        g_signal_handlers_disconnect_by_func(desktop.indicator, reinterpret_cast<gpointer>(ConnectionChanged),
                                             nullptr);
        app_indicator_set_status(desktop.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(desktop.indicator);
        desktop.indicator = nullptr;
    }
    if (desktop.fallback_icon)
        g_signal_handlers_disconnect_by_func(desktop.fallback_icon,
                                             reinterpret_cast<gpointer>(FallbackEmbeddedChanged), nullptr);
    desktop.fallback_icon = nullptr;
    desktop.tray_entries.clear();
    g_clear_object(&desktop.bus);
    desktop.tray_connected = desktop.fallback_embedded = false;
    desktop.menu_items.clear();
    desktop.on_command = nullptr;
}

}  // namespace

void ShowTray(TrayOptions options) {
    RunOnDesktop([&] {
        if (!desktop.has_display || !desktop.tray_entries.empty() || options.entries.empty()) return;
        // The tray host loads the picture itself: it needs a full path.
        std::error_code ec;
        const std::filesystem::path icon = std::filesystem::absolute(options.icon_path, ec);
        desktop.tray_id = options.id;
        desktop.tray_icon = icon.stem().string();
        desktop.tray_folder = icon.parent_path().string();
        desktop.tray_title = options.title;
        desktop.tray_entries = std::move(options.entries);
        desktop.on_command = std::move(options.on_command);
        desktop.bus_wait = g_cancellable_new();
        g_bus_get(G_BUS_TYPE_SESSION, desktop.bus_wait, BusReady, g_object_ref(desktop.bus_wait));
    });
}

bool TrayShown() { return desktop.tray_connected || desktop.fallback_embedded; }

void SetTrayLabel(int command, const std::string& label) {
    Enqueue(Job{[command, label] {
                    for (TrayEntry& entry : desktop.tray_entries)
                        if (entry.command == command) entry.label = label;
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
