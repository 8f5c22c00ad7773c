#pragma once
// Reading a picture file for the desktop (the window icon): RGBA, 8 bits per channel.
#include <string>
#include <vector>

namespace platform {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // width * height * 4, rows top to bottom
};

// False when the file is missing or not a picture the desktop can read.
bool LoadRgbaImage(const std::string& path, RgbaImage& image);

}  // namespace platform
