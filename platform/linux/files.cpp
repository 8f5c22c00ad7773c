#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

std::atomic<unsigned> temp_counter{0};

std::mutex notice_mutex;
std::function<void(const std::string&)> notice_handler;
std::atomic<bool> unlocked_told{false};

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

// WriteAll, then closes fd; false when either fails.
bool WriteAndClose(OwnedFd fd, std::string_view data) {
    bool ok = WriteAll(fd.get(), data);
    if (fd.Close() != 0) ok = false;
    return ok;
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
std::string TemporaryNameFor(const std::string& name) {
    return "." + name + "." + std::to_string(getpid()) + "." + std::to_string(temp_counter.fetch_add(1)) +
           ".tmp";
}

bool OwnedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// A file's folder reached step by step (see files.h), and the file's name in it.
struct Placed {
    OwnedFd folder;  // O_PATH
    std::string name;
    std::filesystem::path at;  // the folder as resolved, for messages
};

// Walks path from "/" with every step opened beneath the last (O_NOFOLLOW), following only
// links of this user or root and entering only their folders; makes missing folders with
// folder_mode when it is not 0. The last name may be missing; when it is a link it is
// followed by the same rule. With folder_itself, path is a folder to reach (placed.name then
// empty). On failure errno holds the step's reason and error says which.
std::optional<Placed> Place(const std::filesystem::path& path, unsigned folder_mode, std::string* error,
                            bool folder_itself = false) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec || path.empty() || (!folder_itself && !path.has_filename())) {
        errno = ec ? ec.value() : EINVAL;
        Fail(error, "no file named by " + path.string());
        return std::nullopt;
    }
    std::deque<std::string> rest;
    for (const auto& part : absolute.relative_path()) rest.push_back(part.string());
    std::vector<OwnedFd> folders;  // the open folders from "/" down
    std::vector<std::string> names;
    const auto here = [&] {
        std::filesystem::path at = "/";
        for (const std::string& name : names) at /= name;
        return at;
    };
    const auto refuse = [&](int reason, const std::string& what) {
        if (reason) errno = reason;
        const int saved = errno;
        Fail(error, what);
        errno = saved;
        return std::nullopt;
    };
    const auto start_at_root = [&] {
        folders.clear();
        names.clear();
        OwnedFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) return false;
        folders.push_back(std::move(root));
        return true;
    };
    if (!start_at_root()) return refuse(0, "cannot open /");
    int hops = 0, made = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (folders.size() > 1) {
                folders.pop_back();
                names.pop_back();
            }
            continue;
        }
        const bool last = !folder_itself && rest.empty();
        const std::filesystem::path step = here() / part;
        // A folder on the way is opened as one, so that an automount point there is mounted
        // (a bare O_PATH open leaves it untriggered); only a link, or whatever else stands
        // there, is then looked at as it is.
        const int at = folders.back().get();
        OwnedFd fd(last ? -1 : ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (last || (!fd.valid() && errno == ENOTDIR))
            fd.reset(::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT && last) return Placed{std::move(folders.back()), part, here()};
            if (errno != ENOENT) return refuse(0, "cannot reach " + step.string());
            if (folder_mode == 0) {
                // A folder this user could not have made says so, not merely that it is missing.
                if (::faccessat(at, ".", W_OK | X_OK, AT_EACCESS) != 0)
                    return refuse(0, "cannot make the folder " + step.string());
                return refuse(ENOENT, "cannot reach " + step.string());
            }
            // Made whatever the umask; a folder another process made meanwhile is taken as found.
            if (::mkdirat(at, part.c_str(), folder_mode) != 0) {
                if (errno != EEXIST || ++made > 100)
                    return refuse(0, "cannot make the folder " + step.string());
            } else {
                const OwnedFd made_fd(
                    ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (made_fd.valid()) ::fchmod(made_fd.get(), folder_mode);
            }
            rest.push_front(part);
            continue;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return refuse(0, "cannot reach " + step.string());
        if (S_ISLNK(st.st_mode)) {
            if (!OwnedByUsOrRoot(st)) {
                return refuse(EPERM, "refusing to follow the link " + step.string() +
                                         ": it belongs to another user (uid " + std::to_string(st.st_uid) +
                                         ")");
            }
            char target[4096];
            const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
            const int saved = errno;
            if (n < 0 || static_cast<size_t>(n) >= sizeof target)
                return refuse(n < 0 ? saved : ENAMETOOLONG, "cannot follow the link " + step.string());
            if (++hops > 40)  // the kernel's own limit
                return refuse(ELOOP, "cannot follow the links of " + path.string());
            const std::filesystem::path leads(std::string(target, static_cast<size_t>(n)));
            std::vector<std::string> parts;
            for (const auto& p : leads.relative_path()) parts.push_back(p.string());
            rest.insert(rest.begin(), parts.begin(), parts.end());
            if (leads.is_absolute() && !start_at_root()) return refuse(0, "cannot open /");
            continue;
        }
        if (last) return Placed{std::move(folders.back()), part, here()};
        if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "cannot reach " + step.string());
        if (!OwnedByUsOrRoot(st)) {
            return refuse(EPERM, "refusing to write below " + step.string() +
                                     ": it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        }
        folders.push_back(std::move(fd));
        names.push_back(part);
    }
    if (folder_itself) return Placed{std::move(folders.back()), "", here()};
    // Only a path that ends in a folder ("/", "..") comes here: no file to name.
    return refuse(EISDIR, "no file named by " + path.string());
}

// The folder fd as one that can be read and synced (an O_PATH one cannot).
OwnedFd OpenedFolder(int folder) {
    return OwnedFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void SyncFolder(int folder) {
    const OwnedFd opened = OpenedFolder(folder);
    if (opened.valid()) ::fsync(opened.get());
}

// Opens name beneath folder; a link that appeared there since the walk fails (ELOOP).
int OpenPlaced(const Placed& placed, int flags, unsigned mode) {
    return ::openat(placed.folder.get(), placed.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
}

void TellUnlockedOnce(const std::string& temp, int reason) {
    if (unlocked_told.exchange(true)) return;
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(notice_mutex);
        handler = notice_handler;
    }
    if (handler)
        handler("The file system has no locks (" + temp + ": " + std::strerror(reason) +
                "); files are rewritten without them");
}

}  // namespace

void SetFileNoticeHandler(std::function<void(const std::string& notice)> handler) {
    std::lock_guard lock(notice_mutex);
    notice_handler = std::move(handler);
}

int OpenForWriting(const std::filesystem::path& path, int flags, unsigned mode, std::string* error) {
    std::optional<Placed> placed = Place(path, 0, error);
    if (!placed) return -1;
    const int fd = OpenPlaced(*placed, flags, mode);
    if (fd < 0) Fail(error, "cannot open " + (placed->at / placed->name).string());
    return fd;
}

int OpenFolder(const std::filesystem::path& folder, unsigned mode, std::string* error) {
    std::optional<Placed> placed = Place(folder, mode, error, /*folder_itself=*/true);
    return placed ? placed->folder.release() : -1;
}

bool MakeFolders(const std::filesystem::path& folder, unsigned mode, std::string* error) {
    return OwnedFd(OpenFolder(folder, mode, error)).valid();
}

bool RemoveFile(const std::filesystem::path& path, std::string* error) {
    const OwnedFd folder(OpenFolder(path.parent_path(), 0, error));
    if (!folder.valid()) return false;
    const bool gone = ::unlinkat(folder.get(), path.filename().c_str(), 0) == 0 || errno == ENOENT;
    if (!gone && error) *error = "cannot remove " + path.string() + ": " + std::strerror(errno);
    return gone;
}

int OpenFolderOf(const std::filesystem::path& path, std::string& name, std::string* error) {
    std::optional<Placed> placed = Place(path, 0, error);
    if (!placed) return -1;
    name = placed->name;
    return placed->folder.release();
}

bool ReplacementFile::Fail(const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    return false;
}

ReplacementFile::~ReplacementFile() { Abandon(); }

bool ReplacementFile::Open(const std::filesystem::path& path, const AtomicWriteOptions& options) {
    Abandon();
    folder_.reset();
    error_.clear();
    // A link the user made (into a game's prefix, say) stays: the file it leads to is rewritten.
    std::optional<Placed> placed = Place(path, options.new_folder_mode, &error_);
    if (!placed) return false;
    folder_ = std::move(placed->folder);
    name_ = placed->name;
    target_ = placed->at / placed->name;
    named_ = target_ == std::filesystem::absolute(path).lexically_normal()
                 ? path.string()
                 : path.string() + " (linked to " + target_.string() + ")";

    struct stat old {};
    existed_ = ::fstatat(folder_.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed_ && !S_ISREG(old.st_mode)) {
        error_ = "cannot replace " + named_ + ": it is " +
                 (S_ISLNK(old.st_mode) ? "a link that appeared meanwhile" : KindOf(old.st_mode)) +
                 ", not a regular file";
        return false;
    }
    mode_ = (existed_ && !options.force_mode) ? (old.st_mode & 07777) : options.new_file_mode;
    old_uid_ = old.st_uid;
    old_gid_ = old.st_gid;

    // A name in use (a writer of another process namespace with our pid) or a temporary that a
    // sweep took between its creation and our lock: another name.
    for (int attempt = 0;; ++attempt) {
        temp_name_ = TemporaryNameFor(name_);
        temp_ = placed->at / temp_name_;
        fd_.reset(::openat(folder_.get(), temp_name_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode_)));
        if (!fd_.valid()) {
            if (errno == EEXIST && attempt < 100) continue;
            const std::string what = "cannot create " + temp_.string();
            temp_.clear();
            return Fail(what);
        }
        struct stat st {};
        const bool locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
        // Only EWOULDBLOCK says that a sweep holds it; a file system without locks (ENOLCK,
        // EOPNOTSUPP) is written without, as no sweep there can take the file either.
        const bool no_locks = !locked && errno != EWOULDBLOCK && errno != EINTR;
        if (no_locks) TellUnlockedOnce(temp_.string(), errno);
        if ((locked || no_locks) && ::fstat(fd_.get(), &st) == 0 && st.st_nlink > 0) return true;
        const int saved = errno;
        ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
        fd_.reset();
        if (attempt == 100) {
            errno = saved;
            const std::string what = "cannot lock " + temp_.string();
            temp_.clear();
            return Fail(what);
        }
    }
}

bool ReplacementFile::Write(std::string_view data) {
    if (!fd_.valid()) {
        errno = EBADF;
        return error_.empty() ? Fail("nothing open to write") : false;
    }
    if (WriteAll(fd_.get(), data)) return true;
    Fail("cannot write " + temp_.string());
    Abandon();
    return false;
}

bool ReplacementFile::Commit() {
    if (!fd_.valid()) {
        errno = EBADF;
        return error_.empty() ? Fail("nothing open to commit") : false;
    }
    auto abandon = [&](const std::string& what) {
        Fail(what);
        Abandon();
        return false;
    };
    // umask narrows the mode given to open(); the file must end with the mode asked for.
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode_)) != 0)
        return abandon("cannot set the mode of " + temp_.string());
    // Run as root (elevated relaunch), a replaced file must stay the user's.
    if (existed_ && ::geteuid() == 0 && (old_uid_ != 0 || old_gid_ != 0)) {
        if (::fchown(fd_.get(), old_uid_, old_gid_) != 0)
            return abandon("cannot keep the owner of " + named_);
    }
    if (::fsync(fd_.get()) != 0) return abandon("cannot sync " + temp_.string());
    // Renamed while still locked: a sweep must never find the temporary unheld.
    if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), name_.c_str()) != 0)
        return abandon("cannot replace " + named_);
    fd_.reset();  // after fsync, a close has nothing left to report
    temp_.clear();
    // Make the rename itself durable.
    SyncFolder(folder_.get());
    return true;
}

void ReplacementFile::Abandon() {
    if (!fd_.valid()) return;
    const int saved = errno;
    // Removed while still locked, so that no sweep takes a name that is no longer ours.
    ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
    fd_.reset();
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
    OwnedFd fd(OpenForWriting(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    return fd.valid() && WriteAndClose(std::move(fd), data);
}

bool FolderFileAppender::Kept(const std::filesystem::path& folder, std::string_view name) const {
    if (!folder_fd_.valid() || folder.native() != folder_ || name != name_) return false;
    if (folder.is_absolute()) return true;
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) && working_directory_ == here;
}

bool FolderFileAppender::Place(const std::filesystem::path& folder, std::string_view name) {
    folder_fd_.reset();
    char here[PATH_MAX];
    if (!folder.is_absolute() && !::getcwd(here, sizeof here)) return false;
    folder_fd_.reset(OpenFolderOf(folder / name, placed_name_));
    if (!folder_fd_.valid()) return false;
    folder_ = folder.native();
    name_ = name;
    working_directory_ = folder.is_absolute() ? "" : here;
    return true;
}

OwnedFd FolderFileAppender::OpenPlaced() const {
    return OwnedFd(::openat(folder_fd_.get(), placed_name_.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool FolderFileAppender::Append(const std::filesystem::path& folder, std::string_view name, std::string_view data) {
    OwnedFd fd = Kept(folder, name) ? OpenPlaced() : OwnedFd();
    if (!fd.valid() && Place(folder, name)) fd = OpenPlaced();
    return fd.valid() && WriteAndClose(std::move(fd), data);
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

// Removes name in folder when it is a regular file that no writer holds. The pid in its name
// says nothing: it may be another process namespace's, or reused since.
bool RemoveIfUnheld(int folder, const char* name) {
    const OwnedFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return false;
    bool removed = false;
    struct stat held {};
    if (::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // Only while the name is still the file we hold.
        struct stat now {};
        if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino)
            removed = ::unlinkat(folder, name, 0) == 0;
    }
    return removed;
}

// Sweeps the folder (O_PATH) for the temporaries of the files that ours accepts.
template <class Ours>
int RemoveStale(int folder, const Ours& ours) {
    int removed = 0;
    OwnedFd listed = OpenedFolder(folder);
    DIR* entries = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (entries) static_cast<void>(listed.release());  // closedir closes it
    while (entries) {
        const dirent* entry = ::readdir(entries);
        if (!entry) break;
        const std::optional<std::string> file = TemporaryOf(entry->d_name);
        if (file && ours(*file) && RemoveIfUnheld(folder, entry->d_name)) ++removed;
    }
    if (entries) ::closedir(entries);
    return removed;
}

}  // namespace

int RemoveStaleTemporaries(const std::filesystem::path& path) {
    // A linked file's temporaries lie beside the file it leads to.
    std::optional<Placed> placed = Place(path, 0, nullptr);
    if (!placed) return 0;
    const std::string name = placed->name;
    return RemoveStale(placed->folder.get(), [&](const std::string& file) { return file == name; });
}

int RemoveStaleTemporariesIn(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    std::optional<Placed> placed = Place(folder, 0, nullptr, /*folder_itself=*/true);
    if (!placed) return 0;
    return RemoveStale(placed->folder.get(), [&](const std::string& file) {
        for (const std::string& pattern : files)
            if (::fnmatch(pattern.c_str(), file.c_str(), 0) == 0) return true;
        return false;
    });
}

bool AppendFile::Open(const std::filesystem::path& path, bool truncate) {
    Close();
    fd_.reset(OpenForWriting(path, O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0), 0644));
    return fd_.valid();
}

bool AppendFile::Write(std::string_view data) { return fd_.valid() && WriteAll(fd_.get(), data); }

void AppendFile::Close() { fd_.reset(); }

bool TruncateFile(const std::filesystem::path& path) {
    OwnedFd fd(OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return fd.valid() && fd.Close() == 0;
}

namespace {

template <class Buffer>
ReadFileResult ReadInto(const std::filesystem::path& path, Buffer& data, std::size_t max_bytes,
                        std::string* why, const std::function<bool()>& stopped) {
    data.clear();
    const auto fail = [&](ReadFileResult result, const std::string& what) {
        if (why) *why = what;
        return result;
    };
    // O_NONBLOCK: a FIFO put at the path must not hold the reader until someone writes to it.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return fail(errno == ENOENT ? ReadFileResult::kNotFound : ReadFileResult::kCannotOpen, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // It exists but is no file (a folder, a device): it cannot be read as one.
        return fail(ReadFileResult::kReadFailed, "not a regular file");
    }
    // sysfs reports 4096 for every attribute: the size is a hint, never a limit.
    if (static_cast<std::uint64_t>(st.st_size) <= max_bytes)
        data.reserve(static_cast<std::size_t>(st.st_size));
    std::string failure;
    char buffer[65536];
    for (;;) {
        if (stopped && stopped()) {
            failure = "given up: the program is ending";
            break;
        }
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = std::strerror(errno);
            break;
        }
        if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
            failure = "larger than " + std::to_string(max_bytes) + " bytes";
            break;
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    if (failure.empty()) return ReadFileResult::kOk;
    data.clear();
    return fail(ReadFileResult::kReadFailed, failure);
}

}  // namespace

ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data,
                             std::size_t max_bytes, std::string* why, const std::function<bool()>& stopped) {
    return ReadInto(path, data, max_bytes, why, stopped);
}

ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::string& data, std::size_t max_bytes,
                             std::string* why, const std::function<bool()>& stopped) {
    return ReadInto(path, data, max_bytes, why, stopped);
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    // Attributes and descriptors are small; 16 MiB only stops a wrong path from eating memory.
    std::string data;
    if (ReadWholeFile(path, data, 16u << 20) != ReadFileResult::kOk) return std::nullopt;
    return data;
}

}  // namespace platform
