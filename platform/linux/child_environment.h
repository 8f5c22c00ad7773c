#pragma once
// The environment handed to programs we start: ours, without LD_PRELOAD (a preload meant for
// this process, e.g. a sanitizer runtime, must not reach the child).
#include <unistd.h>  // environ (GNU)

#include <cstring>
#include <string>
#include <vector>

namespace platform {

// storage keeps the strings alive; the result is the null-terminated array for posix_spawn.
// library_path: folders put in front of LD_LIBRARY_PATH.
inline std::vector<char*> ChildEnvironment(std::vector<std::string>& storage,
                                           const std::vector<std::string>& library_path = {}) {
    std::string libraries;
    for (const auto& folder : library_path) libraries += (libraries.empty() ? "" : ":") + folder;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
        if (!libraries.empty() && std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) {
            if ((*e)[16] != '\0') libraries += ":" + std::string(*e + 16);
            continue;
        }
        storage.emplace_back(*e);
    }
    if (!libraries.empty()) storage.push_back("LD_LIBRARY_PATH=" + libraries);
    std::vector<char*> env;
    for (auto& s : storage) env.push_back(s.data());
    env.push_back(nullptr);
    return env;
}

}  // namespace platform
