#pragma once
// The animated GIF of the help popups: every frame decoded up front into full RGBA canvases,
// one texture showing the current frame. Only one GIF is animated at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "ui/texture_upload.h"

struct GifAnimation {
    std::uint32_t texture = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::vector<std::uint8_t>> frames;  // width x height x 4 bytes RGBA each
    std::vector<std::int32_t> delays;               // hundredths of a second, one per frame
    float elapsed = 0;                              // seconds since the current frame was shown
    std::int32_t current = 0;
};

extern GifAnimation gif_animation;

// Releases what the animation holds, decodes every frame of the file into it and makes its
// texture show frame 0. False, with nothing uploaded, when the file gives no frame.
bool load_gif(const std::string& path);
bool load_gif(GifAnimation& gif, const std::string& path, TextureUploader& uploader);

// Moves the animation on by delta seconds: at most one frame per call, the time past the
// frame's delay is dropped.
void advance_gif(float delta);
void advance_gif(GifAnimation& gif, float delta, TextureUploader& uploader);

// Releases the frames, the delays and the texture.
void free_gif();
void free_gif(GifAnimation& gif, TextureUploader& uploader);

// Seconds between successive calls from a steady clock in nanoseconds.
class FrameTimer {
  public:
    explicit FrameTimer(std::int64_t start_ns) : previous_(start_ns) {}
    float Next(std::int64_t now_ns) {
        float seconds = static_cast<float>(now_ns - previous_) / 1e9f;
        previous_ = now_ns;
        return seconds;
    }

  private:
    std::int64_t previous_;
};

// Seconds since its previous call; the first call counts from program start. The popups drive
// the GIF animation with it.
float frame_delta_seconds();
