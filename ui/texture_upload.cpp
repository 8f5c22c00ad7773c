/*
 * Creates, refills and deletes OpenGL textures for decoded RGBA images. Also picks the
 * TextureUploader the program uses: the installed one when set, else the single GL uploader kept
 * here.
 */
#include "ui/texture_upload.h"

#include <GL/gl.h>

namespace {

class GlUploader final : public TextureUploader {
  public:
    std::uint32_t Create(const std::uint8_t* rgba, std::int32_t width, std::int32_t height) override {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        // texture starts at 0, so a name that glGenTextures did not write comes back as the none
        // value.
        if (texture == 0) return 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        return texture;
    }
    void Replace(std::uint32_t texture, const std::uint8_t* rgba, std::int32_t width,
                 std::int32_t height) override {
        // Create leaves its texture bound, but another may be bound by now, so Replace binds again
        // before writing from offset 0,0.
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    }
    void Delete(std::uint32_t texture) override {
        GLuint name = texture;
        glDeleteTextures(1, &name);
    }
};

GlUploader gl_uploader;
TextureUploader* active_uploader = nullptr;

}  // namespace

TextureUploader& GlTextureUploader() { return gl_uploader; }

// active_uploader starts null, so the GL uploader serves until SetTextureUploader installs
// another.
TextureUploader& ActiveTextureUploader() { return active_uploader ? *active_uploader : gl_uploader; }

void SetTextureUploader(TextureUploader* uploader) { active_uploader = uploader; }
