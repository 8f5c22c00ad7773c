// Plants one fault of our own, as the program or a GL test could hold it, for the tests that
// show the checks around the program's runs and the GL tests catch it (the mode names the plant,
// see main). Each ends as its clean counterpart would: only the checks tell the fault.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gio/gio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/gl_driver.h"
#include "tests/support/xvfb.h"
#include "ui/texture_upload.h"

namespace {

// Where a lost block was last held: cleared, so that nothing reaches it at the end.
void* volatile last_held = nullptr;

// A block of the program's start that is never freed.
__attribute__((noinline)) int PlantLeakInMain() {
    last_held = new char[64]();
    last_held = nullptr;
    std::printf("started\n");
    return 0;
}

// A write past a block on the way out of a start without a display, which ends with a failure
// as that start does.
__attribute__((noinline)) int PlantHeapOverflowWithoutADisplay() {
    std::vector<char> message(16);
    const volatile std::size_t end = message.size();
    std::memcpy(message.data(), "no display", 11);
    message.data()[end] = '\0';
    std::fprintf(stderr, "The window could not be created (%s)\n", message.data());
    return 1;
}

// A property name misspelt in a job of ours: GLib warns and carries on.
__attribute__((noinline)) int PlantMisspeltProperty() {
    GSimpleAction* action = g_simple_action_new("open", nullptr);
    g_object_set(action, "enbled", FALSE, nullptr);
    g_object_unref(action);
    std::printf("label set\n");
    return 0;
}

// The GL uploader's work as the GL tests do it: a private display, the driver kept loaded, a
// window whose context takes a texture, everything ended in order. With lose_copy, the upload
// keeps a copy of the pixels that is never freed.
__attribute__((noinline)) std::uint32_t UploadLosingACopy(TextureUploader& uploader, const std::uint8_t* rgba,
                                                          int width, int height) {
    auto* copy = new std::uint8_t[std::size_t(width) * height * 4];
    std::memcpy(copy, rgba, std::size_t(width) * height * 4);
    last_held = copy;
    last_held = nullptr;
    return uploader.Create(copy, width, height);
}

int UploadATexture(bool lose_copy) {
    testsupport::XvfbDisplay xvfb;
    if (!xvfb.ok()) return 3;
    testsupport::KeepGlDriverLoaded(xvfb.display());
    if (!glfwInit()) return 4;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(16, 16, "planted", nullptr, nullptr);
    if (!window) return 5;
    glfwMakeContextCurrent(window);
    const std::vector<std::uint8_t> pixels(8 * 8 * 4, 200);
    TextureUploader& uploader = GlTextureUploader();
    const std::uint32_t texture = lose_copy ? UploadLosingACopy(uploader, pixels.data(), 8, 8)
                                            : uploader.Create(pixels.data(), 8, 8);
    // Drawn once, as a GL test's frame is: the driver then makes the heap it keeps to the end.
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBegin(GL_TRIANGLES);
    const float corners[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (const auto& corner : corners) {
        glTexCoord2f(corner[0], corner[1]);
        glVertex2f(corner[0] * 2 - 1, corner[1] * 2 - 1);
    }
    glEnd();
    glFinish();
    if (texture) uploader.Delete(texture);
    glfwDestroyWindow(window);
    glfwTerminate();
    std::printf("texture %u uploaded\n", texture);
    return texture ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc == 2 ? argv[1] : "";
    if (std::strcmp(mode, "leak-in-main") == 0) return PlantLeakInMain();
    if (std::strcmp(mode, "heap-overflow-without-display") == 0) return PlantHeapOverflowWithoutADisplay();
    if (std::strcmp(mode, "misspelt-property") == 0) return PlantMisspeltProperty();
    if (std::strcmp(mode, "gl-upload") == 0) return UploadATexture(false);
    if (std::strcmp(mode, "gl-upload-losing-a-copy") == 0) return UploadATexture(true);
    std::fprintf(stderr,
                 "usage: planted_fault leak-in-main | heap-overflow-without-display | misspelt-property |\n"
                 "       gl-upload | gl-upload-losing-a-copy\n");
    return 1;
}
