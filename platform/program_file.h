#pragma once
// The program file that this process runs from, and whether another file has taken its place.
#include <filesystem>

namespace platform {

// The link to the running image: it leads to the file the process runs from, also once that
// file is gone from its folder.
inline constexpr const char* kRunningImage = "/proc/self/exe";

// Whether path now names another regular file than the one image leads to: a new program file
// renamed over the old one, as a package upgrade installs it. False while path names the running
// image, when it names nothing (a removed copy), and when either cannot be read.
bool ProgramFileReplaced(const std::filesystem::path& path,
                         const std::filesystem::path& image = kRunningImage);

}  // namespace platform
