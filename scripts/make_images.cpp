// Draws the program's images (logo, flags, icons and the two guide animations) from simple
// shapes into the images folder given as the only argument.
#include <gif_lib.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One pixel as 8-bit straight RGBA. SavePng hands the pixel vector to stb as packed 4-byte pixels
// in this order.
struct Colour {
    std::uint8_t r, g, b, a;
};

// A fully transparent pixel in the PNGs. In a GIF it matches no palette entry and becomes entry 0.
const Colour kClear{0, 0, 0, 0};
const Colour kWhite{255, 255, 255, 255};
const Colour kPurple{102, 55, 230, 255};
const Colour kDeepPurple{61, 33, 153, 255};
const Colour kRed{200, 16, 46, 255};
const Colour kBlue{1, 33, 105, 255};
const Colour kGrey{120, 126, 129, 255};
const Colour kDark{20, 20, 20, 255};
const Colour kGreen{40, 180, 90, 255};

// The GIF palette: index = position here.
const Colour kPalette[] = {kDark, kWhite, kPurple, kDeepPurple, kGrey, kGreen, kRed, kBlue};

// Pixels are stored row-major: pixel (x, y) is px[y*w + x]. Each shape below tests every pixel of
// the canvas, so shapes may reach past the edges.
struct Canvas {
    int w, h;
    std::vector<Colour> px;
    Canvas(int width, int height, Colour fill) : w(width), h(height), px(static_cast<size_t>(width * height), fill) {}
    void Set(int x, int y, Colour c) {
        // Points outside the canvas are dropped silently, so callers need not clip.
        if (x >= 0 && y >= 0 && x < w && y < h) px[static_cast<size_t>(y * w + x)] = c;
    }
    void Rect(int x0, int y0, int x1, int y1, Colour c) {
        // A half-open rectangle. Rect(6, 8, 32, 12) fills 26 by 4 pixels, and x1 <= x0 fills
        // nothing.
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) Set(x, y, c);
    }
    // A disc, or a ring when inner > 0.
    void Disc(float cx, float cy, float outer, float inner, Colour c) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Distance is measured from the pixel centre. For the icon ring (centre 32, radii
                // 14 to 22), pixel (50, 32) has centre 50.5, so d = 18.5 and it is painted.
                const float d = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
                if (d <= outer && d >= inner) Set(x, y, c);
            }
    }
    // A thick segment.
    void Line(float x0, float y0, float x1, float y1, float width, Colour c) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float px0 = x + 0.5f - x0, py0 = y + 0.5f - y0, dx = x1 - x0, dy = y1 - y0;
                // The pixel centre is projected onto the segment's direction as a fraction t of
                // its length.
                float t = (px0 * dx + py0 * dy) / (dx * dx + dy * dy);
                // Clamping t to [0, 1] measures the distance to the nearest endpoint beyond the
                // ends, which gives the thick segment round caps.
                t = t < 0 ? 0 : (t > 1 ? 1 : t);
                if (std::hypot(px0 - t * dx, py0 - t * dy) <= width / 2) Set(x, y, c);
            }
    }
};

bool SavePng(const std::string& path, const Canvas& c) {
    // The row stride is w*4 bytes because each Colour is written as four bytes.
    return stbi_write_png(path.c_str(), c.w, c.h, 4, c.px.data(), c.w * 4) != 0;
}

int PaletteIndex(Colour c) {
    // Alpha is ignored and only red, green and blue are compared. A colour outside the palette,
    // such as kClear, falls back to entry 0 (kDark).
    for (int i = 0; i < 8; ++i)
        if (kPalette[i].r == c.r && kPalette[i].g == c.g && kPalette[i].b == c.b) return i;
    return 0;
}

// Full-canvas frames, no disposal tricks: every decoder shows them the same way.
bool SaveGif(const std::string& path, const std::vector<Canvas>& frames, int delay_centiseconds) {
    int error = 0;
    // The false argument tells giflib not to refuse an existing file, so the output is
    // overwritten.
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (!gif) return false;
    GifColorType colours[8];
    for (int i = 0; i < 8; ++i) colours[i] = {kPalette[i].r, kPalette[i].g, kPalette[i].b};
    ColorMapObject* map = GifMakeMapObject(8, colours);
    // frames must be non-empty, and every frame is assumed to be frames[0]'s size. The 8-entry map
    // is the global colour table, and each frame uses it because nullptr is passed as its local
    // map.
    bool ok = EGifPutScreenDesc(gif, frames[0].w, frames[0].h, 8, 0, map) == GIF_OK;
    unsigned char loop[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    unsigned char loop_count[] = {1, 0, 0};
    // The standard looping application extension: sub-block 1 followed by a 16-bit count of 0,
    // which decoders read as repeat forever.
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof loop_count, loop_count) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
    for (const Canvas& f : frames) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSE_DO_NOT;
        // The delay is in hundredths of a second: 8 gives 80 ms per frame and 25 gives 250 ms.
        gcb.DelayTime = delay_centiseconds;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, f.w, f.h, false, nullptr) == GIF_OK;
        std::vector<GifPixelType> row(static_cast<size_t>(f.w));
        // Once any step has failed, ok stays false and the remaining writes are skipped. The map
        // is still freed and the file still closed below.
        for (int y = 0; ok && y < f.h; ++y) {
            for (int x = 0; x < f.w; ++x) row[static_cast<size_t>(x)] = static_cast<GifPixelType>(PaletteIndex(f.px[static_cast<size_t>(y * f.w + x)]));
            ok = EGifPutLine(gif, row.data(), f.w) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    // The file is closed even after a failure, and the result is true only when closing and every
    // write succeeded.
    return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

Canvas Logo() {
    Canvas c(540, 120, kClear);
    c.Disc(60, 60, 48, 30, kWhite);
    c.Disc(60, 60, 14, 0, kPurple);
    // Five 60-pixel blocks on an 80-pixel pitch span x = 140 to 520, starting with white at i = 0
    // and alternating.
    for (int i = 0; i < 5; ++i) c.Rect(140 + i * 80, 36, 200 + i * 80, 84, i % 2 ? kPurple : kWhite);
    return c;
}

Canvas Pencil() {
    Canvas c(38, 42, kClear);
    c.Line(30, 8, 12, 30, 8, kWhite);
    c.Line(12, 30, 7, 36, 3, kWhite);
    return c;
}

Canvas Bin() {
    Canvas c(38, 42, kClear);
    c.Rect(6, 8, 32, 12, kWhite);
    c.Rect(15, 4, 23, 8, kWhite);
    c.Rect(9, 14, 29, 38, kWhite);
    for (int x : {14, 19, 24}) c.Rect(x, 18, x + 2, 34, kClear);
    return c;
}

Canvas EnglishFlag() {
    Canvas c(60, 40, kBlue);
    c.Line(0, 0, 60, 40, 8, kWhite);
    c.Line(60, 0, 0, 40, 8, kWhite);
    c.Line(0, 0, 60, 40, 3, kRed);
    c.Line(60, 0, 0, 40, 3, kRed);
    c.Rect(24, 0, 36, 40, kWhite);
    c.Rect(0, 14, 60, 26, kWhite);
    c.Rect(27, 0, 33, 40, kRed);
    c.Rect(0, 17, 60, 23, kRed);
    return c;
}

Canvas JapaneseFlag() {
    Canvas c(60, 40, kWhite);
    c.Disc(30, 20, 12, 0, kRed);
    return c;
}

Canvas Icon() {
    Canvas c(64, 64, kClear);
    c.Disc(32, 32, 31, 0, kPurple);
    c.Disc(32, 32, 22, 14, kWhite);
    return c;
}

// A ring and a cursor that spirals in and settles inside it.
std::vector<Canvas> AlignFrames() {
    std::vector<Canvas> frames;
    for (int i = 0; i < 24; ++i) {
        Canvas c(380, 260, kDark);
        c.Disc(190, 130, 60, 52, kWhite);
        // t falls from 1 to 1/18 over frames 0 to 17, so the cursor's offset shrinks while the
        // angle turns 0.7 rad per frame. From frame 18 on, t is 0 and the cursor sits green at the
        // ring's centre.
        const float t = i < 18 ? 1.0f - i / 18.0f : 0.0f;
        const float angle = i * 0.7f;
        c.Disc(190 + 140 * t * std::cos(angle), 130 + 100 * t * std::sin(angle), 10, 0, t > 0 ? kPurple : kGreen);
        frames.push_back(std::move(c));
    }
    return frames;
}

// A window with a button being pressed, then a progress bar filling.
std::vector<Canvas> VerifyFrames() {
    std::vector<Canvas> frames;
    for (int i = 0; i < 16; ++i) {
        Canvas c(490, 322, kDark);
        c.Rect(40, 30, 450, 292, kGrey);
        c.Rect(50, 60, 440, 282, kDark);
        // For frames 0 to 3 the button is purple; from frame 4 it turns deep purple, showing it
        // pressed.
        c.Rect(160, 110, 330, 150, i < 4 ? kPurple : kDeepPurple);
        if (i >= 4) {
            c.Rect(80, 200, 410, 220, kGrey);
            // Integer division. Frame 4 fills 330*1/12 = 27 pixels, and frame 15 fills 330,
            // reaching x = 410 and filling the bar's whole track.
            c.Rect(80, 200, 80 + (330 * (i - 3)) / 12, 220, kGreen);
        }
        frames.push_back(std::move(c));
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_images <images folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    // && stops at the first image that fails, so the images after it are not written.
    const bool ok = SavePng(dir + "/logo.png", Logo()) && SavePng(dir + "/edit.png", Pencil()) &&
                    SavePng(dir + "/delete.png", Bin()) && SavePng(dir + "/en.png", EnglishFlag()) &&
                    SavePng(dir + "/jp.png", JapaneseFlag()) && SavePng(dir + "/icon.png", Icon()) &&
                    SaveGif(dir + "/align.gif", AlignFrames(), 8) && SaveGif(dir + "/verify.gif", VerifyFrames(), 25);
    if (!ok) std::fprintf(stderr, "make_images: could not write the images into %s\n", dir.c_str());
    // Exit 0 means every image was written, 1 means a write failed, and 2 (above) means the
    // arguments were wrong.
    return ok ? 0 : 1;
}
