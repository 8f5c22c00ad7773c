/*
 * Tests the English and Japanese text tables and the lookups over them. Both builders return maps
 * keyed by text id. The tests check that each map covers every id from kFirstTextId to kLastTextId
 * and that the printf placeholders agree between languages. They also check that the Japanese text
 * stays within the character ranges tested below. SetLanguage picks the active table, and GetText
 * and GetTextW read it as UTF-8 and UTF-16. The fixture resets the hook and the language after
 * each test, so later tests start from language 0.
 */
#include "core/texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/utf.h"

namespace {

// Counts matches that do not overlap, because the search resumes past the whole match: "%%%%"
// holds "%%" twice, not three times. With an empty what the search never advances, so callers pass
// a non-empty pattern.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Exactly 345 entries, with every id in the range present, means the keys are exactly that range
// and nothing else.
TEST(TextTables, BothLanguagesHoldIdsOneTo345) {
    for (const TextMap& table : {BuildEnglishTexts(), BuildJapaneseTexts()}) {
        EXPECT_EQ(table.size(), 345u);
        for (TextId id = kFirstTextId; id <= kLastTextId; ++id) EXPECT_TRUE(table.count(id)) << id;
    }
}

TEST(TextTables, PlaceholdersMatchAndEveryTextIsPrintfSafe) {
    const TextMap en = BuildEnglishTexts();
    const TextMap ja = BuildJapaneseTexts();
    for (TextId id = kFirstTextId; id <= kLastTextId; ++id) {
        const std::string& e = en.at(id);
        const std::string& j = ja.at(id);
        SCOPED_TRACE(id);
        // Equal counts of %d and %s let a translated text take the same printf arguments as the
        // English one.
        EXPECT_EQ(Count(j, "%d"), Count(e, "%d"));
        EXPECT_EQ(Count(j, "%s"), Count(e, "%s"));
        // Texts are drawn through printf-style calls: '%' may only start %%, %d or %s, and
        // "%%" only where the English has it.
        for (const std::string* t : {&e, &j}) {
            for (size_t i = 0; i < t->size(); ++i) {
                if ((*t)[i] != '%') continue;
                // A '%' as the last byte has no directive after it, so it fails at once.
                ASSERT_LT(i + 1, t->size());
                const char next = (*t)[i + 1];
                ASSERT_TRUE(next == '%' || next == 'd' || next == 's') << *t;
                // Skipping the character after '%' treats "%%" as one unit. In "25%%d" the second
                // '%' is therefore not read as the start of "%d".
                ++i;
            }
        }
        if (Count(e, "%%") == 0) {
            EXPECT_EQ(Count(j, "%%"), 0);
        }
        // FromUtf8 turns malformed bytes into U+FFFD, so finding none shows the Japanese bytes
        // decode cleanly.
        EXPECT_EQ(FromUtf8(j).find(u'\uFFFD'), std::u16string::npos) << "valid UTF-8";
    }
    // Text 189 has a literal percent in English and none in Japanese. This is allowed, because the
    // check above only forbids a "%%" that the English lacks.
    EXPECT_EQ(Count(ja.at(189), "%"), 0);
    EXPECT_EQ(Count(en.at(189), "%%"), 1);
}

TEST(TextTables, GivenRows) {
    const TextMap en = BuildEnglishTexts();
    const TextMap ja = BuildJapaneseTexts();
    // These ids are not translated and must match the English byte for byte.
    for (TextId id :
         {55, 148, 149, 150, 151, 152, 153, 163, 164, 165, 273, 275, 277, 279, 282, 289, 291, 293})
        EXPECT_EQ(ja.at(id), en.at(id)) << id;
    EXPECT_EQ(ja.at(8), "Vantorell Orlune Utilityは既に起動しています。");
    EXPECT_EQ(ja.at(53), "解消する");
    EXPECT_EQ(ja.at(54), "無視する");
    EXPECT_EQ(ja.at(87), "エラー");
    EXPECT_EQ(ja.at(109), "%dmmをヘッドセットに適用しますか？");
    EXPECT_EQ(ja.at(170), "！VR体験を損なうSteamVRの設定が確認されました。");
    EXPECT_EQ(ja.at(249), "はい");
    EXPECT_EQ(ja.at(250), "いいえ");
    // The Japanese may use "%%" here because the rule above requires the English text 311 to have
    // one as well.
    EXPECT_EQ(ja.at(311),
              "周辺視野の鮮明さを0-1の間で変更します。0.25は解像度が25%%に\nなります。\n（推奨値：%d）");
    EXPECT_EQ(en.at(87), "Error");
    EXPECT_EQ(en.at(11), "!Invalid SteamVR folder - some settings are unavailable !");
    EXPECT_EQ(en.at(170).substr(0, 3), "!  ");
    // The Linux facts: where Steam puts SteamVR, and what lets the user open the eye cameras.
    for (const TextMap* table : {&en, &ja}) {
        // Text 180 must give the Linux install path under the home folder and no drive letter.
        EXPECT_NE(table->at(180).find("~/.local/share/Steam/steamapps/common/SteamVR"), std::string::npos);
        EXPECT_EQ(table->at(180).find("C:"), std::string::npos);
        EXPECT_NE(table->at(270).find("README"), std::string::npos);
        EXPECT_NE(table->at(270).find("udev"), std::string::npos);
        EXPECT_EQ(table->at(270).find("Windows"), std::string::npos);
    }
    EXPECT_EQ(en.at(12),
              "Failed to validate config. Please try again.\nIf the issue persists, try a different USB "
              "cable / port.");
}

TEST(TextTables, JapaneseUsesOnlyGlyphsTheFontsCover) {
    const TextMap ja = BuildJapaneseTexts();
    // The covered ranges are ASCII, CJK symbols with hiragana and katakana, katakana phonetic
    // extensions, CJK unified ideographs and fullwidth ASCII forms. The check runs per UTF-16
    // unit, so any character outside the BMP shows up as surrogates and fails.
    auto covered = [](char16_t c) {
        return c < 0x80 || (c >= 0x3000 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
               (c >= 0x4E00 && c <= 0x9FAF) || (c >= 0xFF01 && c <= 0xFF5E);
    };
    for (const auto& [id, text] : ja)
        for (char16_t c : FromUtf8(text)) EXPECT_TRUE(covered(c)) << id << ": U+" << std::hex << int(c);
    // The program's own phrases: each in both languages, the Japanese one translated.
    const PhraseTable en_phrases = EnglishPhrases(), ja_phrases = JapanesePhrases();
    // Each index is checked in both tables. A null entry ends the test before it is turned into a
    // string.
    for (std::size_t i = 0; i < ja_phrases.size(); ++i) {
        ASSERT_NE(en_phrases[i], nullptr) << "phrase " << i;
        ASSERT_NE(ja_phrases[i], nullptr) << "phrase " << i;
        EXPECT_NE(std::string(ja_phrases[i]), std::string(en_phrases[i])) << "phrase " << i;
        for (char16_t c : FromUtf8(ja_phrases[i])) EXPECT_TRUE(covered(c)) << "phrase " << i << ": U+" << std::hex << int(c);
    }
}

// The hook is cleared first because its lambda captures a local of the test body that is gone by
// TearDown. Switching to language 0 would otherwise call that lambda.
class LanguageSwitch : public ::testing::Test {
  protected:
    void TearDown() override {
        SetLocalizeTablesHook(nullptr);
        SetLanguage(0);
    }
};

TEST_F(LanguageSwitch, LookupsFollowTheCurrentLanguage) {
    int localized = 0;
    // The hook fires once per SetLanguage call, so the three calls below, including the repeat of
    // language 1, give 3.
    SetLocalizeTablesHook([&] { ++localized; });
    SetLanguage(2);
    EXPECT_EQ(GetText(87), "エラー");
    EXPECT_EQ(GetTextW(87), u"エラー");
    SetLanguage(1);
    EXPECT_EQ(GetText(87), "Error");
    EXPECT_EQ(GetTextW(87), u"Error");
    SetLanguage(1);  // the switch runs in full even for the same language
    EXPECT_EQ(localized, 3);
    // Languages 0, 3 and 7 read the English table, while CurrentLanguage still records the number
    // that was passed.
    for (int lang : {0, 3, 7}) {
        SetLanguage(lang);
        EXPECT_EQ(CurrentLanguage, lang);
        EXPECT_EQ(GetText(87), "Error");
    }
}

TEST_F(LanguageSwitch, UnknownIdsAreEmpty) {
    SetLanguage(1);
    // Ids outside 1..345, down to the most negative int, give empty strings instead of throwing.
    for (TextId id : {0, 346, -1, INT32_MIN}) {
        EXPECT_EQ(GetText(id), "");
        EXPECT_EQ(GetTextW(id), u"");
    }
}

TEST_F(LanguageSwitch, WideTablesMirrorTheNarrowOnes) {
    // Switching 1, 2 and back to 1 checks that the wide table is rebuilt on each switch and still
    // matches the narrow one.
    for (int lang : {1, 2, 1}) {
        SetLanguage(lang);
        for (TextId id = kFirstTextId; id <= kLastTextId; ++id) {
            ASSERT_FALSE(GetText(id).empty()) << id;
            EXPECT_EQ(ToUtf8(GetTextW(id)), GetText(id)) << id;
        }
    }
    SetLanguage(1);
    const std::string first = GetText(1);
    SetLanguage(2);
    SetLanguage(1);
    EXPECT_EQ(GetText(1), first);
}

// Four readers hold references into the wide table while the main thread flips the language 1000
// times. The test expects no crash or sanitizer report.
TEST_F(LanguageSwitch, ReadersOnOtherThreadsSurviveSwitches) {
    SetLanguage(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            size_t total = 0;
            do {
                for (TextId id = 1; id <= 345; id += 7) {
                    const std::u16string& text = GetTextW(id);
                    // Adding the first code unit makes each read touch the string's characters,
                    // not only its size.
                    total += text.size() + (text.empty() ? 0 : text[0]);
                }
            } while (!stop);
            EXPECT_GT(total, 0u);
        });
    for (int i = 0; i < 1000; ++i) SetLanguage(i % 2 + 1);
    stop = true;
    for (auto& r : readers) r.join();
}

}  // namespace
