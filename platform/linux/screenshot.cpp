/*
 * Captures the root window of an X display as an RGB PNG file, and moves the pointer on a display.
 * Each function opens its own display connection and closes it before returning.
 */
#include "platform/screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb/stb_image_write.h>

#include <vector>

namespace platform {

bool SaveScreenshot(const std::string& display, const std::filesystem::path& png, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    // An empty name passes nullptr, so Xlib uses the DISPLAY environment variable.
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
    // Three bytes per pixel, row after row with no padding, which is why the PNG stride below is
    // width * 3.
    std::vector<unsigned char> rgb(static_cast<size_t>(attr.width) * static_cast<size_t>(attr.height) * 3);
    size_t i = 0;
    for (int y = 0; y < attr.height; ++y) {
        for (int x = 0; x < attr.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // The fixed shifts bring each channel to the low byte when the masks are 0xff0000,
            // 0x00ff00 and 0x0000ff. For example, pixel 0x123456 gives red 0x12, green 0x34 and
            // blue 0x56.
            rgb[i++] = static_cast<unsigned char>((p & image->red_mask) >> 16);
            rgb[i++] = static_cast<unsigned char>((p & image->green_mask) >> 8);
            rgb[i++] = static_cast<unsigned char>(p & image->blue_mask);
        }
    }
    // The image and connection are freed before writing, so the failure path below has nothing
    // left to release.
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

}  // namespace platform
