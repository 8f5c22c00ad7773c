#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options, std::string* error) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const std::filesystem::path temp =
        dir / ("." + path.filename().string() + "." + std::to_string(getpid()) + "." +
               std::to_string(temp_counter.fetch_add(1)) + ".tmp");

    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) {
        errno = EISDIR;
        return Fail(error, "not a regular file: " + path.string());
    }
    const mode_t mode = (existed && !options.force_mode) ? (old.st_mode & 07777) : options.new_file_mode;

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Fail(error, "cannot create " + temp.string());

    auto abandon = [&](const std::string& what) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = saved;
        return Fail(error, what);
    };

    if (!WriteAll(fd, data)) return abandon("cannot write " + temp.string());
    // umask narrows the mode given to open(); the file must end with the mode asked for.
    if (::fchmod(fd, mode) != 0) return abandon("cannot set the mode of " + temp.string());
    // Run as root (elevated relaunch), a replaced file must stay the user's.
    if (existed && ::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0)
            return abandon("cannot keep the owner of " + path.string());
    }
    if (::fsync(fd) != 0) return abandon("cannot sync " + temp.string());
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return Fail(error, "cannot close " + temp.string());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return Fail(error, "cannot replace " + path.string());
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool AppendToFile(const std::filesystem::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data);
    if (::close(fd) != 0) ok = false;
    return ok;
}

int RemoveStaleTemporaries(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const std::string prefix = "." + path.filename().string() + ".";
    std::error_code ec;
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        // ".<file>.<pid>.<n>.tmp", as WriteFileAtomically names them.
        const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        const size_t dot = middle.find('.');
        if (dot == 0 || dot == std::string::npos ||
            middle.find_first_not_of("0123456789.") != std::string::npos ||
            middle.find('.', dot + 1) != std::string::npos)
            continue;
        const long pid = std::strtol(middle.c_str(), nullptr, 10);
        if (pid <= 0 || pid == getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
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
