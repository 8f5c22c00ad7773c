#include "ui/gif_animation.h"

#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "platform/files.h"

namespace {

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every frame is kept as a full canvas: refuse files that would need more than this in all.
constexpr std::size_t kMaxFrameBytes = 256u << 20;
constexpr std::size_t kMaxGifFileBytes = 64u << 20;
constexpr int kNoDisposal = 0;  // the frame says nothing of what follows it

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
class Composer {
  public:
    Composer(GifAnimation& gif, std::size_t width, std::size_t height)
        : gif_(gif), width_(width), height_(height), canvas_(width * height * 4, 0) {}

    bool Add(const GifImageDesc& image, const ColorMapObject* colors, const std::vector<GifByteType>& raster,
             const GraphicsControlBlock& control) {
        total_ += canvas_.size();
        if (!colors || total_ > kMaxFrameBytes) return false;
        if (control.DisposalMode == DISPOSE_PREVIOUS) saved_ = canvas_;
        const long left = image.Left, top = image.Top, w = image.Width, h = image.Height;
        const long width = static_cast<long>(width_), height = static_cast<long>(height_);
        for (long y = std::max(0L, -top); y < h && top + y < height; ++y) {
            for (long x = std::max(0L, -left); x < w && left + x < width; ++x) {
                const int index = raster[static_cast<std::size_t>(y * w + x)];
                if (index == control.TransparentColor || index >= colors->ColorCount) continue;
                std::uint8_t* p = &canvas_[static_cast<std::size_t>((top + y) * width + left + x) * 4];
                p[0] = colors->Colors[index].Red;
                p[1] = colors->Colors[index].Green;
                p[2] = colors->Colors[index].Blue;
                p[3] = 255;
            }
        }
        gif_.frames.push_back(canvas_);
        gif_.delays.push_back(control.DelayTime < 1 ? 10 : control.DelayTime);

        if (control.DisposalMode == DISPOSE_BACKGROUND) {
            // Browsers clear to transparent rather than to the background colour; so do we.
            for (long y = std::max(top, 0L); y < std::min(top + h, height); ++y)
                for (long x = std::max(left, 0L); x < std::min(left + w, width); ++x)
                    std::memset(&canvas_[static_cast<std::size_t>(y * width + x) * 4], 0, 4);
        } else if (control.DisposalMode == DISPOSE_PREVIOUS) {
            canvas_ = saved_;
        }
        return true;
    }

  private:
    GifAnimation& gif_;
    std::size_t width_, height_;
    std::vector<std::uint8_t> canvas_;
    std::vector<std::uint8_t> saved_;
    std::size_t total_ = 0;
};

// Reads the records one by one rather than slurping the file, so that an image's size is
// checked before its pixels are allocated.
bool DecodeFrames(GifFileType* file, GifAnimation& gif) {
    const GraphicsControlBlock none{kNoDisposal, false, 0, NO_TRANSPARENT_COLOR};
    Composer composer(gif, static_cast<std::size_t>(file->SWidth), static_cast<std::size_t>(file->SHeight));
    GraphicsControlBlock control = none;  // applies to the next image only
    std::vector<GifByteType> raster;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(file, &type) != GIF_OK) return false;
        if (type == TERMINATE_RECORD_TYPE) return true;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(file, &code, &block) != GIF_OK) return false;
            if (code == GRAPHICS_EXT_FUNC_CODE && block) DGifExtensionToGCB(block[0], block + 1, &control);
            while (block)
                if (DGifGetExtensionNext(file, &block) != GIF_OK) return false;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(file) != GIF_OK) return false;
            const GifImageDesc& image = file->Image;
            const auto w = static_cast<std::size_t>(image.Width), h = static_cast<std::size_t>(image.Height);
            if (w == 0 || h == 0 || w * h > kMaxFrameBytes / 4) return false;
            raster.assign(w * h, 0);
            static constexpr std::size_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
            const int passes = image.Interlace ? 4 : 1;
            for (int pass = 0; pass < passes; ++pass)
                for (std::size_t y = image.Interlace ? kStart[pass] : 0; y < h;
                     y += image.Interlace ? kStep[pass] : 1)
                    if (DGifGetLine(file, &raster[y * w], static_cast<int>(w)) != GIF_OK) return false;
            const ColorMapObject* colors = image.ColorMap ? image.ColorMap : file->SColorMap;
            if (!composer.Add(image, colors, raster, control)) return false;
            control = none;
        }
    }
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
    if (!file || file->SWidth <= 0 || file->SHeight <= 0 ||
        std::size_t(file->SWidth) * std::size_t(file->SHeight) > kMaxFrameBytes / 4) {
        Log() << "Failed to load gif";
        return false;
    }
    gif.width = file->SWidth;
    gif.height = file->SHeight;
    if (!DecodeFrames(file.get(), gif)) {
        Log() << "Failed to load gif";
        free_gif(gif, uploader);  // no half-decoded animation is left to show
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
    if (gif.texture != 0)  // never write into GL's default texture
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
