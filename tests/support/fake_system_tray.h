/*
 * Opens its own X connection, claims the tray selection of the default screen for a 1x1 manager
 * window, announces it to icons already running, and then hands the connection to a background
 * thread. That thread drains queued events, docking each icon that sends a dock request, and then
 * blocks in poll on both the X socket and an eventfd. The destructor writes to the eventfd to stop
 * the thread, joins it, and only then closes the display. After construction only the serving
 * thread uses the connection, and docked_ is the one value read across threads.
 */
#pragma once
// The system tray of an older panel (freedesktop system tray, XEmbed) on a test display: it owns
// the tray selection, and takes in every icon that asks to dock into a window of its own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class FakeSystemTray {
public:
    // If the display cannot be opened, the object stays inert: no thread starts, owns_selection()
    // stays false and the destructor returns at once.
    explicit FakeSystemTray(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy_));
        selection_ = XInternAtom(dpy_, selection_name.c_str(), False);
        opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
        xembed_ = XInternAtom(dpy_, "_XEMBED", False);
        const Window root = DefaultRootWindow(dpy_);
        manager_ = XCreateSimpleWindow(dpy_, root, 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(dpy_, selection_, manager_, CurrentTime);
        // Ownership is read back rather than assumed, so a test can tell whether the claim took
        // effect.
        owns_ = XGetSelectionOwner(dpy_, selection_) == manager_;
        // Icons made before the tray learn of it from this message.
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection_);
        manager.xclient.data.l[2] = static_cast<long>(manager_);
        XSendEvent(dpy_, root, False, StructureNotifyMask, &manager);
        XFlush(dpy_);
        // The thread starts last, after every atom and window it reads has been set.
        thread_ = std::thread([this] { Serve(); });
    }
    FakeSystemTray(const FakeSystemTray&) = delete;
    FakeSystemTray& operator=(const FakeSystemTray&) = delete;
    ~FakeSystemTray() {
        if (!dpy_) return;
        const std::uint64_t one = 1;
        // Adding one to the eventfd counter makes fds[1] readable, so Serve returns and the join
        // below can finish.
        [[maybe_unused]] ssize_t written = ::write(stop_, &one, sizeof one);
        thread_.join();
        XCloseDisplay(dpy_);  // its windows, and with them the selection, go
        ::close(stop_);
    }

    bool owns_selection() const { return owns_; }
    int docked() const { return docked_; }

private:
    void Serve() {
        for (;;) {
            // XPending comes before poll because Xlib may already have read events into its own
            // queue, where a poll on the socket would not see them.
            while (XPending(dpy_)) {
                XEvent event;
                XNextEvent(dpy_, &event);
                if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                    event.xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */)
                    Dock(static_cast<Window>(event.xclient.data.l[2]));
            }
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_, POLLIN, 0}};
            // Blocks with no timeout. A poll error or the stop signal ends the thread, while X
            // input loops back to drain the queue.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
        }
    }

    // Gives the icon a mapped 24x24 holder under the root, reparents the icon to the holder's
    // origin and maps it, then tells it through an XEmbed message which window embeds it. docked_
    // counts requests served, not icons still present.
    void Dock(Window icon) {
        const Window holder = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 24, 24, 0, 0, 0);
        XMapWindow(dpy_, holder);
        XReparentWindow(dpy_, icon, holder, 0, 0);
        XMapWindow(dpy_, icon);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed_;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
        // The embedder window goes in data.l[3], while data.l[2] and the version slot data.l[4]
        // stay zero.
        notify.xclient.data.l[3] = static_cast<long>(holder);
        XSendEvent(dpy_, icon, False, NoEventMask, &notify);
        XFlush(dpy_);
        ++docked_;
    }

    Display* dpy_;
    Atom selection_ = 0, opcode_ = 0, xembed_ = 0;
    Window manager_ = 0;
    bool owns_ = false;
    std::atomic<int> docked_{0};
    // Created with the object even when the display fails to open.
    int stop_ = ::eventfd(0, EFD_CLOEXEC);
    std::thread thread_;
};

}  // namespace testsupport
