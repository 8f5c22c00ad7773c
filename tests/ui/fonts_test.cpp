// The font atlas, headless: the real font files, their glyph ranges and the texture limit.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "platform/stop_event.h"
#include "tests/support/temp_dir.h"
#include "ui/font_file.h"
#include "ui/ui.h"

namespace {

const std::string kAssets = ORLUNE_ASSET_DIR;

std::map<int, LocaleAssets> Assets(const std::string& english, const std::string& japanese) {
    std::map<int, LocaleAssets> assets = UI().locale_assets;
    assets[1].fontFile = english;
    assets[2].fontFile = japanese;
    return assets;
}

std::map<int, LocaleAssets> RealAssets() {
    std::map<int, LocaleAssets> assets = UI().locale_assets;
    for (auto& [key, a] : assets) a.fontFile = kAssets + "/" + a.fontFile;
    return assets;
}

// A fresh ImGui context per test; no renderer is needed to build an atlas.
class Fonts : public testing::Test {
  protected:
    void SetUp() override {
        context = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
    }
    void TearDown() override { ImGui::DestroyContext(context); }
    ImGuiContext* context = nullptr;
};

bool HasGlyph(ImFont* font, ImWchar c) { return font && font->FindGlyphNoFallback(c) != nullptr; }

TEST_F(Fonts, BothFontsMergedAtTheirSizes) {
    ImGuiIO& io = ImGui::GetIO();
    FontBuild fonts = BuildFonts(io, RealAssets(), 1.5f, 16384);
    ASSERT_NE(fonts.normal, nullptr);
    ASSERT_NE(fonts.large, nullptr);
    EXPECT_FALSE(fonts.narrowed);
    EXPECT_FLOAT_EQ(fonts.normal->FontSize, 21.0f);
    EXPECT_FLOAT_EQ(fonts.large->FontSize, 37.5f);
    EXPECT_EQ(io.FontDefault, fonts.normal);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f);
    for (ImFont* font : {fonts.normal, fonts.large}) {
        EXPECT_TRUE(HasGlyph(font, 'A'));
        EXPECT_TRUE(HasGlyph(font, 0x3042));  // hiragana a
        EXPECT_TRUE(HasGlyph(font, 0x8A2D));  // an ideograph of the settings texts
        EXPECT_TRUE(HasGlyph(font, 0xFF1F));  // full-width question mark of the Japanese texts
        EXPECT_TRUE(HasGlyph(font, 0xFF01));
        EXPECT_TRUE(HasGlyph(font, 0x2026));
        EXPECT_FALSE(HasGlyph(font, 0xFF71));  // half-width katakana is outside the ranges
    }
}

// At UI scale 2 the full ideograph block must still fit the GPU's texture: a 16384 limit
// (Mesa) takes it as it is, an 8192 one with a wider atlas, a 4096 one only with the
// narrower Japanese set. The window never draws blank.
TEST_F(Fonts, ScaleTwoFitsEveryTextureLimit) {
    struct Case {
        int limit;
        bool narrowed;
    };
    for (Case c : {Case{16384, false}, Case{8192, false}, Case{4096, true}}) {
        SCOPED_TRACE(c.limit);
        ImGuiIO& io = ImGui::GetIO();
        FontBuild fonts = BuildFonts(io, RealAssets(), 2.0f, c.limit);
        ASSERT_NE(fonts.normal, nullptr);
        EXPECT_EQ(fonts.narrowed, c.narrowed);
        EXPECT_LE(io.Fonts->TexWidth, c.limit);
        EXPECT_LE(io.Fonts->TexHeight, c.limit);
        EXPECT_FLOAT_EQ(fonts.normal->FontSize, 28.0f);
        EXPECT_TRUE(HasGlyph(fonts.normal, 0x3042));
        EXPECT_TRUE(HasGlyph(fonts.normal, 0xFF1F));
        EXPECT_TRUE(HasGlyph(fonts.large, 0x8A2D));
    }
}

TEST_F(Fonts, MissingOrBrokenFilesFallBackToTheBuiltInFont) {
    testsupport::TempDir dir;
    testsupport::WriteText(dir.path() / "empty.ttc", "");
    testsupport::WriteText(dir.path() / "garbage.ttc", std::string(4096, 'x'));
    std::filesystem::create_directories(dir.path() / "folder.ttc");
    const std::string english = kAssets + "/fonts/HaasGrotDisp-55Roman.otf";
    for (const std::string bad : {"missing.ttc", "empty.ttc", "garbage.ttc", "folder.ttc"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(FontFileUsable(dir.file(bad)));
        ImGuiIO& io = ImGui::GetIO();
        FontBuild fonts = BuildFonts(io, Assets(english, dir.file(bad)), 1.25f, 16384);
        EXPECT_EQ(fonts.normal, nullptr);
        EXPECT_EQ(fonts.large, nullptr);
        EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.25f);
        EXPECT_EQ(io.Fonts->Fonts.Size, 0);  // nothing loaded from files, not even English
        // The other way round too: a broken English file loads nothing either.
        fonts = BuildFonts(io, Assets(dir.file(bad), kAssets + "/fonts/YuGothM.ttc"), 1.0f, 16384);
        EXPECT_EQ(fonts.normal, nullptr);
    }
    EXPECT_TRUE(FontFileUsable(english));
}

// The font files' read looks at the program's stop between its pieces: a stop at any of its
// looks gives the build up there, with nothing of the files kept and no atlas built from them
// (the built-in font stands in); a build that the stop never reaches loads the fonts. The
// English font serves for both, so that the one build is quick.
TEST_F(Fonts, AStopDuringTheFontFilesReadGivesTheBuildUp) {
    const std::string english = kAssets + "/fonts/HaasGrotDisp-55Roman.otf";
    int looks_in_a_build = 0;
    for (int at = 0;; ++at) {
        SCOPED_TRACE("stop at look " + std::to_string(at));
        platform::StopEvent stop;
        int looks = 0;
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->Clear();
        const FontBuild fonts = BuildFonts(io, Assets(english, english), 1.25f, 16384, {}, stop.fd(), [&] {
            if (looks++ == at) stop.Raise();
        });
        if (!stop.Raised()) {
            EXPECT_FALSE(fonts.stopped);
            EXPECT_NE(fonts.normal, nullptr);
            looks_in_a_build = looks;
            break;
        }
        EXPECT_TRUE(fonts.stopped);
        EXPECT_EQ(looks, at + 1);  // seen once, the stop is not looked at again
        EXPECT_EQ(fonts.normal, nullptr);
        EXPECT_EQ(fonts.large, nullptr);
        EXPECT_EQ(io.Fonts->ConfigData.Size, 1);  // the built-in font alone
        EXPECT_TRUE(io.Fonts->IsBuilt());
        EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.25f);
        if (HasFailure()) break;
    }
    // Both files are read in pieces, each after a look: at least one look per 256 KiB of each.
    const auto size = static_cast<int>(std::filesystem::file_size(english));
    EXPECT_GE(looks_in_a_build, 2 * (size >> 18));
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
    const std::string text = testsupport::ReadText(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// A cut-off font used to crash every start inside stb_truetype: every cut is a bad font, and
// (under the address sanitizer) nothing is read beyond the bytes. Each cut lives in a buffer
// of exactly its own size.
TEST(FontValidator, TruncatedFontsAreUnusable) {
    for (const char* name : {"HaasGrotDisp-55Roman.otf", "YuGothM.ttc"}) {
        SCOPED_TRACE(name);
        const std::vector<unsigned char> font = ReadBytes(kAssets + "/fonts/" + name);
        ASSERT_TRUE(FontDataUsable(font.data(), font.size()));
        for (std::size_t cut : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{40},
                                std::size_t{300}, std::size_t{4096}, font.size() / 3, font.size() / 2}) {
            SCOPED_TRACE(cut);
            const std::vector<unsigned char> part(font.begin(),
                                                  font.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(FontDataUsable(part.data(), part.size()));
        }
        testsupport::TempDir dir;
        testsupport::WriteText(dir.file("cut"), std::string(font.begin(), font.begin() + font.size() / 2));
        EXPECT_FALSE(FontFileUsable(dir.file("cut")));
    }
}

TEST(FontValidator, TablesBeyondTheFileAreRefused) {
    std::vector<unsigned char> font = ReadBytes(kAssets + "/fonts/HaasGrotDisp-55Roman.otf");
    ASSERT_GE(font.size(), 12u + 16u);
    // The first table's length grows by one byte past the end of the file.
    unsigned char* entry = font.data() + 12;
    const std::uint32_t offset =
        static_cast<std::uint32_t>(entry[8] << 24 | entry[9] << 16 | entry[10] << 8 | entry[11]);
    const std::uint32_t length = static_cast<std::uint32_t>(font.size() - offset + 1);
    for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    EXPECT_FALSE(FontDataUsable(font.data(), font.size()));
    // A directory claiming more tables than the file holds.
    font = ReadBytes(kAssets + "/fonts/HaasGrotDisp-55Roman.otf");
    font[4] = 0xFF;
    font[5] = 0xFF;
    const std::vector<unsigned char> head(font.begin(), font.begin() + 12 + 16 * 20);
    EXPECT_FALSE(FontDataUsable(head.data(), head.size()));
}

// Bytes at the very end of readable memory, followed by 1 GiB that faults when read: a read
// past them is caught however far it goes (stb_truetype trusts a CFF table to span 512 MB).
class GuardedBytes {
  public:
    explicit GuardedBytes(const std::vector<unsigned char>& bytes) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        readable_ = (bytes.size() + page - 1) / page * page;
        size_ = readable_ + (std::size_t{1} << 30);
        void* base = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED || ::mprotect(base, readable_, PROT_READ | PROT_WRITE) != 0) return;
        base_ = static_cast<unsigned char*>(base);
        data_ = base_ + readable_ - bytes.size();
        std::copy(bytes.begin(), bytes.end(), data_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() {
        if (base_) ::munmap(base_, size_);
    }
    const unsigned char* data() const { return data_; }

  private:
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
    std::size_t readable_ = 0, size_ = 0;
};

// stb_truetype takes a table at offset 0 for a missing one: a font whose glyf table sits there
// is read as a CFF font, and its CFF table is walked wherever it points.
TEST(FontValidator, ATableAtOffsetZeroCountsAsMissing) {
    // A CFF header, then a name INDEX of one entry whose end lies 256 MB further on.
    const std::vector<unsigned char> far_index = {1, 0, 4, 4, 0, 1, 4, 0, 0, 0, 1, 0x10, 0, 0, 0};
    struct Case {
        const char* name;
        const char* renamed_to_cff;  // a table that then poses as the CFF table, or none
        bool far;                    // its bytes become far_index
    };
    const Case cases[] = {
        {"glyf at 0, no CFF table", nullptr, false},
        {"glyf at 0, a small table named CFF", "gasp", false},
        {"glyf at 0, a CFF table reaching far beyond the file", "fpgm", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> font = ReadBytes(kAssets + "/fonts/HaasGrotDisp-55Roman.otf");
        const std::size_t tables = static_cast<std::size_t>(font[4] << 8 | font[5]);
        bool moved = false;
        for (std::size_t i = 0; i < tables; ++i) {
            unsigned char* entry = font.data() + 12 + 16 * i;
            const std::string tag(reinterpret_cast<const char*>(entry), 4);
            if (tag == "glyf") {
                std::fill(entry + 8, entry + 12, 0);
                moved = true;
            }
            if (c.renamed_to_cff && tag == c.renamed_to_cff) {
                std::copy_n("CFF ", 4, entry);
                const std::size_t at =
                    static_cast<std::size_t>(entry[8]) << 24 | entry[9] << 16 | entry[10] << 8 | entry[11];
                if (c.far)
                    std::copy(far_index.begin(), far_index.end(), font.begin() + static_cast<long>(at));
            }
        }
        ASSERT_TRUE(moved);
        const GuardedBytes guarded(font);
        ASSERT_NE(guarded.data(), nullptr);
        EXPECT_FALSE(FontDataUsable(guarded.data(), font.size()));
    }
}

TEST(ClampScale, NothingUsableCountsAsOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, float> cases[] = {{1.0f, 1.0f}, {1.5f, 1.5f}, {2.0f, 2.0f},  {3.0f, 2.0f},
                                             {0.5f, 0.5f}, {0.0f, 1.0f}, {-1.0f, 1.0f}, {nan, 1.0f}};
    for (auto [in, out] : cases) EXPECT_FLOAT_EQ(ClampScale(in), out) << in;
}

TEST(UiCommands, ExitClearsRunningAndOtherCommandsNeedAWindow) {
    UI local;
    EXPECT_EQ(local.width, 600);
    EXPECT_EQ(local.height, 690);
    EXPECT_EQ(local.locale_assets.at(2).fontFile, "fonts/YuGothM.ttc");
    local.shared.running = true;
    local.handle_command(0);
    local.handle_command(kCommandToggle);  // no window: nothing to show or hide
    EXPECT_TRUE(local.shared.running);
    EXPECT_FALSE(WindowHiddenToTray);
    local.handle_command(kCommandExit);
    EXPECT_FALSE(local.shared.running);
}

TEST(UiCommands, QueueRunsPostedWorkInOrderOnTheDrainingThread) {
    UiCommandQueue queue;
    std::vector<int> order;
    std::thread([&] {
        queue.Post([&] { order.push_back(1); });
        queue.Post([&] { order.push_back(2); });
    }).join();
    EXPECT_TRUE(order.empty());
    queue.RunPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    queue.RunPending();
    EXPECT_EQ(order.size(), 2u);
}

}  // namespace
