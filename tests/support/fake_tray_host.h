#pragma once
// A tray host on a test bus: the StatusNotifierWatcher that tray items register with, and a
// client of an item's menu (com.canonical.dbusmenu) that reads its entries and clicks them.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class FakeTrayHost {
public:
    explicit FakeTrayHost(const std::string& bus_address) {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this, bus_address] { Run(bus_address); });
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return started_; });
    }
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;
    ~FakeTrayHost() {
        g_main_context_invoke(
            context_,
            [](gpointer p) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(p));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    bool owns_name() {
        std::lock_guard lock(mutex_);
        return name_owned_;
    }

    // Waits for an item to register; its bus name and the object path of its menu.
    bool WaitForItem(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return !item_service_.empty(); })) return false;
        std::string service = item_service_, path = item_path_;
        lock.unlock();
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        menu_path_ = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        menu_service_ = service;
        return true;
    }

    // The menu's entries, top to bottom: (dbusmenu id, label).
    std::vector<std::pair<int, std::string>> Entries() {
        std::vector<std::pair<int, std::string>> entries;
        const gchar* no_properties[] = {nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, menu_service_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        if (!reply) return entries;
        guint32 revision = 0;
        GVariant* layout = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            props = g_variant_get_child_value(child, 1);
            const gchar* label = "";
            g_variant_lookup(props, "label", "&s", &label);
            entries.emplace_back(id, label);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return entries;
    }

    bool Click(int id) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, menu_service_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    static constexpr const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";

    static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeTrayHost*>(data);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            std::lock_guard lock(self->mutex_);
            // Items name either their object path (the sender is the service) or a bus name.
            if (item[0] == '/') {
                self->item_service_ = sender;
                self->item_path_ = item;
            } else {
                self->item_service_ = item;
                self->item_path_ = "/StatusNotifierItem";
            }
            self->cv_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError**, gpointer) {
        const std::string name = property;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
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
            static const GDBusInterfaceVTable vtable{OnCall, OnGet, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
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
    std::string item_service_, item_path_, menu_service_, menu_path_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

}  // namespace testsupport
