/*
 * Tests the UI helpers under an ImGui harness that runs frames, records each item's rectangle,
 * text and state, and finds drawn vertices by colour. The theme tests check that every push helper
 * pushes exactly the counts it reports. The widget tests check centring in the 800-wide window,
 * wrapped text and tooltips, the disabled button's tooltip, and the brightness slider's track
 * geometry, mouse and keyboard input. wrap_text is checked with a made-up width function and with
 * the real Japanese font. The last tests check the eyetracking status choice and duration
 * formatting.
 */
#include "ui/widgets.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <functional>
#include <string_view>

#include "core/texts.h"
#include "core/ui_shared.h"
#include "core/utf.h"
#include "tests/support/imgui_harness.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

using testsupport::ImGuiHarness;

bool Same(const ImVec4& a, const ImVec4& b) {
    // Compares each component within 1e-5, since colours derived by multiplication need not match
    // bit for bit.
    return std::abs(a.x - b.x) < 1e-5f && std::abs(a.y - b.y) < 1e-5f && std::abs(a.z - b.z) < 1e-5f &&
           std::abs(a.w - b.w) < 1e-5f;
}

// Scales only red, green and blue, keeping alpha. The dark and bright accent colours are expected
// as palette colours times 0.9 or 1.3.
ImVec4 Times(ImVec4 c, float f) { return {c.x * f, c.y * f, c.z * f, c.w}; }

TEST(Theme, ColourSetsPushWhatTheyReturn) {
    struct Case {
        const char* name;
        std::function<std::int32_t()> push;
        // colors and vars are how many colour and style-var entries the helper pushes. expect
        // checks only some of the slots.
        int colors, vars;
        std::vector<std::pair<ImGuiCol, ImVec4>> expect;
    } cases[] = {
        {"input",
         push_input_colors,
         4,
         0,
         {{ImGuiCol_FrameBg, palette_color(16)}, {ImGuiCol_Text, palette_color(18)}}},
        {"input light disabled",
         push_input_colors_light_disabled,
         5,
         0,
         {{ImGuiCol_FrameBgActive, palette_color(17)}, {ImGuiCol_TextDisabled, ImVec4(1, 1, 1, 1)}}},
        {"slider",
         push_slider_style,
         5,
         1,
         {{ImGuiCol_FrameBg, palette_color(19)}, {ImGuiCol_SliderGrabActive, palette_color(22)}}},
        {"light button",
         push_light_button_colors,
         4,
         0,
         {{ImGuiCol_Button, ImVec4(1, 1, 1, 1)}, {ImGuiCol_Text, ImVec4(0, 0, 0, 1)}}},
        {"accent",
         push_accent_button_colors,
         4,
         0,
         {{ImGuiCol_Button, palette_color(12)}, {ImGuiCol_ButtonActive, palette_color(14)}}},
        {"dark accent",
         push_dark_accent_button_colors,
         4,
         0,
         {{ImGuiCol_Button, Times(palette_color(12), 0.9f)},
          {ImGuiCol_ButtonHovered, Times(palette_color(13), 0.9f)},
          {ImGuiCol_ButtonActive, palette_color(14)},
          {ImGuiCol_Text, palette_color(15)}}},
        {"bright accent",
         push_bright_accent_button_colors,
         4,
         0,
         {{ImGuiCol_Button, Times(palette_color(12), 1.3f)},
          {ImGuiCol_ButtonHovered, Times(palette_color(13), 1.3f)},
          {ImGuiCol_ButtonActive, palette_color(14)}}},
        {"checkbox", push_checkbox_colors, 4, 0, {{ImGuiCol_CheckMark, palette_color(15)}}},
        {"combo",
         push_combo_colors,
         9,
         0,
         {{ImGuiCol_HeaderHovered, palette_color(27)}, {ImGuiCol_PopupBg, palette_color(23)}}},
        {"combo empty",
         push_combo_colors_empty,
         9,
         0,
         {{ImGuiCol_FrameBg, palette_color(28)}, {ImGuiCol_HeaderActive, palette_color(25)}}},
    };
    ImGuiHarness ui;
    for (const auto& c : cases) {
        ui.Frame([&] {
            ImGuiContext& g = *GImGui;
            // Stack sizes are taken before the push, so the difference counts only this helper's
            // entries.
            const int colors = g.ColorStack.Size, vars = g.StyleVarStack.Size;
            EXPECT_EQ(c.push(), c.colors) << c.name;
            EXPECT_EQ(g.ColorStack.Size - colors, c.colors) << c.name;
            EXPECT_EQ(g.StyleVarStack.Size - vars, c.vars) << c.name;
            for (const auto& [slot, color] : c.expect)
                EXPECT_TRUE(Same(ImGui::GetStyleColorVec4(slot), color)) << c.name;
            // Pops exactly what was pushed, so the next case starts from the same stacks.
            ImGui::PopStyleColor(c.colors);
            ImGui::PopStyleVar(c.vars);
        });
    }
}

TEST(Theme, SliderPaddingFontsAndScaledSizes) {
    ImGuiHarness ui;
    // At scale 2 scaled_vec2(120, 30) gives 240, 60. The slider style sets the vertical padding to
    // 12 and leaves the horizontal padding as it was.
    ui_shared.ui_scale = 2.0f;
    ui.Frame([] {
        const float padding_x = ImGui::GetStyle().FramePadding.x;
        const int n = push_slider_style();
        EXPECT_EQ(ImGui::GetStyle().FramePadding.y, 12.0f);
        EXPECT_EQ(ImGui::GetStyle().FramePadding.x, padding_x);
        ImGui::PopStyleColor(n);
        // The slider style pushes one style var, matching its row in the table above.
        ImGui::PopStyleVar();

        const ImVec2 v = scaled_vec2(120, 30);
        EXPECT_EQ(v.x, 240.0f);
        EXPECT_EQ(v.y, 60.0f);

        ImFont* current = ImGui::GetFont();
        const int fonts = GImGui->FontStack.Size;
        // A null font still pushes an entry, repeating the current font, so a matching PopFont
        // stays balanced.
        push_font(nullptr);
        EXPECT_EQ(ImGui::GetFont(), current);
        EXPECT_EQ(GImGui->FontStack.Size, fonts + 1);
        ImGui::PopFont();
    });
    // ui_shared is global, so the scale is put back for later tests.
    ui_shared.ui_scale = 1.0f;
}

TEST(Widgets, CentringUsesTheWholeWindowWidth) {
    ImGuiHarness ui;
    float label_width = 0, padding = 0, text_width = 0;
    ui.Frame([&] {
        label_width = ImGui::CalcTextSize("Save##main").x;
        padding = ImGui::GetStyle().FramePadding.x;
        // Measured on the text as shown, after "%%" becomes "%", since centered_text centres what
        // is drawn.
        text_width = ImGui::CalcTextSize("50% done %s").x;
        centered_button("Save##main");
        centered_button("Apply", ImVec2(120, 0));
        centered_text("50%% done %s");
        ImGui::SetCursorPosX(0);
        // Asks for a 200-wide item, so the cursor is set to (800 − 200) / 2 = 300.
        center_next_item(200);
        EXPECT_EQ(ImGui::GetCursorPosX(), 300.0f);
    });
    // The label's width is measured with its "##" part, which ImGui itself does not show.
    EXPECT_FLOAT_EQ(ui.Find("Save##main")->min.x, (800 - (label_width + 2 * padding)) / 2);
    // The explicit width 120 centres at (800 − 120) / 2 = 340.
    EXPECT_FLOAT_EQ(ui.Find("Apply")->min.x, 340.0f);
    const WidgetRecord* text = ui.Find("50%% done %s");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "50% done %s");  // "%%" is one "%"; other conversions are not read
    EXPECT_FLOAT_EQ(text->min.x, (800 - text_width) / 2);
}

TEST(Widgets, CentredWrappedTextAndTooltipWrapAtTheWindow) {
    ImGuiHarness ui;
    const std::string long_text(400, 'x');
    std::string spaced;
    // 120 words of five characters: far wider than the window, so the text must wrap.
    for (int i = 0; i < 120; ++i) spaced += "word ";
    int vars = 0;
    ui.Frame([&] {
        centered_text_wrapped(spaced);
        vars = GImGui->StyleVarStack.Size;
        wrapped_tooltip(spaced);
        // The tooltip pops every style var it pushes.
        EXPECT_EQ(GImGui->StyleVarStack.Size, vars);
    });
    const WidgetRecord* wrapped = ui.Find(spaced);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_GT(wrapped->max.y - wrapped->min.y, ImGui::GetFontSize() * 2);  // more than one line
    const WidgetRecord* tip = ui.Find("##tooltip");
    ASSERT_NE(tip, nullptr);
    // The tooltip wraps at no more than 800 − 150 = 650 and fills more than 600 of that, so it
    // uses nearly the whole allowed width.
    EXPECT_LE(tip->max.x - tip->min.x, 800 - 150.0f);
    EXPECT_GT(tip->max.x - tip->min.x, 600.0f);
}

// Wide (Chinese, Japanese, Korean) characters 2 units, all else (the half-width forms too) 1.
float Units(char32_t c) { return c >= 0x2E80 && !(c >= 0xFF61 && c <= 0xFFDC) ? 2.0f : 1.0f; }

TEST(WrapText, BreaksOnlyWhereALineMay) {
    struct Case {
        const char* what;
        const char* text;
        float width;
        const char* lines;
    };
    // Widths are in Units, so width 6 holds three kana. For example, "あいうえお。" at 10 fills the line
    // with five kana, but "。" can't start a line, so "お" moves down with it.
    const Case cases[] = {
        {"fits", "あいう", 6, "あいう"},
        {"a stop never starts a line", "あいうえお。", 10, "あいうえ\nお。"},
        {"nor does a closing bracket, nor a run of them", "ですね」。次", 6, "です\nね」。\n次"},
        {"an opening bracket never ends one", "あいう「えお」", 8, "あいう\n「えお」"},
        {"small kana and the long-vowel mark stay with the one before", "あいジョー", 6, "あい\nジョー"},
        {"a version is never split", "バージョン0.3.0です", 12, "バージョン\n0.3.0です"},
        {"nor a word in Latin letters", "OrluneのLighthouse設定", 14, "Orluneの\nLighthouse設定"},
        {"English breaks at blanks, which go", "Update the firmware now.", 12, "Update the\nfirmware\nnow."},
        {"blanks may pass the edge", "ab  cd", 3, "ab\ncd"},
        {"a run wider than a line breaks at the edge", "abcdefghij", 4, "abcd\nefgh\nij"},
        {"a path wider than a line breaks after a slash", "see ~/abc/defgh/ij", 10, "see\n~/abc/\ndefgh/ij"},
        {"and not before a closing mark", "「abcdefgh」", 10, "「abcdefg\nh」"},
        {"the text's own breaks stay", "ab cd\nef", 3, "ab\ncd\nef"},
        {"a last line keeps its blanks", "ab ", 10, "ab "},
        {"a broken byte stays as it was", "ab \xff" "cd", 4, "ab\n\xff" "cd"},
        {"a line ends at the break before the character that passes the edge", "a/b cdef", 4, "a/b\ncdef"},
        {"also after a slash on the line", "オン/オフの設定", 10, "オン/オフ\nの設定"},
        {"a combining mark never starts a line", "あいか\u3099き", 6, "あい\nか\u3099き"},
        {"a half-width opening bracket never ends one", "あいう\uFF62え\uFF63", 8, "あいう\n\uFF62え\uFF63"},
        {"nor does a half-width voicing mark start one", "ｱｲｳｶﾞ", 4, "ｱｲｳ\nｶﾞ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // wrap_text takes the text, the line width and a per-character width function.
        EXPECT_EQ(wrap_text(c.text, c.width, Units), c.lines);
    }
    // The marks that never start a line: with "あいうえ" filling the line, each one takes "え"
    // with it to the next.
    for (const char* mark : {"。", "、", "ー", "〜", "～", "゛", "゜", "ゝ", "ゞ", "ヽ", "ヾ", "々", "〻", "〞", "〟", "っ",
                             "ッ", "ㇰ", "ㇿ", "｡", "｣", "､", "･", "ｧ", "ｯ", "ｰ", "ﾞ", "ﾟ", "\u3099", "\u309A"}) {
        SCOPED_TRACE(mark);
        EXPECT_EQ(wrap_text(std::string("あいうえ") + mark, 8, Units), std::string("あいう\nえ") + mark);
    }
    // The half-width ｦ is an ordinary kana: a line may start with it.
    EXPECT_EQ(wrap_text("あいうえ\uFF66", 8, Units), "あいうえ\n\uFF66");
}

// Every Japanese text, wrapped with the real Japanese font at widths from a narrow popup's to
// a wide window's: no line starts with closing punctuation or ends with opening punctuation,
// no run of Latin letters, digits and dots ("0.3.0", "SteamVR") is split, every line fits,
// only blanks are lost, and every line but the last is filled: it could not have taken the
// next piece of the text up to a place where a line surely may break (between two kanji or
// plain kana, or after a blank).
TEST(WrapText, TheJapaneseTextsWithTheRealFont) {
    // A separate context holds the fonts built here and is destroyed at the end.
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    std::map<int, LocaleAssets> assets = UI().locale_assets;
    // Font file names in the locale assets are made relative to the asset directory so BuildFonts
    // can open them.
    for (auto& [key, a] : assets) a.fontFile = std::string(ORLUNE_ASSET_DIR) + "/" + a.fontFile;
    const FontBuild fonts = BuildFonts(io, assets, 1.0f, 16384);
    ASSERT_NE(fonts.normal, nullptr);
    ImFont* font = fonts.normal;
    // The real glyph advance, the same measure the wrapped widgets pass to wrap_text.
    const auto advance = [&](char32_t c) { return font->GetCharAdvance(static_cast<ImWchar>(c)); };
    // closing lists characters that must not start a line, and opening lists those that must not
    // end one.
    const std::u16string closing = u"。、，．：；！？）」』】〕ー…ぁぃぅぇぉっゃゅょァィゥェォッャュョ", opening = u"（「『【〔";
    const auto is_latin = [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'z') || c == u'.'; };
    const auto is_latin_or_sign = [](char16_t c) { return c > u' ' && c < 0x80; };
    // Kanji, and kana that aren't closing marks or among the listed rarer small kana. Between two
    // of these a line surely may break.
    const auto is_plain = [&](char16_t c) {
        const bool kana = (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA);
        return (c >= 0x4E00 && c <= 0x9FFF) || (kana && closing.find(c) == std::u16string::npos &&
                                                  std::u16string_view(u"ゎゕゖヮヵヶ").find(c) == std::u16string_view::npos);
    };
    // A sure break is the end of the text, a place between two plain characters, or a place after
    // a blank before a plain or Latin character.
    const auto surely_breaks_before = [&](const std::u16string& s, std::size_t p) {
        return p == s.size() || (is_plain(s[p - 1]) && is_plain(s[p])) ||
               (s[p - 1] == u' ' && (is_plain(s[p]) || is_latin(s[p])));
    };
    const TextMap ja = BuildJapaneseTexts();
    // Text 286 holds "0.3.0", so the rule against splitting runs is exercised.
    ASSERT_NE(ja.at(286).find("0.3.0"), std::string::npos);
    int breaks = 0;
    for (const auto& [id, text] : ja) {
        const std::u16string original = FromUtf8(text);
        // Widths 180, 187, ..., 600: 61 widths for every text.
        for (float width = 180; width <= 600; width += 7) {
            const std::u16string wrapped = FromUtf8(wrap_text(text, width, advance));
            SCOPED_TRACE(testing::Message() << "text " << id << " at " << width << ": " << ToUtf8(wrapped));
            float line_width = 0;
            // k walks the original in step with the wrapped text.
            std::size_t k = 0;  // in the original
            for (char16_t c : wrapped) {
                // A character equal to the next original one is kept. An original newline resets
                // the line width.
                if (k < original.size() && c == original[k]) {
                    ++k;
                    line_width = c == u'\n' ? 0 : line_width + advance(c);
                    // Only blanks may pass the edge.
                    EXPECT_TRUE(c == u' ' || line_width <= width) << "a line too wide";
                    continue;
                }
                // Any character that isn't kept must be a break that wrap_text inserted.
                ASSERT_EQ(c, u'\n') << "a character lost or changed at " << k;
                float filled = line_width;
                while (k < original.size() && original[k] == u' ') {  // the blanks dropped at the break
                    filled += advance(u' ');
                    ++k;
                }
                // A break never falls at the start or end of the text.
                ASSERT_TRUE(k > 0 && k < original.size());
                // The piece runs from k to the next sure break, without its trailing blanks. For
                // example, a 170-wide line plus a 20-wide piece at width 180 gives 190 > 180, so
                // the break was needed.
                std::size_t piece_end = k + 1;
                while (!surely_breaks_before(original, piece_end)) ++piece_end;
                std::size_t last = piece_end;
                while (last > k && original[last - 1] == u' ') --last;
                for (std::size_t r = k; r < last; ++r) filled += advance(original[r]);
                EXPECT_GT(filled, width) << "a line that could have taken the next piece, before " << k;
                ++breaks;
                line_width = 0;
                const char16_t before = original[k - 1], after = original[k];
                // A break at a blank is always allowed, so the bracket and run rules are skipped.
                if (before == u' ') continue;
                EXPECT_EQ(closing.find(after), std::u16string::npos) << "starts a line";
                EXPECT_EQ(opening.find(before), std::u16string::npos) << "ends a line";
                // Only a run wider than a whole line may be split.
                std::size_t run = k, run_end = k;
                while (run > 0 && is_latin_or_sign(original[run - 1])) --run;
                while (run_end < original.size() && is_latin_or_sign(original[run_end])) ++run_end;
                // The run is the whole stretch of printable ASCII around the break. Only if it
                // fits on one line must it stay unsplit.
                float run_width = 0;
                for (std::size_t r = run; r < run_end; ++r) run_width += advance(original[r]);
                if (run_width <= width) {
                    EXPECT_FALSE(is_latin(before) && is_latin(after)) << "splits a run";
                }
            }
            // Every character of the original was accounted for.
            EXPECT_EQ(k, original.size());
        }
    }
    EXPECT_GT(breaks, 1000);  // the widths do make the texts wrap
    ImGui::DestroyContext(context);
}

// The helpers draw the lines of wrap_text as one item: ImGui breaks none of them again.
TEST(Widgets, WrappedTextsDrawTheLinesOfWrapText) {
    // A 200-wide window, so the sentence wraps into at least three lines.
    ImGuiHarness ui(ImVec2(200, 400));
    const std::string text = "Update your headset to 0.3.0 before you use the new eye-tracking model.";
    std::string lines;
    float line_height = 0;
    ui.Frame([&] {
        ImFont* font = ImGui::GetFont();
        // The expected lines, from the same width and font advance the helpers use.
        lines = wrap_text(text, ImGui::GetContentRegionAvail().x, [&](char32_t c) {
            return font->GetCharAdvance(static_cast<ImWchar>(c));
        });
        line_height = ImGui::GetTextLineHeight();
        localized_text_wrapped(text);
        centered_text_wrapped(text);
    });
    const auto count = std::count(lines.begin(), lines.end(), '\n') + 1;
    ASSERT_GE(count, 3);
    EXPECT_NE(lines.find("0.3.0"), std::string::npos);
    for (const WidgetRecord* item : {ui.Find(text)}) {
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text, text);  // the probe sees the text as written
        // The height is exactly count lines, so ImGui broke none of them again and added none.
        EXPECT_FLOAT_EQ(item->max.y - item->min.y, count * line_height);
    }
}

TEST(Widgets, StyledButtonDisabledExplainsAndNeverClicks) {
    SetLanguage(1);
    // Text 76 must be non-empty, so the tooltip comparison below means something.
    ASSERT_FALSE(GetText(76).empty());
    ImGuiHarness ui;
    for (bool enabled : {true, false}) {
        int clicks = 0;
        auto draw = [&] {
            if (styled_button("90 Hz", true, enabled, ImVec2(100, 30))) ++clicks;
        };
        ui.Frame(draw);
        // Click runs frames with draw. A disabled button never counts the click and shows text 76
        // as its tooltip.
        ASSERT_TRUE(ui.Click("90 Hz", draw));
        EXPECT_EQ(clicks, enabled ? 1 : 0);
        EXPECT_EQ(ui.Find("90 Hz")->disabled, !enabled);
        const WidgetRecord* tip = ui.Find("##tooltip");
        if (enabled) {
            EXPECT_EQ(tip, nullptr);
        } else {
            ASSERT_NE(tip, nullptr);
            EXPECT_EQ(tip->text, GetText(76));
        }
    }
    // Grey when not highlighted, amber when highlighted; the mouse is away.
    ui.MoveMouse(ImVec2(700, 500));
    ui.Frame([] { styled_button("75 Hz", false, true, ImVec2(100, 30)); });
    EXPECT_FALSE(ui.VerticesOfColor(palette_color(8)).empty());
    ui.Frame([] { styled_button("75 Hz", true, true, ImVec2(100, 30)); });
    EXPECT_FALSE(ui.VerticesOfColor(ImVec4(0.96f, 0.71f, 0.18f, 0.65f)).empty());
}

struct SliderRun {
    // changed gathers results over all frames, while offset is reset to -1 before each call. -1
    // afterwards means the slider wrote nothing.
    bool changed = false;
    float offset = -1;
};

class BrightnessSliderTest : public testing::Test {
  protected:
    std::function<void()> Draw(std::int32_t& value, SliderRun& run, float leading_space = 0) {
        // value and run are captured by reference, so they must outlive the returned function.
        // leading_space is copied.
        return [&, leading_space] {
            // A tall dummy pushes the slider down; 5000 moves it out of view.
            if (leading_space > 0) ImGui::Dummy(ImVec2(10, leading_space));
            ImGui::SetNextItemWidth(kWidth);
            run.offset = -1;
            run.changed |= brightness_slider(&value, &kMin, &kMax, &kThreshold, &run.offset);
        };
    }
    static constexpr float kWidth = 340;
    // The range is 170 wide, and the threshold lies 120 above the minimum.
    static constexpr std::int32_t kMin = -20, kMax = 150, kThreshold = 100;
    ImGuiHarness ui;
};

TEST_F(BrightnessSliderTest, TrackGeometry) {
    std::int32_t value = 50;
    SliderRun run;
    ui.Frame(Draw(value, run));
    const WidgetRecord* slider = ui.Find("##brightness");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->text, "50");
    const float left = slider->min.x, g = ImGui::GetStyle().GrabMinSize / 2;
    // The track is inset 2 on each side, and the grab's centre can't come closer than half its
    // size to the ends. So 100 lies at 2 + 120/170 · (340 − 4 − 2g) from the left.
    const float offset = 2 + 120.0f / 170.0f * (kWidth - 4 - 2 * g);
    EXPECT_FLOAT_EQ(run.offset, offset);  // written although the value did not change
    EXPECT_FALSE(run.changed);

    auto min_x = [](const std::vector<ImVec2>& v) {
        float m = 1e9f;
        for (auto p : v) m = std::min(m, p.x);
        return m;
    };
    auto max_x = [](const std::vector<ImVec2>& v) {
        float m = -1e9f;
        for (auto p : v) m = std::max(m, p.x);
        return m;
    };
    // The overdrive band runs from the threshold to the right edge. The normal fill ends 5 past
    // the threshold. The negative band covers the minimum up to 0: 20/170 of the width plus g.
    const auto overdrive = ui.VerticesOfColor(ImVec4(0.423f, 0.156f, 0.258f, 1.0f));
    ASSERT_FALSE(overdrive.empty());
    EXPECT_FLOAT_EQ(min_x(overdrive), left + offset);
    EXPECT_FLOAT_EQ(max_x(overdrive), left + kWidth);
    const auto normal = ui.VerticesOfColor(palette_color(19));
    ASSERT_FALSE(normal.empty());
    EXPECT_FLOAT_EQ(max_x(normal), left + offset + 5);
    const auto negative = ui.VerticesOfColor(ImVec4(0.0f, 0.0f, 0.7f, 0.4f));
    ASSERT_FALSE(negative.empty());
    EXPECT_FLOAT_EQ(max_x(negative), left + 20.0f / 170.0f * kWidth + g);
}

TEST_F(BrightnessSliderTest, GrabIsLighterAboveTheThreshold) {
    const ImVec4 normal = palette_color(21);
    const ImVec4 lighter(normal.x + 0.1f, normal.y + 0.1f, normal.z + 0.1f, normal.w);
    // Only values above 100 draw the lighter grab. 100 itself and the minimum use the normal
    // colour.
    for (auto [value, light] : {std::pair{101, true}, {100, false}, {-20, false}, {150, true}}) {
        std::int32_t v = value;
        SliderRun run;
        ui.Frame(Draw(v, run));
        EXPECT_EQ(ui.VerticesOfColor(lighter).empty(), !light) << value;
        EXPECT_EQ(ui.VerticesOfColor(normal).empty(), light) << value;
    }
}

TEST_F(BrightnessSliderTest, DraggingSetsTheValueWithinTheRange) {
    std::int32_t value = 50;
    SliderRun run;
    auto draw = Draw(value, run);
    ui.Frame(draw);
    const WidgetRecord slider = *ui.Find("##brightness");
    // The mouse moves outside, then onto the slider's last pixel before the press, so the press
    // starts on the slider.
    ui.MoveMouse(ImVec2(slider.max.x + 50, ImGuiHarness::Centre(slider).y));
    ui.Frame(draw);
    ui.MoveMouse(ImVec2(slider.max.x - 1, ImGuiHarness::Centre(slider).y));
    ui.Frame(draw);
    ui.SetMouseDown(true);
    ui.Frame(draw);
    // Dragging 200 past the end clamps the value to the maximum, 150.
    ui.MoveMouse(ImVec2(slider.max.x + 200, ImGuiHarness::Centre(slider).y));
    ui.Frame(draw);
    EXPECT_TRUE(ui.Find("##brightness")->active);
    ui.SetMouseDown(false);
    ui.Frame(draw);
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(value, 150);

    run.changed = false;
    // A click at the left edge sets the minimum, -20.
    ui.MoveMouse(ImVec2(slider.min.x + 1, ImGuiHarness::Centre(slider).y));
    ui.Frame(draw);
    ui.SetMouseDown(true);
    ui.Frame(draw);
    ui.SetMouseDown(false);
    ui.Frame(draw);
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(value, -20);
}

TEST_F(BrightnessSliderTest, KeyboardActivationStepsTheValue) {
    ui.EnableKeyboardNavigation();
    std::int32_t value = 100;
    SliderRun run;
    auto draw = Draw(value, run);
    ui.Frame(draw);
    ASSERT_TRUE(ui.Click("##brightness", draw));  // gives it the keyboard focus
    // The click itself may move the value, so the stepping below is measured from what it left.
    const std::int32_t clicked = value;
    run.changed = false;

    ui.PressKey(ImGuiKey_DownArrow, draw);  // a navigation key shows the keyboard focus again
    // Space takes the slider active for keyboard stepping.
    ui.PressKey(ImGuiKey_Space, draw);
    EXPECT_TRUE(ui.Find("##brightness")->active);
    // ImGui steps a range wider than 100 by a hundredth of it per key press.
    ui.PressKey(ImGuiKey_RightArrow, draw);
    EXPECT_EQ(value, clicked + 2);
    ui.PressKey(ImGuiKey_LeftArrow, draw);
    ui.PressKey(ImGuiKey_LeftArrow, draw);
    EXPECT_EQ(value, clicked - 2);
    EXPECT_TRUE(run.changed);
    ui.PressKey(ImGuiKey_Space, draw);  // Space again lets go
    EXPECT_FALSE(ui.Find("##brightness")->active);
}

// 5000 of leading space puts the slider out of view. It returns false, writes no offset, records
// no item and leaves the style-var stack at its old size.
TEST_F(BrightnessSliderTest, OutOfViewReturnsFalseAndKeepsTheStyleStack) {
    std::int32_t value = 50;
    SliderRun run;
    int vars_before = -1, vars_after = -1;
    ui.Frame([&] {
        vars_before = GImGui->StyleVarStack.Size;
        Draw(value, run, 5000)();
        vars_after = GImGui->StyleVarStack.Size;
    });
    EXPECT_EQ(vars_after, vars_before);
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(run.offset, -1.0f);
    EXPECT_EQ(ui.Find("##brightness"), nullptr);
}

TEST(EyetrackingStatus, FirstMatchingStateWins) {
    SetLanguage(1);
    const ImVec4 magenta(1.0f, 0.1f, 1.0f, 1.0f), green(0, 1, 0, 1), red = palette_color(36);
    // Builds flags from their defaults with only the fields that set changes.
    auto with = [](std::function<void(EyetrackingStatusFlags&)> set) {
        EyetrackingStatusFlags f;
        set(f);
        return f;
    };
    struct Case {
        const char* name;
        EyetrackingStatusFlags flags;
        TextId text;
        ImVec4 color;
    } cases[] = {
        {"nothing", {}, 207, red},
        {"active", with([](auto& f) { f.running = f.model_loaded = f.camera_initialized = true; }), 206,
         green},
        {"loaded but no camera", with([](auto& f) { f.running = f.model_loaded = true; }), 207, red},
        {"error", with([](auto& f) { f.running = f.et_enabled = f.model_failed = true; }), 205, red},
        {"error needs et_enabled", with([](auto& f) { f.running = f.frustum_failed = true; }), 207, red},
        {"searching without running, gate open by setting",
         with([](auto& f) { f.et_require_steamvr_presence = false, f.camera_search_running = true; }), 199,
         magenta},
        {"searching with SteamVR", with([](auto& f) { f.steamvr_running = f.camera_search_running = true; }),
         199, magenta},
        {"search behind a closed gate", with([](auto& f) { f.camera_search_running = true; }), 207, red},
        {"search with a selected app not running", with([](auto& f) {
             f.steamvr_running = f.camera_search_running = true, f.selected_apps_empty = false;
         }),
         207, red},
        {"search with a selected app running", with([](auto& f) {
             f.steamvr_running = f.camera_search_running = f.selected_app_running = true,
             f.selected_apps_empty = false;
         }),
         199, magenta},
        {"search after the camera failed",
         with([](auto& f) { f.steamvr_running = f.camera_search_running = f.camera_open_failed = true; }),
         207, red},
        {"waiting for SteamVR", with([](auto& f) { f.running = f.waiting_for_steamvr = true; }), 200,
         magenta},
        {"waiting for an app",
         with([](auto& f) { f.running = f.waiting_for_steamvr = true, f.selected_apps_empty = false; }), 201,
         magenta},
        {"waiting beats error",
         with([](auto& f) { f.running = f.waiting_for_steamvr = f.et_enabled = f.model_failed = true; }), 200,
         magenta},
    };
    for (const auto& c : cases) {
        // At time 0.1 no dots are added.
        EyetrackingStatus s = eyetracking_status_text(c.flags, 0.1);
        EXPECT_EQ(s.text, GetText(c.text)) << c.name;
        EXPECT_TRUE(Same(s.color, c.color)) << c.name;
    }

    EyetrackingStatusFlags searching;
    searching.et_require_steamvr_presence = false;
    searching.camera_search_running = true;
    // The dot count is floor(t / 0.5) modulo 4. For example, 2.6 gives 5, so 1 dot.
    for (auto [t, dots] : {std::pair{0.0, 0}, {0.49, 0}, {0.5, 1}, {1.0, 2}, {1.5, 3}, {2.0, 0}, {2.6, 1}})
        EXPECT_EQ(eyetracking_status_text(searching, t).text, GetText(199) + std::string(dots, '.')) << t;
    EXPECT_EQ(GetText(199), "Searching for cameras");
}

TEST(FormatDuration, HoursAndMinutes) {
    SetLanguage(1);
    // -1 means "loading...", while other negatives print as minutes. 60 and above split into hours
    // and minutes, with the singular at 1. For example, 1501 gives 25 hours, 1 minute.
    const std::pair<std::int64_t, const char*> cases[] = {
        {-1, "loading..."},
        {0, "0 minutes"},
        {1, "1 minute"},
        {5, "5 minutes"},
        {59, "59 minutes"},
        {60, "1 hour, 0 minutes"},
        {61, "1 hour, 1 minute"},
        {120, "2 hours, 0 minutes"},
        {1501, "25 hours, 1 minute"},
        {-5, "-5 minutes"},
    };
    for (auto [minutes, text] : cases) EXPECT_EQ(format_duration(minutes), text) << minutes;
    SetLanguage(2);
    // In language 2 the unit words come from texts 50 and 52, and -1 shows text 168.
    EXPECT_EQ(format_duration(61), "1 " + GetText(50) + ", 1 " + GetText(52));
    EXPECT_EQ(format_duration(-1), GetText(168));
    // Language 1 is restored for the tests after this one.
    SetLanguage(1);
}

}  // namespace
