#pragma once
// Reading a whole file in one go, telling "cannot open" apart from "could not read".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform {

enum class ReadFileResult { kOk, kCannotOpen, kReadFailed };

// Reads the file at path into data. A file longer than max_bytes counts as a failed read,
// so a wrong path (a device, a huge file) cannot exhaust memory.
ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data,
                             std::size_t max_bytes);

}  // namespace platform
