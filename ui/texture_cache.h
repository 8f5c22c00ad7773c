#pragma once
// The PNG images of the window, decoded once and kept as textures while the window's GL context
// lives.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "ui/texture_upload.h"

struct TextureInfo {
    std::uint32_t texture = 0;  // 0: none, or the load failed
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Keyed by the path exactly as passed to load_texture. A failed load leaves {0, 0, 0}, which is
// not retried. Only release_textures deletes textures: the GL context is gone by the time
// globals are destroyed.
using TextureCache = std::unordered_map<std::string, TextureInfo>;

extern TextureCache texture_cache;

// Loads a PNG into the cache unless the path is there already. True when the path was cached
// before the call (whatever the entry holds) or was decoded and uploaded now.
bool load_texture(const std::string& path);
bool load_texture(TextureCache& cache, const std::string& path, TextureUploader& uploader);

// Deletes every texture of the cache and empties it (failed loads are tried again after it), while
// the context that made them is current.
void release_textures();
void release_textures(TextureCache& cache, TextureUploader& uploader);

// The cached entry of path; {0, 0, 0} for a path never loaded (the cache is not changed).
TextureInfo find_texture(const std::string& path);
