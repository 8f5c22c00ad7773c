/*
 * Watches an X display from outside through the Damage extension. A DamageWatch opens the display,
 * attaches a damage object to each viewable top-level window and to each one mapped later, and
 * hands out one damage report at a time. The three exported functions each build their own watch
 * and call next() until a deadline. WaitForLitPixel stops at the first report whose area holds a
 * non-black pixel. MapToFirstLitPixelMs also needs a window mapped during the watch and at least
 * 100 by 100, and WindowFrameTimes follows only the first window that reports. Each report is
 * subtracted as it is taken, so one change yields one report.
 */
#include "bench/frame_watch.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

namespace bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A watched window may be gone by the time its damage is read; the read then fails quietly.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// One damage report: the window, the rectangle that changed, the server's millisecond timestamp
// and this process's wall clock in nanoseconds when the report was read, which is what
// WaitForLitPixel returns.
struct DamageReport {
    Window window = 0;
    XRectangle area{};
    Time server_ms = 0;  // when the server drew it: free of this process's own scheduling
    long long realtime_ns = 0;
};

// The top-level windows of a display, each with a damage object that reports when its
// picture changes (once per change, until the report is taken).
class DamageWatch {
  public:
    // ok_ stays false when the display cannot be opened or lacks the Damage extension; callers
    // check ok() first, since next(), lit() and the other members use dpy_ as an open display with
    // the extension present.
    explicit DamageWatch(const std::string& display) {
        dpy_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
        if (!dpy_) return;
        int error_base = 0;
        if (!XDamageQueryExtension(dpy_, &event_base_, &error_base)) return;
        previous_handler_ = XSetErrorHandler(IgnoreXError);
        const Window root = DefaultRootWindow(dpy_);
        // Selecting substructure events on the root brings the MapNotify and DestroyNotify of its
        // children, which next() uses to watch new windows and drop gone ones.
        XSelectInput(dpy_, root, SubstructureNotifyMask);
        // The windows mapped before the watch began.
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy_, root, &root_back, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes attr{};
                // Windows found here get a damage object but no map time, so MapToFirstLitPixelMs
                // never reports them.
                if (XGetWindowAttributes(dpy_, children[i], &attr) && attr.map_state == IsViewable) watch(children[i]);
            }
            if (children) XFree(children);
        }
        ok_ = true;
    }
    ~DamageWatch() {
        if (!dpy_) return;
        for (const auto& [window, damage] : damages_) XDamageDestroy(dpy_, damage);
        XCloseDisplay(dpy_);
        if (previous_handler_) XSetErrorHandler(previous_handler_);
    }
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    bool ok() const { return ok_; }
    Display* display() const { return dpy_; }

    // The next damage report before `until`; false when none came.
    bool next(SteadyClock::time_point until, DamageReport& out) {
        for (;;) {
            // Drains the queued events before waiting: map and destroy events only update the two
            // maps, and the first damage event ends the call.
            while (XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                if (event.type == MapNotify) {
                    mapped_at_[event.xmap.window] = SteadyClock::now();
                    watch(event.xmap.window);
                } else if (event.type == DestroyNotify) {
                    damages_.erase(event.xdestroywindow.window);  // the server freed its damage
                    mapped_at_.erase(event.xdestroywindow.window);
                } else if (event.type == event_base_ + XDamageNotify) {
                    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
                    out.server_ms = notify.timestamp;
                    out.realtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
                    out.window = notify.drawable;
                    out.area = notify.area;
                    // Taken: the next change reports again.
                    XDamageSubtract(dpy_, notify.damage, None, None);
                    return true;
                }
            }
            // Rounds the time left up to whole milliseconds, so 0.4 ms left still gives one 1 ms
            // poll instead of an early false; each poll is capped at 1 s, and a wake-up with no
            // report loops back to the deadline check.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
            if (left <= 0) return false;
            pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        }
    }

    // Whether the damaged part of the report's window shows a pixel that is not black.
    bool lit(const DamageReport& report) {
        // An empty rectangle is never read and counts as not lit.
        if (report.area.width == 0 || report.area.height == 0) return false;
        XImage* image = XGetImage(dpy_, report.window, report.area.x, report.area.y, report.area.width,
                                  report.area.height, AllPlanes, ZPixmap);
        if (!image) return false;
        // Only the colour bits count, so a set alpha or padding byte does not light a pixel:
        // 0xFF000000 against masks 0xFF0000, 0xFF00 and 0xFF is black.
        const unsigned long mask = image->red_mask | image->green_mask | image->blue_mask;
        bool seen = false;
        // 32-bit images are read a row of words at a time, stepping by bytes_per_line to skip row
        // padding; other depths go through XGetPixel pixel by pixel.
        if (image->bits_per_pixel == 32) {
            for (int y = 0; y < image->height && !seen; ++y) {
                const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
                seen = std::any_of(row, row + image->width, [mask](std::uint32_t p) { return (p & mask) != 0; });
            }
        } else {
            for (int y = 0; y < image->height && !seen; ++y)
                for (int x = 0; x < image->width && !seen; ++x) seen = (XGetPixel(image, x, y) & mask) != 0;
        }
        XDestroyImage(image);
        return seen;
    }

    // When the map of a window that was mapped during the watch was seen; nullopt for others.
    std::optional<SteadyClock::time_point> mapped_at(Window window) const {
        const auto it = mapped_at_.find(window);
        if (it == mapped_at_.end()) return std::nullopt;
        return it->second;
    }

    // Whether the window is at least a window's size (not a tray's stand-in icon).
    bool window_sized(Window window) {
        XWindowAttributes attr{};
        return XGetWindowAttributes(dpy_, window, &attr) && attr.width >= 100 && attr.height >= 100;
    }

  private:
    void watch(Window window) {
        // A window seen in the starting scan and again in a MapNotify keeps its first damage
        // object.
        if (damages_.count(window)) return;
        // With XDamageReportNonEmpty the server reports only when the damage goes from empty to
        // non-empty, which is why next() subtracts it after each report.
        damages_[window] = XDamageCreate(dpy_, window, XDamageReportNonEmpty);
    }

    Display* dpy_ = nullptr;
    int event_base_ = 0;
    bool ok_ = false;
    int (*previous_handler_)(Display*, XErrorEvent*) = nullptr;
    std::map<Window, Damage> damages_;
    std::map<Window, SteadyClock::time_point> mapped_at_;
};

}  // namespace

long long WaitForLitPixel(const std::string& display, int timeout_ms) {
    DamageWatch watch(display);
    if (!watch.ok()) return 0;
    const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    DamageReport report;
    // Reports that show only black are skipped until the deadline.
    while (watch.next(until, report))
        if (watch.lit(report)) return report.realtime_ns;
    return 0;
}

double MapToFirstLitPixelMs(const std::string& display, int timeout_ms) {
    DamageWatch watch(display);
    if (!watch.ok()) return -1;
    const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    DamageReport report;
    while (watch.next(until, report)) {
        const auto mapped = watch.mapped_at(report.window);
        // Skips windows mapped before the watch, small ones such as tray icons, and all-black
        // reports; the end time is taken when the lit report is read, not from its server
        // timestamp.
        if (!mapped || !watch.window_sized(report.window) || !watch.lit(report)) continue;
        return std::chrono::duration<double, std::milli>(SteadyClock::now() - *mapped).count();
    }
    return -1;
}

std::vector<long long> WindowFrameTimes(const std::string& display, double seconds, bool pointer_moves,
                                        int timeout_ms) {
    std::vector<long long> frames;
    DamageWatch watch(display);
    if (!watch.ok()) return frames;
    DamageReport report;
    // The first window that reports any damage becomes the target; with no report within
    // timeout_ms the result is empty.
    if (!watch.next(SteadyClock::now() + std::chrono::milliseconds(timeout_ms), report)) return frames;
    const Window target = report.window;
    Display* dpy = watch.display();
    XWindowAttributes attr{};
    XGetWindowAttributes(dpy, target, &attr);
    // The pointer circles the middle at an eighth of the shorter side, at least 1 pixel: an 800 x
    // 600 window gives a radius of 75 around (400, 300).
    const int cx = attr.width / 2, cy = attr.height / 2;
    const int radius = std::max(1, std::min(attr.width, attr.height) / 8);
    XWarpPointer(dpy, None, target, 0, 0, 0, 0, cx, cy);

    const auto move_period = std::chrono::milliseconds(4);
    const auto end = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(seconds));
    auto next_move = SteadyClock::now() + move_period;
    double angle = 0;
    Time last = 0;
    for (;;) {
        const auto now = SteadyClock::now();
        if (now >= end) break;
        if (pointer_moves && now >= next_move) {
            // At 0.15 radians every 4 ms a turn takes about 42 moves, roughly 168 ms.
            angle += 0.15;
            XWarpPointer(dpy, None, target, 0, 0, 0, 0, cx + static_cast<int>(radius * std::cos(angle)),
                         cy + static_cast<int>(radius * std::sin(angle)));
            XFlush(dpy);
            next_move += move_period;
        }
        // While the pointer moves, the wait ends at the next move time so moves keep their pace; a
        // wait with no report loops back to the clock checks.
        if (!watch.next(pointer_moves ? std::min(end, next_move) : end, report)) continue;
        // Reports from other windows are dropped, and several reports with the same server
        // millisecond count as one frame.
        if (report.window != target || report.server_ms == last) continue;
        frames.push_back(static_cast<long long>(report.server_ms));
        last = report.server_ms;
    }
    return frames;
}

}  // namespace bench
