/*
 * Runs one D-Bus service for tests on its own thread. Start spawns the thread, which connects to
 * the given bus address, registers one object and asks for the well-known name. It then publishes
 * started_ and name_owned_ under mutex_ and enters its main loop. Method calls and property reads
 * reach the virtual OnCall and OnGet on that thread, and other threads hand work to it through
 * Invoke, which Stop also uses to quit the loop before joining.
 */
#pragma once
// A service on a test bus: its own connection and main loop on a thread, one object
// registered from introspection XML, and a well-known name. The fakes build on it.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class TestBusService {
public:
    TestBusService() = default;
    TestBusService(const TestBusService&) = delete;
    TestBusService& operator=(const TestBusService&) = delete;
    virtual ~TestBusService() = default;

    bool owns_name() {
        std::lock_guard lock(mutex_);
        return name_owned_;
    }

protected:
    // Derived classes call Start from their constructor and Stop from their destructor.
    void Start(const std::string& address, const char* xml, const char* path, const char* name) {
        // The lambda copies the three C string pointers, not their text, so the strings must stay
        // valid until Run has used them. Start waits at most 20 seconds; after that it returns
        // with owns_name false even if the thread finishes later.
        std::unique_lock lock(mutex_);
        thread_ = std::thread([=, this] { Run(address, xml, path, name); });
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return started_; });
    }
    void Stop() {
        // Without a started thread there is no loop to quit.
        if (!thread_.joinable()) return;
        // Queued behind earlier Invoke work, so that work runs before the loop stops.
        Invoke([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }

    // Runs f on the service's thread. The work passes through a queue of ours: GLib's own
    // hand-over between threads is invisible to the race detector.
    template <class F>
    void Invoke(F f) {
        {
            std::lock_guard lock(invoke_mutex_);
            invoked_.emplace_back(std::move(f));
        }
        // Each callback drains the whole queue, so a later callback may find it empty and simply
        // return; work still runs in queue order.
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                static_cast<TestBusService*>(self)->RunInvoked();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    virtual void OnCall(const gchar* sender, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation) = 0;
    virtual GVariant* OnGet(const gchar*) { return nullptr; }

    // Guards started_ and name_owned_, and is the lock cv_ waits with.
    std::mutex mutex_;
    std::condition_variable cv_;
    GDBusConnection* connection_ = nullptr;

private:
    void RunInvoked() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(invoke_mutex_);
                if (invoked_.empty()) return;
                work = std::move(invoked_.front());
                invoked_.pop_front();
            }
            work();
        }
    }

    std::mutex invoke_mutex_;
    std::deque<std::function<void()>> invoked_;

    static void CallThunk(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<TestBusService*>(data)->OnCall(sender, method, params, invocation);
    }
    static GVariant* GetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError**, gpointer data) {
        return static_cast<TestBusService*>(data)->OnGet(property);
    }

    void Run(const std::string& address, const char* xml, const char* path, const char* name) {
        context_ = g_main_context_new();
        // Made the thread default so the connection created next dispatches its callbacks on this
        // thread's loop.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        bool owned = false;
        if (connection_) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable{CallThunk, GetThunk, nullptr, {}};
            // Only the first interface in the XML is registered, with this object as the
            // callbacks' user data.
            g_dbus_connection_register_object(connection_, path, info->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
            g_dbus_node_info_unref(info);
            // Blocks for up to 5000 ms; a failed call leaves owned false.
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
                owned = result == 1;  // primary owner
            }
        }
        {
            // started_ is set even when connecting failed, so Start does not wait out its timeout
            // after a failure.
            std::lock_guard lock(mutex_);
            name_owned_ = owned;
            started_ = true;
            cv_.notify_all();
        }
        g_main_loop_run(loop_);
        // Reached after Stop's quit, so the connection is closed on the thread that used it.
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool started_ = false;
    bool name_owned_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace testsupport
