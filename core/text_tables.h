#pragma once
// The numbered texts of both languages, built on demand by the language switch.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

using TextId = std::int32_t;
using TextMap = std::unordered_map<TextId, std::string>;

struct TextEntry {
    TextId id;
    const char* text;
};

constexpr TextId kFirstTextId = 1;
constexpr TextId kLastTextId = 345;

template <std::size_t N>
TextMap MakeTextMap(const TextEntry (&entries)[N]) {
    TextMap map;
    map.reserve(N);
    for (const TextEntry& e : entries) map.emplace(e.id, e.text);
    return map;
}

TextMap BuildEnglishTexts();
TextMap BuildJapaneseTexts();

// The program's own texts beyond the numbered ones, in both languages: whole messages of its
// own, and the parts from which it composes the messages that carry what a tool said.
enum class Phrase : std::int32_t {
    InstallFailedLead,    // before what vrpathreg said or did
    ModelKeyNamesNoFile,  // a model key refused before its download, by reason
    ModelKeyHoldsNul,
    ModelKeyTooLong,
    SelectedFileLabel,  // the lighthouse update's file and headset, before their names
    TargetDeviceLabel,
    CamerasNeedInstalledPackage,  // no pkexec for a copy that others than root could change
    ProgramFileReplaced,  // the notice of an upgrade under the running copy, and its button
    RestartProgram,
    UpdateNeedsRestart,  // eye tracking or its viewer after such an upgrade: nothing of the new files is loaded
    Count
};
using PhraseTable = std::array<const char*, static_cast<std::size_t>(Phrase::Count)>;

PhraseTable EnglishPhrases();
PhraseTable JapanesePhrases();
