#pragma once
// The built font atlas kept in a file, so that later starts skip rasterising tens of thousands
// of glyphs. The file is keyed by everything the build depends on (the font data, sizes,
// ranges and build options, and the ImGui version); a file that does not match, or that is
// damaged, is never used: the atlas is built as usual and the file written anew.
#include <chrono>
#include <filesystem>
#include <functional>

struct ImFontAtlas;

// kRefused: the cache did not hold the atlas and may_build said no. kStopped: stop_fd became
// readable during the load or the build, which was given up; the atlas holds no glyphs.
enum class AtlasCacheUse { kLoaded, kBuiltAndSaved, kBuiltNotSaved, kFailed, kRefused, kStopped };

// How long the build's worker process may take before the atlas is built in the program itself:
// a minute, where a sound build takes seconds even under a sanitizer on a busy machine, so that
// only a stalled worker runs out of it. $ORLUNE_FONT_WORKER_LIMIT_MS (a positive number) sets
// another, for tests.
std::chrono::milliseconds FontWorkerTimeLimit();

// Builds atlas, whose fonts are added but not yet built, through cache. What ImFontAtlas::Build
// would leave behind is what this leaves: the same pixels, glyphs and metrics. Before building
// from the fonts it asks may_build (when given); an atlas larger than max_texture_size either
// way is built but not saved (the caller will build another). The build ends early once
// stop_fd (when not -1) is readable, and so does the load of the cache, which looks at it
// between its pieces: a stop leaves the cache file as it was. A worker that has not built it
// within worker_limit is ended and the atlas built in this process. before_stop_look, when
// given, runs each time the load is about to look at stop_fd (tests signal the stop there).
AtlasCacheUse BuildFontAtlasCached(ImFontAtlas* atlas, const std::filesystem::path& cache,
                                   const std::function<bool()>& may_build = {}, int max_texture_size = 16384,
                                   int stop_fd = -1,
                                   std::chrono::milliseconds worker_limit = FontWorkerTimeLimit(),
                                   const std::function<void()>& before_stop_look = {});
