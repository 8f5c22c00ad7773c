/*
 * Lists the X desktop's top-level windows, tells whether an X display can be reached, and asks a
 * window to close. Each call opens its own short-lived XCB connection through Connection, which
 * finds the root window of the screen that DISPLAY names and offers atom lookups and property
 * reads. ListDesktopWindows reads the window list and per-window properties through these helpers
 * and returns the windows from top to bottom. RequestWindowClose sends a close message either to
 * the window itself or to the window manager. Failures come back as empty results or false.
 */
#include "platform/desktop_windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// XCB reports errors as values (a window may vanish while we look at it), unlike Xlib's
// process-wide error handler, which the UI's toolkit also sets.
// Our own connections are made one at a time: libXau, which finds the X authority while a
// connection is made, keeps the file's name in one static buffer.
std::mutex connect_mutex;

// Non-copyable because the destructor disconnects c. ok() is false when DISPLAY is unset or empty,
// when the connection has an error, or when no root was found.
struct Connection {
    Connection() {
        std::lock_guard lock(connect_mutex);
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return;
        int screen = 0;
        c = xcb_connect(nullptr, &screen);
        // c is kept even when it has an error, so the destructor still disconnects it.
        if (xcb_connection_has_error(c)) return;
        const xcb_setup_t* setup = xcb_get_setup(c);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        // Steps the iterator to the screen number xcb_connect reported; for example, screen 1
        // skips the first root. If there are fewer screens than that, root stays 0.
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (it.rem) root = it.data->root;
    }
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool ok() const { return c && !xcb_connection_has_error(c) && root != 0; }

    // only_if_exists is 1, so a name the server does not know yields XCB_ATOM_NONE instead of a
    // new atom. Property then returns empty for it.
    xcb_atom_t Atom(const char* name) {
        auto reply = std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)>(
            xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    // The property's bytes and type; empty when it is missing.
    std::string Property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                         xcb_atom_t* actual_type = nullptr, std::uint8_t* format = nullptr) {
        if (property == XCB_ATOM_NONE) return {};
        // Reads from offset 0 up to 1<<20 32-bit units without deleting the property. If the
        // property has another type, the reply carries no value, so the result is empty.
        auto reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1 << 20), nullptr),
            &std::free);
        if (!reply || reply->type == XCB_ATOM_NONE) return {};
        if (actual_type) *actual_type = reply->type;
        if (format) *format = reply->format;
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    std::vector<std::uint32_t> Words(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
        std::uint8_t format = 0;
        const std::string bytes = Property(w, property, type, nullptr, &format);
        // Only format-32 data becomes words, for example 12 bytes giving 3 words. Any other format
        // gives an empty vector.
        std::vector<std::uint32_t> words(format == 32 ? bytes.size() / 4 : 0);
        if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
};

}  // namespace

std::vector<DesktopWindow> ListDesktopWindows() {
    std::vector<DesktopWindow> windows;
    Connection x;
    if (!x.ok()) return windows;
    const xcb_atom_t stacking = x.Atom("_NET_CLIENT_LIST_STACKING");
    const xcb_atom_t client_list = x.Atom("_NET_CLIENT_LIST");
    const xcb_atom_t wm_pid = x.Atom("_NET_WM_PID");
    const xcb_atom_t net_name = x.Atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = x.Atom("UTF8_STRING");
    const xcb_atom_t wm_state = x.Atom("WM_STATE");

    // Both lists run bottom to top.
    std::vector<std::uint32_t> ids = x.Words(x.root, stacking, XCB_ATOM_WINDOW);
    if (ids.empty()) ids = x.Words(x.root, client_list, XCB_ATOM_WINDOW);
    if (ids.empty()) {
        // No window manager: the top-level windows are the root's own children.
        auto tree = std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)>(
            xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root), nullptr), &std::free);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    // Reversed so the first entry is the topmost window.
    std::reverse(ids.begin(), ids.end());

    for (std::uint32_t id : ids) {
        DesktopWindow w;
        w.id = id;
        const auto pid = x.Words(id, wm_pid, XCB_ATOM_CARDINAL);
        // The pid is 0 when _NET_WM_PID is missing.
        w.pid = pid.empty() ? 0 : static_cast<int>(pid[0]);
        // WM_STATE is requested with its own atom as the type. Its first word holds the state.
        const auto state = x.Words(id, wm_state, wm_state);
        if (!state.empty()) {
            w.visible = state[0] == 1 || state[0] == 3;  // normal or iconic
        } else {
            auto attributes = std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)>(
                xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, id), nullptr),
                &std::free);
            if (!attributes) continue;  // gone meanwhile
            // Without WM_STATE, a window counts as visible if it is mapped in any way and is not
            // override-redirect.
            w.visible = attributes->map_state != XCB_MAP_STATE_UNMAPPED && !attributes->override_redirect;
        }
        const auto owner = x.Words(id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        // owned only when WM_TRANSIENT_FOR names a nonzero window.
        w.owned = !owner.empty() && owner[0] != 0;
        w.title = x.Property(id, net_name, utf8);
        // Falls back to WM_NAME of any type. Its bytes are returned unconverted.
        if (w.title.empty()) w.title = x.Property(id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
        windows.push_back(std::move(w));
    }
    return windows;
}

bool DesktopReachable() {
    Connection x;
    return x.ok();
}

// Returns true when the server accepted the sent event, not when the window has actually closed.
bool RequestWindowClose(std::uint32_t id) {
    Connection x;
    if (!x.ok()) return false;
    const xcb_atom_t protocols = x.Atom("WM_PROTOCOLS");
    const xcb_atom_t delete_window = x.Atom("WM_DELETE_WINDOW");
    const auto supported = x.Words(id, protocols, XCB_ATOM_ATOM);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    xcb_void_cookie_t cookie;
    // A window that lists WM_DELETE_WINDOW in WM_PROTOCOLS gets the message itself. The empty
    // event mask sends it to the window's creating client.
    if (std::find(supported.begin(), supported.end(), delete_window) != supported.end()) {
        event.window = id;
        event.type = protocols;
        event.data.data32[0] = delete_window;
        event.data.data32[1] = XCB_CURRENT_TIME;
        cookie = xcb_send_event_checked(x.c, 0, id, XCB_EVENT_MASK_NO_EVENT,
                                        reinterpret_cast<const char*>(&event));
    } else {
        // The window manager closes windows that do not take part in the protocol.
        event.window = id;
        // Sent to the root with the substructure masks so that the window manager, which selects
        // them there, receives it.
        event.type = x.Atom("_NET_CLOSE_WINDOW");
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = 2;  // a request from a pager or similar tool
        cookie = xcb_send_event_checked(
            x.c, 0, x.root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
            reinterpret_cast<const char*>(&event));
    }
    // The checked send plus xcb_request_check waits for the server's reply. The error, if any, is
    // freed with std::free.
    xcb_generic_error_t* error = xcb_request_check(x.c, cookie);
    const bool sent = error == nullptr;
    std::free(error);
    return sent;
}

}  // namespace platform
