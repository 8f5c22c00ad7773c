#pragma once
// The environment handed to programs we start: ours, without LD_PRELOAD (a preload meant for
// this process, e.g. a sanitizer runtime, must not reach the child).
#include <unistd.h>  // environ (GNU)

#include <cstring>
#include <string>
#include <vector>

namespace platform {

// storage keeps the strings alive; the result is the null-terminated array for posix_spawn.
inline std::vector<char*> ChildEnvironment(std::vector<std::string>& storage) {
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
        storage.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& s : storage) env.push_back(s.data());
    env.push_back(nullptr);
    return env;
}

}  // namespace platform
