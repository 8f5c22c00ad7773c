/*
 * Checks the GIF loader, the frame stepper and the texture lifecycle against files written with
 * giflib's own encoder. WriteGif builds each file from GifFrame records on a fixed four-colour
 * palette. Each test loads the file with load_gif through a FakeTextureUploader, then compares the
 * composited RGBA frames, the delays and the fake's texture records. load_gif uploads frame 0 as
 * one texture, advance_gif replaces that texture's pixels once a frame's delay has passed, and
 * free_gif or a reload deletes it. The fixture opens the log in a temporary directory before each
 * test and closes it after, so load failures can be read back from it.
 */
#include "ui/gif_animation.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <random>

#include "core/log.h"
#include "tests/support/fake_texture_uploader.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Disposal 0 is left unspecified in the file. The disposal test below expects such a frame to stay
// on the canvas for the next one, as DISPOSE_DO_NOT does.
constexpr int kNoDisposal = 0;

// One image of the file, filled positionally as {left, top, width, height, indexes, delay,
// disposal, transparent}. It gives a rectangle on the canvas, its palette indexes row by row
// (width * height of them), and the graphics-control values written before it. The delay is in
// hundredths of a second.
struct GifFrame {
    int left, top, width, height;
    std::vector<GifByteType> indexes;
    int delay = 10;
    int disposal = kNoDisposal;
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlace = false;
    // When false, only the image descriptor is written and WriteGif stops there. The file then
    // ends with an image that has no pixel data and no later frames.
    bool write_pixels = true;
};

// Writes a GIF with giflib's encoder; palette: 0 red, 1 green, 2 blue, 3 white.
bool WriteGif(const std::string& path, int width, int height, const std::vector<GifFrame>& frames) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (!gif) return false;
    GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    // GIF89 is needed for the graphics-control extensions that carry delay, disposal and
    // transparency.
    EGifSetGifVersion(gif, true);
    // Colour resolution is 8 and the background index is 3 (white). Each later step runs only
    // while ok is still true, so the first failure skips the rest of the writes but not the close
    // below.
    bool ok = EGifPutScreenDesc(gif, width, height, 8, 3, map) == GIF_OK;
    for (const auto& f : frames) {
        // The field order is disposal, user-input flag, delay, then transparent index.
        GraphicsControlBlock control{f.disposal, false, f.delay, f.transparent};
        GifByteType extension[4];
        size_t n = EGifGCBToExtension(&control, extension);
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), extension) == GIF_OK;
        // With no local colour map, every frame uses the global palette above.
        ok = ok && EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr) == GIF_OK;
        if (!f.write_pixels) break;
        // An interlaced image is written in the order of its four passes.
        const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        // Rows are listed in the order they are written. For an interlaced frame of height 11 this
        // gives 0, 8, then 4, then 2, 6, 10, then 1, 3, 5, 7, 9, which covers all 11 rows once
        // each.
        std::vector<int> rows;
        for (int pass = 0; pass < (f.interlace ? 4 : 1); ++pass)
            for (int y = f.interlace ? start[pass] : 0; y < f.height; y += f.interlace ? step[pass] : 1)
                rows.push_back(y);
        std::vector<GifByteType> line;
        for (int y : rows) {
            // Copies row y out of the row-major index list, so indexes must hold at least width *
            // height entries.
            line.assign(f.indexes.begin() + y * f.width, f.indexes.begin() + (y + 1) * f.width);
            ok = ok && EGifPutLine(gif, line.data(), f.width) == GIF_OK;
        }
    }
    // The close is evaluated before ok, so the file is closed even after a failed write, and a
    // failed close also makes the result false.
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    GifFreeMapObject(map);
    return ok;
}

// Each pixel is four RGBA bytes, as the loader produces them. kClear is a pixel that no frame has
// drawn or that disposal has cleared.
const Bytes kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255}, kBlue = {0, 0, 255, 255},
            kClear = {0, 0, 0, 0};

// Concatenates pixels into the row-major RGBA layout of a frame, 4 bytes per pixel.
Bytes Row(std::initializer_list<Bytes> pixels) {
    Bytes out;
    for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class GifTest : public testing::Test {
  protected:
    void SetUp() override { LogFile.Open(dir.file("utility.log")); }
    void TearDown() override { LogFile.Close(); }

    testsupport::TempDir dir;
    testsupport::FakeTextureUploader uploader;
    GifAnimation gif;
};

// Frame 0's indexes 0,0,1,1 / 2,2,3,3 land on a 4 x 2 canvas as red, red, green, green, then blue,
// blue, white, white. The check therefore fixes both the palette mapping and the RGBA byte order.
// The first frame's delay of 0 is stored as 10.
TEST_F(GifTest, FramesDelaysAndColourOrder) {
    const std::string path = dir.file("align.gif");
    ASSERT_TRUE(WriteGif(path, 4, 2,
                         {{0, 0, 4, 2, {0, 0, 1, 1, 2, 2, 3, 3}, 0},
                          {0, 0, 4, 2, {1, 1, 1, 1, 1, 1, 1, 1}, 10},
                          {0, 0, 4, 2, {2, 0, 2, 0, 2, 0, 2, 0}, 25}}));
    ASSERT_TRUE(load_gif(gif, path, uploader));
    EXPECT_EQ(gif.width, 4);
    EXPECT_EQ(gif.height, 2);
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(gif.delays, (std::vector<std::int32_t>{10, 10, 25}));  // a delay of 0 shows for 0.1 s
    const Bytes white = {255, 255, 255, 255};
    EXPECT_EQ(gif.frames[0], Row({kRed, kRed, kGreen, kGreen, kBlue, kBlue, white, white}));
    EXPECT_EQ(gif.frames[2], Row({kBlue, kRed, kBlue, kRed, kBlue, kRed, kBlue, kRed}));
    EXPECT_EQ(gif.current, 0);
    // Loading creates exactly one texture, and it holds frame 0.
    ASSERT_EQ(uploader.textures.count(gif.texture), 1u);
    EXPECT_EQ(uploader.textures.at(gif.texture).pixels, gif.frames[0]);
}

// Traces a 4 x 1 canvas. Frame 1's background disposal clears its two pixels to transparent rather
// than to the white background. Frame 2's previous disposal rolls the canvas back to R, clear,
// clear, R. Frame 3's index 3 is transparent, so pixel 0 keeps its red under it.
TEST_F(GifTest, EveryDisposalModeAndTransparency) {
    const std::string path = dir.file("verify.gif");
    ASSERT_TRUE(WriteGif(path, 4, 1,
                         {
                             {0, 0, 4, 1, {0, 0, 0, 0}, 10, DISPOSE_DO_NOT},
                             {1, 0, 2, 1, {1, 1}, 10, DISPOSE_BACKGROUND},
                             {2, 0, 1, 1, {2}, 10, DISPOSE_PREVIOUS},
                             {0, 0, 2, 1, {3, 1}, 10, kNoDisposal, 3},
                             {3, 0, 1, 1, {2}, 10, DISPOSE_PREVIOUS},
                             {2, 0, 1, 1, {2}, 10, DISPOSE_PREVIOUS},
                         }));
    ASSERT_TRUE(load_gif(gif, path, uploader));
    ASSERT_EQ(gif.frames.size(), 6u);
    EXPECT_EQ(gif.frames[0], Row({kRed, kRed, kRed, kRed}));
    EXPECT_EQ(gif.frames[1], Row({kRed, kGreen, kGreen, kRed}));
    EXPECT_EQ(gif.frames[2], Row({kRed, kClear, kBlue, kRed}));   // cleared to transparent, then drawn
    EXPECT_EQ(gif.frames[3], Row({kRed, kGreen, kClear, kRed}));  // blue restored away; index 3 see-through
    // Frame 3 had no disposal, so its green stays, and frame 4's blue lands on pixel 3.
    EXPECT_EQ(gif.frames[4], Row({kRed, kGreen, kClear, kBlue}));
    EXPECT_EQ(gif.frames[5], Row({kRed, kGreen, kBlue, kRed}));  // restore of a restore
}

// A 1 x 11 interlaced frame sits on a 2 x 11 canvas. Its 11 rows make the four passes unequal, at
// 2, 1, 3 and 5 rows.
TEST_F(GifTest, InterlacedAndOversizedImages) {
    std::vector<GifByteType> stripes;
    for (int y = 0; y < 11; ++y) stripes.push_back(static_cast<GifByteType>(y % 3));
    GifFrame laced{0, 0, 1, 11, stripes};
    laced.interlace = true;
    // A frame reaching past the canvas is clipped to it.
    ASSERT_TRUE(WriteGif(dir.file("laced.gif"), 2, 11, {laced, {1, 0, 3, 1, {2, 2, 2}}}));
    ASSERT_TRUE(load_gif(gif, dir.file("laced.gif"), uploader));
    ASSERT_EQ(gif.frames.size(), 2u);
    for (int y = 0; y < 11; ++y) {
        const Bytes& expected = y % 3 == 0 ? kRed : y % 3 == 1 ? kGreen : kBlue;
        // Each canvas row is 8 bytes, and bytes y*8 to y*8+4 are pixel (0, y). Its colour follows
        // y % 3 only if the passes were put back in row order, and the uncovered second column
        // stays clear.
        EXPECT_EQ(Bytes(gif.frames[0].begin() + y * 8, gif.frames[0].begin() + y * 8 + 4), expected) << y;
        EXPECT_EQ(Bytes(gif.frames[0].begin() + y * 8 + 4, gif.frames[0].begin() + y * 8 + 8), kClear) << y;
    }
    // The second frame starts at x = 1 with width 3 on a 2-wide canvas, so only its first pixel is
    // drawn. Pixel 0 keeps frame 0's red.
    EXPECT_EQ(Bytes(gif.frames[1].begin(), gif.frames[1].begin() + 8), Row({kRed, kBlue}));

    // An image that claims 65535 x 65535 pixels is refused before anything is allocated for it.
    GifFrame huge{0, 0, 65535, 65535, {}};
    huge.write_pixels = false;
    ASSERT_TRUE(WriteGif(dir.file("huge.gif"), 4, 4, {{0, 0, 1, 1, {0}}, huge}));
    // The first image is valid, yet the whole load fails.
    EXPECT_FALSE(load_gif(gif, dir.file("huge.gif"), uploader));
    // gif still held laced.gif from above, so a failed load also empties what an earlier load had
    // put in it.
    EXPECT_TRUE(gif.frames.empty());
    EXPECT_EQ(gif.texture, 0u);
}

// Delays of 10, 10 and 25 mean 0.1, 0.1 and 0.25 s.
TEST_F(GifTest, AdvancesAtMostOneFramePerCall) {
    const std::string path = dir.file("a.gif");
    ASSERT_TRUE(WriteGif(path, 1, 1, {{0, 0, 1, 1, {0}, 10}, {0, 0, 1, 1, {1}, 10}, {0, 0, 1, 1, {2}, 25}}));
    ASSERT_TRUE(load_gif(gif, path, uploader));
    // This is a reference into the fake's record. Steps replace this texture's pixels in place
    // rather than making a new texture.
    const auto& texture = uploader.textures.at(gif.texture);

    // Frames drawn every 0.25 s with delays of 0.1 s: one step per drawn frame, not two.
    advance_gif(gif, 0.25f, uploader);
    EXPECT_EQ(gif.current, 1);
    // The 0.15 s left over after stepping is dropped: elapsed restarts at zero instead of carrying
    // into the next frame.
    EXPECT_EQ(gif.elapsed, 0.0f);
    advance_gif(gif, 0.25f, uploader);
    EXPECT_EQ(gif.current, 2);
    EXPECT_EQ(texture.pixels, kBlue);
    // Frame 2 lasts 0.25 s.
    advance_gif(gif, 0.1f, uploader);
    advance_gif(gif, 0.1f, uploader);
    EXPECT_EQ(gif.current, 2);
    advance_gif(gif, 0.1f, uploader);
    EXPECT_EQ(gif.current, 0);  // wrapped
    EXPECT_EQ(texture.pixels, kRed);
    // There is one replacement per step: to frame 1, to frame 2, and back to frame 0.
    EXPECT_EQ(texture.replaced, 3);
}

// A second load into the same animation deletes the first texture, and free_gif then deletes the
// second and resets the animation. A further free_gif finds no texture and deletes nothing, which
// leaves two deletions in all.
TEST_F(GifTest, FreeAndReloadReleaseTheTexture) {
    const std::string path = dir.file("a.gif");
    ASSERT_TRUE(WriteGif(path, 2, 1, {{0, 0, 2, 1, {0, 1}, 10}, {0, 0, 2, 1, {1, 0}, 10}}));
    ASSERT_TRUE(load_gif(gif, path, uploader));
    const std::uint32_t first = gif.texture;
    ASSERT_TRUE(load_gif(gif, path, uploader));
    EXPECT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(uploader.deleted, std::vector<std::uint32_t>{first});

    advance_gif(gif, 1.0f, uploader);
    free_gif(gif, uploader);
    EXPECT_EQ(gif.texture, 0u);
    EXPECT_EQ(gif.current, 0);
    EXPECT_TRUE(gif.frames.empty());
    EXPECT_TRUE(gif.delays.empty());
    EXPECT_TRUE(uploader.textures.empty());
    advance_gif(gif, 1.0f, uploader);  // nothing to show: no upload
    free_gif(gif, uploader);
    EXPECT_EQ(uploader.deleted.size(), 2u);
}

// Three inputs must fail: a file that does not exist, a text file starting with the GIF89a
// signature, and a valid screen descriptor with no images. None of them may create a texture.
TEST_F(GifTest, UnreadableFilesFail) {
    testsupport::WriteText(dir.path() / "text.gif", "GIF89a but not really");
    ASSERT_TRUE(WriteGif(dir.file("empty.gif"), 2, 2, {}));
    for (const std::string name : {"missing.gif", "text.gif", "empty.gif"}) {
        GifAnimation g;
        EXPECT_FALSE(load_gif(g, dir.file(name), uploader)) << name;
        EXPECT_EQ(g.texture, 0u) << name;
    }
    EXPECT_EQ(uploader.created, 0);
    // Flushed so that the log line is on disk before it is read.
    LogFile.Flush();
    const std::string log = testsupport::ReadText(dir.file("utility.log"));
    EXPECT_NE(log.find("Failed to load gif"), std::string::npos);
}

// Loads every prefix of a valid two-frame file, then 300 copies with 1, 2 or 3 bits flipped from a
// fixed seed. Any load that succeeds must give one delay per frame and frames of width * height *
// 4 bytes, and must survive stepping. Every animation is freed, including after failed loads, so
// the fake must end with no textures.
TEST_F(GifTest, TruncatedAndCorruptedFilesLoadCleanly) {
    // Bounded and deterministic; the sanitizer builds turn any stray access into a failure.
    const std::string path = dir.file("full.gif");
    ASSERT_TRUE(WriteGif(path, 3, 2,
                         {{0, 0, 3, 2, {0, 1, 2, 3, 0, 1}, 10}, {1, 1, 2, 1, {2, 2}, 10, DISPOSE_PREVIOUS}}));
    const std::string bytes = testsupport::ReadText(path);
    std::vector<std::string> variants;
    for (std::size_t n = 0; n < bytes.size(); ++n) variants.push_back(bytes.substr(0, n));
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::string bad = bytes;
        for (int f = 0; f < 1 + round % 3; ++f)
            bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
        variants.push_back(bad);
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
        testsupport::WriteText(dir.path() / "bad.gif", variants[i]);
        GifAnimation g;
        if (load_gif(g, dir.file("bad.gif"), uploader)) {
            ASSERT_EQ(g.frames.size(), g.delays.size());
            for (const auto& frame : g.frames)
                EXPECT_EQ(frame.size(), std::size_t(g.width) * g.height * 4) << i;
            for (int step = 0; step < 4; ++step) advance_gif(g, 1.0f, uploader);
        }
        free_gif(g, uploader);
    }
    EXPECT_TRUE(uploader.textures.empty());
}

// FrameTimer takes a start time in nanoseconds, and Next returns the seconds since the previous
// call or the start. For example, 3.5e9 - 1e9 = 2.5e9 ns, which is 2.5 s; 16e6 ns later gives
// 0.016 s, and the same time again gives 0.
TEST(FrameTimer, ReturnsTheTimeSinceThePreviousCall) {
    FrameTimer timer(1'000'000'000);
    EXPECT_FLOAT_EQ(timer.Next(3'500'000'000), 2.5f);  // the first call covers the whole pause
    EXPECT_FLOAT_EQ(timer.Next(3'516'000'000), 0.016f);
    EXPECT_FLOAT_EQ(timer.Next(3'516'000'000), 0.0f);
}

}  // namespace
