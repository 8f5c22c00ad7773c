#pragma once
// Numbered user-facing texts in the current language (English or Japanese).
#include <cstdint>
#include <functional>
#include <string>

#include "core/text_tables.h"

// The language number last passed to SetLanguage: 1 English, 2 Japanese; 0 and every other
// value show English. Main thread only.
extern std::int32_t CurrentLanguage;

// Switches the language (2 Japanese, anything else English), then runs the localize hook.
// Main thread only. Texts returned earlier stay valid: each language's tables are built
// once and kept, and a switch only changes which one is current.
void SetLanguage(std::int32_t language);

// The text of id in the current language; the empty text for an unknown id. Never inserts.
const std::string& GetText(TextId id);
// A phrase of the program's own in the current language; the same rules as GetText.
const std::string& GetPhrase(Phrase phrase);
// The same text as UTF-16. Safe from any thread, also while the language switches.
const std::u16string& GetTextW(TextId id);

// Called at the end of every SetLanguage; the user interface rebuilds its row tables there.
void SetLocalizeTablesHook(std::function<void()> hook);
