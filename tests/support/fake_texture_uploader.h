#pragma once
// Stands in for OpenGL: records what would have been uploaded, so images load without a GPU.
#include <cstdint>
#include <map>
#include <vector>

#include "ui/texture_upload.h"

namespace testsupport {

class FakeTextureUploader final : public TextureUploader {
  public:
    struct Texture {
        std::int32_t width = 0, height = 0;
        std::vector<std::uint8_t> pixels;
        int replaced = 0;
    };

    std::uint32_t Create(const std::uint8_t* rgba, std::int32_t width, std::int32_t height) override {
        std::uint32_t name = next_++;
        textures[name] = {width, height, {rgba, rgba + std::size_t(width) * height * 4}, 0};
        ++created;
        return name;
    }
    void Replace(std::uint32_t texture, const std::uint8_t* rgba, std::int32_t width,
                 std::int32_t height) override {
        Texture& t = textures.at(texture);
        t.pixels.assign(rgba, rgba + std::size_t(width) * height * 4);
        ++t.replaced;
    }
    void Delete(std::uint32_t texture) override {
        textures.erase(texture);
        deleted.push_back(texture);
    }

    std::map<std::uint32_t, Texture> textures;  // the live ones
    std::vector<std::uint32_t> deleted;
    int created = 0;

  private:
    std::uint32_t next_ = 1;
};

// Installs a fake for the program's images for the life of the object.
class ScopedFakeTextures {
  public:
    ScopedFakeTextures() { SetTextureUploader(&fake); }
    ~ScopedFakeTextures() { SetTextureUploader(nullptr); }
    ScopedFakeTextures(const ScopedFakeTextures&) = delete;
    ScopedFakeTextures& operator=(const ScopedFakeTextures&) = delete;
    FakeTextureUploader fake;
};

}  // namespace testsupport
