#pragma once
// A PNG file decoded to RGBA by our own decoder, for tests that look at saved pictures.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "ui/png_decoder.h"

namespace testsupport {

struct RgbaPicture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, top row first
};

inline bool DecodePngFile(const std::filesystem::path& path, RgbaPicture& picture) {
    std::vector<std::uint8_t> file;
    if (platform::ReadWholeFile(path, file, 64u << 20) != platform::ReadFileResult::kOk) return false;
    PngDecoder decoder;
    decoder.decode(picture.pixels, file.data(), file.size(), true);
    picture.width = decoder.info.width;
    picture.height = decoder.info.height;
    return decoder.error == 0;
}

}  // namespace testsupport
