#pragma once
// Whole files: read at once, and replaced without ever leaving a half-written file behind.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct AtomicWriteOptions {
    unsigned new_file_mode = 0644;  // mode of a file that did not exist
    bool force_mode = false;        // apply new_file_mode even when the file existed
};

// Writes data to a temporary file in the same folder, syncs it and renames it over path.
// An existing file keeps its mode (unless forced) and, when we run as root, its owner.
// On failure the old file is untouched, the temporary is removed and error says why.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options = {}, std::string* error = nullptr);

// The whole content of a file (sysfs attributes included); nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace platform
