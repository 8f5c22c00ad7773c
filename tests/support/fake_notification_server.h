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

namespace testsupport {

struct NotifyCall {
    std::uint32_t id = 0;
    std::string app_name, summary, body, desktop_entry;
    std::vector<std::string> actions;
    std::int32_t timeout = 0;
};

class FakeNotificationServer {
public:
    explicit FakeNotificationServer(const std::string& bus_address) {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this, bus_address] { Run(bus_address); });
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return started_; });
    }
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;
    ~FakeNotificationServer() {
        Invoke([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }

    bool owns_name() {
        std::lock_guard lock(mutex_);
        return name_owned_;
    }

    std::optional<NotifyCall> WaitForCall(size_t index, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return calls_.size() > index; })) return std::nullopt;
        return calls_[index];
    }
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

    template <class F>
    void Invoke(F f) {
        auto* copy = new F(std::move(f));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<F*>(p))();
                return G_SOURCE_REMOVE;
            },
            copy, [](gpointer p) { delete static_cast<F*>(p); });
    }

    void Emit(const char* signal, GVariant* args) {
        g_variant_ref_sink(args);
        Invoke([this, signal, args] {
            g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", signal, args, nullptr);
            g_variant_unref(args);
        });
    }

    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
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
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
            g_variant_unref(hints);
            std::lock_guard lock(self->mutex_);
            call.id = static_cast<std::uint32_t>(self->calls_.size() + 1);
            self->calls_.push_back(call);
            self->cv_.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
        } else if (name == "CloseNotification") {
            guint32 id;
            g_variant_get(params, "(u)", &id);
            {
                std::lock_guard lock(self->mutex_);
                self->closed_.push_back(id);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        }
    }

    void Run(const std::string& address) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
                std::lock_guard lock(mutex_);
                name_owned_ = result == 1;
            }
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
            cv_.notify_all();
        }
        g_main_loop_run(loop_);
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
    bool name_owned_ = false;
    std::vector<NotifyCall> calls_;
    std::vector<std::uint32_t> closed_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

}  // namespace testsupport
