/*
 * Serves a watcher object on the given bus through TestBusService, whose OnCall and OnGet
 * overrides answer the watcher's methods and properties. OnCall records each item registration
 * under mutex_ and wakes WaitForItem, which then reads the item's Menu property to learn the
 * menu's object path. Entries and Click call that menu's GetLayout and Event methods with the
 * stored service and path, so they rely on an earlier successful WaitForItem. Every outgoing call
 * is synchronous with a five-second timeout.
 */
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

#include "tests/support/test_bus_service.h"

namespace testsupport {

class FakeTrayHost : public TestBusService {
public:
    explicit FakeTrayHost(const std::string& bus_address) {
        Start(bus_address, kXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
    }
    // Stop runs in this derived destructor, whose body finishes before item_service_ and the other
    // members here are destroyed.
    ~FakeTrayHost() override { Stop(); }

    // Waits for an item to register; its bus name and the object path of its menu.
    bool WaitForItem(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // Returns false when nothing registers within the timeout. An item that registered before
        // the call counts at once, because the predicate checks the stored name.
        if (!cv_.wait_for(lock, timeout, [this] { return !item_service_.empty(); })) return false;
        // Copies are taken under the lock so that the blocking call below runs unlocked and does
        // not hold up OnCall.
        std::string service = item_service_, path = item_path_;
        lock.unlock();
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // A failed or timed-out Get returns false and leaves the menu service and path as they
        // were.
        if (!reply) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // Menu is an object path, and g_variant_get_string accepts object-path variants too. The
        // string is copied into menu_path_ before the variant is released.
        menu_path_ = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        menu_service_ = service;
        return true;
    }

    // How many times an item registered: a real host shows an item once per registration.
    int Registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

    // The menu's entries, top to bottom: (dbusmenu id, label).
    std::vector<std::pair<int, std::string>> Entries() {
        std::vector<std::pair<int, std::string>> entries;
        // An empty property list asks for every property of each entry.
        const gchar* no_properties[] = {nullptr};
        // Starts at the root item, id 0, with depth -1 for the whole tree. Only the root's direct
        // children are read below.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, menu_service_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        // With no reply, the list is empty.
        if (!reply) return entries;
        guint32 revision = 0;
        GVariant* layout = nullptr;
        // The layout is a triple of id, properties and children, and each child is a variant
        // wrapping another such triple, hence the unboxing below.
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            props = g_variant_get_child_value(child, 1);
            // An entry without a label gets an empty string. The label points into props and is
            // copied into entries before props is released.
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

    // Sends a clicked event for the id, with int32 0 as data and a timestamp of 0. True means only
    // that the menu replied, not that the entry exists or acted.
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

    // Answers every method with an empty reply, so RegisterStatusNotifierHost is accepted but not
    // recorded.
    void OnCall(const gchar* sender, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation) override {
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            std::lock_guard lock(mutex_);
            ++registrations_;
            // Items name either their object path (the sender is the service) or a bus name.
            if (item[0] == '/') {
                item_service_ = sender;
                item_path_ = item;
            } else {
                item_service_ = item;
                item_path_ = "/StatusNotifierItem";
            }
            cv_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The host always reports itself registered with protocol version 0. Every other property,
    // RegisteredStatusNotifierItems included, is an empty string list, so registered items are
    // never listed.
    GVariant* OnGet(const gchar* property) override {
        const std::string name = property;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    // menu_service_ and menu_path_ are written by WaitForItem without the lock and are only read,
    // by Entries and Click.
    std::string item_service_, item_path_, menu_service_, menu_path_;
    // Counts every RegisterStatusNotifierItem call under mutex_, repeats by the same item
    // included.
    int registrations_ = 0;
};

}  // namespace testsupport
