// The desktop thread with a real display: message boxes and file choosers block their
// callers until answered, from any thread, and never hold up the end of the program; a tray
// that no host shows reads GTK's icon search path within its bounds; a tray whose host
// answers before the tray's bus connection arrives still registers with it, made anew at most
// once for that host; the tray counts as seen while a host or a system tray shows it; a GLib
// complaint about a call of ours fails the test.
#include "platform/desktop.h"
#include "platform/image_file.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libnotify/notify.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fake_tray_host.h"
#include "tests/support/wait.h"
// Last: X11's macros (None, Status) would clash with the names above.
#include "tests/support/desktop_fixture.h"
#include "tests/support/fake_system_tray.h"
#include "tests/support/wait.h"

// While armed, every icon search path GTK hands out ends at the end of a page that no one may
// read: code that reads on past the list's end crashes at once, not only when the heap after
// the list happens to hold zeros up to the end of its mapping.
namespace {

struct GuardedList {
    void* mapping;
    std::size_t size;
    bool from_tray;
};

std::atomic<bool> guard_search_paths{false};
std::mutex guarded_mutex;
std::map<gchar**, GuardedList> guarded_lists;
std::atomic<int> guarded_live{0};
std::atomic<int> tray_searches_done{0};

gchar** GuardedCopy(gchar** list, gint count, bool from_tray) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * sizeof(gchar*);
    const std::size_t pages = (bytes + page - 1) / page;
    void* mapping = ::mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return list;
    char* guard = static_cast<char*>(mapping) + pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) {
        ::munmap(mapping, (pages + 1) * page);
        return list;
    }
    auto** copy = reinterpret_cast<gchar**>(guard - bytes);
    std::memcpy(copy, list, bytes);  // the strings move over; the old array alone goes
    g_free(list);
    std::lock_guard lock(guarded_mutex);
    guarded_lists[copy] = {mapping, (pages + 1) * page, from_tray};
    ++guarded_live;
    return copy;
}

bool ReleaseGuarded(gchar** list) {
    if (guarded_live == 0) return false;
    GuardedList guarded{};
    {
        std::lock_guard lock(guarded_mutex);
        auto it = guarded_lists.find(list);
        if (it == guarded_lists.end()) return false;
        guarded = it->second;
        guarded_lists.erase(it);
        --guarded_live;
    }
    for (gchar** s = list; *s; ++s) g_free(*s);
    ::munmap(guarded.mapping, guarded.size);
    if (guarded.from_tray) ++tray_searches_done;
    return true;
}

bool CalledFromTrayLibrary(void* caller) {
    Dl_info info{};
    return ::dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "appindicator");
}

// The tray library or the library that publishes its menu.
bool CalledFromTrayLibraries(void* caller) {
    Dl_info info{};
    return CalledFromTrayLibrary(caller) ||
           (::dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "dbusmenu"));
}

}  // namespace

struct _GtkIconTheme;
extern "C" void gtk_icon_theme_get_search_path(_GtkIconTheme* theme, gchar*** path, gint* n_elements);

extern "C" void gtk_icon_theme_get_search_path(_GtkIconTheme* theme, gchar*** path, gint* n_elements) {
    using Real = void (*)(_GtkIconTheme*, gchar***, gint*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path"));
    gint count = 0;
    real(theme, path, &count);
    if (n_elements) *n_elements = count;
    if (guard_search_paths && path && *path)
        *path = GuardedCopy(*path, count, CalledFromTrayLibrary(__builtin_return_address(0)));
}

extern "C" void g_strfreev(gchar** list) {
    if (list && ReleaseGuarded(list)) return;
    using Real = void (*)(gchar**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_strfreev"));
    real(list);
}

// While armed, the tray library's bus connection reaches it only after its watch of the tray
// host has reported the host, the order that a loaded machine brings about now and then: at
// once after the report, or only once the tray was made anew; or every indicator's connection
// comes a while late, the bus that stays late. All of it but the arming runs on the desktop
// thread, where the library's callbacks run.
namespace {

enum class Hold { kNone, kUntilHostReported, kUntilTrayMadeAgain, kEachLate };
constexpr guint kLateByMs = 1000;
std::atomic<Hold> hold_tray_connection{Hold::kNone};
std::atomic<int> late_tray_connections{0};
std::atomic<int> indicators_made{0};  // each indicator watches for the tray host once
bool tray_host_reported = false;
bool tray_connections_released = false;
int tray_watches = 0;

struct HeldConnection {
    GAsyncReadyCallback callback;
    gpointer data;
    bool for_indicator;  // else for the server of its menu
    GAsyncResult* result = nullptr;
};
std::vector<HeldConnection*> held_connections;

void ArmTrayConnectionHold(Hold mode) {
    tray_host_reported = tray_connections_released = false;
    tray_watches = 0;
    late_tray_connections = indicators_made = 0;
    hold_tray_connection = mode;
}

void DeliverHeldConnections() {
    if (!tray_connections_released) return;
    for (HeldConnection* held : std::exchange(held_connections, {})) {
        {
            testsupport::glib_log_guard::RelayedLibraryCallback relayed;
            held->callback(nullptr, held->result, held->data);
        }
        g_object_unref(held->result);
        if (held->for_indicator) ++late_tray_connections;
        delete held;
    }
}

gboolean DeliverLateConnection(gpointer p) {
    auto* held = static_cast<HeldConnection*>(p);
    {
        testsupport::glib_log_guard::RelayedLibraryCallback relayed;
        held->callback(nullptr, held->result, held->data);
    }
    g_object_unref(held->result);
    ++late_tray_connections;
    delete held;
    return G_SOURCE_REMOVE;
}

void LateConnectionArrived(GObject*, GAsyncResult* result, gpointer p) {
    auto* held = static_cast<HeldConnection*>(p);
    held->result = G_ASYNC_RESULT(g_object_ref(result));
    g_timeout_add(kLateByMs, DeliverLateConnection, held);
}

void ReleaseHeldConnections() {
    tray_connections_released = true;
    DeliverHeldConnections();
}

struct TrayWatch {
    GBusNameAppearedCallback appeared;
    GBusNameVanishedCallback vanished;
    gpointer data;
    GDestroyNotify release;
};

void TrayHostAppeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer p) {
    auto* watch = static_cast<TrayWatch*>(p);
    if (watch->appeared) {
        testsupport::glib_log_guard::RelayedLibraryCallback relayed;
        watch->appeared(bus, name, owner, watch->data);
    }
    if (tray_host_reported) return;
    tray_host_reported = true;
    if (hold_tray_connection == Hold::kUntilHostReported) {
        hold_tray_connection = Hold::kNone;
        ReleaseHeldConnections();
    }
}

void TrayHostVanished(GDBusConnection* bus, const gchar* name, gpointer p) {
    auto* watch = static_cast<TrayWatch*>(p);
    if (watch->vanished) {
        testsupport::glib_log_guard::RelayedLibraryCallback relayed;
        watch->vanished(bus, name, watch->data);
    }
}

void ForgetTrayWatch(gpointer p) {
    auto* watch = static_cast<TrayWatch*>(p);
    if (watch->release) watch->release(watch->data);
    delete watch;
}

void ConnectionArrived(GObject*, GAsyncResult* result, gpointer p) {
    auto* held = static_cast<HeldConnection*>(p);
    held->result = G_ASYNC_RESULT(g_object_ref(result));
    held_connections.push_back(held);
    DeliverHeldConnections();
}

}  // namespace

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                                  gpointer data, GDestroyNotify release) {
    using Real = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                           GBusNameVanishedCallback, gpointer, GDestroyNotify);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_bus_watch_name"));
    if (CalledFromTrayLibrary(__builtin_return_address(0))) ++indicators_made;
    if (hold_tray_connection == Hold::kNone || hold_tray_connection == Hold::kEachLate ||
        !CalledFromTrayLibrary(__builtin_return_address(0)))
        return real(type, name, flags, appeared, vanished, data, release);
    if (++tray_watches > 1) {  // the tray made anew: the first one's connection follows
        hold_tray_connection = Hold::kNone;
        g_idle_add(
            [](gpointer) -> gboolean {
                ReleaseHeldConnections();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        return real(type, name, flags, appeared, vanished, data, release);
    }
    return real(type, name, flags, TrayHostAppeared, TrayHostVanished, new TrayWatch{appeared, vanished, data, release},
                ForgetTrayWatch);
}

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_bus_get"));
    if (hold_tray_connection == Hold::kEachLate && CalledFromTrayLibrary(__builtin_return_address(0)))
        return real(type, cancellable, LateConnectionArrived, new HeldConnection{callback, data, true});
    // Only the tray's callers, on the desktop thread, look at its state.
    if (hold_tray_connection == Hold::kNone || !CalledFromTrayLibraries(__builtin_return_address(0)) ||
        tray_host_reported)
        return real(type, cancellable, callback, data);
    const bool for_indicator = CalledFromTrayLibrary(__builtin_return_address(0));
    real(type, cancellable, ConnectionArrived, new HeldConnection{callback, data, for_indicator});
}

namespace {

using namespace std::chrono_literals;

using Desktop = testsupport::DesktopFixture;

TEST_F(Desktop, MessageBoxBlocksItsCallerUntilClosed) {
    std::atomic<bool> returned{false};
    std::thread job([&] {
        platform::ShowMessageBox("Vantorell Orlune Utility is already running.", "Error");
        returned = true;
    });
    Window box = WaitForMapped("Error");
    ASSERT_NE(box, 0u);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned);
    x->RequestClose(box);
    job.join();
    EXPECT_TRUE(returned);
}

TEST_F(Desktop, StoppingReleasesOpenDialogsAndLaterCalls) {
    std::atomic<int> returned{0};
    std::thread box([&] {
        platform::ShowMessageBox("The utility needs administrator priviledges.", "Error");
        ++returned;
    });
    EXPECT_NE(WaitForMapped("Error"), 0u);
    std::string chosen = "unset";
    std::thread chooser([&] {
        chosen = platform::ChooseFile({{"JSON files", {"*.json"}}});
        ++returned;
    });
    EXPECT_NE(WaitForMapped("Open"), 0u);
    EXPECT_EQ(returned, 0);
    platform::StopDesktop();
    box.join();
    chooser.join();
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(chosen, "");
    EXPECT_FALSE(platform::RunOnDesktop([] {}));
}

// The program's stop (its signal handler calls EndDialogs) with the desktop thread going on:
// boxes and pickers open then close as cancelled, one asked for before its turn on the desktop
// thread came (the stop landing while it is on its way) and any asked for later return at once
// without showing, and the desktop thread runs the wakes a signal handler may not.
TEST_F(Desktop, EndedDialogsCloseAndNoneAskedForLaterShows) {
    std::atomic<int> wakes{0};
    std::atomic<bool> woken_on_desktop{true};
    std::thread::id desktop_thread;
    ASSERT_TRUE(platform::RunOnDesktop([&] { desktop_thread = std::this_thread::get_id(); }));
    platform::SetDialogsEndedHandler([&] {
        if (std::this_thread::get_id() != desktop_thread) woken_on_desktop = false;
        ++wakes;
    });
    struct Resume {
        ~Resume() {
            platform::SetDialogsEndedHandler(nullptr);
            platform::ResumeDialogs();
        }
    } resume;
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    std::string folder = "unset", file = "unset";
    // Every caller is back within the bound, or the desktop's end frees them for the join.
    const auto all_return = [&](int count) {
        const bool back = testsupport::WaitFor([&] { return returned == count; });
        if (!back) platform::StopDesktop();
        for (std::thread& t : callers) t.join();
        callers.clear();
        return back;
    };

    // Open when the stop comes.
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        ++returned;
    });
    ASSERT_NE(WaitForMapped("Error"), 0u);
    callers.emplace_back([&] {
        folder = platform::ChooseFolder("Select the SteamVR folder");
        ++returned;
    });
    ASSERT_NE(WaitForMapped("Select the SteamVR folder"), 0u);
    // The stop for the UI thread's other waits stays readable once the desktop thread has
    // handled it, until dialogs resume.
    const auto stop_readable = [] {
        pollfd stop{platform::DialogsEndedFd(), POLLIN, 0};
        return ::poll(&stop, 1, 0) == 1;
    };
    EXPECT_FALSE(stop_readable());
    platform::EndDialogs();
    EXPECT_TRUE(all_return(2));
    EXPECT_EQ(folder, "");
    EXPECT_TRUE(testsupport::WaitFor([&] { return wakes == 1; }));
    EXPECT_TRUE(stop_readable());

    // On their way while the stop comes: asked for while the desktop thread is busy, their turn
    // comes after it.
    std::promise<void> busy, release;
    std::thread busy_job([&] {
        platform::RunOnDesktop([&] {
            busy.set_value();
            release.get_future().wait();
        });
    });
    busy.get_future().wait();
    platform::ResumeDialogs();
    EXPECT_FALSE(stop_readable());
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        ++returned;
    });
    callers.emplace_back([&] {
        file = platform::ChooseFile({{"JSON files", {"*.json"}}});
        ++returned;
    });
    platform::EndDialogs();
    release.set_value();
    busy_job.join();
    EXPECT_TRUE(all_return(4));
    EXPECT_EQ(file, "");

    // Asked for after the stop, from another thread and from the desktop thread itself.
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        folder = platform::ChooseFolder("Select the SteamVR folder");
        ++returned;
    });
    EXPECT_TRUE(platform::RunOnDesktop([&] { platform::ShowMessageBox("Failed to read Orlune settings file.", "Error"); }));
    EXPECT_TRUE(all_return(5));
    EXPECT_TRUE(x->FindAll("Error").empty());
    EXPECT_TRUE(x->FindAll("Select the SteamVR folder").empty());
    EXPECT_TRUE(x->FindAll("Open").empty());
    EXPECT_TRUE(testsupport::WaitFor([&] { return wakes == 2; }));
    EXPECT_TRUE(woken_on_desktop);

    // A stop that came while no desktop thread ran is seen once one runs.
    platform::StopDesktop();
    platform::ResumeDialogs();
    platform::EndDialogs();
    platform::StartDesktop();
    EXPECT_TRUE(testsupport::WaitFor([&] { return wakes == 3; }));

    // Resumed, a box shows again and waits for its answer.
    platform::ResumeDialogs();
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        ++returned;
    });
    const Window box = WaitForMapped("Error");
    ASSERT_NE(box, 0u);
    EXPECT_EQ(returned, 5);
    x->RequestClose(box);
    EXPECT_TRUE(all_return(6));
}

TEST_F(Desktop, WorkRunsOnTheDesktopThreadInOrder) {
    std::thread::id desktop_thread;
    std::vector<int> order;
    EXPECT_TRUE(platform::RunOnDesktop([&] { desktop_thread = std::this_thread::get_id(); }));
    EXPECT_NE(desktop_thread, std::this_thread::get_id());
    // Nested calls from the desktop thread run at once instead of waiting for themselves.
    EXPECT_TRUE(platform::RunOnDesktop([&] {
        order.push_back(1);
        platform::RunOnDesktop([&] { order.push_back(2); });
        order.push_back(3);
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Where no tray host listens (here there is no session bus at all), the tray shows a status
// icon of its own, which looks for the icon folder in GTK's icon search path.
TEST_F(Desktop, TheTrayWithoutAHostLooksOnlyWithinGtksIconSearchPath) {
    guard_search_paths = true;
    platform::ShowTray({"OrluneHIDTrayTest",
                        "Tray test",
                        std::string(ORLUNE_ASSET_DIR) + "/images/icon.png",
                        {{1, "Exit..."}},
                        [](int) {}});
    EXPECT_TRUE(testsupport::WaitFor([] { return tray_searches_done > 0; }));
    guard_search_paths = false;
    // That icon is not seen either: no system tray here takes it in.
    EXPECT_TRUE(platform::RunOnDesktop([] {}));
    EXPECT_FALSE(platform::TrayShown());
}

// A system tray of the older kind (XEmbed) takes in the indicator's own icon where no
// StatusNotifier host is (here no session bus at all): the tray can then be seen.
TEST_F(Desktop, TheTraysOwnIconIsSeenOnceASystemTrayTakesItIn) {
    testsupport::FakeSystemTray tray(session->display());
    ASSERT_TRUE(tray.owns_selection());
    platform::ShowTray({"OrluneHIDTrayTest",
                        "Tray test",
                        std::string(ORLUNE_ASSET_DIR) + "/images/icon.png",
                        {{1, "Exit..."}},
                        [](int) {}});
    EXPECT_TRUE(testsupport::WaitFor([&] { return tray.docked() == 1; }));
    EXPECT_TRUE(testsupport::WaitFor([] { return platform::TrayShown(); }));
    platform::StopDesktop();  // the icon goes before the tray that holds it
    EXPECT_FALSE(platform::TrayShown());
}

// A GLib complaint about a call of ours fails the test that made it (the test support's log
// guard); the desktop libraries' complaints about their own calls do not (the trays above
// without a bus, and with a host that answers first).
GObject* planted_object = nullptr;
GTypeInstance cleared_object{};  // what an object's memory may hold once it is gone
void PlantedCallback() {}
const std::pair<const char*, void (*)()> kPlantedFaults[] = {
    {"a reference dropped once too often", [] { g_object_unref(&cleared_object); }},
    {"a property the object lacks", [] { g_object_set(planted_object, "enabled", FALSE, nullptr); }},
    {"a misspelt signal", [] { g_signal_connect(planted_object, "canceled", G_CALLBACK(PlantedCallback), nullptr); }},
    // Raised inside the tray's, the notifications' and the menus' libraries, not GLib's own.
    {"a tray indicator that is not one", [] { app_indicator_get_label(nullptr); }},
    {"a notification that is not one", [] { notify_notification_update(nullptr, "summary", nullptr, nullptr); }},
    {"a menu item that is not one", [] { dbusmenu_menuitem_property_set(nullptr, "label", "Exit..."); }},
};

TEST_F(Desktop, AGlibComplaintAboutACallOfOursFailsTheTest) {
    planted_object = G_OBJECT(g_cancellable_new());
    for (const auto& [what, plant] : kPlantedFaults) {
        SCOPED_TRACE(what);
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(platform::RunOnDesktop(plant), "from a GLib call of ours");
    }
    g_clear_object(&planted_object);
}

// A tray on the session bus, with the tray library's connections as the test arms them.
class TrayOnTheBus : public Desktop {
  protected:
    TrayOnTheBus() { on_session_bus = true; }
    void TearDown() override {
        hold_tray_connection = Hold::kNone;
        Desktop::TearDown();
    }
    static void ShowTestTray(std::function<void(int)> on_command = [](int) {}) {
        platform::ShowTray({"OrluneHIDTrayTest",
                            "Tray test",
                            std::string(ORLUNE_ASSET_DIR) + "/images/icon.png",
                            {{7, "Exit..."}},
                            std::move(on_command)});
    }
};

class TrayHostFirst : public TrayOnTheBus, public testing::WithParamInterface<Hold> {};

// A tray host that is there as the program starts, as at a login, may answer the tray
// library before the library's own bus connection arrives (forced here: the connection comes
// late, right after the host's report or only once the tray was made anew). The tray is made
// anew once for that host, registers once, and its menu works.
TEST_P(TrayHostFirst, TheTrayRegistersOnceAndItsMenuWorks) {
    testsupport::FakeTrayHost host(session->bus_address());
    ASSERT_TRUE(host.owns_name());
    std::atomic<int> clicked{0};
    ArmTrayConnectionHold(GetParam());
    ShowTestTray([&](int command) { clicked = command; });
    ASSERT_TRUE(host.WaitForItem(30s));
    EXPECT_TRUE(testsupport::WaitFor([] { return late_tray_connections == 1; }))
        << "the order that failed did not come about";
    using Entries = std::vector<std::pair<int, std::string>>;
    Entries entries;
    EXPECT_TRUE(testsupport::WaitFor([&] { return (entries = host.Entries()).size() == 1; }));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, "Exit...");
    ASSERT_TRUE(host.Click(entries[0].first));
    EXPECT_TRUE(testsupport::WaitFor([&] { return clicked == 7; }));
    EXPECT_EQ(host.Registrations(), 1);
    EXPECT_TRUE(testsupport::WaitFor([] { return platform::TrayShown(); }));
    EXPECT_TRUE(platform::RunOnDesktop([] {}));
    EXPECT_EQ(indicators_made, 2);
}

// The tray can be seen while a host shows it: a host that goes takes it away, and one that comes
// takes the same indicator back, which registers with it by itself.

TEST_F(TrayOnTheBus, IsSeenWhileAHostShowsIt) {
    ArmTrayConnectionHold(Hold::kNone);
    ShowTestTray();
    EXPECT_TRUE(platform::RunOnDesktop([] {}));
    EXPECT_FALSE(platform::TrayShown());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            testsupport::FakeTrayHost host(session->bus_address());
            ASSERT_TRUE(host.owns_name());
            ASSERT_TRUE(host.WaitForItem(30s));
            EXPECT_TRUE(testsupport::WaitFor([] { return platform::TrayShown(); }));
            EXPECT_EQ(host.Registrations(), 1);
        }
        EXPECT_TRUE(testsupport::WaitFor([] { return !platform::TrayShown(); }));
    }
    EXPECT_EQ(indicators_made, 1);
}

// With every indicator's connection late, each one misses the host that is there: the tray is
// made anew once for that host and no more (it stays unseen, and a window close ends the program),
// never over and over while the bus stays late.
TEST_F(TrayOnTheBus, IsMadeAnewAtMostOnceForAHostWhateverTheBus) {
    testsupport::FakeTrayHost host(session->bus_address());
    ASSERT_TRUE(host.owns_name());
    ArmTrayConnectionHold(Hold::kEachLate);
    ShowTestTray();
    EXPECT_TRUE(testsupport::WaitFor([] { return late_tray_connections == 2; }));
    EXPECT_TRUE(platform::RunOnDesktop([] {}));
    EXPECT_EQ(indicators_made, 2);
    EXPECT_LE(host.Registrations(), 1);
    EXPECT_EQ(platform::TrayShown(), host.Registrations() == 1);
}

INSTANTIATE_TEST_SUITE_P(Desktop, TrayHostFirst,
                         testing::Values(Hold::kUntilHostReported, Hold::kUntilTrayMadeAgain),
                         [](const testing::TestParamInfo<Hold>& info) {
                             return info.param == Hold::kUntilHostReported ? std::string("ConnectionRightAfter")
                                                                           : std::string("ConnectionAfterTheTrayIsMadeAgain");
                         });

TEST(RgbaImage, ReadsTheIconAndRefusesWhatIsNoPicture) {
    platform::RgbaImage icon;
    ASSERT_TRUE(platform::LoadRgbaImage(std::string(ORLUNE_ASSET_DIR) + "/images/icon.png", icon));
    ASSERT_EQ(icon.width, 64);
    ASSERT_EQ(icon.height, 64);
    ASSERT_EQ(icon.pixels.size(), 64u * 64u * 4u);
    auto pixel = [&](int x, int y) { return std::vector<int>(icon.pixels.begin() + (y * 64 + x) * 4,
                                                             icon.pixels.begin() + (y * 64 + x) * 4 + 4); };
    EXPECT_EQ(pixel(32, 32), (std::vector<int>{102, 55, 230, 255}));  // the purple middle
    EXPECT_EQ(pixel(0, 0)[3], 0);                                      // a transparent corner

    testsupport::TempDir dir;
    testsupport::WriteText(dir.path() / "text.png", "not a picture");
    EXPECT_FALSE(platform::LoadRgbaImage(dir.file("text.png"), icon));
    EXPECT_FALSE(platform::LoadRgbaImage(dir.file("missing.png"), icon));
}

}  // namespace
