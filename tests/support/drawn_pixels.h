#pragma once
// What a window shows, read from its pixels as X11Probe::Capture gives them: 0xRRGGBB, row by
// row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// The program's red text (the awaiting line, a notice): strong red, little green and blue.
inline bool IsRed(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return red > 180 && green < 60 && blue < 60;
}
inline bool IsRed(std::uint32_t pixel) { return IsRed((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff); }

// The red pixels of a picture width wide, and the row of the last one (-1: none).
struct RedText {
    int pixels = 0;
    int last_row = -1;
};
inline RedText FindRed(const std::vector<std::uint32_t>& pixels, int width) {
    RedText r;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (!IsRed(pixels[i])) continue;
        ++r.pixels;
        r.last_row = static_cast<int>(i / static_cast<std::size_t>(width));
    }
    return r;
}

// The smallest rectangle around what is drawn (all but the near black background) in the rows
// from first on of a picture width by height; right < left when nothing is.
struct Drawn {
    int left = 0, right = -1, top = 0, bottom = -1;
};
inline Drawn DrawnFrom(const std::vector<std::uint32_t>& pixels, int width, int height, int first) {
    Drawn d{width, -1, height, -1};
    for (int row = first; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(row * width + column)];
            if (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 60) continue;
            d.left = std::min(d.left, column), d.right = std::max(d.right, column);
            d.top = std::min(d.top, row), d.bottom = std::max(d.bottom, row);
        }
    }
    return d;
}

}  // namespace testsupport
