/*
 * Keeps one table set per language, built on the first SetLanguage that asks for it from the
 * numbered texts and the phrases, with the UTF-16 form of each text made at build time. Readers go
 * through an atomic pointer to the current set and fall back to static empty strings, so every
 * lookup returns a reference and none inserts.
 */
#include "core/texts.h"

#include <array>
#include <atomic>
#include <memory>
#include <unordered_map>

#include "core/utf.h"

// Holds the raw number passed in, so 0 or 7 stay as given even though both select the English
// tables.
std::int32_t CurrentLanguage = 0;

namespace {

struct LanguageTables {
    TextMap utf8;
    std::unordered_map<TextId, std::u16string> utf16;
    std::array<std::string, static_cast<std::size_t>(Phrase::Count)> phrases;
};

std::unique_ptr<const LanguageTables> Build(TextMap texts, const PhraseTable& phrases) {
    auto tables = std::make_unique<LanguageTables>();
    tables->utf8 = std::move(texts);
    // A null phrase entry becomes the empty text, so GetPhrase never hands out a string built from
    // a null pointer.
    for (std::size_t i = 0; i < phrases.size(); ++i) tables->phrases[i] = phrases[i] ? phrases[i] : "";
    tables->utf16.reserve(tables->utf8.size());
    // Converted once here, so GetTextW does no work per call and can return a reference into the
    // table.
    for (const auto& [id, text] : tables->utf8) tables->utf16.emplace(id, FromUtf8(text));
    return tables;
}

// Built on first use and never freed, so a reference handed out stays valid for good.
std::unique_ptr<const LanguageTables> english;
std::unique_ptr<const LanguageTables> japanese;
// The release store in SetLanguage pairs with the acquire loads in the readers: a reader that sees
// the pointer also sees the finished tables.
std::atomic<const LanguageTables*> current{nullptr};
std::function<void()> localize_hook;

// Static, so the reference returned for an unknown id, or before any SetLanguage, stays valid.
const std::string kEmpty;
const std::u16string kEmptyW;

}  // namespace

void SetLanguage(std::int32_t language) {
    CurrentLanguage = language;
    // Only 2 picks the Japanese slot; 1, 0 or 7 all share the English one.
    std::unique_ptr<const LanguageTables>& slot = language == 2 ? japanese : english;
    if (!slot)
        slot = language == 2 ? Build(BuildJapaneseTexts(), JapanesePhrases()) : Build(BuildEnglishTexts(), EnglishPhrases());
    current.store(slot.get(), std::memory_order_release);
    if (localize_hook) localize_hook();
}

const std::string& GetText(TextId id) {
    const LanguageTables* t = current.load(std::memory_order_acquire);
    if (!t) return kEmpty;
    auto it = t->utf8.find(id);
    return it != t->utf8.end() ? it->second : kEmpty;
}

const std::string& GetPhrase(Phrase phrase) {
    const LanguageTables* t = current.load(std::memory_order_acquire);
    const auto index = static_cast<std::size_t>(phrase);
    if (!t || index >= t->phrases.size()) return kEmpty;
    return t->phrases[index];
}

const std::u16string& GetTextW(TextId id) {
    const LanguageTables* t = current.load(std::memory_order_acquire);
    if (!t) return kEmptyW;
    auto it = t->utf16.find(id);
    return it != t->utf16.end() ? it->second : kEmptyW;
}

void SetLocalizeTablesHook(std::function<void()> hook) { localize_hook = std::move(hook); }
