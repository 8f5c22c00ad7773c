/*
 * Loads PNG files into a path-keyed cache of textures: load_texture reads the file with a size
 * cap, decodes it to RGBA and hands the pixels to a TextureUploader, and find_texture reads
 * entries back without inserting. The one-argument overloads work on the global cache through
 * ActiveTextureUploader, so an installed uploader takes effect there too.
 */
#include "ui/texture_cache.h"

#include <vector>

#include "core/log.h"
#include "platform/files.h"
#include "ui/png_decoder.h"

TextureCache texture_cache;

namespace {
// The window's images are icons and a logo; a bigger file is not one of them.
constexpr std::size_t kMaxImageFileBytes = 64u << 20;
}  // namespace

bool load_texture(TextureCache& cache, const std::string& path, TextureUploader& uploader) {
    // Any entry, including an empty one left by an earlier failure, ends the call here with true.
    if (cache.count(path)) return true;
    Log() << "Loading image: " << path;

    std::vector<std::uint8_t> file;
    // The cap is 64u << 20 = 67,108,864 bytes. A file not found and one that cannot be opened log
    // the same line. Every failure stores an empty entry, so later calls return at the count check
    // without reading the file again.
    switch (platform::ReadWholeFile(path, file, kMaxImageFileBytes)) {
        case platform::ReadFileResult::kNotFound:
        case platform::ReadFileResult::kCannotOpen:
            Log() << "Failed to load image: not found.";
            cache[path] = {};
            return false;
        case platform::ReadFileResult::kReadFailed:
            Log() << "Failed to load image: unable to read file.";
            cache[path] = {};
            return false;
        case platform::ReadFileResult::kOk:
            break;
    }

    PngDecoder decoder;
    std::vector<std::uint8_t> rgba;
    decoder.decode(rgba, file.data(), file.size(), true);
    if (decoder.error != 0) {
        Log() << "Failed to load image: unable to decode.";
        cache[path] = {};
        return false;
    }
    const auto width = static_cast<std::int32_t>(decoder.info.width);
    const auto height = static_cast<std::int32_t>(decoder.info.height);
    cache[path] = {uploader.Create(rgba.data(), width, height), width, height};
    return true;
}

bool load_texture(const std::string& path) {
    return load_texture(texture_cache, path, ActiveTextureUploader());
}

// Entries whose texture is 0 are failed loads and have nothing to delete.
void release_textures(TextureCache& cache, TextureUploader& uploader) {
    for (const auto& [path, info] : cache)
        if (info.texture != 0) uploader.Delete(info.texture);
    cache.clear();
}

void release_textures() { release_textures(texture_cache, ActiveTextureUploader()); }

TextureInfo find_texture(const std::string& path) {
    auto it = texture_cache.find(path);
    return it == texture_cache.end() ? TextureInfo{} : it->second;
}
