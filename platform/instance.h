#pragma once
// One running instance per user: a lock file held with flock, and a local socket over which
// the running instance takes commands from a newly started one.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/owned_fd.h"

namespace platform {

// $XDG_RUNTIME_DIR when it names a runtime folder of this user's: an absolute path, the user's
// own folder, mode 0700, and nobody else could change a folder above it now
// (OthersCouldChangeNow, path_trust.h). Else empty; refusal then says why a folder that was
// named is not used.
std::filesystem::path GivenRuntimeDirectory(std::string* refusal = nullptr);

// GivenRuntimeDirectory(), else FallbackRuntimeDirectory() (empty when there is none).
std::filesystem::path RuntimeDirectory();

// The folder for the lock and socket when $XDG_RUNTIME_DIR names none, made (0700) as needed
// and never one that another user could have made first, on the terms of GivenRuntimeDirectory.
// For root: /run/user/0 when it is root's, else /run/OrluneHID. For a user: <base>/orlune-<uid>
// (base /tmp, whatever TMPDIR says, so that every start of a user finds the same), else
// OrluneHID in their state home, else in their cache home. Empty, with each refusal's reason in
// error, when none can be had.
std::filesystem::path FallbackRuntimeDirectory(const std::filesystem::path& base = {}, std::string* error = nullptr);

enum class LockState { kAcquired, kHeld, kCannotOpen };

class InstanceLock {
public:
    explicit InstanceLock(std::filesystem::path path);
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // True when this process holds the lock now (also when it already did). False while
    // another process holds it, or when the lock file cannot be opened.
    bool TryAcquire() { return Acquire() == LockState::kAcquired; }
    // As TryAcquire, telling a lock held by another process from a lock file that cannot be
    // opened (error then says why).
    LockState Acquire(std::string* error = nullptr);
    // Another lock file from now on (what this one held is released).
    void Reset(std::filesystem::path path);
    const std::filesystem::path& path() const { return path_; }
    bool Held() const { return held_.load(); }
    void Release();

private:
    std::filesystem::path path_;
    OwnedFd fd_;
    std::atomic<bool> held_{false};
};

// True while another open of path holds its flock (another process's InstanceLock). A missing
// file is held by nobody; it is never created here.
bool LockHeldElsewhere(const std::filesystem::path& path);

// Commands of the socket, one line each; the server answers "ok" once it has handled one.
inline constexpr const char* kInstanceShow = "show";
inline constexpr const char* kInstanceToggle = "toggle";
inline constexpr const char* kInstanceExit = "exit";

// Sends one command and waits for the answer. False when nobody listens or no answer came
// within timeout: there is then no running instance to talk to. With patience, a socket that
// is not there yet (an instance that has just started) is waited for that long.
bool SendInstanceCommand(const std::filesystem::path& socket_path, const std::string& command,
                         std::chrono::milliseconds timeout,
                         std::chrono::milliseconds patience = std::chrono::milliseconds(0));

// Serves the socket on a thread of its own. The handler runs on that thread; the answer goes
// back after it returned, so a command the handler completes is synchronous for the sender.
// While serving, the thread also takes lock (when given and not yet held) as soon as an
// older instance lets it go, so that this instance is found by the next start.
class InstanceServer {
public:
    using Handler = std::function<void(const std::string& command)>;
    InstanceServer() = default;
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;
    ~InstanceServer();

    // The socket's folder is reached by the rule of every write (files.h); false, with error,
    // when it cannot be served.
    bool Start(const std::filesystem::path& socket_path, Handler handler, InstanceLock* lock = nullptr,
               std::string* error = nullptr);
    void Stop();

private:
    void Serve();

    OwnedFd folder_;  // the socket's folder (O_PATH)
    std::string name_;
    Handler handler_;
    InstanceLock* lock_ = nullptr;
    OwnedFd listen_fd_;
    OwnedFd stop_fd_;  // eventfd: Stop wakes the serving thread through it
    unsigned long long inode_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace platform
