#pragma once
// Whole files: read at once, and replaced without ever leaving a half-written file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owned_fd.h"

namespace platform {

struct AtomicWriteOptions {
    unsigned new_file_mode = 0644;  // mode of a file that did not exist
    bool force_mode = false;        // apply new_file_mode even when the file existed
    unsigned new_folder_mode = 0;   // when not 0, missing folders on the way are made with it
};

// Every file the program writes is reached one step at a time from "/", each step opened
// beneath the last without following a link: a link is followed only when this process's
// user or root owns it, and a folder is entered only when one of them owns it, so that no
// other user's link or folder chooses what we create or change. The failing step's reason
// (its errno, or the owner that was refused) is in error.

// Opens path with flags (open(2)'s; O_NOFOLLOW and O_CLOEXEC are added) and mode for a file
// it creates; -1 on failure.
int OpenForWriting(const std::filesystem::path& path, int flags, unsigned mode, std::string* error = nullptr);

// Makes folder and every missing folder on the way with mode (whatever the umask; 0 makes
// none and only checks the way); false, with error, when one cannot be made or is missing,
// or a step is refused.
bool MakeFolders(const std::filesystem::path& folder, unsigned mode, std::string* error = nullptr);

// As MakeFolders, and the folder then opened (O_PATH); -1 on failure.
int OpenFolder(const std::filesystem::path& folder, unsigned mode, std::string* error = nullptr);

// Removes the name path (a link itself, not what it leads to), its folder reached by the rule
// above; true when it is gone or was not there, else false with error.
bool RemoveFile(const std::filesystem::path& path, std::string* error = nullptr);

// The folder that holds path (after its own links) opened by the rule above (O_PATH), and
// the file's name in it: for a writer that must not allocate later (a signal handler).
// -1 on failure.
int OpenFolderOf(const std::filesystem::path& path, std::string& name, std::string* error = nullptr);

// Told once per process, the first time a rewrite goes on without its lock because the file
// system has no locks (ENOLCK, e.g. NFS without its lock service).
void SetFileNoticeHandler(std::function<void(const std::string& notice)> handler);

// A file replaced whole by a writer that has its data in pieces (a download as it arrives):
// Open makes a fresh temporary (O_EXCL) beside the file, or beside the file that its links lead
// to (by the rule above); Write fills it; Commit gives it the old file's mode (unless forced)
// and, when we run as root, the old file's owner, syncs it and renames it over the file. The
// temporary is locked (flock) for as long as it exists, so that a sweep at start tells it from
// one that a killed writer left; on a file system without locks it is written unlocked (no
// sweep there can take it either). Destroyed or abandoned before Commit, it is removed and the
// file stays as it was.
class ReplacementFile {
  public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // False, with error(), when path or the file it leads to is no regular file, a link on the
    // way is refused, or the temporary cannot be made.
    bool Open(const std::filesystem::path& path, const AtomicWriteOptions& options = {});
    bool Write(std::string_view data);
    bool Commit();
    void Abandon();

    const std::string& error() const { return error_; }
    const std::filesystem::path& temporary() const { return temp_; }

  private:
    bool Fail(const std::string& what);

    std::filesystem::path target_, temp_;
    std::string named_;  // the file as the user would know it, with its links
    OwnedFd folder_;     // the folder of target_ and temp_, reached by the rule above
    std::string name_, temp_name_;
    bool existed_ = false;
    unsigned mode_ = 0, old_uid_ = 0, old_gid_ = 0;
    OwnedFd fd_;
    std::string error_;
};

// Writes data through a ReplacementFile: on failure the old file is untouched, the temporary
// is removed and error says why.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options = {}, std::string* error = nullptr);

// Removes the temporaries, of the form ".<name>.<pid>.<n>.tmp", that rewrites of the files
// named in files left in folder when their writer died before its rename (killed mid-save).
// files are the names the program itself writes there, exactly; fnmatch patterns ('*' for any
// run of characters, "[Mm]" for either case). A temporary that a writer holds, in any
// process, stays; so does every other file. The folder is reached by the rule above, and no
// link in it is followed: a linked file's temporaries lie beside its target. Returns how many
// were removed.
int RemoveStaleTemporariesIn(const std::filesystem::path& folder, const std::vector<std::string>& files);

// The same for the one file path, beside the file its links lead to (by the rule above).
int RemoveStaleTemporaries(const std::filesystem::path& path);

// Appends data with one write to the end of path (created with mode 0644 when missing), reached
// by the rule above.
// False when the file cannot be opened or the write fails.
bool AppendToFile(const std::filesystem::path& path, std::string_view data);

// Appends to one file as AppendToFile does (one open, one write and one close per call), with
// the file's folder reached once by the rule above and kept while folder and name stay the
// same (and, for a relative folder, the working directory): a call then allocates nothing.
// The way is walked again when they change or the kept folder no longer takes the file (it was
// removed). One caller at a time.
class FolderFileAppender {
  public:
    FolderFileAppender() = default;
    FolderFileAppender(const FolderFileAppender&) = delete;
    FolderFileAppender& operator=(const FolderFileAppender&) = delete;

    // False when the file cannot be opened or the write fails.
    bool Append(const std::filesystem::path& folder, std::string_view name, std::string_view data);

  private:
    bool Kept(const std::filesystem::path& folder, std::string_view name) const;
    bool Place(const std::filesystem::path& folder, std::string_view name);
    OwnedFd OpenPlaced() const;

    OwnedFd folder_fd_;  // O_PATH
    std::string folder_, name_, working_directory_, placed_name_;
};

// A file written only at its end: every Write lands after whatever another process (an older
// instance still logging) wrote meanwhile, and one Write is one write call.
class AppendFile {
  public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { Close(); }

    // Opens (creating with mode 0644, emptying it first when truncate) by the rule above;
    // false on failure.
    bool Open(const std::filesystem::path& path, bool truncate);
    bool IsOpen() const { return fd_.valid(); }
    bool Write(std::string_view data);
    void Close();

  private:
    OwnedFd fd_;
};

// Empties path (creating it when missing), reached by the rule above; false on failure.
bool TruncateFile(const std::filesystem::path& path);

// Only kNotFound (ENOENT) means that there is no file yet. Anything else that fails is a file
// that exists but cannot be read, which a caller about to rewrite it must leave alone.
enum class ReadFileResult { kOk, kNotFound, kCannotOpen, kReadFailed };

// Reads the whole regular file at path into data; something else at path (a folder, a FIFO) is
// a failed read. A file longer than max_bytes counts as a failed read, so a wrong path
// cannot exhaust memory. On failure why, when given, says what went wrong, for the log.
// stopped, when given, is asked before each piece of the read (64 KiB); once it says yes the
// read is given up as failed, so that a large file does not hold the program's stop.
ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data,
                             std::size_t max_bytes, std::string* why = nullptr,
                             const std::function<bool()>& stopped = {});
ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::string& data,
                             std::size_t max_bytes = std::size_t{1} << 30, std::string* why = nullptr,
                             const std::function<bool()>& stopped = {});

// The whole content of a small file (sysfs attributes, descriptors); nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace platform
