#pragma once
// Saves what the current GL context has drawn into its default framebuffer as a PNG file,
// top row first, for a person to look at (CI keeps the files as artifacts).
#include <GL/gl.h>
#include <stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

inline bool SaveFramebufferPng(const std::filesystem::path& path, int width, int height) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // GL rows run bottom to top.
    const int stride = width * 4;
    return stbi_write_png(path.c_str(), width, height, 4,
                          pixels.data() + static_cast<std::size_t>(height - 1) * stride, -stride) != 0;
}

}  // namespace testsupport
