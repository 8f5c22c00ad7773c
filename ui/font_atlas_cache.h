#pragma once
// The built font atlas kept in a file, so that later starts skip rasterising tens of thousands
// of glyphs. The file is keyed by everything the build depends on (the font data, sizes,
// ranges and build options, and the ImGui version); a file that does not match, or that is
// damaged, is never used: the atlas is built as usual and the file written anew.
#include <filesystem>
#include <functional>

struct ImFontAtlas;

// kRefused: the cache did not hold the atlas and may_build said no. kStopped: stop_fd became
// readable during the build, which was given up; the atlas holds no glyphs.
enum class AtlasCacheUse { kLoaded, kBuiltAndSaved, kBuiltNotSaved, kFailed, kRefused, kStopped };

// Builds atlas, whose fonts are added but not yet built, through cache. What ImFontAtlas::Build
// would leave behind is what this leaves: the same pixels, glyphs and metrics. Before building
// from the fonts it asks may_build (when given); an atlas larger than max_texture_size either
// way is built but not saved (the caller will build another). The build ends early once
// stop_fd (when not -1) is readable.
AtlasCacheUse BuildFontAtlasCached(ImFontAtlas* atlas, const std::filesystem::path& cache,
                                   const std::function<bool()>& may_build = {}, int max_texture_size = 16384,
                                   int stop_fd = -1);
