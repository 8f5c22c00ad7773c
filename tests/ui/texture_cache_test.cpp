/*
 * Tests the texture cache. load_texture decodes a PNG, uploads it through an uploader and keeps
 * one TextureInfo per path, so a second load of the same path reuses the entry. A failed load is
 * stored as an all-zero entry, and a later load of that path returns true without trying again.
 * release_textures deletes each upload and empties the cache. The fixture sends the log to a file
 * in a temporary directory so tests can count "Loading image" lines, and it writes a 3×2 PNG whose
 * samples follow a formula. The last test uses the program-wide cache with an installed fake
 * uploader.
 */
#include "ui/texture_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "tests/support/fake_texture_uploader.h"
#include "tests/support/png_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::Bytes;

class TextureCacheTest : public testing::Test {
  protected:
    // The log is opened before any load so every "Loading image" line lands in the file that
    // LogText reads.
    void SetUp() override { LogFile.Open(dir.file("utility.log")); }
    void TearDown() override { LogFile.Close(); }

    std::string LogText() {
        // Flushes first, so lines written since the last flush are in the file when it is read.
        LogFile.Flush();
        return testsupport::ReadText(dir.file("utility.log"));
    }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        // Each search restarts one character after the previous hit, so overlapping matches are
        // counted too.
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string WritePng(const std::string& name) {
        testsupport::PngRecipe s;
        s.width = 3, s.height = 2;
        // Each channel sample is x*50 + y*7 + c. For example, pixel (1,0) gives 50, 51, 52, 53 for
        // its four channels.
        s.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) { return x * 50 + y * 7 + c; };
        Bytes png = testsupport::BuildPng(s);
        testsupport::WriteText(dir.path() / name, std::string(png.begin(), png.end()));
        return dir.file(name);
    }

    testsupport::TempDir dir;
    testsupport::FakeTextureUploader uploader;
    TextureCache cache;
};

TEST_F(TextureCacheTest, DecodesAndUploadsOncePerPath) {
    const std::string path = WritePng("logo.png");
    EXPECT_TRUE(load_texture(cache, path, uploader));
    // The second call finds the entry and returns true without decoding or uploading again.
    EXPECT_TRUE(load_texture(cache, path, uploader));

    ASSERT_EQ(cache.count(path), 1u);
    const TextureInfo info = cache[path];
    EXPECT_NE(info.texture, 0u);
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(uploader.created, 1);
    const auto& pixels = uploader.textures.at(info.texture).pixels;
    // 3×2 pixels at four bytes each is 24 bytes. Bytes 4..7 are pixel (1,0), which the formula in
    // WritePng makes 50..53.
    ASSERT_EQ(pixels.size(), 24u);
    EXPECT_EQ((Bytes{pixels[4], pixels[5], pixels[6], pixels[7]}), (Bytes{50, 51, 52, 53}));
    EXPECT_EQ(Count(LogText(), "Loading image: " + path), 1);
}

TEST_F(TextureCacheTest, FailuresAreCachedEmptyAndNotRetried) {
    // Three distinct failures. folder.png is a directory and can't be read as a file, text.png
    // exists but isn't a PNG, and missing.png doesn't exist.
    std::filesystem::create_directories(dir.path() / "folder.png");
    testsupport::WriteText(dir.path() / "text.png", "not an image");
    struct Case {
        std::string path, message;
    } cases[] = {
        {dir.file("missing.png"), "Failed to load image: not found."},
        {dir.file("folder.png"), "Failed to load image: unable to read file."},
        {dir.file("text.png"), "Failed to load image: unable to decode."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(load_texture(cache, c.path, uploader)) << c.path;
        // The second load finds the cached failure and returns true without logging or trying
        // again.
        EXPECT_TRUE(load_texture(cache, c.path, uploader)) << c.path;
        ASSERT_EQ(cache.count(c.path), 1u);
        EXPECT_EQ(cache[c.path].texture, 0u);
        EXPECT_EQ(cache[c.path].width, 0);
        EXPECT_EQ(cache[c.path].height, 0);
        const std::string log = LogText();
        EXPECT_EQ(Count(log, "Loading image: " + c.path), 1) << c.path;
        EXPECT_EQ(Count(log, c.message), 1) << c.path;
    }
    EXPECT_EQ(uploader.created, 0);
}

// A release deletes what was uploaded (never GL's name 0 of a failed load) and forgets every
// path, so that the next load uploads it again into the next context.
TEST_F(TextureCacheTest, ReleaseDeletesEachUploadOnceAndTheNextLoadUploadsAgain) {
    const std::string logo = WritePng("logo.png"), flag = WritePng("en.png");
    const std::string missing = dir.file("missing.png");
    ASSERT_TRUE(load_texture(cache, logo, uploader));
    ASSERT_TRUE(load_texture(cache, flag, uploader));
    ASSERT_FALSE(load_texture(cache, missing, uploader));
    const std::uint32_t logo_texture = cache[logo].texture, flag_texture = cache[flag].texture;

    release_textures(cache, uploader);
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(uploader.textures.empty());
    std::vector<std::uint32_t> deleted = uploader.deleted;
    // Sorted because the order of deletion isn't checked. Only the two real uploads may appear,
    // never the name 0 of the missing file.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::uint32_t>{logo_texture, flag_texture}));

    EXPECT_TRUE(load_texture(cache, logo, uploader));
    // Three creations in total: the two before the release and this reload.
    EXPECT_EQ(uploader.created, 3);
    EXPECT_EQ(uploader.textures.count(cache[logo].texture), 1u);
    EXPECT_EQ(cache[logo].width, 3);
    // The release also forgot the failed entry, so the missing file is tried and logged a second
    // time.
    EXPECT_FALSE(load_texture(cache, missing, uploader)) << "a failed load is tried again";
    EXPECT_EQ(Count(LogText(), "Loading image: " + missing), 2);
    release_textures(cache, uploader);
    EXPECT_TRUE(uploader.textures.empty());
}

TEST_F(TextureCacheTest, ProgramCacheGoesThroughTheInstalledUploader) {
    // Installs a fake uploader for the program-wide cache that the one-argument load_texture uses.
    testsupport::ScopedFakeTextures textures;
    const std::string path = WritePng("en.png");
    EXPECT_TRUE(load_texture(path));
    const TextureInfo info = find_texture(path);
    EXPECT_EQ(textures.fake.created, 1);
    EXPECT_EQ(info.width, 3);
    EXPECT_TRUE(textures.fake.textures.count(info.texture));

    // find_texture on a path never loaded returns zeros and adds no entry, as the count below
    // shows.
    const TextureInfo never = find_texture(dir.file("never.png"));
    EXPECT_EQ(never.texture, 0u);
    EXPECT_EQ(never.width, 0);
    EXPECT_EQ(never.height, 0);
    EXPECT_EQ(texture_cache.count(dir.file("never.png")), 0u);
    // The program-wide cache outlives this test, so it is emptied here for the tests after it.
    texture_cache.clear();
}

}  // namespace
