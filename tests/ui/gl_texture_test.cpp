// The OpenGL side of the images, in a real GL context (Mesa) on a private Xvfb display.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/support/gl_driver.h"
#include "tests/support/png_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/gif_animation.h"
#include "ui/png_decoder.h"
#include "ui/texture_cache.h"

namespace {

using testsupport::Bytes;

// Reads level 0 of a texture back as tightly packed RGBA bytes, width * height * 4 of them, so it
// can be compared byte for byte with what was uploaded.
Bytes ReadBack(std::uint32_t texture, int width, int height) {
    Bytes pixels(std::size_t(width) * height * 4);
    glBindTexture(GL_TEXTURE_2D, texture);
    // With pack alignment 1, rows come back without padding, matching the buffer size above.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// Reads one integer parameter of the texture, such as its filter or wrap mode.
GLint Parameter(std::uint32_t texture, GLenum name) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
    return value;
}

class GlTextureTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
        testsupport::KeepGlDriverLoaded(xvfb.display());
        ASSERT_TRUE(glfwInit());
        // The window stays hidden because only its GL context is needed. The context is made
        // current so every GL call in the test goes to it.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(64, 64, "textures", nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        glfwMakeContextCurrent(window);
        LogFile.Open(dir.file("utility.log"));
    }
    void TearDown() override {
        LogFile.Close();
        // window stays null if creation failed, since SetUp's assertion then returns early.
        if (window) glfwDestroyWindow(window);
        glfwTerminate();
    }

    testsupport::XvfbDisplay xvfb;
    testsupport::TempDir dir;
    GLFWwindow* window = nullptr;
};

TEST_F(GlTextureTest, PngTextureHoldsTheDecodedPixels) {
    testsupport::PngRecipe s;
    // A 7 x 5 interlaced image of 4-bit palette indexes. The odd width leaves half a byte at the
    // end of each row. tRNS gives the first two entries alpha 255 and 128, while the last two stay
    // opaque.
    s.width = 7, s.height = 5, s.color_type = 3, s.depth = 4, s.interlace = true;
    s.plte = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    s.trns = {255, 128};
    s.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t) { return (x + y) % 4; };
    const Bytes png = testsupport::BuildPng(s);
    testsupport::WriteText(dir.path() / "logo.png", std::string(png.begin(), png.end()));

    TextureCache cache;
    ASSERT_TRUE(load_texture(cache, dir.file("logo.png"), GlTextureUploader()));
    const TextureInfo info = cache[dir.file("logo.png")];
    ASSERT_NE(info.texture, 0u);
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 5);

    PngDecoder decoder;
    Bytes expected;
    // The expected bytes come from decoding the same PNG, so this checks the upload rather than
    // particular colours.
    decoder.decode(expected, png.data(), png.size(), true);
    EXPECT_EQ(ReadBack(info.texture, 7, 5), expected);
    // load_texture must set linear filtering and repeat wrapping in both directions.
    EXPECT_EQ(Parameter(info.texture, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    EXPECT_EQ(Parameter(info.texture, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    EXPECT_EQ(Parameter(info.texture, GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(Parameter(info.texture, GL_TEXTURE_WRAP_T), GL_REPEAT);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlTextureTest, GifTextureFollowsTheAnimation) {
    GifAnimation gif;
    gif.width = 2, gif.height = 1;
    // Two frames are given directly. Frame 1's second pixel has alpha 0 but colour 9, 9, 9, which
    // the read-back must keep.
    gif.frames = {{255, 0, 0, 255, 0, 255, 0, 255}, {0, 0, 255, 255, 9, 9, 9, 0}};
    gif.delays = {10, 10};
    gif.texture = GlTextureUploader().Create(gif.frames[0].data(), 2, 1);
    ASSERT_NE(gif.texture, 0u);
    EXPECT_EQ(ReadBack(gif.texture, 2, 1), gif.frames[0]);
    // 0.2 s passes frame 0's delay of 10 (0.1 s), so the texture now holds frame 1.
    advance_gif(gif, 0.2f, GlTextureUploader());
    EXPECT_EQ(ReadBack(gif.texture, 2, 1), gif.frames[1]);
    const std::uint32_t texture = gif.texture;
    free_gif(gif, GlTextureUploader());
    // The name is deleted in GL, not only reset in the animation.
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
