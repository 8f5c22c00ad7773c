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

// A fresh name for a temporary beside file, of the form ".<name>.<pid>.<n>.tmp" that the
// removal below knows; for a writer that fills the temporary itself and renames it over file.
std::filesystem::path TemporaryFileFor(const std::filesystem::path& file);

// Removes the temporary files that WriteFileAtomically left beside path when the process
// that wrote them ended before its rename (killed mid-save). Temporaries of running processes
// stay. Returns how many were removed.
int RemoveStaleTemporaries(const std::filesystem::path& path);

// The same for every file in folder. Links are not followed: a linked file's temporaries lie
// beside its target, where RemoveStaleTemporaries finds them.
int RemoveStaleTemporariesIn(const std::filesystem::path& folder);

// Appends data with one write to the end of path (created with mode 0644 when missing).
// False when the file cannot be opened or the write fails.
bool AppendToFile(const std::filesystem::path& path, std::string_view data);

// A file written only at its end: every Write lands after whatever another process (an older
// instance still logging) wrote meanwhile, and one Write is one write call.
class AppendFile {
  public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { Close(); }

    // Opens (creating with mode 0644, emptying it first when truncate); false on failure.
    bool Open(const std::filesystem::path& path, bool truncate);
    bool IsOpen() const { return fd_ >= 0; }
    bool Write(std::string_view data);
    void Close();

  private:
    int fd_ = -1;
};

// Empties path (creating it when missing); false on failure.
bool TruncateFile(const std::filesystem::path& path);

enum class ReadFileResult { kOk, kCannotOpen, kReadFailed };

// Reads the whole regular file at path into data; something else at path (a folder) is a
// failed read. A file longer than max_bytes counts as a failed read, so a wrong path
// cannot exhaust memory.
ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data,
                             std::size_t max_bytes);
ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::string& data,
                             std::size_t max_bytes = std::size_t{1} << 30);

// The whole content of a small file (sysfs attributes, descriptors); nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace platform
