/*
 * Decodes an image file with gdk-pixbuf into a packed RGBA byte buffer, or returns false when
 * loading or adding alpha fails.
 */
#include "platform/image_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace platform {

bool LoadRgbaImage(const std::string& path, RgbaImage& image) {
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!loaded) return false;
    // Where the file has no alpha, an opaque one is added, so each pixel below is four bytes.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    if (!rgba) return false;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* data = gdk_pixbuf_read_pixels(rgba);
    image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
    // Rows are copied one at a time because a pixbuf row may be padded past width*4 bytes.
    for (int y = 0; y < image.height; ++y) {
        std::copy(data + static_cast<size_t>(y) * static_cast<size_t>(stride),
                  data + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(image.width) * 4,
                  image.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * image.width * 4));
    }
    g_object_unref(rgba);
    return true;
}

}  // namespace platform
