#pragma once
// Where decoded images become textures. The program uploads to OpenGL on the UI thread, which
// owns the context; tests install their own uploader so that images load without a GPU.
#include <cstdint>

class TextureUploader {
  public:
    virtual ~TextureUploader() = default;
    // A new 2D RGBA8 texture of width x height filled with rgba (linear filters, repeat wrap);
    // 0 when none could be made.
    virtual std::uint32_t Create(const std::uint8_t* rgba, std::int32_t width, std::int32_t height) = 0;
    // Replaces the whole image of a texture made by Create with one of the same size.
    virtual void Replace(std::uint32_t texture, const std::uint8_t* rgba, std::int32_t width,
                         std::int32_t height) = 0;
    virtual void Delete(std::uint32_t texture) = 0;
};

// OpenGL in the calling thread's current context.
TextureUploader& GlTextureUploader();

// The uploader the program's images go through: OpenGL unless another was installed.
TextureUploader& ActiveTextureUploader();
// Installs an uploader for the program's images; null restores OpenGL. UI thread only.
void SetTextureUploader(TextureUploader* uploader);
