// The font atlas: the English font with the Japanese one merged in, at two sizes.
#include <imgui.h>

#include <functional>
#include <vector>

#include "core/log.h"
#include "platform/files.h"
#include "platform/stop_event.h"
#include "ui/font_atlas_cache.h"
#include "ui/font_file.h"
#include "ui/ui.h"

namespace {

// The full-width block reaches U+FF5E: the Japanese texts use "？" (U+FF1F) and friends.
const ImWchar kJapaneseRanges[] = {0x0020, 0x00FF, 0x3000, 0x30FF, 0x4E00, 0x9FAF,
                                   0xFF01, 0xFF5E, 0x2026, 0x2026, 0};

// When the full ideograph block cannot fit the GPU's texture limit: ImGui's common
// Japanese set (2999 ideographs) with the same punctuation.
const ImWchar* NarrowJapaneseRanges(ImFontAtlas* atlas) {
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(atlas->GetGlyphRangesJapanese());
        builder.AddChar(0x2026);
        builder.BuildRanges(&ranges);
    }
    return ranges.Data;
}

}  // namespace

FontBuild BuildFonts(ImGuiIO& io, const std::map<int, LocaleAssets>& assets, float scale, int max_texture_size,
                     const std::filesystem::path& cache, int stop_fd, const std::function<void()>& before_stop_look) {
    FontBuild result;
    const LocaleAssets& english = assets.at(1);
    const LocaleAssets& japanese = assets.at(2);
    ImFontAtlas* atlas = io.Fonts;
    auto unusable = [&] {
        Log() << "Font files missing or unusable, drawing with the built-in font" << std::endl;
        io.FontGlobalScale = scale;
        return FontBuild{};
    };
    // Nothing fits, or the program is ending: the built-in font at the scale, as for missing
    // files (it takes no time to build).
    auto built_in = [&](bool stopped) {
        atlas->Clear();
        atlas->AddFontDefault();
        atlas->Build();
        io.FontGlobalScale = scale;
        io.FontDefault = nullptr;
        FontBuild built{};
        if (stopped) {
            Log() << "Font atlas build given up: the program is ending" << std::endl;
            built.stopped = true;
        } else {
            built.narrowed = true;
        }
        return built;
    };
    platform::StopLook look(stop_fd, before_stop_look);
    const std::function<bool()> stopped_now = [&look] { return look(); };
    // Each file is read once and serves both sizes; the atlas only borrows the bytes, which go
    // once it is built (the Japanese file alone is about 20 MB).
    std::vector<std::uint8_t> english_data, japanese_data;
    constexpr std::size_t kMaxFontBytes = std::size_t{256} << 20;  // our largest font is 20 MB
    if (platform::ReadWholeFile(english.fontFile, english_data, kMaxFontBytes, nullptr, stopped_now) !=
            platform::ReadFileResult::kOk ||
        platform::ReadWholeFile(japanese.fontFile, japanese_data, kMaxFontBytes, nullptr, stopped_now) !=
            platform::ReadFileResult::kOk)
        return look.seen() ? built_in(true) : unusable();
    // The bytes are checked before the glyphs are rasterised from them; an atlas that comes
    // from the cache was built from these very bytes, so a start that finds it skips the check.
    int usable = -1;
    auto files_usable = [&] {
        if (usable < 0)
            usable = FontDataUsable(english_data.data(), english_data.size()) &&
                     FontDataUsable(japanese_data.data(), japanese_data.size());
        return usable == 1;
    };
    if (cache.empty() && !files_usable()) return unusable();
    io.FontGlobalScale = 1.0f;
    const int limit = max_texture_size > 0 ? max_texture_size : 16384;
    auto add = [&](std::vector<std::uint8_t>& data, float size, ImFontConfig config, const ImWchar* ranges) {
        config.FontDataOwnedByAtlas = false;
        return atlas->AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), size, &config, ranges);
    };

    bool refused = false, stopped = false;
    auto build = [&](const ImWchar* ranges, int tex_width) {
        atlas->Clear();
        atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
        atlas->TexDesiredWidth = tex_width;
        ImFontConfig plain, merge;
        merge.MergeMode = true;
        merge.PixelSnapH = true;
        // One sample per pixel keeps the ideographs' atlas within reach of the texture limit.
        merge.OversampleH = 1;
        merge.OversampleV = 1;
        const float s = scale;
        result.normal = add(english_data, english.fontSize * s, plain, nullptr);
        add(japanese_data, japanese.fontSize * s, merge, ranges);
        result.large = add(english_data, english.fontSizeLarge * s, plain, nullptr);
        add(japanese_data, japanese.fontSizeLarge * s, merge, ranges);
        const AtlasCacheUse use = cache.empty() ? (atlas->Build() ? AtlasCacheUse::kBuiltNotSaved : AtlasCacheUse::kFailed)
                                                : BuildFontAtlasCached(atlas, cache, files_usable, limit, stop_fd,
                                                                       FontWorkerTimeLimit(), before_stop_look);
        // The glyphs are baked: what the build read (the borrowed font bytes) goes now.
        atlas->ClearInputData();
        if (use == AtlasCacheUse::kRefused) refused = true;
        if (use == AtlasCacheUse::kStopped) stopped = true;
        if (use == AtlasCacheUse::kFailed || use == AtlasCacheUse::kRefused || use == AtlasCacheUse::kStopped)
            return false;
        result.tex_width = atlas->TexWidth;
        result.tex_height = atlas->TexHeight;
        return atlas->TexWidth <= limit && atlas->TexHeight <= limit;
    };

    std::vector<int> widths{limit < 4096 ? limit : 4096};
    if (limit > 4096) widths.push_back(limit < 8192 ? limit : 8192);
    for (const ImWchar* ranges : {kJapaneseRanges, NarrowJapaneseRanges(atlas)}) {
        for (int width : widths) {
            if (build(ranges, width)) {
                io.FontDefault = result.normal;
                return result;
            }
            if (refused) {
                atlas->Clear();
                return unusable();
            }
            if (stopped) break;
        }
        if (stopped) break;
        result.narrowed = true;
        Log() << "Font atlas " << result.tex_width << "x" << result.tex_height << " exceeds the texture limit "
              << limit << ", narrowing the Japanese glyphs" << std::endl;
    }
    return built_in(stopped);
}
