#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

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

// Follows path through every symbolic link to the file that holds the data; a missing last
// target is still where the data goes. nullopt (errno set) for a loop of links.
std::optional<std::filesystem::path> FinalTarget(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (hops == 40) {  // the kernel's own limit
            errno = ELOOP;
            return std::nullopt;
        }
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) {
            errno = ec.value();
            return std::nullopt;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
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

}  // namespace

std::filesystem::path TemporaryFileFor(const std::filesystem::path& file) {
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
    return dir / ("." + file.filename().string() + "." + std::to_string(getpid()) + "." +
                  std::to_string(temp_counter.fetch_add(1)) + ".tmp");
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options, std::string* error) {
    // A link the user made (into a game's prefix, say) stays: the file it leads to is rewritten.
    const std::optional<std::filesystem::path> target = FinalTarget(path);
    if (!target) return Fail(error, "cannot follow the links of " + path.string());
    const std::string named =
        *target == path ? path.string() : path.string() + " (linked to " + target->string() + ")";
    const std::filesystem::path dir = target->has_parent_path() ? target->parent_path() : ".";
    const std::filesystem::path temp = TemporaryFileFor(*target);

    struct stat old {};
    const bool existed = ::stat(target->c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) {
        if (error)
            *error = "cannot replace " + named + ": it is " + KindOf(old.st_mode) + ", not a regular file";
        return false;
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
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) return abandon("cannot keep the owner of " + named);
    }
    if (::fsync(fd) != 0) return abandon("cannot sync " + temp.string());
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return Fail(error, "cannot close " + temp.string());
    }
    if (::rename(temp.c_str(), target->c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return Fail(error, "cannot replace " + named);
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

namespace {

// The file and the writer's pid of ".<file>.<pid>.<n>.tmp", as WriteFileAtomically names
// its temporaries; nullopt for any other name.
std::optional<std::pair<std::string, long>> TemporaryOf(const std::string& name) {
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
    return std::pair{stem.substr(0, writer), std::strtol(pid.c_str(), nullptr, 10)};
}

// Removes the temporaries in dir whose writer has ended, of file only when one is named.
int RemoveStale(const std::filesystem::path& dir, const std::string* file) {
    std::error_code ec;
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto temporary = TemporaryOf(entry.path().filename().string());
        if (!temporary || (file && temporary->first != *file)) continue;
        const long pid = temporary->second;
        // A live pid (or one we may not signal) may be a writer still at work.
        if (pid <= 0 || pid == getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace

int RemoveStaleTemporaries(const std::filesystem::path& path) {
    // A linked file's temporaries lie beside the file it leads to.
    const std::optional<std::filesystem::path> target = FinalTarget(path);
    if (!target) return 0;
    const std::string file = target->filename().string();
    return RemoveStale(target->has_parent_path() ? target->parent_path() : ".", &file);
}

int RemoveStaleTemporariesIn(const std::filesystem::path& folder) { return RemoveStale(folder, nullptr); }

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
