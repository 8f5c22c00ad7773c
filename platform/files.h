#pragma once
// Whole-file replacement that never leaves a half-written file behind.
#include <filesystem>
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

// Appends data with one write to the end of path (created with mode 0644 when missing).
// False when the file cannot be opened or the write fails.
bool AppendToFile(const std::filesystem::path& path, std::string_view data);

// Empties path (creating it when missing); false on failure.
bool TruncateFile(const std::filesystem::path& path);

enum class ReadStatus { Ok, CannotOpen, ReadFailed };

// The whole content of a regular file. A folder or a missing file cannot be opened.
ReadStatus ReadWholeFile(const std::filesystem::path& path, std::string& out);

}  // namespace platform
