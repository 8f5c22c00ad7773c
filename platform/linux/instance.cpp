#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/path_trust.h"
#include "platform/session.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The address of name in the folder fd (reached by the rule of every write): through the
// folder's descriptor, so that no step of its path is looked up again, and whatever the length
// of that path.
bool FillAddress(int folder, const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string p = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    if (folder < 0 || name.empty() || p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size());
    return true;
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads up to the first line feed; false on time-out, error or end before one.
bool ReadLine(int fd, std::string& line, Clock::time_point deadline) {
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        if (line.size() >= 64) return false;  // no command is that long
        line.push_back(c);
    }
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Only this user (or root, for an elevated instance) may command the instance, and only
// an instance of theirs may answer a start.
bool PeerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

}  // namespace

namespace {

// Why dir may not hold the lock and socket, or empty: it must be this user's own and 0700, as
// a runtime folder must be, and nobody else could change a folder above it.
std::string RuntimeFolderRefusal(const std::filesystem::path& dir) {
    if (std::string why = NotOwnPrivateFolder(dir, ::geteuid()); !why.empty()) return why;
    return OthersCouldChangeNow(dir, ::geteuid());
}

}  // namespace

std::filesystem::path GivenRuntimeDirectory(std::string* refusal) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return {};
    const std::string why = RuntimeFolderRefusal(runtime);
    if (why.empty()) return runtime;
    if (refusal) *refusal = std::string(runtime) + " is not used (" + why + ")";
    return {};
}

std::filesystem::path RuntimeDirectory() {
    std::filesystem::path given = GivenRuntimeDirectory();
    return given.empty() ? FallbackRuntimeDirectory() : given;
}

namespace {

constexpr const char* kRootsFolder = "/run/OrluneHID";

// Makes dir (and what is missing above it) 0700 by the rule of every write; the reason when it
// is then no runtime folder of this user's.
std::string MakeOwnFolder(const std::filesystem::path& dir) {
    std::string why;
    if (!MakeFolders(dir, 0700, &why)) return why;
    return RuntimeFolderRefusal(dir);
}

}  // namespace

std::filesystem::path FallbackRuntimeDirectory(const std::filesystem::path& base, std::string* error) {
    std::vector<std::filesystem::path> candidates;
    if (::geteuid() == 0) {
        // Only root can make a folder in /run: nobody can have made ours first.
        const std::filesystem::path logind = "/run/user/0";
        if (RuntimeFolderRefusal(logind).empty()) return logind;
        candidates.push_back(kRootsFolder);
    } else {
        // Never TMPDIR: one instance per user whatever each start's TMPDIR says.
        const std::filesystem::path tmp = base.empty() ? std::filesystem::path("/tmp") : base;
        candidates.push_back(tmp / ("orlune-" + std::to_string(::geteuid())));
        // Any user may have made that one first: then a folder in the user's own homes, whose
        // socket path the address reaches through the folder's descriptor whatever its length.
        for (const std::filesystem::path& home : {StateHome(), CacheHome()})
            if (home.is_absolute()) candidates.push_back(home / "OrluneHID");
    }
    std::string reasons;
    for (const std::filesystem::path& dir : candidates) {
        const std::string why = MakeOwnFolder(dir);
        if (why.empty()) return dir;
        reasons += (reasons.empty() ? "" : "; ") + dir.string() + ": " + why;
    }
    if (error) *error = reasons;
    return {};
}

InstanceLock::InstanceLock(std::filesystem::path path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Reset(std::filesystem::path path) {
    Release();
    path_ = std::move(path);
}

LockState InstanceLock::Acquire(std::string* error) {
    if (held_) return LockState::kAcquired;
    if (!fd_.valid()) {
        // Close-on-exec: a child that inherited the lock would keep us "running" after exit.
        // Reached without another user's link or folder: root must not create a file where
        // such a link points.
        fd_.reset(OpenForWriting(path_, O_RDWR | O_CREAT, 0600, error));
        if (!fd_.valid()) return LockState::kCannotOpen;
    }
    int rc;
    do {
        rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
    return held_ ? LockState::kAcquired : LockState::kHeld;
}

bool LockHeldElsewhere(const std::filesystem::path& path) {
    // Its close drops the lock when we took it.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return false;
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK;
}

void InstanceLock::Release() {
    fd_.reset();  // closing drops the flock
    held_ = false;
}

namespace {

// Never waits: a listener whose queue is full (an instance that hangs) would hold a blocking
// connect for as long as it hangs, so it counts as nobody listening.
OwnedFd ConnectTo(const sockaddr_un& addr) {
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return OwnedFd();
    // Flags that cannot be read are not written back: -1 would set every flag there is.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return OwnedFd();
    return fd;
}

// Connects, waiting up to patience for the socket to be made: the folder is watched, so the
// wait ends as soon as something is created in it.
OwnedFd ConnectWithPatience(int folder, const sockaddr_un& addr, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    const OwnedFd watch(patience.count() > 0 ? ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) : -1);
    if (watch.valid())
        ::inotify_add_watch(watch.get(), ("/proc/self/fd/" + std::to_string(folder)).c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    OwnedFd fd = ConnectTo(addr);
    while (!fd.valid() && watch.valid() && Clock::now() < deadline) {
        pollfd p{watch.get(), POLLIN, 0};
        // A bound socket listens a moment later: one more try shortly after any event.
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            char events[4096];
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
        fd = ConnectTo(addr);
        if (!fd.valid() && ready > 0) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 1, std::min(50, RemainingMs(deadline)));
            fd = ConnectTo(addr);
        }
    }
    return fd;
}

}  // namespace

bool SendInstanceCommand(const std::filesystem::path& socket_path, const std::string& command,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds patience) {
    // Connecting makes nothing: the folder is opened as named, and the answer's sender is checked.
    const OwnedFd folder(::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    sockaddr_un addr;
    const bool addressed = FillAddress(folder.get(), socket_path.filename().string(), addr);
    const OwnedFd fd = addressed ? ConnectWithPatience(folder.get(), addr, patience) : OwnedFd();
    if (!fd.valid()) return false;
    const auto deadline = Clock::now() + timeout;
    // A socket of another user's at the name is no instance of ours.
    if (!PeerAllowed(fd.get()) || !WriteAll(fd.get(), command + "\n")) return false;
    std::string reply;
    return ReadLine(fd.get(), reply, deadline) && reply == "ok";
}

InstanceServer::~InstanceServer() { Stop(); }

bool InstanceServer::Start(const std::filesystem::path& socket_path, Handler handler, InstanceLock* lock,
                           std::string* error) {
    Stop();
    const auto fail = [&](const std::string& what) {
        if (error) *error = what;
        folder_.reset();
        return false;
    };
    std::string why;
    folder_.reset(OpenFolder(socket_path.parent_path(), 0, &why));
    if (!folder_.valid()) return fail(why);
    name_ = socket_path.filename().string();
    sockaddr_un addr;
    if (!FillAddress(folder_.get(), name_, addr)) return fail("no socket named by " + socket_path.string());
    // A socket left by an ended instance, or one of an older instance that is handing over:
    // the newest instance is the one to be found. Nothing else at the name is removed.
    struct stat st {};
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        ::unlinkat(folder_.get(), name_.c_str(), 0);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(std::strerror(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0)
        return fail("cannot serve " + socket_path.string() + ": " + std::strerror(errno));
    inode_ = ::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
    handler_ = std::move(handler);
    lock_ = lock;
    listen_fd_ = std::move(fd);
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void InstanceServer::Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    if (stop_fd_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    }
    thread_.join();
    listen_fd_.reset();
    stop_fd_.reset();
    // Remove the socket only while it is still ours: a newer instance may have bound the name.
    struct stat st {};
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode_)
        ::unlinkat(folder_.get(), name_.c_str(), 0);
    folder_.reset();
}

void InstanceServer::Serve() {
    while (!stop_) {
        // Blocks until a command or Stop; only while an older instance still holds the lock is
        // it tried again every 100 ms (flock has no wake-up for a lock that another process frees).
        const bool waiting_for_lock = lock_ && !lock_->Held() && !lock_->TryAcquire();
        pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
        if (::poll(p, stop_fd_.valid() ? 2 : 1, waiting_for_lock || !stop_fd_.valid() ? 100 : -1) <= 0)
            continue;
        if (!(p[0].revents & POLLIN)) continue;
        const OwnedFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) continue;
        std::string command;
        if (PeerAllowed(client.get()) &&
            ReadLine(client.get(), command, Clock::now() + std::chrono::seconds(2))) {
            handler_(command);
            WriteAll(client.get(), "ok\n");
        }
    }
}

}  // namespace platform
