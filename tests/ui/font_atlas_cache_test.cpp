// The font atlas cache: a loaded atlas is the very atlas a build makes, and a cache that no
// longer matches the fonts or is damaged is never used.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/stop_event.h"
#include "tests/support/temp_dir.h"
#include "ui/font_atlas_cache.h"
#include "ui/ui.h"

namespace {

const std::string kAssets = ORLUNE_ASSET_DIR;
const std::string kLatin = kAssets + "/fonts/HaasGrotDisp-55Roman.otf";
const std::string kJapanese = kAssets + "/fonts/YuGothM.ttc";

// Hiragana only: the same build steps as the program's atlas at a fraction of the glyphs.
const ImWchar kKana[] = {0x0020, 0x00FF, 0x3040, 0x309F, 0};

struct AtlasSetup {
    std::string primary = kLatin;
    float small = 14, large = 25;
};

void AddFonts(ImFontAtlas& atlas, const AtlasSetup& s) {
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    ImFontConfig merge;
    merge.MergeMode = true;
    merge.OversampleH = merge.OversampleV = 1;
    merge.PixelSnapH = true;
    for (float size : {s.small, s.large}) {
        atlas.AddFontFromFileTTF(s.primary.c_str(), size);
        atlas.AddFontFromFileTTF(kJapanese.c_str(), size + 1, &merge, kKana);
    }
}

// Everything drawing reads from a built atlas, as bytes.
std::string Snapshot(ImFontAtlas& atlas) {
    std::string out;
    auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    put(&atlas.TexWidth, sizeof atlas.TexWidth);
    put(&atlas.TexHeight, sizeof atlas.TexHeight);
    put(&atlas.TexUvWhitePixel, sizeof atlas.TexUvWhitePixel);
    put(atlas.TexUvLines, sizeof atlas.TexUvLines);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
    put(pixels, static_cast<std::size_t>(w) * h);
    for (ImFont* font : atlas.Fonts) {
        put(&font->FontSize, sizeof font->FontSize);
        put(&font->Ascent, sizeof font->Ascent);
        put(&font->Descent, sizeof font->Descent);
        put(&font->FallbackChar, sizeof font->FallbackChar);
        put(&font->EllipsisChar, sizeof font->EllipsisChar);
        put(&font->FallbackAdvanceX, sizeof font->FallbackAdvanceX);
        put(font->Glyphs.Data, static_cast<std::size_t>(font->Glyphs.Size) * sizeof(ImFontGlyph));
        put(font->IndexAdvanceX.Data, static_cast<std::size_t>(font->IndexAdvanceX.Size) * sizeof(float));
        put(font->IndexLookup.Data, static_cast<std::size_t>(font->IndexLookup.Size) * sizeof(ImWchar));
    }
    return out;
}

std::string Plain(const AtlasSetup& s) {
    ImFontAtlas atlas;
    AddFonts(atlas, s);
    EXPECT_TRUE(atlas.Build());
    return Snapshot(atlas);
}

struct Result {
    AtlasCacheUse use;
    std::string snapshot;
};

Result Cached(const AtlasSetup& s, const std::filesystem::path& cache, int stop_fd = -1,
              std::chrono::milliseconds worker_limit = FontWorkerTimeLimit()) {
    ImFontAtlas atlas;
    AddFonts(atlas, s);
    const AtlasCacheUse use = BuildFontAtlasCached(&atlas, cache, {}, 16384, stop_fd, worker_limit);
    if (use == AtlasCacheUse::kStopped) {
        EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr);
        for (const ImFont* font : atlas.Fonts) EXPECT_EQ(font->Glyphs.Size, 0);
        return {use, {}};
    }
    return {use, Snapshot(atlas)};
}

class FontAtlasCache : public testing::Test {
  protected:
    testsupport::TempDir dir;
    const std::filesystem::path cache = dir.path() / "font_atlas.cache";
};

// Built by the worker process (the program builds in itself only when its worker fails).
TEST_F(FontAtlasCache, TheLoadedAtlasIsTheBuiltOne) {
    const std::string plain = Plain({});
    LogFile.Open(dir.path() / "utility.log");
    Result first = Cached({}, cache);
    LogFile.Close();
    EXPECT_EQ(first.use, AtlasCacheUse::kBuiltAndSaved);
    EXPECT_TRUE(first.snapshot == plain);
    EXPECT_EQ(testsupport::ReadText(dir.path() / "utility.log").find("worker failed"), std::string::npos);
    Result second = Cached({}, cache);
    EXPECT_EQ(second.use, AtlasCacheUse::kLoaded);
    EXPECT_TRUE(second.snapshot == plain);
}

// A worker that has not built the atlas within its time limit is ended, and the program builds
// the very same atlas itself and says so.
TEST_F(FontAtlasCache, AWorkerOutOfTimeLeavesTheBuildToTheProgram) {
    LogFile.Open(dir.path() / "utility.log");
    Result built = Cached({}, cache, -1, std::chrono::milliseconds(1));
    LogFile.Close();
    EXPECT_EQ(built.use, AtlasCacheUse::kBuiltAndSaved);
    EXPECT_TRUE(built.snapshot == Plain({}));
    EXPECT_NE(testsupport::ReadText(dir.path() / "utility.log")
                  .find("Font atlas built in the program itself: its worker did not finish within 1 ms"),
              std::string::npos);
}

// Another size or other font data makes another atlas: rebuilt, and the file follows.
TEST_F(FontAtlasCache, AStaleCacheIsRebuilt) {
    ASSERT_EQ(Cached({}, cache).use, AtlasCacheUse::kBuiltAndSaved);
    const AtlasSetup changes[] = {
        {kLatin, 15, 25},     // a size
        {kJapanese, 15, 25},  // the font data
    };
    for (const AtlasSetup& changed : changes) {
        SCOPED_TRACE(changed.primary + " " + std::to_string(changed.small));
        Result rebuilt = Cached(changed, cache);
        EXPECT_EQ(rebuilt.use, AtlasCacheUse::kBuiltAndSaved);
        EXPECT_TRUE(rebuilt.snapshot == Plain(changed));
        EXPECT_EQ(Cached(changed, cache).use, AtlasCacheUse::kLoaded);
    }
}

TEST_F(FontAtlasCache, ADamagedCacheIsNeverTrusted) {
    const std::string plain = Plain({});
    ASSERT_EQ(Cached({}, cache).use, AtlasCacheUse::kBuiltAndSaved);
    std::string good;
    {
        std::ifstream in(cache, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(good.size(), 1000u);
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string flipped_pixel = good, flipped_header = good, longer = good;
    flipped_pixel[good.size() - 100] ^= 0x40;
    flipped_header[9] ^= 0x01;
    longer += "x";
    const Damage damages[] = {
        {"a pixel", flipped_pixel},
        {"the format", flipped_header},
        {"cut in half", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte more", longer},
        {"empty", ""},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        {
            std::ofstream out(cache, std::ios::binary | std::ios::trunc);
            out << d.bytes;
        }
        Result rebuilt = Cached({}, cache);
        EXPECT_EQ(rebuilt.use, AtlasCacheUse::kBuiltAndSaved);
        EXPECT_TRUE(rebuilt.snapshot == plain);
        EXPECT_EQ(Cached({}, cache).use, AtlasCacheUse::kLoaded);
    }
}

// A cache that cannot be written (a folder stands at its path) still gives the atlas.
TEST_F(FontAtlasCache, AnUnwritableCacheStillBuilds) {
    std::filesystem::create_directory(cache);
    Result built = Cached({}, cache);
    EXPECT_EQ(built.use, AtlasCacheUse::kBuiltNotSaved);
    EXPECT_TRUE(built.snapshot == Plain({}));
}

// The program's stop gives the build up and saves nothing; the program's own fonts then stand
// in with the built-in one, and the next start builds and saves the atlas.
TEST_F(FontAtlasCache, TheStopGivesTheBuildUpAndSavesNothing) {
    platform::StopEvent stop;
    stop.Raise();
    EXPECT_EQ(Cached({}, cache, stop.fd()).use, AtlasCacheUse::kStopped);
    EXPECT_FALSE(std::filesystem::exists(cache));

    std::map<int, LocaleAssets> assets = UI().locale_assets;
    for (auto& [key, a] : assets) a.fontFile = kAssets + "/" + a.fontFile;
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    const FontBuild stopped = BuildFonts(io, assets, 1.25f, 16384, cache, stop.fd());
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.narrowed);
    EXPECT_EQ(stopped.normal, nullptr);
    EXPECT_EQ(io.Fonts->Fonts.Size, 1);
    EXPECT_TRUE(io.Fonts->IsBuilt());
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.25f);
    EXPECT_FALSE(std::filesystem::exists(cache));
    ImGui::DestroyContext(context);

    EXPECT_EQ(Cached({}, cache).use, AtlasCacheUse::kBuiltAndSaved);
}

// The stop signalled at each look of a load in turn, from before it to its last look: the load
// is given up there, nothing is built or saved and the file stays as it was; once every look
// has passed, the atlas loads.
TEST_F(FontAtlasCache, AStopAtAnyPointOfTheLoadGivesItUp) {
    const std::string plain = Plain({});
    ASSERT_EQ(Cached({}, cache).use, AtlasCacheUse::kBuiltAndSaved);
    const std::string saved = testsupport::ReadText(cache);
    int looks_in_a_load = 0;
    for (int at = 0;; ++at) {
        SCOPED_TRACE("stop at look " + std::to_string(at));
        platform::StopEvent stop;
        int looks = 0;
        bool asked_to_build = false;
        ImFontAtlas atlas;
        AddFonts(atlas, {});
        const AtlasCacheUse use = BuildFontAtlasCached(
            &atlas, cache,
            [&] {
                asked_to_build = true;
                return true;
            },
            16384, stop.fd(), FontWorkerTimeLimit(),
            [&] {
                if (looks++ == at) stop.Raise();
            });
        if (!stop.Raised()) {
            EXPECT_EQ(use, AtlasCacheUse::kLoaded);
            EXPECT_TRUE(Snapshot(atlas) == plain);
            looks_in_a_load = looks;
            break;
        }
        EXPECT_EQ(use, AtlasCacheUse::kStopped);
        EXPECT_EQ(looks, at + 1);  // seen once, the stop is not looked at again
        EXPECT_FALSE(asked_to_build);
        EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr);
        for (const ImFont* font : atlas.Fonts) EXPECT_EQ(font->Glyphs.Size, 0);
        EXPECT_TRUE(testsupport::ReadText(cache) == saved);
        if (HasFailure()) break;
    }
    // The read and the checks look between their pieces, not once for the whole load.
    EXPECT_GT(looks_in_a_load, 10);
}

// The program's own build through the cache: the second build loads what the first saved; a
// font file that is garbage is never rasterised, and nothing is saved for it.
TEST_F(FontAtlasCache, TheProgramsFontsThroughTheCache) {
    std::map<int, LocaleAssets> assets = UI().locale_assets;
    for (auto& [key, a] : assets) a.fontFile = kAssets + "/" + a.fontFile;
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    const FontBuild first = BuildFonts(io, assets, 1.0f, 16384, cache);
    ASSERT_NE(first.normal, nullptr);
    const std::string built = Snapshot(*io.Fonts);
    const FontBuild second = BuildFonts(io, assets, 1.0f, 16384, cache);
    ASSERT_NE(second.normal, nullptr);
    EXPECT_TRUE(Snapshot(*io.Fonts) == built);
    EXPECT_FLOAT_EQ(second.normal->FontSize, 14.0f);
    EXPECT_FLOAT_EQ(second.large->FontSize, 25.0f);
    EXPECT_NE(second.normal->FindGlyphNoFallback(0x8A2D), nullptr);

    testsupport::WriteText(dir.path() / "garbage.ttc", std::string(4096, 'x'));
    assets[2].fontFile = (dir.path() / "garbage.ttc").string();
    const std::filesystem::path other = dir.path() / "other.cache";
    const FontBuild broken = BuildFonts(io, assets, 1.25f, 16384, other);
    EXPECT_EQ(broken.normal, nullptr);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.25f);
    EXPECT_EQ(io.Fonts->Fonts.Size, 0);
    EXPECT_FALSE(std::filesystem::exists(other));
    ImGui::DestroyContext(context);
}

}  // namespace
