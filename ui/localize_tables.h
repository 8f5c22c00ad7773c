#pragma once
// The localized row tables of the UI object: settings rows, SteamVR rules and fixed text
// lists, each row carrying copies of its texts. UI::localize_tables rebuilds them from the
// current language; the setters of the settings rows check, clamp, store and save, so pages
// only draw rows and hand on what the user produced.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/text_tables.h"
#include "steamvr/steamvr_settings.h"  // SteamVrWarningRow

struct BannerText {
    std::string text;
    std::string button;  // empty: no button
};

struct DfrGameHelp {
    std::string name;
    std::string howTo;
};

struct ToggleRow {
    std::string title;
    std::string id;  // "##..."
    std::string description;
    bool setterOnly = false;
    std::function<bool()> get;  // empty when setterOnly
    std::function<void(bool)> set;
};

struct CheckboxItem {
    std::string label;
    std::function<bool()> get;
    std::function<void(bool)> set;
};

struct CheckboxGroup {
    std::string description;
    std::vector<CheckboxItem> items;
};

struct DropdownRow {
    std::string label;
    std::string tooltip;  // also the combo's id: "##" + tooltip
    std::vector<std::string> options;
    std::function<int()> get;
    std::function<void(int)> set;
};

struct TextFieldRow {
    std::string title;
    std::string description;
    int width = 0;  // unscaled pixels
    std::function<std::string()> get;
    std::function<void(const std::string&)> set;
};

struct ModelFilterOption {
    std::string label;
    int filter = 0;  // 0 cloud, 1 downloaded, 2 all
};

struct AppListTab {
    const char* label = "";  // into the current language's texts; valid until the next switch
    int index = 0;           // 0 running, 1 selected
};

// Text id with its first "%d" replaced; unchanged when it has none.
std::string replace_placeholder(TextId id, const std::string& replacement);

// Number text as the settings fields accept it, always in the C locale: leading white space
// and one sign, then digits; what follows is ignored. Nothing for text without a number, a
// value out of range, or (for floats) a value that is not finite.
std::optional<float> ParseSettingFloat(const std::string& text);
std::optional<int> ParseSettingInt(const std::string& text);
