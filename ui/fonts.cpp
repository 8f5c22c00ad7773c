// The font atlas: the English font with the Japanese one merged in, at two sizes.
#include <imgui.h>

#include <vector>

#include "core/log.h"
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

FontBuild BuildFonts(ImGuiIO& io, const std::map<int, LocaleAssets>& assets, float scale, int max_texture_size) {
    FontBuild result;
    const LocaleAssets& english = assets.at(1);
    const LocaleAssets& japanese = assets.at(2);
    if (!FontFileUsable(english.fontFile) || !FontFileUsable(japanese.fontFile)) {
        Log() << "Font files missing or unusable, drawing with the built-in font" << std::endl;
        io.FontGlobalScale = scale;
        return result;
    }
    io.FontGlobalScale = 1.0f;
    ImFontAtlas* atlas = io.Fonts;
    const int limit = max_texture_size > 0 ? max_texture_size : 16384;

    auto build = [&](const ImWchar* ranges, int tex_width) {
        atlas->Clear();
        atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
        atlas->TexDesiredWidth = tex_width;
        ImFontConfig merge;
        merge.MergeMode = true;
        merge.PixelSnapH = true;
        // One sample per pixel keeps the ideographs' atlas within reach of the texture limit.
        merge.OversampleH = 1;
        merge.OversampleV = 1;
        const float s = scale;
        result.normal = atlas->AddFontFromFileTTF(english.fontFile.c_str(), english.fontSize * s);
        atlas->AddFontFromFileTTF(japanese.fontFile.c_str(), japanese.fontSize * s, &merge, ranges);
        result.large = atlas->AddFontFromFileTTF(english.fontFile.c_str(), english.fontSizeLarge * s);
        atlas->AddFontFromFileTTF(japanese.fontFile.c_str(), japanese.fontSizeLarge * s, &merge, ranges);
        if (!atlas->Build()) return false;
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
        }
        result.narrowed = true;
        Log() << "Font atlas " << result.tex_width << "x" << result.tex_height << " exceeds the texture limit "
              << limit << ", narrowing the Japanese glyphs" << std::endl;
    }
    // Nothing fits: the built-in font at the scale, as for missing files.
    atlas->Clear();
    atlas->AddFontDefault();
    atlas->Build();
    io.FontGlobalScale = scale;
    io.FontDefault = nullptr;
    result = FontBuild{};
    result.narrowed = true;
    return result;
}
