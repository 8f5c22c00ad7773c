#include "ui/gif_animation.h"

#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "platform/read_file.h"

namespace {

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every frame is kept as a full canvas: refuse files that would need more than this in all.
constexpr std::size_t kMaxFrameBytes = 256u << 20;
constexpr std::size_t kMaxGifFileBytes = 64u << 20;

struct Reader {
    const std::vector<std::uint8_t>* data;
    std::size_t pos = 0;
};

int ReadFromMemory(GifFileType* file, GifByteType* out, int length) {
    auto* reader = static_cast<Reader*>(file->UserData);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                          reader->data->size() - reader->pos);
    if (n > 0) std::memcpy(out, reader->data->data() + reader->pos, n);
    reader->pos += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* file) const {
        int error = 0;
        DGifCloseFile(file, &error);
    }
};

// Composes the frames onto one canvas as a viewer shows them, honouring each frame's
// transparency and disposal (none, keep, clear to transparent, restore the previous canvas).
bool ComposeFrames(GifFileType* file, GifAnimation& gif) {
    const std::size_t width = static_cast<std::size_t>(file->SWidth);
    const std::size_t height = static_cast<std::size_t>(file->SHeight);
    const std::size_t frame_bytes = width * height * 4;
    std::vector<std::uint8_t> canvas(frame_bytes, 0);
    std::vector<std::uint8_t> saved;
    std::size_t total = 0;
    for (const auto& f : gif.frames) total += f.size();

    for (int i = 0; i < file->ImageCount; ++i) {
        const SavedImage& image = file->SavedImages[i];
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        DGifSavedExtensionToGCB(file, i, &control);  // a frame without one keeps the defaults
        const ColorMapObject* colors = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : file->SColorMap;
        if (!colors || !image.RasterBits) return false;
        total += frame_bytes;
        if (total > kMaxFrameBytes) return false;

        if (control.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
        const long left = image.ImageDesc.Left, top = image.ImageDesc.Top;
        const long w = image.ImageDesc.Width, h = image.ImageDesc.Height;
        for (long y = 0; y < h; ++y) {
            if (top + y < 0 || top + y >= static_cast<long>(height)) continue;
            for (long x = 0; x < w; ++x) {
                if (left + x < 0 || left + x >= static_cast<long>(width)) continue;
                int index = image.RasterBits[y * w + x];
                if (index == control.TransparentColor || index >= colors->ColorCount) continue;
                std::uint8_t* p = &canvas[((top + y) * width + (left + x)) * 4];
                p[0] = colors->Colors[index].Red;
                p[1] = colors->Colors[index].Green;
                p[2] = colors->Colors[index].Blue;
                p[3] = 255;
            }
        }
        gif.frames.push_back(canvas);
        gif.delays.push_back(control.DelayTime < 1 ? 10 : control.DelayTime);

        if (control.DisposalMode == DISPOSE_BACKGROUND) {
            // Browsers clear to transparent rather than to the background colour; so do we.
            for (long y = std::max(top, 0L); y < std::min(top + h, static_cast<long>(height)); ++y)
                for (long x = std::max(left, 0L); x < std::min(left + w, static_cast<long>(width)); ++x)
                    std::memset(&canvas[(y * width + x) * 4], 0, 4);
        } else if (control.DisposalMode == DISPOSE_PREVIOUS) {
            canvas = saved;
        }
    }
    return true;
}

}  // namespace

GifAnimation gif_animation;
// Kept beside the animation so that both are built at the same moment of start-up.
static FrameTimer frame_timer(SteadyNanos());

float frame_delta_seconds() { return frame_timer.Next(SteadyNanos()); }

bool load_gif(GifAnimation& gif, const std::string& path, TextureUploader& uploader) {
    // Frames appended to those of another file could differ in size, and the old texture
    // would be lost: start from an empty animation.
    free_gif(gif, uploader);
    std::vector<std::uint8_t> bytes;
    if (platform::ReadWholeFile(path, bytes, kMaxGifFileBytes) != platform::ReadFileResult::kOk) {
        Log() << "Failed to load gif";
        return false;
    }
    Reader reader{&bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&reader, ReadFromMemory, &error));
    if (!file || DGifSlurp(file.get()) != GIF_OK || file->SWidth <= 0 || file->SHeight <= 0) {
        Log() << "Failed to load gif";
        return false;
    }
    gif.width = file->SWidth;
    gif.height = file->SHeight;
    if (!ComposeFrames(file.get(), gif)) {
        Log() << "Failed to load gif";
        return false;
    }
    if (gif.frames.empty()) return false;
    gif.texture = uploader.Create(gif.frames[0].data(), gif.width, gif.height);
    gif.current = 0;
    return true;
}

void advance_gif(GifAnimation& gif, float delta, TextureUploader& uploader) {
    if (gif.frames.empty()) return;
    gif.elapsed += delta;
    if (gif.elapsed < static_cast<float>(gif.delays[gif.current]) * 0.01f) return;
    gif.elapsed = 0;
    gif.current = gif.current + 1 == static_cast<std::int32_t>(gif.frames.size()) ? 0 : gif.current + 1;
    uploader.Replace(gif.texture, gif.frames[gif.current].data(), gif.width, gif.height);
}

void free_gif(GifAnimation& gif, TextureUploader& uploader) {
    gif.frames.clear();
    gif.delays.clear();
    if (gif.texture != 0) uploader.Delete(gif.texture);
    gif.texture = 0;
    gif.current = 0;
}

bool load_gif(const std::string& path) { return load_gif(gif_animation, path, ActiveTextureUploader()); }
void advance_gif(float delta) { advance_gif(gif_animation, delta, ActiveTextureUploader()); }
void free_gif() { free_gif(gif_animation, ActiveTextureUploader()); }
