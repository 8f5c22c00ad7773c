#pragma once
// Small records that the settings hold and several subsystems share.
#include <cstdint>
#include <string>

// An application as the watchers see it: lower-case executable name and window title.
struct AppEntry {
    std::string processName;
    std::string windowTitle;
    bool operator==(const AppEntry&) const = default;
};

// Where a model lives: 0 the older client's folder, 1 the models folder, 2 the cloud.
enum ModelKind : std::int32_t { ModelKindOldFolder = 0, ModelKindLocal = 1, ModelKindCloud = 2 };

struct ModelEntry {
    std::string name;    // cloud key, or the file name with ".model"
    std::string folder;  // full path of the old folder, or the models folder
    std::int32_t kind = ModelKindLocal;
    bool operator==(const ModelEntry&) const = default;
};
