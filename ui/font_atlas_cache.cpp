#include "ui/font_atlas_cache.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/files.h"
#include "platform/stop_event.h"
#include "platform/worker_process.h"

namespace {

constexpr char kMagic[8] = {'O', 'r', 'l', 'A', 't', 'l', 'a', 's'};
constexpr std::uint32_t kFormat = 1;
// Far above any atlas the texture limits allow (16384 x 16384 plus glyphs).
constexpr std::size_t kMaxCacheBytes = std::size_t{300} << 20;

// Asked between the pieces of a load; once it says yes, the load is given up.
using Stopped = std::function<bool()>;

// The CRC of data, or nothing once stopped (when given) said yes before one of its pieces: the
// fonts and the atlas are tens of MB, which a loaded machine takes long to go through.
std::optional<std::uint32_t> Crc(const void* data, std::size_t size, const Stopped& stopped = {}) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* bytes = static_cast<const Bytef*>(data);
    while (size > 0) {
        if (stopped && stopped()) return std::nullopt;
        const uInt chunk = static_cast<uInt>(std::min(size, kPiece));
        crc = crc32(crc, bytes, chunk);
        bytes += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

// Writes into a string or, from the worker, down the pipe, in one layout.
void Append(std::string& sink, const void* data, std::size_t size) {
    sink.append(static_cast<const char*>(data), size);
}
void Append(platform::WorkerOutput& sink, const void* data, std::size_t size) { sink.Write(data, size); }

template <typename Sink>
class Writer {
  public:
    explicit Writer(Sink& sink) : sink_(sink) {}
    template <typename T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        Append(sink_, &value, sizeof value);
    }
    void put_bytes(const void* data, std::size_t size) {
        put<std::uint64_t>(size);
        Append(sink_, data, size);
    }

  private:
    Sink& sink_;
};

class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}
    template <typename T>
    bool get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (data_.size() - at_ < sizeof value) return false;
        std::memcpy(&value, data_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    // A block written by put_bytes, seen in place.
    bool get_bytes(std::string_view& block) {
        std::uint64_t size = 0;
        if (!get(size) || data_.size() - at_ < size) return false;
        block = data_.substr(at_, size);
        at_ += size;
        return true;
    }
    bool done() const { return at_ == data_.size(); }

  private:
    std::string_view data_;
    std::size_t at_ = 0;
};

// The settings that the stb_truetype build reads, of the atlas and of each font configuration,
// in one order for the key and for the worker's input.
template <typename Atlas, typename F>
void ForEachAtlasSetting(Atlas& atlas, F&& f) {
    f(atlas.Flags);
    f(atlas.TexDesiredWidth);
    f(atlas.TexGlyphPadding);
    f(atlas.FontBuilderFlags);
}
template <typename Config, typename F>
void ForEachFontSetting(Config& cfg, F&& f) {
    f(cfg.FontNo);
    f(cfg.SizePixels);
    f(cfg.OversampleH);
    f(cfg.OversampleV);
    f(cfg.PixelSnapH);
    f(cfg.GlyphExtraSpacing);
    f(cfg.GlyphOffset);
    f(cfg.GlyphMinAdvanceX);
    f(cfg.GlyphMaxAdvanceX);
    f(cfg.MergeMode);
    f(cfg.FontBuilderFlags);
    f(cfg.RasterizerMultiply);
    f(cfg.EllipsisChar);
}

// The glyph ranges the build uses, as pairs ended by a 0.
template <typename Sink>
void PutRanges(ImFontAtlas* atlas, const ImFontConfig& cfg, Writer<Sink>& out) {
    const ImWchar* ranges = cfg.GlyphRanges ? cfg.GlyphRanges : atlas->GetGlyphRangesDefault();
    for (; ranges[0]; ranges += 2) {
        out.put(ranges[0]);
        out.put(ranges[1]);
    }
    out.put(ImWchar{0});
}

// Everything the stb_truetype build reads. Equal keys build equal atlases. Nothing once stopped
// said yes.
std::optional<std::string> AtlasKey(ImFontAtlas* atlas, const Stopped& stopped = {}) {
    std::string bytes;
    Writer key(bytes);
    key.put<int>(IMGUI_VERSION_NUM);
    key.put(sizeof(ImFontGlyph));
    ForEachAtlasSetting(*atlas, [&](const auto& v) { key.put(v); });
    key.put(atlas->CustomRects.Size);
    for (const ImFontConfig& cfg : atlas->ConfigData) {
        int font_index = atlas->Fonts.index_from_ptr(std::find(atlas->Fonts.begin(), atlas->Fonts.end(), cfg.DstFont));
        key.put(font_index);
        key.put<std::uint64_t>(static_cast<std::uint64_t>(cfg.FontDataSize));
        const std::optional<std::uint32_t> crc =
            Crc(cfg.FontData, static_cast<std::size_t>(cfg.FontDataSize), stopped);
        if (!crc) return std::nullopt;
        key.put(*crc);
        ForEachFontSetting(cfg, [&](const auto& v) { key.put(v); });
        PutRanges(atlas, cfg, key);
    }
    return bytes;
}

// What the stb_truetype build produced beyond the inputs: texture, custom rectangles, and per
// configuration the font metrics it set up, per font the glyphs.
template <typename Sink>
void PutPayload(const ImFontAtlas* atlas, Writer<Sink>& out) {
    out.put(atlas->TexWidth);
    out.put(atlas->TexHeight);
    out.put(atlas->PackIdMouseCursors);
    out.put(atlas->PackIdLines);
    out.put(atlas->CustomRects.Size);
    for (const ImFontAtlasCustomRect& r : atlas->CustomRects) {
        out.put(r.Width);
        out.put(r.Height);
        out.put(r.X);
        out.put(r.Y);
        out.put(r.GlyphID);
        out.put(r.GlyphAdvanceX);
        out.put(r.GlyphOffset);
    }
    out.put(atlas->ConfigData.Size);
    for (const ImFontConfig& cfg : atlas->ConfigData) {
        out.put(cfg.DstFont->Ascent);
        out.put(cfg.DstFont->Descent);
    }
    out.put(atlas->Fonts.Size);
    for (const ImFont* font : atlas->Fonts) {
        out.put(font->MetricsTotalSurface);
        out.put_bytes(font->Glyphs.Data, static_cast<std::size_t>(font->Glyphs.Size) * sizeof(ImFontGlyph));
    }
    out.put_bytes(atlas->TexPixelsAlpha8, static_cast<std::size_t>(atlas->TexWidth) * atlas->TexHeight);
}

// Sets the atlas up from a payload of PutPayload, as the stb_truetype build leaves it; false
// for one that does not fit the atlas's fonts (partly applied then).
bool ApplyPayload(ImFontAtlas* atlas, std::string_view payload) {
    Reader p(payload);
    int width = 0, height = 0, pack_cursors = 0, pack_lines = 0, rects = 0;
    if (!p.get(width) || !p.get(height) || width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
        !p.get(pack_cursors) || !p.get(pack_lines) || !p.get(rects))
        return false;
    ImFontAtlasBuildInit(atlas);
    if (rects != atlas->CustomRects.Size || pack_cursors != atlas->PackIdMouseCursors ||
        pack_lines != atlas->PackIdLines)
        return false;
    for (ImFontAtlasCustomRect& r : atlas->CustomRects) {
        if (!p.get(r.Width) || !p.get(r.Height) || !p.get(r.X) || !p.get(r.Y) || !p.get(r.GlyphID) ||
            !p.get(r.GlyphAdvanceX) || !p.get(r.GlyphOffset) || r.X + r.Width > width || r.Y + r.Height > height)
            return false;
    }
    int configs = 0;
    if (!p.get(configs) || configs != atlas->ConfigData.Size) return false;
    std::vector<ImVec2> metrics(static_cast<std::size_t>(configs));
    for (ImVec2& m : metrics)
        if (!p.get(m.x) || !p.get(m.y)) return false;
    int fonts = 0;
    if (!p.get(fonts) || fonts != atlas->Fonts.Size) return false;
    std::vector<std::pair<int, std::string_view>> glyphs(static_cast<std::size_t>(fonts));
    for (auto& [surface, block] : glyphs)
        if (!p.get(surface) || !p.get_bytes(block) || block.size() % sizeof(ImFontGlyph) != 0) return false;
    std::string_view pixels;
    if (!p.get_bytes(pixels) || pixels.size() != static_cast<std::size_t>(width) * height || !p.done()) return false;

    // As the stb_truetype builder leaves it.
    atlas->TexID = ImTextureID{};
    atlas->ClearTexData();
    atlas->TexWidth = width;
    atlas->TexHeight = height;
    atlas->TexUvScale = ImVec2(1.0f / static_cast<float>(width), 1.0f / static_cast<float>(height));
    atlas->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(pixels.size()));
    std::memcpy(atlas->TexPixelsAlpha8, pixels.data(), pixels.size());
    for (int i = 0; i < configs; ++i) {
        ImFontConfig& cfg = atlas->ConfigData[i];
        ImFontAtlasBuildSetupFont(atlas, cfg.DstFont, &cfg, metrics[static_cast<std::size_t>(i)].x,
                                  metrics[static_cast<std::size_t>(i)].y);
    }
    for (int i = 0; i < fonts; ++i) {
        ImFont* font = atlas->Fonts[i];
        const auto& [surface, block] = glyphs[static_cast<std::size_t>(i)];
        font->Glyphs.resize(static_cast<int>(block.size() / sizeof(ImFontGlyph)));
        if (!block.empty()) std::memcpy(font->Glyphs.Data, block.data(), block.size());
        for (const ImFontGlyph& g : font->Glyphs)
            if (!(g.U0 >= 0 && g.U1 <= 1 && g.V0 >= 0 && g.V1 <= 1)) return false;
        font->MetricsTotalSurface = surface;
        font->DirtyLookupTables = true;
    }
    ImFontAtlasBuildFinish(atlas);
    return true;
}

enum class CacheLoad { kLoaded, kUnusable, kStopped };

// Reads cache and, when it holds this very atlas undamaged, builds the atlas from it. Once
// stopped says yes it gives up with the atlas untouched: it is asked between the pieces of the
// read and of the check, and last before the atlas is changed.
CacheLoad LoadCache(ImFontAtlas* atlas, const std::filesystem::path& cache, const std::string& key,
                    const Stopped& stopped) {
    std::string file;
    if (platform::ReadWholeFile(cache, file, kMaxCacheBytes, nullptr, stopped) !=
        platform::ReadFileResult::kOk)
        return stopped() ? CacheLoad::kStopped : CacheLoad::kUnusable;
    Reader in(file);
    char magic[sizeof kMagic];
    std::uint32_t format = 0, crc = 0;
    std::string_view stored_key, payload;
    if (!in.get(magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || !in.get(format) ||
        format != kFormat || !in.get_bytes(stored_key) || stored_key != key || !in.get_bytes(payload) ||
        !in.get(crc) || !in.done())
        return CacheLoad::kUnusable;
    const std::optional<std::uint32_t> payload_crc = Crc(payload.data(), payload.size(), stopped);
    if (!payload_crc || stopped()) return CacheLoad::kStopped;
    if (*payload_crc != crc) return CacheLoad::kUnusable;
    return ApplyPayload(atlas, payload) ? CacheLoad::kLoaded : CacheLoad::kUnusable;
}

constexpr char kWorkerRole[] = "font-atlas";
constexpr int kMaxWorkerFonts = 1024;

// What the worker needs to set the same fonts up: the key they must give, the settings, and
// the font data itself.
std::string WorkerInput(ImFontAtlas* atlas, const std::string& key) {
    std::string bytes;
    Writer in(bytes);
    in.put_bytes(key.data(), key.size());
    ForEachAtlasSetting(*atlas, [&](const auto& v) { in.put(v); });
    in.put(atlas->ConfigData.Size);
    for (const ImFontConfig& cfg : atlas->ConfigData) {
        in.put_bytes(cfg.FontData, static_cast<std::size_t>(cfg.FontDataSize));
        ForEachFontSetting(cfg, [&](const auto& v) { in.put(v); });
        PutRanges(atlas, cfg, in);
    }
    return bytes;
}

// The worker: sets the fonts of WorkerInput up, builds them and sends the payload. Fonts that
// do not give the caller's key are not built.
bool BuildInWorker(std::string_view input, platform::WorkerOutput& out) {
    Reader in(input);
    std::string_view key;
    int configs = 0;
    std::vector<std::vector<ImWchar>> ranges;  // outlives the atlas, which points into it
    ImFontAtlas atlas;
    bool ok = in.get_bytes(key);
    ForEachAtlasSetting(atlas, [&](auto& v) { ok = ok && in.get(v); });
    if (!ok || !in.get(configs) || configs < 0 || configs > kMaxWorkerFonts) return false;
    ranges.resize(static_cast<std::size_t>(configs));
    for (std::vector<ImWchar>& font_ranges : ranges) {
        ImFontConfig cfg;
        std::string_view data;
        ok = in.get_bytes(data) && !data.empty() && data.size() <= static_cast<std::size_t>(INT_MAX);
        ForEachFontSetting(cfg, [&](auto& v) { ok = ok && in.get(v); });
        for (;;) {
            ImWchar first = 0, last = 0;
            ok = ok && in.get(first);
            if (!ok || first == 0) break;
            ok = in.get(last);
            font_ranges.push_back(first);
            font_ranges.push_back(last);
        }
        font_ranges.push_back(0);
        if (!ok || !(cfg.SizePixels > 0) || (cfg.MergeMode && atlas.Fonts.empty())) return false;
        cfg.FontData = IM_ALLOC(data.size());
        std::memcpy(cfg.FontData, data.data(), data.size());
        cfg.FontDataSize = static_cast<int>(data.size());
        cfg.FontDataOwnedByAtlas = true;
        cfg.GlyphRanges = font_ranges.data();
        atlas.AddFont(&cfg);
    }
    if (!in.done() || *AtlasKey(&atlas) != key) return false;
    if (!ImFontAtlasGetBuilderForStbTruetype()->FontBuilder_Build(&atlas)) return false;
    Writer writer(out);
    PutPayload(&atlas, writer);
    return true;
}

// A process that BuildFontAtlasCached started as its worker builds and ends here, before main.
[[gnu::constructor]] void ServeAtlasWorker() { platform::ServeWorker(kWorkerRole, BuildInWorker); }

}  // namespace

std::chrono::milliseconds FontWorkerTimeLimit() {
    const char* chosen = std::getenv("ORLUNE_FONT_WORKER_LIMIT_MS");
    char* end = nullptr;
    const long long ms = chosen ? std::strtoll(chosen, &end, 10) : 0;
    if (chosen && *chosen && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::minutes(1);
}

AtlasCacheUse BuildFontAtlasCached(ImFontAtlas* atlas, const std::filesystem::path& cache,
                                   const std::function<bool()>& may_build, int max_texture_size, int stop_fd,
                                   std::chrono::milliseconds worker_limit,
                                   const std::function<void()>& before_stop_look) {
    platform::StopLook look(stop_fd, before_stop_look);
    const Stopped stopped = [&look] { return look(); };
    if (stopped()) return AtlasCacheUse::kStopped;

    // Glyphs that custom rectangles add to a font would be added twice from a cache: none here.
    bool cacheable = true;
    for (const ImFontAtlasCustomRect& r : atlas->CustomRects) cacheable = cacheable && r.Font == nullptr;
    for (const ImFontConfig& cfg : atlas->ConfigData) cacheable = cacheable && cfg.FontData && cfg.DstFont;
    std::string key;
    if (cacheable) {
        std::optional<std::string> own = AtlasKey(atlas, stopped);
        if (!own) return AtlasCacheUse::kStopped;
        key = std::move(*own);
    }
    const int rects = atlas->CustomRects.Size, pack_cursors = atlas->PackIdMouseCursors,
              pack_lines = atlas->PackIdLines;
    // What a file or payload that did not hold this atlas may have left behind.
    const auto reset = [&] {
        atlas->ClearTexData();
        atlas->CustomRects.resize(rects);
        atlas->PackIdMouseCursors = pack_cursors;
        atlas->PackIdLines = pack_lines;
        for (ImFont* font : atlas->Fonts) font->ClearOutputData();
    };
    switch (cacheable ? LoadCache(atlas, cache, key, stopped) : CacheLoad::kUnusable) {
        case CacheLoad::kLoaded:
            return AtlasCacheUse::kLoaded;
        case CacheLoad::kStopped:
            reset();
            return AtlasCacheUse::kStopped;
        case CacheLoad::kUnusable:
            break;
    }
    reset();
    if (may_build && !may_build()) return AtlasCacheUse::kRefused;

    // Rasterising tens of thousands of glyphs cannot be interrupted and takes seconds on a busy
    // machine: a worker process does it, so that the program's stop ends it at once.
    std::string payload;
    bool built = false;
    if (cacheable) {
        bool timed_out = false;
        switch (platform::RunWorker(kWorkerRole, WorkerInput(atlas, key), stop_fd, kMaxCacheBytes, worker_limit,
                                    payload)) {
            case platform::WorkerResult::kStopped:
                return AtlasCacheUse::kStopped;
            case platform::WorkerResult::kDone:
                built = ApplyPayload(atlas, payload);
                if (!built) reset();
                break;
            case platform::WorkerResult::kTimedOut:
                timed_out = true;
                break;
            case platform::WorkerResult::kFailed:
                break;
        }
        if (timed_out)
            Log() << "Font atlas built in the program itself: its worker did not finish within "
                  << worker_limit.count() << " ms" << std::endl;
        else if (!built)
            Log() << "Font atlas built in the program itself: its worker failed" << std::endl;
    }
    if (!built) {
        if (!ImFontAtlasGetBuilderForStbTruetype()->FontBuilder_Build(atlas)) return AtlasCacheUse::kFailed;
        if (cacheable) {
            payload.clear();
            Writer writer(payload);
            PutPayload(atlas, writer);
        }
    }
    if (!cacheable || atlas->TexWidth > max_texture_size || atlas->TexHeight > max_texture_size)
        return AtlasCacheUse::kBuiltNotSaved;

    std::string bytes;
    Writer file(bytes);
    file.put(kMagic);
    file.put(kFormat);
    file.put_bytes(key.data(), key.size());
    file.put_bytes(payload.data(), payload.size());
    file.put(*Crc(payload.data(), payload.size()));
    std::string error;
    if (!platform::WriteFileAtomically(cache, bytes, {}, &error)) {
        Log() << "Font atlas cache not written: " << error << std::endl;
        return AtlasCacheUse::kBuiltNotSaved;
    }
    return AtlasCacheUse::kBuiltAndSaved;
}
