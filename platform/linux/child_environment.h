#pragma once
// The environment handed to programs we start: the user's, as this process got it (and as the
// program set it for itself and its children), without LD_PRELOAD (a preload meant for this
// process, e.g. a sanitizer runtime, must not reach the child) and without what the program
// set for its own libraries alone (SetProcessOnlyEnvironmentVariable), whose user's values
// the child gets back. After the reset of a root run, only what its list keeps.
#include <unistd.h>  // environ (GNU)

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Whether ResetEnvironmentForRoot reset this process's environment (root_environment.cpp).
bool EnvironmentResetForRoot();
// Whether a root run keeps the entry ("NAME=value"): the one list of the reset.
bool KeptForRoot(std::string_view entry);

struct ProcessOnlyVariable {
    std::string name;
    std::optional<std::string> users_value;  // what the process was started with
};
// Those that SetProcessOnlyEnvironmentVariable set (process.cpp).
const std::vector<ProcessOnlyVariable>& ProcessOnlyVariables();

// storage keeps the strings alive; the result is the null-terminated array for posix_spawn.
// library_path: folders put in front of LD_LIBRARY_PATH.
inline std::vector<char*> ChildEnvironment(std::vector<std::string>& storage,
                                           const std::vector<std::string>& library_path = {}) {
    const auto named = [](const char* entry, const std::string& name) {
        return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
    };
    const std::vector<ProcessOnlyVariable>& own = ProcessOnlyVariables();
    const bool root_run = EnvironmentResetForRoot();
    std::string libraries;
    for (const auto& folder : library_path) libraries += (libraries.empty() ? "" : ":") + folder;
    for (char** e = environ; e && *e; ++e) {
        if (named(*e, "LD_PRELOAD") || (root_run && !KeptForRoot(*e))) continue;
        bool process_only = false;
        for (const ProcessOnlyVariable& v : own) process_only = process_only || named(*e, v.name);
        if (process_only) continue;
        if (!libraries.empty() && named(*e, "LD_LIBRARY_PATH")) {
            if ((*e)[16] != '\0') libraries += ":" + std::string(*e + 16);
            continue;
        }
        storage.emplace_back(*e);
    }
    for (const ProcessOnlyVariable& v : own)
        if (v.users_value && (!root_run || KeptForRoot(v.name + "=" + *v.users_value)))
            storage.push_back(v.name + "=" + *v.users_value);
    if (!libraries.empty()) storage.push_back("LD_LIBRARY_PATH=" + libraries);
    std::vector<char*> env;
    for (auto& s : storage) env.push_back(s.data());
    env.push_back(nullptr);
    return env;
}

}  // namespace platform
