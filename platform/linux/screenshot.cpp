#include "platform/screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <thread>
#include <vector>

namespace platform {

bool SaveScreenshot(const std::string& display, const std::filesystem::path& png, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) return fail("cannot open the display");
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attr{};
    XGetWindowAttributes(dpy, root, &attr);
    XImage* image = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height),
                              AllPlanes, ZPixmap);
    if (!image) {
        XCloseDisplay(dpy);
        return fail("cannot read the screen");
    }
    std::vector<unsigned char> rgb(static_cast<size_t>(attr.width) * static_cast<size_t>(attr.height) * 3);
    size_t i = 0;
    for (int y = 0; y < attr.height; ++y) {
        for (int x = 0; x < attr.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            rgb[i++] = static_cast<unsigned char>((p & image->red_mask) >> 16);
            rgb[i++] = static_cast<unsigned char>((p & image->green_mask) >> 8);
            rgb[i++] = static_cast<unsigned char>(p & image->blue_mask);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(dpy);
    if (!stbi_write_png(png.c_str(), attr.width, attr.height, 3, rgb.data(), attr.width * 3))
        return fail("cannot write the PNG file");
    return true;
}

bool WarpPointer(const std::string& display, int x, int y) {
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) return false;
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XCloseDisplay(dpy);  // flushes the request
    return true;
}

long long WaitForLitPixel(const std::string& display, int poll_ms, int timeout_ms) {
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) return 0;
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attr{};
    XGetWindowAttributes(dpy, root, &attr);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    long long seen = 0;
    while (!seen && std::chrono::steady_clock::now() < give_up) {
        if (XImage* image = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(attr.width),
                                      static_cast<unsigned>(attr.height), AllPlanes, ZPixmap)) {
            const unsigned long mask = image->red_mask | image->green_mask | image->blue_mask;
            for (int y = 0; y < attr.height && !seen; ++y)
                for (int x = 0; x < attr.width; ++x)
                    if (XGetPixel(image, x, y) & mask) {
                        seen = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
                        break;
                    }
            XDestroyImage(image);
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    XCloseDisplay(dpy);
    return seen;
}

}  // namespace platform
