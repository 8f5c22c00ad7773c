#pragma once
#include <filesystem>

namespace platform {

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path ExecutablePath();

}  // namespace platform
