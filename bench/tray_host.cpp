// For bench/show_hide_memory and bench/stop_latency: a tray host on the session bus, as a
// desktop panel is, that reads the item's menu again each time the item says that it changed.
// Prints "ready" once it is the bus's StatusNotifierWatcher, and "following the item's menu"
// once an item registered; on SIGUSR1 clicks the menu's "Exit..." and prints "clicked" (or
// "no Exit... entry"); runs until SIGTERM or SIGINT.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tests/support/fake_tray_host.h"

namespace {

class ReadingTrayHost : public testsupport::FakeTrayHost {
public:
    using FakeTrayHost::FakeTrayHost;
    ~ReadingTrayHost() override { Stop(); }

    void FollowMenu() {
        Invoke([this] {
            g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.dbusmenu", nullptr, nullptr,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, MenuChanged, this, nullptr);
        });
    }

private:
    static void MenuChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            gpointer self) {
        static_cast<ReadingTrayHost*>(self)->Entries();
    }
};

}  // namespace

int main() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus) return 1;
    // Taken by sigwait below, before any thread could take them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ReadingTrayHost host(bus);
    if (!host.owns_name()) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    if (host.WaitForItem(std::chrono::seconds(60))) {
        host.FollowMenu();
        std::printf("following the item's menu\n");
        std::fflush(stdout);
    }
    int signal = 0;
    while (sigwait(&stop, &signal) == 0 && signal == SIGUSR1) {
        // A program that ends at once may never answer the click: the entry alone is looked at.
        bool found = false;
        for (const auto& [id, label] : host.Entries()) {
            if (label != "Exit...") continue;
            found = true;
            host.Click(id);
        }
        std::printf(found ? "clicked\n" : "no Exit... entry\n");
        std::fflush(stdout);
    }
    return 0;
}
