/*
 * Registers the Notifications interface on the given test bus at construction and unregisters it
 * in the destructor, so clients must be started only after the object exists. OnCall records each
 * Notify as a NotifyCall in calls_ and each CloseNotification id in closed_. Both are guarded by
 * the base class's mutex_, and each Notify signals cv_ so that WaitForCall can block until the
 * call it wants arrives. Signals from the test go through Emit, which hands the emission to the
 * base's Invoke.
 */
#pragma once
// org.freedesktop.Notifications on a test bus: records Notify calls and emits the signals a
// real server sends when the user clicks or closes a notification.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/session.h"
#include "tests/support/test_bus_service.h"

namespace testsupport {

// Why this test program's toasts are not shown where it lies, or empty: they name an application
// entry, which names the program, and no entry names a copy that others could change or put at
// its path (one below /tmp, for a clone there).
inline std::string NoToastsHere() { return platform::DesktopEntryRefusal(platform::ExecutablePath()); }

// One recorded Notify: id is the value this server returned, counted from 1 in order of arrival.
// The replaces-id and icon arguments are read but not kept.
struct NotifyCall {
    std::uint32_t id = 0;
    std::string app_name, summary, body, desktop_entry;
    std::vector<std::string> actions;
    std::int32_t timeout = 0;
};

class FakeNotificationServer : public TestBusService {
public:
    explicit FakeNotificationServer(const std::string& bus_address) {
        Start(bus_address, kXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
    }
    ~FakeNotificationServer() override { Stop(); }

    // index counts from 0, so index 1 waits for the second Notify, whose id is 2. Returns a copy
    // once calls_ holds more than index entries, or nullopt when the timeout passes first.
    std::optional<NotifyCall> WaitForCall(size_t index, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return calls_.size() > index; })) return std::nullopt;
        return calls_[index];
    }
    // The ids sent to CloseNotification, in the order received with duplicates kept, copied under
    // the lock.
    std::vector<std::uint32_t> closed_by_client() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void EmitActionInvoked(std::uint32_t id, const std::string& key) {
        Emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
    }
    void EmitClosed(std::uint32_t id, std::uint32_t reason) {
        Emit("NotificationClosed", g_variant_new("(uu)", id, reason));
    }

private:
    static constexpr const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";

    // g_variant_ref_sink takes ownership of the floating variant so it stays alive until the
    // lambda runs; the lambda drops that reference after emitting. A null destination broadcasts
    // the signal to every listener on the bus.
    void Emit(const char* signal, GVariant* args) {
        g_variant_ref_sink(args);
        Invoke([this, signal, args] {
            g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", signal, args, nullptr);
            g_variant_unref(args);
        });
    }

    void OnCall(const gchar*, const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) override {
        const std::string name = method;
        if (name == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
            // The &s strings are borrowed from params without copying. "as" yields a new iterator
            // and "@a{sv}" a new reference, which is why both are released below.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            NotifyCall call;
            call.app_name = app;
            call.summary = summary;
            call.body = body;
            call.timeout = timeout;
            const gchar* action;
            while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
            g_variant_iter_free(actions);
            const gchar* entry = nullptr;
            // Without a desktop-entry hint, desktop_entry stays empty.
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
            g_variant_unref(hints);
            std::lock_guard lock(mutex_);
            // The id is taken under the lock from the count so far, which keeps ids as index plus
            // one (1, 2, 3...). notify_all then wakes every waiting WaitForCall.
            call.id = static_cast<std::uint32_t>(calls_.size() + 1);
            calls_.push_back(call);
            cv_.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
        } else if (name == "CloseNotification") {
            guint32 id;
            g_variant_get(params, "(u)", &id);
            {
                std::lock_guard lock(mutex_);
                closed_.push_back(id);
            }
            // A null value sends an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else {
            // Every other method name, GetServerInformation among them, gets this four-string
            // reply.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        }
    }

    std::vector<NotifyCall> calls_;
    std::vector<std::uint32_t> closed_;
};

}  // namespace testsupport
