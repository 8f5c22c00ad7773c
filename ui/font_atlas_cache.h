#pragma once
// The built font atlas kept in a file, so that later starts skip rasterising tens of thousands
// of glyphs. The file is keyed by everything the build depends on (the font data, sizes,
// ranges and build options, and the ImGui version); a file that does not match, or that is
// damaged, is never used: the atlas is built as usual and the file written anew.
#include <filesystem>

struct ImFontAtlas;

enum class AtlasCacheUse { kLoaded, kBuiltAndSaved, kBuiltNotSaved, kFailed };

// Builds atlas, whose fonts are added but not yet built, through cache. What ImFontAtlas::Build
// would leave behind is what this leaves: the same pixels, glyphs and metrics.
AtlasCacheUse BuildFontAtlasCached(ImFontAtlas* atlas, const std::filesystem::path& cache);
