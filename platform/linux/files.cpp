#include "platform/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace platform {
namespace {

std::atomic<unsigned> temp_counter{0};

bool Fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

// Writes all of data, going on after partial writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// What stands where a file should be, as the user would call it.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// A fresh name beside file, ".<name>.<pid>.<n>.tmp": the form the sweep knows.
std::filesystem::path TemporaryFileFor(const std::filesystem::path& file) {
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
    return dir / ("." + file.filename().string() + "." + std::to_string(getpid()) + "." +
                  std::to_string(temp_counter.fetch_add(1)) + ".tmp");
}

void SyncFolderOf(const std::filesystem::path& file) {
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

std::optional<std::filesystem::path> FollowOwnLinks(const std::filesystem::path& path, unsigned user,
                                                    std::string* error) {
    std::filesystem::path at = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (hops == 40) {  // the kernel's own limit
            errno = ELOOP;
            Fail(error, "cannot follow the links of " + path.string());
            return std::nullopt;
        }
        if (st.st_uid != user && st.st_uid != 0) {
            if (error)
                *error = "refusing to follow the link " + at.string() + ": it belongs to another user (uid " +
                         std::to_string(st.st_uid) + ")";
            errno = EPERM;
            return std::nullopt;
        }
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) {
            errno = ec.value();
            Fail(error, "cannot follow the links of " + path.string());
            return std::nullopt;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

bool ReplacementFile::Fail(const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    return false;
}

bool ReplacementFile::Open(const std::filesystem::path& path, const AtomicWriteOptions& options) {
    Abandon();
    error_.clear();
    // A link the user made (into a game's prefix, say) stays: the file it leads to is rewritten.
    const std::optional<std::filesystem::path> target = FollowOwnLinks(path, ::geteuid(), &error_);
    if (!target) return false;
    target_ = *target;
    named_ = target_ == path ? path.string() : path.string() + " (linked to " + target_.string() + ")";

    struct stat old {};
    existed_ = ::stat(target_.c_str(), &old) == 0;
    if (existed_ && !S_ISREG(old.st_mode)) {
        error_ = "cannot replace " + named_ + ": it is " + KindOf(old.st_mode) + ", not a regular file";
        return false;
    }
    mode_ = (existed_ && !options.force_mode) ? (old.st_mode & 07777) : options.new_file_mode;
    old_uid_ = old.st_uid;
    old_gid_ = old.st_gid;

    // A name in use (a writer of another process namespace with our pid) or a temporary that a
    // sweep took between its creation and our lock: another name.
    for (int attempt = 0;; ++attempt) {
        temp_ = TemporaryFileFor(target_);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode_));
        if (fd_ < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            const std::string what = "cannot create " + temp_.string();
            temp_.clear();
            return Fail(what);
        }
        struct stat st {};
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0) return true;
        const int saved = errno;
        ::unlink(temp_.c_str());
        ::close(fd_);
        fd_ = -1;
        if (attempt == 100) {
            errno = saved;
            const std::string what = "cannot lock " + temp_.string();
            temp_.clear();
            return Fail(what);
        }
    }
}

bool ReplacementFile::Write(std::string_view data) {
    if (fd_ < 0) {
        errno = EBADF;
        return error_.empty() ? Fail("nothing open to write") : false;
    }
    if (WriteAll(fd_, data)) return true;
    Fail("cannot write " + temp_.string());
    Abandon();
    return false;
}

bool ReplacementFile::Commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return error_.empty() ? Fail("nothing open to commit") : false;
    }
    auto abandon = [&](const std::string& what) {
        Fail(what);
        Abandon();
        return false;
    };
    // umask narrows the mode given to open(); the file must end with the mode asked for.
    if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) return abandon("cannot set the mode of " + temp_.string());
    // Run as root (elevated relaunch), a replaced file must stay the user's.
    if (existed_ && ::geteuid() == 0 && (old_uid_ != 0 || old_gid_ != 0)) {
        if (::fchown(fd_, old_uid_, old_gid_) != 0) return abandon("cannot keep the owner of " + named_);
    }
    if (::fsync(fd_) != 0) return abandon("cannot sync " + temp_.string());
    // Renamed while still locked: a sweep must never find the temporary unheld.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return abandon("cannot replace " + named_);
    ::close(fd_);  // after fsync, a close has nothing left to report
    fd_ = -1;
    temp_.clear();
    // Make the rename itself durable.
    SyncFolderOf(target_);
    return true;
}

void ReplacementFile::Abandon() {
    if (fd_ < 0) return;
    const int saved = errno;
    // Removed while still locked, so that no sweep takes a name that is no longer ours.
    ::unlink(temp_.c_str());
    ::close(fd_);
    fd_ = -1;
    temp_.clear();
    errno = saved;
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options, std::string* error) {
    ReplacementFile file;
    if (file.Open(path, options) && file.Write(data) && file.Commit()) return true;
    if (error) *error = file.error();
    return false;
}

bool AppendToFile(const std::filesystem::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data);
    if (::close(fd) != 0) ok = false;
    return ok;
}

namespace {

// The file of ".<file>.<pid>.<n>.tmp", as ReplacementFile names its temporaries; nullopt for
// any other name.
std::optional<std::string> TemporaryOf(const std::string& name) {
    constexpr std::string_view kEnd = ".tmp";
    if (name.size() < 1 + kEnd.size() || name[0] != '.' || !name.ends_with(kEnd)) return std::nullopt;
    const std::string stem = name.substr(1, name.size() - 1 - kEnd.size());  // <file>.<pid>.<n>
    const size_t counter = stem.rfind('.');
    if (counter == std::string::npos || counter == 0) return std::nullopt;
    const size_t writer = stem.rfind('.', counter - 1);
    if (writer == std::string::npos || writer == 0) return std::nullopt;
    const std::string n = stem.substr(counter + 1);
    const std::string pid = stem.substr(writer + 1, counter - writer - 1);
    if (n.empty() || pid.empty() || pid.size() > 10 ||
        n.find_first_not_of("0123456789") != std::string::npos ||
        pid.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return stem.substr(0, writer);
}

// Removes path when it is a regular file that no writer holds. The pid in its name says
// nothing: it may be another process namespace's, or reused since.
bool RemoveIfUnheld(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Only while the name is still the file we hold.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
            removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

template <class Ours>
int RemoveStale(const std::filesystem::path& dir, const Ours& ours) {
    std::error_code ec;
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::optional<std::string> file = TemporaryOf(entry.path().filename().string());
        if (file && ours(*file) && RemoveIfUnheld(entry.path())) ++removed;
    }
    return removed;
}

}  // namespace

int RemoveStaleTemporaries(const std::filesystem::path& path) {
    // A linked file's temporaries lie beside the file it leads to.
    const std::optional<std::filesystem::path> target = FollowOwnLinks(path, ::geteuid());
    if (!target) return 0;
    const std::string name = target->filename().string();
    return RemoveStale(target->has_parent_path() ? target->parent_path() : ".",
                       [&](const std::string& file) { return file == name; });
}

int RemoveStaleTemporariesIn(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    return RemoveStale(folder, [&](const std::string& file) {
        for (const std::string& pattern : files)
            if (::fnmatch(pattern.c_str(), file.c_str(), FNM_CASEFOLD) == 0) return true;
        return false;
    });
}

bool AppendFile::Open(const std::filesystem::path& path, bool truncate) {
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    return fd_ >= 0;
}

bool AppendFile::Write(std::string_view data) { return fd_ >= 0 && WriteAll(fd_, data); }

void AppendFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TruncateFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

namespace {

template <class Buffer>
ReadFileResult ReadInto(const std::filesystem::path& path, Buffer& data, std::size_t max_bytes) {
    data.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadFileResult::kCannotOpen;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // It exists but is no file (a folder, a device): it cannot be read as one.
        ::close(fd);
        return ReadFileResult::kReadFailed;
    }
    // sysfs reports 4096 for every attribute: the size is a hint, never a limit.
    if (static_cast<std::uint64_t>(st.st_size) <= max_bytes)
        data.reserve(static_cast<std::size_t>(st.st_size));
    ReadFileResult result = ReadFileResult::kOk;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || data.size() + static_cast<std::size_t>(n) > max_bytes) {
            result = ReadFileResult::kReadFailed;
            break;
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    if (result != ReadFileResult::kOk) data.clear();
    return result;
}

}  // namespace

ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data,
                             std::size_t max_bytes) {
    return ReadInto(path, data, max_bytes);
}

ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::string& data, std::size_t max_bytes) {
    return ReadInto(path, data, max_bytes);
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    // Attributes and descriptors are small; 16 MiB only stops a wrong path from eating memory.
    std::string data;
    if (ReadWholeFile(path, data, 16u << 20) != ReadFileResult::kOk) return std::nullopt;
    return data;
}

}  // namespace platform
