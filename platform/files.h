#pragma once
// Whole files: read at once, and replaced without ever leaving a half-written file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

enum class ReadFileResult { kOk, kCannotOpen, kReadFailed };

// Reads the file at path into data. A file longer than max_bytes counts as a failed read,
// so a wrong path (a device, a huge file) cannot exhaust memory.
ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data,
                             std::size_t max_bytes);

// The whole content of a small file (sysfs attributes, descriptors); nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace platform
